/*
 * Derives the payload template and the target directory from the bundle path, tests entry names,
 * and opens the directory an entry belongs in. The name test looks at text alone and has to pass
 * before the directory walk, which asserts that no ".." is left and refuses symbolic links on the
 * way down.
 */
#include "kelb_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kelb_util.h"

static const char KELB_PATH__PAYLOAD_ENDING[] = ".data.XXXXXX";

bool kelbPath_PayloadTemplate(const char *bundlePath, char *out, size_t outSize)
{
    const char *slash = strrchr(bundlePath, '/');
    const char *fileName = slash != nullptr ? slash + 1 : bundlePath;
    const char *dot = strrchr(fileName, '.');
    // For "/a.b/pkg.x" this keeps 8 characters, "/a.b/pkg"; the dot in the directory name is not
    // considered.
    size_t keep = dot != nullptr ? static_cast<size_t>(dot - bundlePath) : strlen(bundlePath);
    if (keep + sizeof(KELB_PATH__PAYLOAD_ENDING) > outSize) {
        return false;
    }
    memcpy(out, bundlePath, keep);
    memcpy(out + keep, KELB_PATH__PAYLOAD_ENDING, sizeof(KELB_PATH__PAYLOAD_ENDING));
    return true;
}

bool kelbPath_ExtractDir(const char *bundlePath, char *out, size_t outSize)
{
    const char *slash = strrchr(bundlePath, '/');
    if (slash == nullptr) {
        return snprintf(out, outSize, ".") < static_cast<int>(outSize);
    }
    // A slash at index 0 is itself the directory, so "/pkg" gives "/" and not an empty string.
    size_t keep = slash == bundlePath ? 1 : static_cast<size_t>(slash - bundlePath);
    if (keep + 1 > outSize) {
        return false;
    }
    memcpy(out, bundlePath, keep);
    out[keep] = '\0';
    return true;
}

bool kelbPath_StaysInside(const char *name)
{
    if (name[0] == '/') {
        return false;
    }
    for (const char *c = name; *c != '\0';) {
        size_t len = strcspn(c, "/");
        // Only a component of exactly two dots is refused; "..a" has length 3 and passes.
        if (len == 2 && c[0] == '.' && c[1] == '.') {
            return false;
        }
        c += len;
        c += strspn(c, "/");
    }
    return true;
}

// For "a/./b/c" it opens `dir`, then "a", then "b", and returns "b" with *leaf at "c". The leaf
// points into `scratch`, which must stay unchanged while it is used.
int kelbPath_OpenParent(const char *dir, const char *name, char *scratch, size_t scratchSize, const char **leaf)
{
    if (strlen(name) >= scratchSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(scratch, name);
    int cur = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) {
        return -1;
    }
    // A component is entered only once a later one shows it is not the last.
    const char *pending = nullptr;
    char *save = nullptr;
    for (char *c = strtok_r(scratch, "/", &save); c != nullptr; c = strtok_r(nullptr, "/", &save)) {
        KELB_ASSERT(strcmp(c, "..") != 0);
        if (strcmp(c, ".") == 0) {
            continue;
        }
        if (pending != nullptr) {
            int next = openat(cur, pending, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Saved because close may overwrite the errno that openat set.
            int err = errno;
            close(cur);
            if (next < 0) {
                errno = err;
                return -1;
            }
            cur = next;
        }
        pending = c;
    }
    *leaf = pending != nullptr ? pending : ".";
    return cur;
}
