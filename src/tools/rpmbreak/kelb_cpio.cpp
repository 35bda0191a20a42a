/*
 * Unpacks a cpio stream one entry per call, strictly forward and without seeking.
 * extractNextFileFromCpio reads a header in either format into one CpioEntry, then the name, then
 * writes or skips the data and finally skips the padding. Each successful step must consume
 * exactly its share of bytes, or the next header would be read from the wrong place. Hard-linked
 * names that arrive without data wait in CpioLinks, which the caller keeps across calls, until an
 * entry of the same file brings the content.
 */
#include "kelb_cpio.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelb_path.h"

// What one entry's header says, whichever format it came in.
struct CpioEntry {
    // Ties the names of one hard-linked file together; compared by kelbCpio_SameFile.
    CpioFileId id;
    uint32_t mode;
    uint32_t nlink;
    uint32_t fileSize;
    uint32_t nameSize;   // with the terminating zero
    uint32_t headerSize; // bytes of the fixed header
    uint32_t align;      // name and data are padded to multiples of this
};

// Bytes missing to the next multiple of align, which must not be 0. Size 113 with align 4 leaves
// remainder 1 and gives 3; size 116 gives 4 - 0 = 4, which the outer modulo turns into 0.
static uint32_t kelbCpio_PadTo(uint64_t size, uint32_t align)
{
    return static_cast<uint32_t>((align - size % align) % align);
}

// Reads exactly eight hex digits, without a terminator; eight times four bits fill the 32-bit
// result, so it cannot overflow. "000081A4" gives 0x81A4, a regular file with mode 0644. Any other
// character, a blank included, fails and leaves *value unset.
static bool kelbCpio_ParseHex(const char field[8], uint32_t *value)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        char c = field[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        v = (v << 4) | digit;
    }
    *value = v;
    return true;
}

// Completes a header of `size` bytes whose first four, `head`, were read to
// tell the formats apart.
static bool kelbCpio_ReadRest(FILE *cpio, const char head[4], void *hdr, size_t size)
{
    memcpy(hdr, head, 4);
    return fread(static_cast<char *>(hdr) + 4, 1, size - 4, cpio) == size - 4;
}

static KelbRC kelbCpio_ReadNewcHeader(FILE *cpio, const char head[4], CpioEntry *entry)
{
    printf("Ascii cpio header detected.\n");
    CpioNewcHeader hdr;
    if (!kelbCpio_ReadRest(cpio, head, &hdr, sizeof(hdr))) {
        return RC_READ_ERROR;
    }
    // The four bytes that led here also begin the older portable ASCII format, so the whole magic
    // is compared before any field is used.
    if (memcmp(hdr.magic, CPIO_NEWC_MAGIC, sizeof(hdr.magic)) != 0) {
        kelbUtil_Error("Error: Ascii header magic verification failed.\n");
        return RC_INVALID_INPUT;
    }
    if (!kelbCpio_ParseHex(hdr.mode, &entry->mode) || !kelbCpio_ParseHex(hdr.fileSize, &entry->fileSize) ||
        !kelbCpio_ParseHex(hdr.nameSize, &entry->nameSize) || !kelbCpio_ParseHex(hdr.nlink, &entry->nlink) ||
        !kelbCpio_ParseHex(hdr.ino, &entry->id.ino) || !kelbCpio_ParseHex(hdr.devMajor, &entry->id.devMajor) ||
        !kelbCpio_ParseHex(hdr.devMinor, &entry->id.devMinor)) {
        kelbUtil_Error("Error: Invalid number in ascii cpio header.\n");
        return RC_INVALID_INPUT;
    }
    entry->headerSize = sizeof(hdr);
    entry->align = 4;
    return RC_SUCCESS;
}

// Takes every stream that does not start with the ASCII digits, so input that is no cpio at all
// also ends here, as RC_WRONG_VERSION. Fields are 16-bit little-endian.
static KelbRC kelbCpio_ReadBinHeader(FILE *cpio, const char head[4], CpioEntry *entry)
{
    printf("Binary cpio header detected.\n");
    CpioBinHeader hdr;
    if (!kelbCpio_ReadRest(cpio, head, &hdr, sizeof(hdr))) {
        return RC_READ_ERROR;
    }
    if (le16toh(hdr.magic) != CPIO_BIN_MAGIC) {
        kelbUtil_Error("Error: Unexpected magic in binary cpio header.\n");
        return RC_WRONG_VERSION;
    }
    entry->mode = le16toh(hdr.mode);
    entry->nlink = le16toh(hdr.nlink);
    // This format has a single device number; the other half of the id is a constant 0, so ids of
    // two entries still compare correctly.
    entry->id = {le16toh(hdr.dev), 0, le16toh(hdr.ino)};
    // The size is stored as two halves, the high one first: {1, 16} means 65536 + 16 = 65552
    // bytes.
    entry->fileSize = (uint32_t{le16toh(hdr.fileSize[0])} << 16) | le16toh(hdr.fileSize[1]);
    entry->nameSize = le16toh(hdr.nameSize);
    entry->headerSize = sizeof(hdr);
    entry->align = 2;
    return RC_SUCCESS;
}

static KelbRC kelbCpio_ReadHeader(FILE *cpio, CpioEntry *entry)
{
    char head[4];
    // The stream may be a pipe, so these bytes cannot be put back; they are handed on to the
    // chosen reader. A stream that ends before its trailer entry fails here with RC_READ_ERROR.
    if (fread(head, 1, sizeof(head), cpio) != sizeof(head)) {
        return RC_READ_ERROR;
    }
    KelbRC rc = memcmp(head, "0707", 4) == 0 ? kelbCpio_ReadNewcHeader(cpio, head, entry)
                                              : kelbCpio_ReadBinHeader(cpio, head, entry);
    if (rc == RC_SUCCESS) {
        printf("Header read successfully.\n");
    }
    return rc;
}

// Reads the name and its padding into `name` (KELB_CPIO__MAX_NAME + 1 + 3 bytes).
static KelbRC kelbCpio_ReadName(FILE *cpio, const CpioEntry *entry, char *name)
{
    // Checked before reading: the largest accepted name plus at most 3 bytes of padding just fills
    // the caller's buffer.
    if (entry->nameSize > KELB_CPIO__MAX_NAME + 1) {
        kelbUtil_Error("Error: Name of cpio entry is longer than %zu characters.", KELB_CPIO__MAX_NAME);
        return RC_INVALID_INPUT;
    }
    // The padding counts from the start of the header, not of the name. With a 110-byte header and
    // nameSize 3 the sum is 113, so 3 more bytes follow and 6 are read.
    uint32_t size = entry->nameSize + kelbCpio_PadTo(uint64_t{entry->headerSize} + entry->nameSize, entry->align);
    if (fread(name, 1, size, cpio) != size) {
        return RC_READ_ERROR;
    }
    // Later code treats the name as a C string, so a zero must lie within nameSize itself; one
    // found only in the padding does not count.
    if (entry->nameSize == 0 || memchr(name, '\0', entry->nameSize) == nullptr) {
        kelbUtil_Error("Error: Name of cpio entry is not terminated.");
        return RC_INVALID_INPUT;
    }
    return RC_SUCCESS;
}

// Reads and discards instead of seeking, which also works on a pipe. Size 0 succeeds without
// touching the stream.
static KelbRC kelbCpio_Skip(FILE *cpio, uint64_t size)
{
    char buf[KELB_UTIL__COPY_BLOCK];
    while (size > 0) {
        size_t chunk = size < sizeof(buf) ? static_cast<size_t>(size) : sizeof(buf);
        if (fread(buf, 1, chunk, cpio) != chunk) {
            return RC_READ_ERROR;
        }
        size -= chunk;
    }
    return RC_SUCCESS;
}

static KelbRC kelbCpio_MakeDir(const char *dir, const char *name, uint32_t mode)
{
    char scratch[KELB_CPIO__MAX_NAME + 1];
    const char *leaf = nullptr;
    int parent = kelbPath_OpenParent(dir, name, scratch, sizeof(scratch), &leaf);
    // An existing name counts as success, so extracting over an earlier tree works; its mode is
    // then left alone. errno is tested before close, which could change it. A new directory gets
    // only the permission bits, less the umask.
    bool made = parent >= 0 && (mkdirat(parent, leaf, mode & 0777) == 0 || errno == EEXIST);
    if (parent >= 0) {
        close(parent);
    }
    if (!made) {
        kelbUtil_Error("Error: Failed to create directory.\n");
        return RC_SYSTEM_ERROR;
    }
    return RC_SUCCESS;
}

// Never follows a symbolic link at the target or on the way to it: the walk
// refuses linked directories and the leaf is opened with O_NOFOLLOW.
static int kelbCpio_CreateFile(const char *dir, const char *name)
{
    char scratch[KELB_CPIO__MAX_NAME + 1];
    const char *leaf = nullptr;
    int parent = kelbPath_OpenParent(dir, name, scratch, sizeof(scratch), &leaf);
    if (parent < 0) {
        return -1;
    }
    // Created with owner-only access; kelbCpio_WriteFile sets the entry's mode once the data is
    // in. An existing regular file is emptied and reused.
    int fd = openat(parent, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(parent);
    return fd;
}

// Copies exactly size bytes in blocks; size 0 writes nothing and succeeds. target serves only the
// messages.
static KelbRC kelbCpio_CopyData(FILE *cpio, int fd, uint32_t size, const char *target)
{
    char buf[KELB_UTIL__COPY_BLOCK];
    for (uint32_t left = size; left > 0;) {
        size_t chunk = left < sizeof(buf) ? left : sizeof(buf);
        if (fread(buf, 1, chunk, cpio) != chunk) {
            return RC_READ_ERROR;
        }
        if (!kelbUtil_WriteFull(fd, buf, chunk)) {
            kelbUtil_Error("Error: Incomplete write to %s", target);
            kelbUtil_Error("Error: Error writing new file %s", target);
            return RC_WRITE_ERROR;
        }
        left -= static_cast<uint32_t>(chunk);
    }
    return RC_SUCCESS;
}

static KelbRC kelbCpio_WriteFile(FILE *cpio, const char *dir, const char *name, const char *target,
                             const CpioEntry *entry)
{
    int fd = kelbCpio_CreateFile(dir, name);
    if (fd < 0) {
        kelbUtil_Error("Error: Can't open file %s for writing", target);
        kelbUtil_Error("Error: Error writing new file %s", target);
        return RC_WRITE_ERROR;
    }
    KelbRC rc = kelbCpio_CopyData(cpio, fd, entry->fileSize, target);
    // Set through the descriptor, so the umask does not apply and the path is not walked again.
    // The mask drops set-id and sticky bits.
    if (rc == RC_SUCCESS && fchmod(fd, entry->mode & 0777) != 0) {
        kelbUtil_Error("Error: Failed to chmod file %s", target);
        rc = RC_SYSTEM_ERROR;
    }
    // close can report a delayed write error, so its result matters; an earlier error keeps
    // precedence.
    if (close(fd) != 0 && rc == RC_SUCCESS) {
        kelbUtil_Error("Error: Error writing new file %s", target);
        rc = RC_WRITE_ERROR;
    }
    return rc;
}

// Releases the names still waiting and zeroes the struct, leaving an empty list that can be used
// again. The files on disk are not touched.
void kelbCpio_FreeLinks(CpioLinks *links)
{
    for (size_t i = 0; i < links->count; i++) {
        free(links->items[i].name);
    }
    free(links->items);
    memset(links, 0, sizeof(*links));
}

static bool kelbCpio_SameFile(const CpioFileId *a, const CpioFileId *b)
{
    return a->devMajor == b->devMajor && a->devMinor == b->devMinor && a->ino == b->ino;
}

static KelbRC kelbCpio_RememberLink(CpioLinks *links, const CpioEntry *entry, const char *name)
{
    // Bounds the memory an archive can claim by announcing links whose data never comes.
    if (links->count == KELB_CPIO__MAX_PENDING_LINKS) {
        kelbUtil_Error("Error: More than %zu hard-linked files wait for their data.", KELB_CPIO__MAX_PENDING_LINKS);
        return RC_INVALID_INPUT;
    }
    if (links->count == links->capacity) {
        // Grows 16, 32, 64 and so on. The result of realloc is held apart first: on failure the
        // old array stays valid and kelbCpio_FreeLinks can still release it.
        size_t capacity = links->capacity == 0 ? 16 : links->capacity * 2;
        void *items = realloc(links->items, capacity * sizeof(CpioPendingLink));
        if (items == nullptr) {
            return RC_SYSTEM_ERROR;
        }
        links->items = static_cast<CpioPendingLink *>(items);
        links->capacity = capacity;
    }
    // The name lives in a buffer of the current call, while the list outlives it, so the list owns
    // a copy. count rises only once the copy exists.
    char *copy = strdup(name);
    if (copy == nullptr) {
        return RC_SYSTEM_ERROR;
    }
    links->items[links->count++] = {entry->id, copy};
    return RC_SUCCESS;
}

// Replaces the empty file at `linkName` by a hard link to `name`; both walks
// refuse symbolic links like every other write.
static bool kelbCpio_Link(const char *dir, const char *name, const char *linkName)
{
    char fromScratch[KELB_CPIO__MAX_NAME + 1];
    char toScratch[KELB_CPIO__MAX_NAME + 1];
    const char *fromLeaf = nullptr;
    const char *toLeaf = nullptr;
    int from = kelbPath_OpenParent(dir, name, fromScratch, sizeof(fromScratch), &fromLeaf);
    int to = kelbPath_OpenParent(dir, linkName, toScratch, sizeof(toScratch), &toLeaf);
    // linkat refuses an existing target, so the placeholder must go first; one already gone is
    // fine. Both parents are open before anything is removed, so a failed walk deletes nothing.
    bool linked = from >= 0 && to >= 0 && (unlinkat(to, toLeaf, 0) == 0 || errno == ENOENT) &&
                  linkat(from, fromLeaf, to, toLeaf, 0) == 0;
    if (from >= 0) {
        close(from);
    }
    if (to >= 0) {
        close(to);
    }
    return linked;
}

// Links every remembered name of the file that `name` has just written.
static KelbRC kelbCpio_LinkPending(CpioLinks *links, const CpioEntry *entry, const char *dir, const char *name)
{
    for (size_t i = 0; i < links->count;) {
        CpioPendingLink *pending = &links->items[i];
        if (!kelbCpio_SameFile(&pending->id, &entry->id)) {
            i++;
            continue;
        }
        if (!kelbCpio_Link(dir, name, pending->name)) {
            kelbUtil_Error("Error: Failed to link %s/%s to %s/%s", dir, pending->name, dir, name);
            return RC_SYSTEM_ERROR;
        }
        // The last item fills the gap and i stays put, so the moved item is examined next. With
        // three items and a match at 0, item 2 moves to 0, count becomes 2 and index 0 is tested
        // again. Order is not kept.
        free(pending->name);
        *pending = links->items[--links->count];
    }
    return RC_SUCCESS;
}

// The file is written in every case, so a name that is remembered already exists as an empty file.
// In the ASCII format the data usually comes with one of the linked names only: size 0 with two or
// more links means wait, a size above 0 means this entry can serve the waiting names.
static KelbRC kelbCpio_ExtractRegular(FILE *cpio, const char *dir, const char *name, const char *target,
                                      const CpioEntry *entry, CpioLinks *links)
{
    KelbRC rc = kelbCpio_WriteFile(cpio, dir, name, target, entry);
    if (rc != RC_SUCCESS || entry->nlink < 2) {
        return rc;
    }
    return entry->fileSize == 0 ? kelbCpio_RememberLink(links, entry, name)
                                : kelbCpio_LinkPending(links, entry, dir, name);
}

// Writes a directory or regular file entry; passes over the data of any other.
static KelbRC kelbCpio_ExtractEntry(FILE *cpio, const char *dir, const char *name, const CpioEntry *entry,
                                    CpioLinks *links)
{
    // Tested before anything is created. The entry is passed over with a warning rather than
    // ending the extraction, and its data is still consumed to reach the next entry.
    if (!kelbPath_StaysInside(name)) {
        kelbUtil_Error("Warning: Skipping %s: it would be written outside %s", name, dir);
        return kelbCpio_Skip(cpio, entry->fileSize);
    }
    char target[KELB_CPIO__MAX_NAME + 1];
    // Limits directory and name together, not the name alone. The joined path is for messages;
    // files are opened by walking from dir.
    if (snprintf(target, sizeof(target), "%s/%s", dir, name) >= static_cast<int>(sizeof(target))) {
        kelbUtil_Error("Error: Name of cpio entry is longer than %zu characters.", KELB_CPIO__MAX_NAME);
        return RC_INVALID_INPUT;
    }
    switch (entry->mode & CPIO_MODE_TYPE_MASK) {
    case CPIO_MODE_DIR: {
        KelbRC rc = kelbCpio_MakeDir(dir, name, entry->mode);
        // Directories normally carry no data, but a size given in the header is honoured so that
        // the stream stays in step.
        return rc != RC_SUCCESS ? rc : kelbCpio_Skip(cpio, entry->fileSize);
    }
    case CPIO_MODE_REGULAR:
        return kelbCpio_ExtractRegular(cpio, dir, name, target, entry, links);
    default:
        // Symbolic links, devices and other types are left out without an error.
        return kelbCpio_Skip(cpio, entry->fileSize);
    }
}

// Call repeatedly with the same links until the result is not RC_SUCCESS. RC_NOT_FOUND is the
// regular end, the trailer entry; other codes are failures, after which the stream position is not
// at an entry boundary. The caller releases links with kelbCpio_FreeLinks.
KelbRC extractNextFileFromCpio(FILE *cpio, const char *dir, CpioLinks *links)
{
    CpioEntry entry;
    KelbRC rc = kelbCpio_ReadHeader(cpio, &entry);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    char name[KELB_CPIO__MAX_NAME + 1 + 3];
    rc = kelbCpio_ReadName(cpio, &entry, name);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    // Compared before extraction, or the trailer would be handled like an ordinary entry.
    if (strcmp(name, CPIO_TRAILER_NAME) == 0) {
        printf("End of acrhive.\n");
        return RC_NOT_FOUND;
    }
    printf("Extracting %s\n", name);
    rc = kelbCpio_ExtractEntry(cpio, dir, name, &entry, links);
    if (rc != RC_SUCCESS) {
        return rc;
    }
    // Every successful path above has consumed fileSize bytes, so only the padding remains: 5
    // bytes of data are followed by 3 in the ASCII format and by 1 in the binary one.
    return kelbCpio_Skip(cpio, kelbCpio_PadTo(entry.fileSize, entry.align));
}
