/*
 * Loads the header structure into one heap block and looks up strings in it by tag. Reading checks
 * the intro, bounds the announced sizes and, for a regular file, compares them with what is left
 * before it allocates and reads index and data together. The entry table and the data pointer both
 * point into that block, so freeing it also ends the life of strings a lookup returned.
 */
#include "kelb_rpm.h"

#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

static bool kelbRpm_IntroValid(const RpmHeaderIntro *intro)
{
    return memcmp(intro->magic, RPM_HEADER_MAGIC, sizeof(RPM_HEADER_MAGIC)) == 0 &&
           intro->version == RPM_HEADER_VERSION;
}

// A file shorter than what the intro announces is refused before the block is
// allocated, so a forged size cannot make us reserve memory for nothing.
static bool kelbRpm_FileTooShort(int fd, uint64_t need)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false; // let the read itself decide
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A position at or past the end gives 0 instead of wrapping around to a huge unsigned value.
    uint64_t left = size > static_cast<uint64_t>(pos) ? size - static_cast<uint64_t>(pos) : 0;
    return left < need;
}

KelbRC kelbRpm_ReadHeader(int fd, RpmHeader *hdr)
{
    // Zeroed first, so after any failure below the header can still be passed to
    // kelbRpm_FreeHeader.
    memset(hdr, 0, sizeof(*hdr));
    RpmHeaderIntro intro;
    if (kelbUtil_ReadFull(fd, &intro, sizeof(intro)) != static_cast<ptrdiff_t>(sizeof(intro))) {
        kelbUtil_Error("Error: Failed to read Header's header.");
        return RC_READ_ERROR;
    }
    if (!kelbRpm_IntroValid(&intro)) {
        kelbUtil_Error("Error: Header's header Magic/Version mismatch.");
        return RC_INVALID_INPUT;
    }
    uint32_t entryCount = be32toh(intro.entryCount);
    uint32_t dataSize = be32toh(intro.dataSize);
    if (entryCount > KELB_RPM__MAX_ENTRIES || dataSize > KELB_RPM__MAX_DATA) {
        kelbUtil_Error("Error: Header's index or data size out of bounds (%u entries, %u bytes).", entryCount,
                       dataSize);
        return RC_INVALID_INPUT;
    }
    // Computed in 64 bits. Three entries and 100 data bytes give an index of 48 and a block of
    // 148, with the data starting at byte 48.
    uint64_t indexSize = uint64_t{entryCount} * sizeof(RpmIndexEntry);
    uint64_t blockSize = indexSize + dataSize;
    if (kelbRpm_FileTooShort(fd, blockSize)) {
        kelbUtil_Error("Error: Failed to read header.");
        return RC_READ_ERROR;
    }
    // One byte more than needed keeps malloc(0) out of the way for an empty header.
    void *block = malloc(blockSize + 1);
    if (block == nullptr) {
        kelbUtil_Error("Error: Failed to read header.");
        return RC_SYSTEM_ERROR;
    }
    if (kelbUtil_ReadFull(fd, block, blockSize) != static_cast<ptrdiff_t>(blockSize)) {
        free(block);
        kelbUtil_Error("Error: Failed to read header.");
        return RC_READ_ERROR;
    }
    hdr->entryCount = entryCount;
    hdr->dataSize = dataSize;
    hdr->block = block;
    hdr->entries = static_cast<RpmIndexEntry *>(block);
    hdr->data = static_cast<const uint8_t *>(block) + indexSize;
    // Converts the index in place, once; lookups then compare tags and offsets directly.
    for (uint32_t i = 0; i < entryCount; i++) {
        RpmIndexEntry *e = &hdr->entries[i];
        e->tag = be32toh(e->tag);
        e->type = be32toh(e->type);
        e->offset = be32toh(e->offset);
        e->count = be32toh(e->count);
    }
    return RC_SUCCESS;
}

void kelbRpm_FreeHeader(RpmHeader *hdr)
{
    free(hdr->block);
    memset(hdr, 0, sizeof(*hdr));
}

// The first entry with the tag decides: if its string is unusable, later entries with the same tag
// are not tried.
const char *kelbRpm_FindString(const RpmHeader *hdr, uint32_t tag)
{
    for (uint32_t i = 0; i < hdr->entryCount; i++) {
        const RpmIndexEntry *e = &hdr->entries[i];
        if (e->tag != tag) {
            continue;
        }
        if (e->offset >= hdr->dataSize) {
            return nullptr;
        }
        const char *text = reinterpret_cast<const char *>(hdr->data) + e->offset;
        // The search stops at the end of the data area: with 100 data bytes and offset 96 it looks
        // at 4 bytes.
        if (memchr(text, '\0', hdr->dataSize - e->offset) == nullptr) {
            return nullptr;
        }
        return text;
    }
    return nullptr;
}
