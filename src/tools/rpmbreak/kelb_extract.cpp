/*
 * Turns one bundle into extracted files in a fixed order: read the header, copy what follows it to
 * a temporary file, have an outside program decompress that copy into a second temporary file,
 * then walk the resulting cpio archive entry by entry. The stages share the bundle's descriptor,
 * whose read position passes from the header reader to the payload copy, and hand later results on
 * by file path. Descriptors, temporary files, the header block and link state sit in small holder
 * structs whose destructors clean up, so a stage can simply return its error code.
 */
#include "kelb_extract.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelb_cpio.h"
#include "kelb_path.h"
#include "kelb_rpm.h"

static const char KELB_EXTRACT__CPIO_TEMPLATE[] = "/tmp/kelb_cpio.XXXXXX";

// A temporary file that is removed on every way out once it was made.
struct KelbTempFile {
    char path[KELB_PATH__MAX] = {};
    // Stays false until the file exists; until then `path` may hold a bare template, which must
    // not be unlinked.
    bool made = false;
    ~KelbTempFile()
    {
        if (made) {
            unlink(path);
        }
    }
};

// Closes its descriptor at scope end; -1 means it holds none.
struct KelbFd {
    int fd = -1;
    ~KelbFd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Zeroed at the start, as the extraction requires, and freed whether the archive ended well or
// not.
struct KelbLinksHold {
    CpioLinks links = {};
    ~KelbLinksHold() { kelbCpio_FreeLinks(&links); }
};

// Starts zeroed, so the destructor is harmless even when no header was read.
struct KelbHeaderHold {
    RpmHeader hdr = {};
    ~KelbHeaderHold() { kelbRpm_FreeHeader(&hdr); }
};

// Creates a new file under a unique name from the template in `file->path`.
static int kelbExtract_MakeTemp(KelbTempFile *file)
{
    // mkostemp replaces the X's in place, so from here on `path` is the real name that later
    // stages open and the destructor removes.
    int fd = mkostemp(file->path, O_CLOEXEC);
    if (fd < 0) {
        kelbUtil_Error("Error: Can't open file %s for writing", file->path);
        return -1;
    }
    file->made = true;
    return fd;
}

// Copies from the descriptor's current position to end of file. With 10000 bytes left the reads
// give 4096, 4096, 1808 and then 0, which ends the loop.
static KelbRC kelbExtract_CopyRest(int bundleFd, const char *bundlePath, int outFd, const char *outPath)
{
    char buf[KELB_UTIL__COPY_BLOCK];
    for (;;) {
        ptrdiff_t got = kelbUtil_ReadFull(bundleFd, buf, sizeof(buf));
        if (got < 0) {
            kelbUtil_Error("Error: Failed to read archive data from %s", bundlePath);
            return RC_READ_ERROR;
        }
        if (got == 0) {
            return RC_SUCCESS;
        }
        if (!kelbUtil_WriteFull(outFd, buf, static_cast<size_t>(got))) {
            kelbUtil_Error("Error: Incomplete write to %s", outPath);
            return RC_WRITE_ERROR;
        }
    }
}

static KelbRC kelbExtract_FetchPayload(int bundleFd, const char *bundlePath, KelbTempFile *payload)
{
    // The bundle was opened, so its path is shorter than the kernel's limit.
    KELB_ASSERT(kelbPath_PayloadTemplate(bundlePath, payload->path, sizeof(payload->path)));
    KelbFd out;
    out.fd = kelbExtract_MakeTemp(payload);
    if (out.fd < 0) {
        return RC_WRITE_ERROR;
    }
    KelbRC rc = kelbExtract_CopyRest(bundleFd, bundlePath, out.fd, payload->path);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    // Closed by hand because close can still report a failed write. The holder is reset before the
    // result is tested, so its destructor does not close the same number again.
    int closed = close(out.fd);
    out.fd = -1;
    if (closed != 0) {
        kelbUtil_Error("Error: Incomplete write to %s", payload->path);
        return RC_WRITE_ERROR;
    }
    printf("Archive data was fetched successfully.\n");
    return RC_SUCCESS;
}

// A missing or unusable tag arrives as nullptr and counts as gzip. The result points to a literal,
// not into the header.
static KelbRC kelbExtract_SelectDecompressor(const RpmHeader *hdr, const char **program)
{
    const char *name = kelbRpm_FindString(hdr, RPMTAG_PAYLOADCOMPRESSOR);
    if (name == nullptr || strcmp(name, "gzip") == 0) {
        *program = "gzip";
    } else if (strcmp(name, "xz") == 0) {
        *program = "xz";
    } else {
        kelbUtil_Error("Error: Unexpected data compressor %s\n", name);
        return RC_INVALID_INPUT;
    }
    return RC_SUCCESS;
}

// Runs `program -cd payloadPath` with its output in `outFd`. The paths go to
// the program as arguments, never through a shell.
static bool kelbExtract_RunDecompressor(const char *program, const char *payloadPath, int outFd)
{
    // Flushed before the fork so that the child inherits no pending text and earlier messages come
    // out ahead of the program's own.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        char *const argv[] = {const_cast<char *>(program), const_cast<char *>("-cd"),
                              const_cast<char *>(payloadPath), nullptr};
        // The duplicate on standard output lacks the close-on-exec flag that `outFd` carries, so
        // it survives into the program.
        if (dup2(outFd, STDOUT_FILENO) >= 0) {
            execvp(program, argv);
        }
        // Reached only when dup2 or execvp failed. _exit skips the exit handlers copied from the
        // parent, and the nonzero status makes the parent report failure.
        _exit(127);
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // Death by a signal counts as failure too, since WIFEXITED is then false.
    return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static KelbRC kelbExtract_Decompress(const char *program, const char *payloadPath, KelbTempFile *cpio)
{
    static_assert(sizeof(KELB_EXTRACT__CPIO_TEMPLATE) <= sizeof(cpio->path));
    memcpy(cpio->path, KELB_EXTRACT__CPIO_TEMPLATE, sizeof(KELB_EXTRACT__CPIO_TEMPLATE));
    KelbFd out;
    out.fd = kelbExtract_MakeTemp(cpio);
    if (out.fd < 0) {
        return RC_WRITE_ERROR;
    }
    if (!kelbExtract_RunDecompressor(program, payloadPath, out.fd)) {
        kelbUtil_Error("Error: Calling %s -cd %s failed.\n", program, payloadPath);
        return RC_SYSTEM_ERROR;
    }
    return RC_SUCCESS;
}

static KelbRC kelbExtract_Unpack(const char *cpioPath, const char *dir)
{
    // Opening by path gives a fresh position at the start; the descriptor the program wrote
    // through was left at the end of its output.
    FILE *cpio = fopen(cpioPath, "rbe");
    if (cpio == nullptr) {
        kelbUtil_Error("Error: Error opening %s\n", cpioPath);
        kelbUtil_Error("Error: Error unpacking cpio data.\n");
        return RC_SYSTEM_ERROR;
    }
    // Every entry consumes at least one header, so the loop ends with the file.
    KelbLinksHold links;
    KelbRC rc;
    // RC_NOT_FOUND is the good ending here, the trailer entry; any other code that stops the loop
    // is an error and is passed on.
    do {
        rc = extractNextFileFromCpio(cpio, dir, &links.links);
    } while (rc == RC_SUCCESS);
    fclose(cpio);
    if (rc == RC_NOT_FOUND) {
        return RC_SUCCESS;
    }
    kelbUtil_Error("Error: Error unpacking cpio data.\n");
    return rc;
}

KelbRC kelbExtract_Bundle(const char *bundlePath)
{
    printf("Extracting files from %s...\n", bundlePath);
    KelbFd bundle;
    bundle.fd = open(bundlePath, O_RDONLY | O_CLOEXEC);
    if (bundle.fd < 0) {
        kelbUtil_Error("Error: Unable to open file %s", bundlePath);
        return RC_READ_ERROR;
    }
    KelbHeaderHold header;
    // Must come before the payload copy: it leaves the position at the first byte after the
    // header, which is where the copy begins.
    KelbRC rc = kelbRpm_ReadHeader(bundle.fd, &header.hdr);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    printf("Header was read successfully.\n");

    KelbTempFile payload;
    rc = kelbExtract_FetchPayload(bundle.fd, bundlePath, &payload);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    const char *program = nullptr;
    rc = kelbExtract_SelectDecompressor(&header.hdr, &program);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    KelbTempFile cpio;
    rc = kelbExtract_Decompress(program, payload.path, &cpio);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    char dir[KELB_PATH__MAX];
    KELB_ASSERT(kelbPath_ExtractDir(bundlePath, dir, sizeof(dir)));
    // Both temporary files outlive this call, because their holders are destroyed only after it
    // returns.
    return kelbExtract_Unpack(cpio.path, dir);
}
