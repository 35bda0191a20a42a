// The RPM header structure at the start of a bundle: its 16-byte intro, the
// index of tagged entries and the data area they point into. Every number in
// the file is big-endian; the index is kept in host order once read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelb_util.h"

constexpr uint8_t RPM_HEADER_MAGIC[3] = {0x8E, 0xAD, 0xE8};
constexpr uint8_t RPM_HEADER_VERSION = 1;

enum RpmDataType : uint32_t {
    RPM_NULL_TYPE = 0,
    RPM_CHAR_TYPE = 1,
    RPM_INT8_TYPE = 2,
    RPM_INT16_TYPE = 3,
    RPM_INT32_TYPE = 4,
    RPM_INT64_TYPE = 5,
    RPM_STRING_TYPE = 6,
    RPM_BIN_TYPE = 7,
    RPM_STRING_ARRAY_TYPE = 8,
};

constexpr uint32_t RPMTAG_PAYLOADCOMPRESSOR = 1125;

// Bounds on what the intro may announce before anything is allocated: real
// package headers hold a few hundred entries and a few MiB of data.
constexpr uint32_t KELB_RPM__MAX_ENTRIES = 65535;
constexpr uint64_t KELB_RPM__MAX_DATA = 256ull << 20;

struct __attribute__((packed)) RpmHeaderIntro {
    uint8_t magic[3];
    uint8_t version;
    uint8_t reserved[4];
    uint32_t entryCount; // big-endian
    uint32_t dataSize;   // big-endian
};
static_assert(sizeof(RpmHeaderIntro) == 16);
static_assert(offsetof(RpmHeaderIntro, version) == 3);
static_assert(offsetof(RpmHeaderIntro, entryCount) == 8);
static_assert(offsetof(RpmHeaderIntro, dataSize) == 12);

struct __attribute__((packed)) RpmIndexEntry {
    uint32_t tag;
    uint32_t type;
    uint32_t offset; // into the data area
    uint32_t count;
};
static_assert(sizeof(RpmIndexEntry) == 16);
static_assert(offsetof(RpmIndexEntry, type) == 4);
static_assert(offsetof(RpmIndexEntry, offset) == 8);
static_assert(offsetof(RpmIndexEntry, count) == 12);

struct RpmHeader {
    uint32_t entryCount;
    uint32_t dataSize;
    RpmIndexEntry *entries; // host order; points into `block`
    const uint8_t *data;    // dataSize bytes; points into `block`
    void *block;            // owned; released by kelbRpm_FreeHeader
};

// Reads the header structure from the current position of `fd`, leaving the
// position at the first byte after the data area. Prints the failure messages.
// On RC_SUCCESS the caller owns `hdr` and releases it with kelbRpm_FreeHeader.
KelbRC kelbRpm_ReadHeader(int fd, RpmHeader *hdr);

// Releases what kelbRpm_ReadHeader allocated; safe on a zeroed header.
void kelbRpm_FreeHeader(RpmHeader *hdr);

// The string of the first entry with `tag`, or nullptr when there is none or
// its data does not start inside the data area or lacks a terminating zero
// there. The string points into `hdr` and lives as long as it does.
const char *kelbRpm_FindString(const RpmHeader *hdr, uint32_t tag);
