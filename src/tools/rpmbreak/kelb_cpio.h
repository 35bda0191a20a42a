// Entries of a cpio archive in the ASCII "new" format (magic "070701") and the
// old binary format (16-bit little-endian magic 070707), extracted one at a
// time: directories and regular files are written, anything else is passed
// over, and no entry is ever written outside the target directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kelb_util.h"

// Longest entry name, and longest target path, that is extracted; a longer
// one is refused rather than cut, so nothing lands under a shortened name.
constexpr size_t KELB_CPIO__MAX_NAME = 4095;

constexpr char CPIO_NEWC_MAGIC[] = "070701";
constexpr uint16_t CPIO_BIN_MAGIC = 070707;
constexpr char CPIO_TRAILER_NAME[] = "TRAILER!!!";
constexpr uint32_t CPIO_MODE_TYPE_MASK = 0170000;
constexpr uint32_t CPIO_MODE_DIR = 0040000;
constexpr uint32_t CPIO_MODE_REGULAR = 0100000;

// The ASCII header: thirteen fields of eight hexadecimal characters.
struct __attribute__((packed)) CpioNewcHeader {
    char magic[6];
    char ino[8];
    char mode[8];
    char uid[8];
    char gid[8];
    char nlink[8];
    char mtime[8];
    char fileSize[8];
    char devMajor[8];
    char devMinor[8];
    char rdevMajor[8];
    char rdevMinor[8];
    char nameSize[8];
    char check[8];
};
static_assert(sizeof(CpioNewcHeader) == 110);
static_assert(offsetof(CpioNewcHeader, mode) == 14);
static_assert(offsetof(CpioNewcHeader, fileSize) == 54);
static_assert(offsetof(CpioNewcHeader, nameSize) == 94);

// The old binary header: 16-bit little-endian fields; 32-bit values are two
// halves with the high half first.
struct __attribute__((packed)) CpioBinHeader {
    uint16_t magic;
    uint16_t dev;
    uint16_t ino;
    uint16_t mode;
    uint16_t uid;
    uint16_t gid;
    uint16_t nlink;
    uint16_t rdev;
    uint16_t mtime[2];
    uint16_t nameSize;
    uint16_t fileSize[2];
};
static_assert(sizeof(CpioBinHeader) == 26);
static_assert(offsetof(CpioBinHeader, mode) == 6);
static_assert(offsetof(CpioBinHeader, nameSize) == 20);
static_assert(offsetof(CpioBinHeader, fileSize) == 22);

// Bound on hard-linked files that wait for the entry carrying their data.
constexpr size_t KELB_CPIO__MAX_PENDING_LINKS = 16384;

// Identity of a file inside an archive: entries that share it are hard links.
struct CpioFileId {
    uint32_t devMajor;
    uint32_t devMinor;
    uint32_t ino;
};

struct CpioPendingLink {
    CpioFileId id;
    char *name; // owned
};

// The ASCII format stores a hard-linked file's data once, with the last name
// of its set; the names before it arrive empty and are remembered here until
// that entry comes and they become links to it.
struct CpioLinks {
    CpioPendingLink *items; // owned
    size_t count;
    size_t capacity;
};

// Releases what the extraction remembered; safe on a zeroed CpioLinks.
void kelbCpio_FreeLinks(CpioLinks *links);

// Reads the next entry of `cpio` and extracts it below `dir`, keeping hard-link
// state in `links` (zeroed before the first entry; the caller frees it with
// kelbCpio_FreeLinks). Returns RC_SUCCESS for an entry handled (written or
// passed over), RC_NOT_FOUND at the trailer entry, another code on a damaged
// archive or a failed write.
KelbRC extractNextFileFromCpio(FILE *cpio, const char *dir, CpioLinks *links);
