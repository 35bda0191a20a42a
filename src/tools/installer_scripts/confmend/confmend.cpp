// confmend: the copy of the configuration file with one key changed, its
// atomic replacement and the stop of the component.
#include "confmend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"

typedef struct _ConfmendComponent {
    INT64 type;
    const CHAR_A *pName;
} ConfmendComponent;

// The component kinds whose configuration this tool may change; the other
// kinds of the cluster's installation model keep theirs elsewhere.
static constexpr ConfmendComponent confmendComponents_G[] = {
    {0, "rud"}, {2, "kav"}, {7, "ixo"}, {9, "kav1"}, {10, "kav2"}, {11, "kav3"}, {12, "kav4"},
};

typedef struct _ConfmendPaths {
    CHAR_A conf[CONFMEND__MAX_PATH_LEN + 1];
    CHAR_A tmp[CONFMEND__MAX_PATH_LEN + 1];
    CHAR_A dir[CONFMEND__MAX_PATH_LEN + 1];
} ConfmendPaths;

// One pass over the configuration file.
typedef struct _ConfmendCopy {
    FILE *pIn;
    FILE *pOut;
    const CHAR_A *pKey;
    size_t keyLen;
    const CHAR_A *pValue; // NULL: matching lines are dropped
    CHAR_A *pKeyBuf;      // keyLen + 1 bytes: a longer key cannot match
    BOOL bMatched;
    int lastOut; // the last byte written, EOF before the first
} ConfmendCopy;

const CHAR_A *confmend_ComponentName(INT64 type)
{
    for (const ConfmendComponent &component : confmendComponents_G) {
        if (component.type == type) {
            return component.pName;
        }
    }
    return nullptr;
}

int confmend_ExitStatus(int result)
{
    return result == (int)MOS_RC__SUCCESS ? 0 : (result & 0xFF);
}

// A decimal number as the installation scripts write it; text that is not a
// number reads as 0, and out-of-range text saturates instead of wrapping.
static INT64 confmend_ParseNumber(const CHAR_A *pText)
{
    return strtoll(pText, nullptr, 10);
}

static void confmend_BuildPath(CHAR_A *pPath, const CHAR_A *pRoot, const CHAR_A *pName, const CHAR_A *pFile)
{
    int len = snprintf(pPath, CONFMEND__MAX_PATH_LEN + 1, "%s%s%s", pRoot, pName, pFile);
    MOS_ASSERT_DESC(len >= 0 && len <= CONFMEND__MAX_PATH_LEN, "installation root too long");
}

// ---- Copy -----------------------------------------------------------------

static void confmend_Put(ConfmendCopy *pCopy, int c)
{
    putc(c, pCopy->pOut);
    pCopy->lastOut = c;
}

static void confmend_PutText(ConfmendCopy *pCopy, const CHAR_A *pText, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        confmend_Put(pCopy, (unsigned char)pText[i]);
    }
}

static void confmend_PutKeyLine(ConfmendCopy *pCopy)
{
    confmend_PutText(pCopy, pCopy->pKey, pCopy->keyLen);
    confmend_Put(pCopy, '=');
    confmend_PutText(pCopy, pCopy->pValue, strlen(pCopy->pValue));
    confmend_Put(pCopy, '\n');
}

// What ended the reading of a line's key.
enum ConfmendKeyEnd { CONFMEND_KEY__EQUALS, CONFMEND_KEY__LINE_END, CONFMEND_KEY__FILE_END, CONFMEND_KEY__TOO_LONG };

// Reads the key of the next line into pKeyBuf, *pLen bytes of it. A line
// without '=' is its own key, its line feed included. Reading stops once the
// key is longer than the wanted one, so that lines of any length pass.
static ConfmendKeyEnd confmend_ReadKey(ConfmendCopy *pCopy, size_t *pLen)
{
    size_t len = 0;
    for (;;) {
        int c = getc(pCopy->pIn);
        if (c == EOF) {
            *pLen = len;
            return CONFMEND_KEY__FILE_END;
        }
        if (c == '=') {
            *pLen = len;
            return CONFMEND_KEY__EQUALS;
        }
        pCopy->pKeyBuf[len++] = (CHAR_A)c;
        if (c == '\n' || len > pCopy->keyLen) {
            *pLen = len;
            return c == '\n' ? CONFMEND_KEY__LINE_END : CONFMEND_KEY__TOO_LONG;
        }
    }
}

// Passes the rest of the current line, its line feed included, to the
// output (bKeep) or drops it.
static void confmend_RestOfLine(ConfmendCopy *pCopy, BOOL bKeep)
{
    int c;
    while ((c = getc(pCopy->pIn)) != EOF) {
        if (bKeep) {
            confmend_Put(pCopy, c);
        }
        if (c == '\n') {
            return;
        }
    }
}

// Copies one line, replacing or dropping it when its key matches. FALSE at
// the end of the input.
static BOOL confmend_CopyLine(ConfmendCopy *pCopy)
{
    size_t len = 0;
    ConfmendKeyEnd end = confmend_ReadKey(pCopy, &len);
    if (end == CONFMEND_KEY__FILE_END && len == 0) {
        return FALSE;
    }
    BOOL bMatch = end != CONFMEND_KEY__TOO_LONG && len == pCopy->keyLen && memcmp(pCopy->pKeyBuf, pCopy->pKey, len) == 0;
    BOOL bLineGoesOn = end == CONFMEND_KEY__EQUALS || end == CONFMEND_KEY__TOO_LONG;
    if (bMatch) {
        pCopy->bMatched = TRUE;
        if (bLineGoesOn) {
            confmend_RestOfLine(pCopy, FALSE);
        }
        if (pCopy->pValue != nullptr) {
            confmend_PutKeyLine(pCopy);
        }
        return TRUE;
    }
    confmend_PutText(pCopy, pCopy->pKeyBuf, len);
    if (end == CONFMEND_KEY__EQUALS) {
        confmend_Put(pCopy, '=');
    }
    if (bLineGoesOn) {
        confmend_RestOfLine(pCopy, TRUE);
    }
    return TRUE;
}

// Writes the changed copy. MOS_RC__NO_PERMISSIONS when the configuration
// file cannot be read to its end or the copy cannot be written: a short copy
// must never take the place of the file.
static Mos_RC confmend_WriteCopy(ConfmendCopy *pCopy)
{
    while (confmend_CopyLine(pCopy)) {
    }
    if (pCopy->pValue != nullptr && !pCopy->bMatched) {
        // The old file may end without a line feed; the appended line must
        // not become the tail of its last line.
        if (pCopy->lastOut != EOF && pCopy->lastOut != '\n') {
            confmend_Put(pCopy, '\n');
        }
        confmend_PutKeyLine(pCopy);
    }
    if (ferror(pCopy->pIn) || ferror(pCopy->pOut) || fflush(pCopy->pOut) != 0) {
        return MOS_RC__NO_PERMISSIONS;
    }
    return MOS_RC__SUCCESS;
}

// ---- Files ----------------------------------------------------------------

// Opens the temporary file for writing with the old file's owner and
// permission bits, before any content is in it. NULL on failure.
static FILE *confmend_OpenTmp(const CHAR_A *pTmpPath, FILE *pIn)
{
    struct stat st;
    if (fstat(fileno(pIn), &st) != 0) {
        return nullptr;
    }
    int fd = open(pTmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // Owner first: changing it may clear set-id bits that the mode restores.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *pOut = fdopen(fd, "w");
    if (pOut == nullptr) {
        close(fd);
    }
    return pOut;
}

// Copies the configuration file into the temporary file with the change,
// flushed to disk.
static Mos_RC confmend_MakeTmp(const ConfmendPaths *pPaths, const CHAR_A *pKey, const CHAR_A *pValue)
{
    FILE *pIn = fopen(pPaths->conf, "re");
    if (pIn == nullptr) {
        return MOS_RC__NO_PERMISSIONS;
    }
    FILE *pOut = confmend_OpenTmp(pPaths->tmp, pIn);
    if (pOut == nullptr) {
        fclose(pIn);
        return MOS_RC__NO_PERMISSIONS;
    }
    size_t keyLen = strlen(pKey);
    ConfmendCopy copy = {pIn, pOut, pKey, keyLen, pValue, (CHAR_A *)MOS_MEM_MALLOC(keyLen + 1), FALSE, EOF};
    Mos_RC rc = confmend_WriteCopy(&copy);
    mos_MemFree(copy.pKeyBuf);
    fclose(pIn);
    // The new file must be whole on disk before its name can point at it.
    if (rc == MOS_RC__SUCCESS && fsync(fileno(pOut)) != 0) {
        rc = MOS_RC__NO_PERMISSIONS;
    }
    if (fclose(pOut) != 0 && rc == MOS_RC__SUCCESS) {
        rc = MOS_RC__NO_PERMISSIONS;
    }
    return rc;
}

// Puts the temporary file in the configuration file's place in one step, so
// that a daemon starting meanwhile reads either the old or the new file.
static Mos_RC confmend_Replace(const ConfmendPaths *pPaths)
{
    if (rename(pPaths->tmp, pPaths->conf) != 0) {
        return MOS_RC__RENAME_COMMAND_FAILED;
    }
    int dirFd = open(pPaths->dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
    return MOS_RC__SUCCESS;
}

// ---- Stop -----------------------------------------------------------------

// Runs the stopping program with the component name as its pattern, without
// a shell. MOS_RC__RESTART_COMMAND_FAILED unless it ends with status 0.
static Mos_RC confmend_Stop(const CHAR_A *pPkillProgram, const CHAR_A *pName)
{
    char *const args[] = {const_cast<char *>(pPkillProgram), const_cast<char *>(pName), nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        return MOS_RC__RESTART_COMMAND_FAILED;
    }
    if (pid == 0) {
        execvp(pPkillProgram, args);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return MOS_RC__RESTART_COMMAND_FAILED;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? MOS_RC__SUCCESS : MOS_RC__RESTART_COMMAND_FAILED;
}

int confmend_Run(int argc, char *const argv[], const ConfmendEnv *pEnv)
{
    if (argc != 4 && argc != 5) {
        return CONFMEND__BAD_ARG_COUNT;
    }
    const CHAR_A *pName = confmend_ComponentName(confmend_ParseNumber(argv[1]));
    if (pName == nullptr) {
        return MOS_RC__INVALID;
    }
    const CHAR_A *pKey = argv[2];
    const CHAR_A *pValue = argc == 5 ? argv[3] : nullptr;
    BOOL bRestart = confmend_ParseNumber(argv[argc - 1]) != 0;

    ConfmendPaths paths;
    confmend_BuildPath(paths.conf, pEnv->pRoot, pName, CONFMEND__CONF_FILE);
    confmend_BuildPath(paths.tmp, pEnv->pRoot, pName, CONFMEND__TMP_FILE);
    confmend_BuildPath(paths.dir, pEnv->pRoot, pName, "/cfg");

    Mos_RC rc = confmend_MakeTmp(&paths, pKey, pValue);
    if (rc == MOS_RC__SUCCESS) {
        rc = confmend_Replace(&paths);
    }
    if (rc == MOS_RC__SUCCESS && bRestart) {
        rc = confmend_Stop(pEnv->pPkillProgram, pName);
    }
    return (int)rc;
}
