// The tooth map of one device: which comb, which tooth position of the comb
// and which data version every 1 MiB tooth of the device holds. The map is
// kept in memory as an exact copy of the on-device records (16 bytes each)
// plus one list node per tooth; every tooth is on exactly one list at a time
// (the free list, the list of teeth found at bring-up, a comb position's
// version list or a pending-free list), or on none while an allocation
// holds it. Changed records mark their 8-LB chunk dirty; hardening writes
// the dirty chunks back.
//
// Every operation runs under the map's fast lock unless said otherwise.
// Position lists belong to the comb objects but change only under the
// owning device's fast lock; their iterator count (activeIter) is changed by
// the comb iterators under locks of their own, which is why the word that
// holds it is only ever changed atomically (phyToothList_*).
#pragma once

#include <cstdio>

#include "mos_rc.h"
#include "mos_types.h"
#include "tgt_io_flags.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _File File;

// ---- Identifiers ------------------------------------------------------------

// CombId, VtoId, VtoTime and VtoOnDev travel in the data-path records.
typedef UINT64 CombTId;
typedef UINT32 PhyToothIndex;

#define COMBID_ROW_INDEX_MASK 0x3FFull
#define COMBID_HEAD_INDEX_MASK 0x7C00ull
#define COMBID_MULTIHEAD_ID_MASK 0x7FFFFFFF8000ull
#define COMBID_ROW_INDEX_SHIFT 0
#define COMBID_HEAD_INDEX_SHIFT 10
#define COMBID_MULTIHEAD_ID_SHIFT 15
#define COMB_ID_INVALID 0ull

// A CombTId is a comb id with the tooth's position in the comb in bit 47 and up.
#define COMBID_OFFSET_IN_COMB 47
#define COMBTID__COMBID_MASK 0x7FFFFFFFFFFFull

constexpr CombTId COMBTID__BUILD(CombId combId, UINT64 offsetInComb)
{
    return combId | (offsetInComb << COMBID_OFFSET_IN_COMB);
}
constexpr CombId COMBTID__GET_COMBID(CombTId combTId)
{
    return combTId & COMBTID__COMBID_MASK;
}
constexpr UINT32 COMBTID__GET_OFFSET(CombTId combTId)
{
    return (UINT32)(combTId >> COMBID_OFFSET_IN_COMB);
}

// A comb slot of a device: the device's slot in the device array and the LB
// offset that names the comb slot. Never stored on a device.
typedef union _PhyDevAddr {
    UINT64 devAddr;
    struct {
        UINT64 devId : 12;
        UINT64 devOffset : 52;
    } devAddrBits;
} PhyDevAddr;
static_assert(sizeof(PhyDevAddr) == 8);
#define PHY_DEV_ADDR__INVALID 0ull

#define PHY_TOOTH_INDEX__INVALID (0x7FFFFFFFu >> 2)

// ---- On-device record -------------------------------------------------------

// Record i of the map, at byte 16 x i. A freed tooth keeps its devVto.
typedef struct _PhyToothData {
    CombTId combTId; // 0: free tooth
    VtoOnDev devVto;
} MOS_PACKED PhyToothData;
static_assert(sizeof(PhyToothData) == 16);
static_assert(offsetof(PhyToothData, combTId) == 0);
static_assert(offsetof(PhyToothData, devVto) == 8);
static_assert(offsetof(PhyToothData, devVto) + offsetof(VtoOnDev, time) == 12);

// The map is written in chunks of 8 LB: chunk c holds records 256c..256c+255.
#define PHY_TOOTH_MAP__BITARR_GRN_LBS 8u
#define PHY_TOOTH_MAP__CHUNK_BYTES (PHY_TOOTH_MAP__BITARR_GRN_LBS * 512u)
#define PHY_TOOTH_MAP__TEETH_PER_CHUNK (PHY_TOOTH_MAP__CHUNK_BYTES / (UINT32)sizeof(PhyToothData))
static_assert(PHY_TOOTH_MAP__TEETH_PER_CHUNK == 256);
// Largest map region of a device.
#define PHY_TOOTH_MAP__MAX_SIZE_IN_LBS 401408u
static_assert(PHY_TOOTH_MAP__MAX_SIZE_IN_LBS % PHY_TOOTH_MAP__BITARR_GRN_LBS == 0);

// Update number standing for no particular update.
#define PHY_TOOTH_MAP__UNKNOWN_UPDATE 0u

// ---- Lists --------------------------------------------------------------------

typedef struct _PhyToothNode {
    PhyToothIndex next;
    PhyToothIndex prev;
} PhyToothNode;
static_assert(sizeof(PhyToothNode) == 8);

#define TOOTH_LIST_MAX_CONCURRENT_ITER 3u

// A list anchor. firstWord: first (bits 0..28) and activeIter (bits 29..31),
// changed only atomically through the phyToothList_* calls. lastWord: last
// (bits 0..29), unused_bItr (bit 30), bThin (bit 31: the position's base
// tooth was allocated thin), changed under the map's fast lock. Empty: first
// and last both PHY_TOOTH_INDEX__INVALID.
typedef struct _PhyToothList {
    UINT32 firstWord;
    UINT32 lastWord;
} PhyToothList;
static_assert(sizeof(PhyToothList) == 8);

// Freed teeth that must not be reused before the map has been hardened up to
// pendingFreeListMapUpdate (0: no free recorded yet).
typedef struct _PhyCustomPendToothList {
    PhyToothList pendingFreeTeeth;
    UINT32 pendingFreeListMapUpdate;
} PhyCustomPendToothList;

// Empty, no iterator, not thin.
void phyToothList_Reset(PhyToothList *pList);
PhyToothIndex phyToothList_GetFirst(const PhyToothList *pList);
PhyToothIndex phyToothList_GetLast(const PhyToothList *pList);
BOOL phyToothList_IsEmpty(const PhyToothList *pList);
BOOL phyToothList_IsThin(const PhyToothList *pList);
// Iterators now walking the list.
UINT32 phyToothList_GetActiveIter(const PhyToothList *pList);
// Counts one more iterator: TRUE, or FALSE (nothing changed) when
// TOOTH_LIST_MAX_CONCURRENT_ITER already walk it.
BOOL phyToothList_IterStart(PhyToothList *pList);
// Counts one iterator less; none walking is a broken invariant.
void phyToothList_IterEnd(PhyToothList *pList);

// ---- The map ------------------------------------------------------------------

typedef struct _PhyToothMap {
    MosFastlock_Base mapFastlock;
    MosUmt_RWLock diskRwLock;     // serialises hardening
    UINT8 *memDirtyArray;         // one bit per 8-LB chunk, numbered as in bm/bits.h
    File *pFile;
    PhyToothNode *pTeethArray;    // maxNumOfTeeth nodes
    PhyToothData *pCombTidArray;  // page-aligned, mapSizeInLbs x 512 bytes
    UINT64 snapReservedTeeth;     // budget of thin base teeth plus snapshot teeth
    UINT64 currSnapTeeth;
    UINT64 currBaseTeeth;
    UINT64 currThinBaseTeeth;
    UINT64 mapOffsetInLbs;
    UINT64 toothArrayHardenInLbs;
    PhyToothList toothFreeList;
    PhyToothList toothAllocList;  // teeth found on a known device until their combs take them
    UINT32 toothArrayHardens;
    UINT32 toothArrayHardenMaxInLbs;
    UINT32 mapSizeInLbs;
    UINT32 maxNumOfTeeth;
    UINT32 numOfDirtyBits;        // chunks of the map
    BOOL bNeedHarden;
    BOOL bInit;
    UINT32 mapUpdates;            // update number of the latest record change
    UINT32 mapHardenedUpdate;     // the whole map is on the device up to this update
} PhyToothMap;

// Map size in LB for a number of teeth: 16 bytes a tooth rounded up to whole
// chunks, 1 LB for no teeth.
UINT32 phyToothMap_SizeInLbs(UINT64 maxNumOfTeeth);
// The chunk of a tooth.
constexpr UINT32 phyToothMap_GetToothIndexBit(PhyToothIndex toothIndex)
{
    return toothIndex >> 8;
}
// Serial comparison of update numbers: TRUE when a is later than b.
BOOL phyToothMap_IsUpdateLater(UINT32 a, UINT32 b);

// Builds the map in memory for maxNumOfTeeth teeth whose region starts at
// mapOffset on pFile (not owned): empty lists, clean chunks, the record
// array zeroed. No I/O. A region above PHY_TOOTH_MAP__MAX_SIZE_IN_LBS is a
// broken invariant.
void phyToothMap_Create(PhyToothMap *pMap, UINT32 maxNumOfTeeth, UINT64 mapOffset, File *pFile);
// Sorts the teeth by their records: from the last index down to 0, a free
// record to the head of the free list, any other to the head of
// toothAllocList, so that both run in ascending index order. Only on a map
// just created.
void phyToothMap_BuildListsFromRecords(PhyToothMap *pMap);
// Releases the map; non-zero tooth counts are broken invariants.
void phyToothMap_Destroy(PhyToothMap *pMap);

// Takes the first free tooth and assigns it to position toothInComb of
// combId with the stamp {vtoId, time} on pToothList; PHY_TOOTH_INDEX__INVALID
// when the reserve forbids it or no tooth is free. *out_pbIsFirstTooth: the
// tooth is the position's base tooth; *out_pMapUpdate: the change's update
// number.
PhyToothIndex phyToothMap_AllocToothAndUpdate(PhyToothMap *pMap, CombId combId, UINT32 toothInComb, VtoId vtoId,
                                              VtoTime time, PhyToothList *pToothList, BOOL bThin,
                                              BOOL *out_pbIsFirstTooth, UINT32 *out_pMapUpdate);
// Takes the first free tooth without assigning it (PHY_TOOTH_INDEX__INVALID
// when none); MOS_RC__SUCCESS. The caller assigns it with
// phyToothMap_UpdateTooth or gives it back with a free.
Mos_RC phyToothMap_AllocTooth(PhyToothMap *pMap, PhyToothIndex *pNewToothIndex);
// Assigns a held tooth, subject to the reserve (bForce: regardless of it;
// bLeaveRemainder: keeping tgt_phy__tooth_remainder teeth of it). TRUE when
// assigned; FALSE changes nothing.
BOOL phyToothMap_UpdateTooth(PhyToothMap *pMap, ObjectId devId, CombId combId, UINT32 toothInComb, VtoId vtoId,
                             VtoTime time, PhyToothList *pToothList, PhyToothIndex toothIndex, BOOL bThin,
                             BOOL bForce, BOOL bLeaveRemainder, BOOL *out_pbIsFirstTooth,
                             UINT32 *out_pMapUpdate);
// Attaches a tooth found on the device (its record names combId) to a
// position list, without a reserve check; the record does not change.
void phyToothMap_AllocToothSpecific(PhyToothMap *pMap, CombId combId, PhyToothList *pToothList,
                                    PhyToothIndex toothIndex, BOOL bThin, BOOL *out_pbIsNewTooth);
// Undoes an assignment; the tooth stays with the caller. No update number.
void phyToothMap_RollbackUpdateTooth(PhyToothMap *pMap, CombTId combTId, PhyToothList *pToothList,
                                     PhyToothIndex toothIndex);
// Frees a tooth: its record's comb is cleared (with bValidate it must be
// combTId), it leaves pToothList (when given; bPartOfCombTooth counts it
// off) and goes to the head of pCustomFreeList (when given) or of the free
// list. *out_isLastTooth: the list is now empty; *out_mapUpdate: the
// change's update number, also kept by pCustomFreeList as its latest.
void phyToothMap_FreeTooth(PhyToothMap *pMap, CombTId combTId, PhyToothList *pToothList,
                           PhyToothIndex toothIndex, BOOL bValidate, BOOL bPartOfCombTooth,
                           PhyCustomPendToothList *pCustomFreeList, BOOL *out_isLastTooth,
                           UINT32 *out_mapUpdate);
// Removes the first tooth of toothAllocList and returns it with its
// record's CombTId; PHY_TOOTH_INDEX__INVALID when none is left. Only during
// bring-up, before the map is visible to other threads (takes no lock).
PhyToothIndex phyToothMap_PopToothFoundOnDev(PhyToothMap *pMap, CombTId *pCombTId);
// Inserts tooth t into pList ordered by the (time, vtoId) of its record.
// Caller holds the fast lock.
void phyToothMap_AddToothToList(PhyToothMap *pMap, PhyToothIndex toothIndex, PhyToothList *pList);
// Moves every tooth of pSrc, one at a time from its head, to the head of
// pDst (reversing their order) and leaves pSrc empty. Caller holds the fast
// lock.
void phyToothList_AddListAtHeadAndReset(PhyToothList *pDst, PhyToothList *pSrc, PhyToothMap *pMap);
// Takes the first tooth off pList (its links reset to none) with its
// record; PHY_TOOTH_INDEX__INVALID when the list is empty.
PhyToothIndex phyToothMap_PopFirst(PhyToothMap *pMap, PhyToothList *pList, PhyToothData *pRecord);
// The tooth after t on its list and t's record, read under the fast lock.
PhyToothIndex phyToothMap_GetNext(PhyToothMap *pMap, PhyToothIndex t, PhyToothData *pRecord);
// The teeth of a chain from first, in order, with their records, copied
// under one hold of the map's lock: at most max of them. Returns how many it
// copied; max + 1 when the chain is longer (the extra one not copied).
UINT32 phyToothMap_ReadChain(PhyToothMap *pMap, PhyToothIndex first, UINT32 max, PhyToothIndex *pTeeth,
                             PhyToothData *pRecords);
// Returns the teeth of a pending list to the free list; the caller has
// hardened the map up to the list's pendingFreeListMapUpdate.
void phyToothMap_ReclaimFreeTeeth(PhyToothMap *pMap, PhyCustomPendToothList *pFreeTeeth);

// ---- Bring-up and hardening -------------------------------------------------------------
// Every harden returns TRUE when the requested state is on the device
// (including when nothing had to be written) and FALSE when a write failed;
// a failed write leaves its chunks dirty for the next harden. Hardens of one
// map run one at a time (diskRwLock); allocation and free go on meanwhile.
// Called from uthreads.

// A harden writes at most this many chunks per scratch buffer: a span of
// dirty chunks larger than that (the map of the largest device is 34812
// chunks) is written slice after slice, so that no harden asks the scratch
// budget for more than a small part of it.
#define PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS 1024u

// Creates the map (phyToothMap_Create) and brings it up: a new device gets
// every tooth free and the zeroed map written to the device; a known device
// has its map read back and its teeth sorted (phyToothMap_BuildListsFromRecords).
// MOS_RC__SUCCESS; a failed write returns its code, a failed read
// MOS_RC__ERROR (the map is created either way and is released with
// phyToothMap_Destroy).
Mos_RC phyToothMap_Init(PhyToothMap *pMap, UINT32 maxNumOfTeeth, UINT64 mapOffset, File *pFile, BOOL bNew);
// Writes every dirty chunk of the map; the map counts as hardened up to
// mapUpdate (0: the current update number) only when every chunk dirty at
// the start was written. bForceOneWrite: one write per slice from its first
// to its last dirty chunk (non-flash devices), else one write per run of
// dirty chunks.
BOOL phyToothMap_HardenAll(PhyToothMap *pMap, UINT32 mapUpdate, BOOL bForceOneWrite);
// Writes, synchronously and one chunk at a time, the dirty chunks of the
// given teeth. Does not move mapHardenedUpdate.
BOOL phyToothMap_HardenTeeth(PhyToothMap *pMap, UINT32 mapUpdate, const PhyToothIndex *pTeethIndexArr,
                             UINT32 numOfTeeth);
// Writes the dirty chunks of a pending-free list (or the whole map when the
// list is long); TRUE means every tooth of the list is free on the device.
BOOL phyToothMap_HardenTeethInList(PhyToothMap *pMap, PhyCustomPendToothList *pPendToothList,
                                   BOOL bAttemptOneWrite);
// The engine behind the three; entered holding diskRwLock for writing and
// the fast lock, and returns holding both (the fast lock is dropped while
// it waits). With pListToHarden only the
// chunks of its teeth (from firstToothIndex on) in [firstBit, lastBit] are
// written; with bIsHardenAll every dirty chunk of the map is.
BOOL phyToothMap_HardenIntern(PhyToothMap *pMap, UINT32 mapUpdate, PhyToothList *pListToHarden,
                              PhyToothIndex firstToothIndex, BOOL bForceOneWrite, UINT32 firstBit, UINT32 lastBit,
                              BOOL bIsHardenAll);
// Completion of one chunk write of a harden (pAsyncObj is the job's
// request): counts a failure and signals the harden.
void phyToothMap_HardenJobCK(struct _MosAsyncObj *pAsyncObj);

// ---- Dump stream ------------------------------------------------------------------------
// Keys of the device dump stream, u32 each.
typedef enum _PhyDevKey : UINT32 {
    PHY_DEV_KEY__COMB_AREA_ST = 100,
    PHY_DEV_KEY__COMB_AREA_EN = 101,
    PHY_DEV_KEY__COMB_ID = 102,
    PHY_DEV_KEY__TGT_ID = 200,
    PHY_DEV_KEY__DEV_ID = 201,
    PHY_DEV_KEY__COMB_SIZE = 202,
    PHY_DEV_KEY__FLAGS = 203,
    PHY_DEV_KEY__COMB_MAP_OFFSET = 300,
    PHY_DEV_KEY__TEETH_MAP_OFFSET = 301,
    PHY_DEV_KEY__DBM_OFFSET = 303,
    PHY_DEV_KEY__RBM_OFFSET = 304,
    PHY_DEV_KEY__FREE_OFFSET = 305,
    PHY_DEV_KEY__TEETH_OFFSET = 306,
    PHY_DEV_KEY__DEV_SIZE = 307,
    PHY_DEV_KEY__NUM_OF_COMBS = 308,
    PHY_DEV_KEY__DIRTY_GRN = 310,
    PHY_DEV_KEY__NUM_OF_TEETH = 311,
    PHY_DEV_KEY__TEETH_AREA_ST = 400,
    PHY_DEV_KEY__TEETH_AREA_EN = 401,
    PHY_DEV_KEY__COMBT_ID = 402,
    PHY_DEV_KEY__VTO = 403,
    PHY_DEV_KEY__TOOTH_TIME = 404,
    PHY_DEV_KEY__DUMP_START = 57123,
    PHY_DEV_KEY__DUMP_END = 57124,
} PhyDevKey;

// Writes the tooth map of a device (read from pDevFile first) to pOutFile:
// the start key, then every assigned tooth from the last index down (its
// CombTId, vtoId and time, each after its key), then the end key.
// MOS_RC__SUCCESS; MOS_RC__IO_HARD_ERROR when the map cannot be read or the
// stream written; MOS_RC__NO_RESOURCES without memory for the map.
Mos_RC phyToothMap_Dump(UINT64 mapOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth, File *pDevFile,
                        FILE *pOutFile);
// Reads such a stream (after its start key) from pInFile into a zeroed map,
// records filled from index 0 in stream order, and unless bValidateOnly
// writes the map to the device. MOS_RC__ERROR for an unknown or misplaced
// key, a short stream or more records than maxNumOfTeeth; the write's code.
Mos_RC phyToothMap_Copy(UINT64 mapOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth, File *pDevFile, FILE *pInFile,
                        BOOL bValidateOnly);
