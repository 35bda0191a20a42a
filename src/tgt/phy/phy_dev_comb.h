// The comb slot map of one device: for every comb slot, the comb that
// occupies it (0 free, all ones allocation pending, else a comb id). The map
// lives on the device and in memory as an exact copy that is written back
// whole; every slot also has an in-memory node that carries the comb's hash
// record and, after a restart, the teeth found on the device for that comb.
//
// Slot changes (allocation, confirmation, release, restart scan) and the
// copy for a harden run under the device array's fast lock, which the caller
// holds (hardening takes the lock it is given). Every change of the map
// counts a change number; a harden records the highest number on the device.
#pragma once

#include "mos_hash.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "phy/phy_tooth_map.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"

// One entry of the on-device map, little-endian.
typedef struct _PhyDevCombArrNode {
    CombId combId;
} MOS_PACKED PhyDevCombArrNode;
static_assert(sizeof(PhyDevCombArrNode) == 8);

#define PHY_DEV_COMB__FREE 0ull
#define PHY_DEV_COMB__PENDING 0xFFFFFFFFFFFFFFFFull
#define PHY_DEV_COMB__RESTART_MAP_BUCKETS 1024u
// Largest comb map region and the most slots it holds.
#define PHY_DEV_COMB__MAX_SIZE_IN_LBS 8096u
#define PHY_DEV_COMB__MAX_NUM_OF_COMBS (PHY_DEV_COMB__MAX_SIZE_IN_LBS * 512u / (UINT32)sizeof(PhyDevCombArrNode))
static_assert(PHY_DEV_COMB__MAX_NUM_OF_COMBS == 518144);

typedef struct _PhyDevCombNode {
    MosHash_Record hashRecord; // key: comb id; data: the comb's PhyDevAddr
    ObjectId devId;            // TgtDevId of the device
    PhyToothList toothList;    // teeth found on the device and not yet taken over
} PhyDevCombNode;

typedef struct _PhyDevComb {
    PhyDevCombNode *pCombNodeArr;     // maxNumOfCombs nodes
    MosUmt_RWLock diskRwLock;         // held for writing by every harden
    PhyDevCombArrNode *pCombArr;      // page-aligned, mapSizeInLbs x 512 bytes
    File *pFile;
    UINT64 mapOffsetInLbs;
    UINT64 devChangeNumber;           // changed atomically; starts at 1
    UINT64 devHardenChangeNumber;     // highest change number on the device; starts at 0
    UINT64 combArrayHardenInLbs;
    UINT32 mapSizeInLbs;
    UINT32 curNumOfCombs;             // slots pending or allocated
    UINT32 maxNumOfCombs;
    UINT32 nextCombToStartScan;       // next-fit cursor
    UINT32 combArrayHardens;
    UINT32 numOfCombsAddedFromRestart;
    // Combs found on the device at restart and not placed again yet: comb id
    // to the slot's node, data the comb's PhyDevAddr. Changed under the
    // global comb map's fast lock.
    MosHash restartMap;
} PhyDevComb;

// Map size in LB for a number of slots.
UINT32 phyDevComb_SizeInLbs(UINT32 maxNumOfCombs);

// Builds the map in memory (all slots free, change number 1, nothing
// hardened) for maxNumOfCombs slots whose region starts at combOffset on
// pFile (not owned). No I/O. More than PHY_DEV_COMB__MAX_NUM_OF_COMBS slots,
// or a map larger than maxSizeInLbs, is a broken invariant.
void phyDevComb_Create(PhyDevComb *pDevComb, UINT64 combOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfCombs,
                       File *pFile);
// FALSE (nothing released) while a slot is taken; otherwise frees both
// arrays, zeroes the record and returns TRUE.
BOOL phyDevComb_Destroy(PhyDevComb *pDevComb);

// Takes a free slot by next fit and marks it pending: TRUE with
// *pCombIndex, FALSE when every slot is taken.
BOOL phyDevComb_Alloc(PhyDevComb *pDevComb, CombId combId, UINT32 *pCombIndex);
// Confirms a pending slot with combId; *pChangeNumber: the change's number.
void phyDevComb_AllocDone(PhyDevComb *pDevComb, CombId combId, UINT32 combIndex, UINT64 *pChangeNumber);
// Counts a change that does not touch the map; *pChangeNumber: its number.
void phyDevComb_PartialAllocDone(PhyDevComb *pDevComb, UINT64 *pChangeNumber);
// Frees a pending or allocated slot and returns every tooth still waiting
// on its node to pToothMap's free list.
void phyDevComb_Free(PhyDevComb *pDevComb, CombId combId, UINT32 combIndex, PhyToothMap *pToothMap);
// The slot's node; an index at or above maxNumOfCombs is a broken invariant.
PhyDevCombNode *phyDevComb_GetNode(PhyDevComb *pDevComb, UINT32 combIndex);

// Restart scan over the map read from the device: each call returns the
// next taken slot's comb id with *pCombIndex at that slot, and 0 past the
// last slot. Pending entries met on the way become free in memory. The
// caller passes the index back and adds 1 before the next call.
CombId phyDevComb_RebuildStart(PhyDevComb *pDevComb, UINT32 *pCombIndex);
CombId phyDevComb_RebuildGetNext(PhyDevComb *pDevComb, UINT32 *pCombIndex);

// ---- Bring-up and hardening (from uthreads) ---------------------------------------------

// Creates the map (phyDevComb_Create) and brings it up: a new device gets the
// zeroed map written, a known device has it read back (then scanned with
// phyDevComb_RebuildStart). The I/O's code; the map exists either way and is
// released with phyDevComb_Destroy.
Mos_RC phyDevComb_Init(PhyDevComb *pDevComb, UINT64 combOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfCombs,
                       File *pFile, BOOL bNew);
// Writes the whole map when it holds changes not yet on the device: without
// bForce only when combChangeNumber is not yet hardened. pLock is the device
// array's fast lock (not held by the caller). TRUE when a map holding every
// change up to combChangeNumber is on the device; FALSE when the write
// failed (the next harden writes again).
BOOL phyDevComb_Harden(PhyDevComb *pDevComb, BOOL bForce, MosFastlock_Base *pLock, UINT64 combChangeNumber);
