// The RAM read cache's metadata: which device ranges the cache holds and
// where their data lies in user data. A hash of slots, one slot per 256-LB
// device block position, each of 32 entries in one flat array; an entry is
// one contiguous range inside one 256-LB block with a bitmap of its valid
// 4-KiB pages. Entries sit in three lists: a global LRU over the whole
// cache (eviction), and per slot an LRU and a list sorted by LBA. Each slot
// also keeps one tag byte per entry, a hash of the entry's device and
// block, beside its lock: the range operations find their entries by tag,
// so that they read the slot's last two lines and the entries they want
// rather than walk a list through all of the slot's lines.
//
// Locks, in the order they are taken: the slot locks of a range (ascending
// split order; released in descending order), then the metadata lock (entry
// reference counts, the global LRU, entry flags, freeing), then the
// user-data lock. Global eviction never waits for a slot lock while it holds
// the metadata lock: it marks the entry pending removal first, which every
// walk skips.
//
// The range operations (lookup, insertion, invalidation, completion) take
// ranges of at most 256 LB, multiples of 8 LB starting on a multiple of 8.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "rcache/rcache_def.h"
#include "rcache/rcache_dif.h"
#include "rcache/rcache_ud.h"
#include "tgt_io_flags.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_iov.h"

struct _Cont;

typedef union _Rcache_MdIndex {
    struct {
        UINT32 hashSlot : RCACHE__MD_HASH_SLOT_BITS;
        UINT32 entryIndex : 8;
    } mdIndexBits;
    UINT32 mdIndex; // all ones: none
} Rcache_MdIndex;
static_assert(sizeof(Rcache_MdIndex) == 4);

typedef struct _Rcache_MdLruNode {
    Rcache_MdIndex lruNext; // toward the tail (older)
    Rcache_MdIndex lruPrev; // toward the head (newer)
} Rcache_MdLruNode;

typedef struct _Rcache_MdEntry {
    PUINT8 pUdEntry;          // the page holding the entry's first LB
    Rcache_MdLruNode lruNode;
    UINT64 deviceLba;         // a multiple of 8
    UINT32 devId;             // high 32 bits of the device id
    UINT32 validCounter;      // the user-data block's counter at insertion
    Rcache_UdBlockBitmap validPages;
    UINT32 inProgressRefCnt;  // I/O holding this entry's data
    UINT32 sizeInLb;
    UINT16 devGenNum;
    UINT8 hashLruNextIdx;
    UINT8 hashLruPrevIdx;
    UINT8 hashSortNextIdx;
    UINT8 hashSortPrevIdx;
    UINT8 isObfuscated : 1;   // the data still carries the volume tree's data key
    UINT8 bT10Dif : 1;        // the shadow of its pages holds valid guards
    UINT8 pendingRemoval : 1; // a global eviction is freeing it
} Rcache_MdEntry;
static_assert(sizeof(Rcache_MdEntry) == 56);

typedef struct alignas(64) _Rcache_MdHashEntry {
    Rcache_MdEntry mdArray[RCACHE__NUM_MD_ENTRIES_IN_ARRAY];
    MosFastlock_Base fastlock;
    Rcache_MdValid validMds; // entry i at bit i, numbered as rcache_def.h says
    UINT8 hashLruHeadIdx;
    UINT8 hashLruTailIdx;
    UINT8 hashSortHeadIdx;
    UINT8 keyTags[RCACHE__NUM_MD_ENTRIES_IN_ARRAY]; // of entry i: rcacheMd_KeyTag of its device and LBA
} Rcache_MdHashEntry, *PRcache_MdhashEntry;
// The tags take what was the padding of the slot's last line.
static_assert(sizeof(Rcache_MdHashEntry) == 1920);

#define RCACHE_MD__NUM_SIZE_CLASSES 6u
#define RCACHE_MD__CACHE_LINE 64u

typedef struct _Rcache_MdCounters {
    UINT32 entryCount[RCACHE_MD__NUM_SIZE_CLASSES];      // entries now, by size class
    UINT32 totalEntryCount[RCACHE_MD__NUM_SIZE_CLASSES]; // entries ever inserted
    UINT32 mdEntryEvictionCount;
    UINT32 inProgressCountInLb;
} Rcache_MdCounters;

typedef struct _Rcache_MdDS {
    PRcache_MdhashEntry hash;
    PUINT8 hashPtr;
    UINT32 numOfHashEntries;
    // Every lookup reads the fields above and the user data's addresses,
    // and every hit writes the metadata lock and the LRU ends: a line apart,
    // so that the writes do not take the reads' lines from the other CPUs.
    UINT8 padReadMostly[RCACHE_MD__CACHE_LINE];
    Rcache_MdIndex lruHead;
    Rcache_MdIndex lruTail;
    MosFastlock_Base fastlock;
    UINT8 padLock[RCACHE_MD__CACHE_LINE];
    Rcache_UdDS ud;
    CacheDif dif;
    Rcache_MdCounters counters;
    // Shared by every concurrent global eviction, under the metadata lock:
    // the bounds hold across all of them until the last one ends.
    UINT32 demotedLbs;
    UINT32 demotedEntries;
    UINT32 demoteManyCount;
} Rcache_MdDS, *PRcache_MdDS;

typedef enum rcacheMd_Action : UINT32 {
    RCACHE_MD__READ = 0,
    RCACHE_MD__READ_ROLLBACK = 1,
    RCACHE_MD__INVALIDATE = 2,
} rcacheMd_Action;

void rcacheMd_Init(PRcache_MdDS pMd);
void rcacheMd_Destroy(PRcache_MdDS pMd);
// Frees everything and allocates for sizeInLb (0 frees only); user data on
// pCont's blocking worker. MOS_RC__SUCCESS or MOS_RC__NO_RESOURCES.
Mos_RC rcacheMd_ChangeSize(struct _Cont *pCont, PRcache_MdDS pMd, UINT32 sizeInLb);
// Drops every entry; every block free.
void rcacheMd_Purge(PRcache_MdDS pMd);

// Number of slots for a cache of sizeInLb with the given multiplier: capped
// at what a 24-bit slot number reaches.
UINT32 rcacheMd_CalcNumHashEntries(UINT32 sizeInLb, UINT32 multiplier);
// The slot of LB lba of a device (64-bit id; its low 16 bits are the index).
UINT32 rcacheMd_HashSlot(UINT64 lba, UINT64 devId, UINT32 numOfHashEntries);
// The tag of the 256-LB block holding LB lba of a device (by the high 32
// bits of its id, as entries name their device).
UINT8 rcacheMd_KeyTag(UINT64 lba, UINT64 devId);

// User data for the front; see rcacheUd_AllocBuffer. FreeBuffer gives pages
// back under the block's current counter and, with bEntireBuffer, drops the
// block reference the allocation held.
PUINT8 rcacheMd_AllocBuffer(PRcache_MdDS pMd, UINT32 sizeInLb);
Mos_RC rcacheMd_FreeBuffer(PRcache_MdDS pMd, PUINT8 pBuffer, UINT32 sizeInLb, BOOL bEntireBuffer);
// The DIF shadow of a user-data page address.
PUINT8 rcacheMd_GetDifPtr(PRcache_MdDS pMd, const UINT8 *pData);
// Evicts least-recently-used unreferenced entries: until 512 LB were freed
// or 30 entries handled, across concurrent callers; yields between entries.
void rcacheMd_DemoteMany(PRcache_MdDS pMd);

// A full hit appends its data slices (buffer type RCACHE) to pIov and its
// guard slices to pIovDif (shadow slices, or one coalescing buffer when the
// read wants T10-DIF and the hit has several pieces: *pbIsCoalesced), the
// slices holding references until rcacheMd_CompleteBufferUsage:
// MOS_RC__SUCCESS. Anything else holds nothing: MOS_RC__NOT_FOUND.
Mos_RC rcacheMd_RetrieveData(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                             UINT64 obfuscationKey, NetSmallIov *pIov, NetSmallIov *pIovDif, RdIoFlags rdIoFlags,
                             BOOL *pbIsCoalesced);
// Makes pBuffer (from rcacheMd_AllocBuffer, holding the range's data) the
// cached copy of the range, older copies invalidated first; each entry
// holds one reference for the inserting I/O, and the allocation's block
// reference is dropped: MOS_RC__SUCCESS. MOS_RC__NOT_FOUND when a slot had
// no room: nothing of the insertion is kept and the buffer stays the
// caller's.
Mos_RC rcacheMd_InsertData(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                           PUINT8 pBuffer, BOOL bT10Dif, BOOL bIsObfuscated);
void rcacheMd_Invalidate(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb);
// Drops the references that the slices of pIov (a hit's or an insertion's)
// hold; an entry left without references and valid pages is freed.
void rcacheMd_CompleteBufferUsage(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                                  NetSmallIov *pIov);

// Entries now in use (tests and counters).
UINT32 rcacheMd_NumEntries(PRcache_MdDS pMd);
