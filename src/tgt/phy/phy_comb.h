// One comb on its device: where the comb lies, and for each tooth position
// (tooth-in-comb, below teethInComb_g) the list of its teeth, the 1-MiB
// versions of that part of the comb, oldest first. The comb's life on the
// device (placement, adoption of the teeth found after a restart, first
// access after the head's capacity changed, release), single teeth (alloc,
// link, rollback, free, lookup by stamp), tooth reads and writes, the
// iterator step, and the snapshot-aware choice of a tooth with the cleaning
// of teeth nobody sees (phy_comb_snap.cpp).
//
// A tooth's stamp {vtoId, time} lives in the device tooth map; {1, 1} marks a
// thick tooth preallocated before any VTO wrote it, and a stored vtoId of 1
// matches any VTO on lookup.
//
// Counters: every linked tooth counts in the comb's combUsageMB and its tree's
// vtreeUsageMB; the first tooth of a position also in combBaseUsageMB and
// baseVolUsageMB. Tree counters change under the tree's fastLock, released
// before the comb's change under combUsageFastlock: never both.
//
// Callers hold the mirrored comb's lock around list changes; the tooth map
// has its own lock. Freed teeth return to the device's free list only after
// the tooth map recorded the release on the device.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "phy/phy_dev.h"
#include "phy/phy_tooth_map.h"
#include "tgt_io_flags.h"
#include "usr/linux/mos_fastlock.h"
#include "vtree/vtree.h"

struct _Phy;
struct _Cont;
struct _RCacheIoBuf;
struct _Zmp;
struct _PhyCombHead;

#define PHY_COMB__MAX_TEETH 8192u
#define PHY_COMB__THICK_VTO 1u
#define PHY_COMB__THICK_TIME 1u
// Teeth of one position the walk takes; more is a broken list.
#define PHY_COMB__MAX_TEETH_PER_POS 64u

typedef struct _PhyComb {
    PhyDevAddr devAddrForMap;
    PhyDev *pDev;
    struct _Cont *pCont;     // the root object whose heads and trees the comb's columns name
    UINT64 combChangeNumber; // comb-map change to harden before the next read, after the next write
    GenNum headCapChangeGen;
    CombId combId;
    PhyToothList **ppToothBlocks; // ceil(8192 / blockSize) blocks, each NULL until a position in it is used
    UINT32 blockSize;
    BOOL bThinAllocation;
    MosFastlock_Base combUsageFastlock;
    UINT32 combUsageMB;
    UINT32 combBaseUsageMB;
    // Teeth released by a comb release whose harden failed: kept off the
    // free list until a later harden records them.
    PhyCustomPendToothList pendingFree;
} PhyComb;

typedef struct _PhyCombItr {
    PhyToothIndex toothIndex; // PHY_TOOTH_INDEX__INVALID at the end
    UINT32 offsetInTooth;     // 0..2048
    UINT32 toothInComb;
} PhyCombItr;

// One tooth of a position as the walk sees it.
typedef struct _VtreeWriteBuildData {
    VtoOnDev devVto;
    PhyToothIndex toothIndex; // PHY_TOOTH_INDEX__INVALID once cleaning freed it
    UINT32 usedCounter;       // NORMAL nodes that see the tooth
} VtreeWriteBuildData;

// The tooth choice of a write.
typedef struct _PhyCombTooth {
    PhyToothIndex srcToothIndex; // the version to copy from; none: nothing to copy
    PhyToothIndex dstToothIndex; // the allocated tooth to write into; none: none allocated
    UINT32 mapUpdateForHarden;
    VtoTime time;
    VtoId vtoId;
} PhyCombTooth;

// ---- Life cycle ------------------------------------------------------------------
// Block size from tgt_phy__comb_allocation_size, which must be at least 1.
void phyComb_Init(PhyComb *pComb, BOOL bThinAllocation);
// The tooth an offset (in LB) inside a comb falls in.
UINT32 phyComb_ToothInCombOf(UINT32 offsetInComb);
// Places the comb on pDev. A comb found on the device adopts the teeth found
// for it, or with bRemoveAllTeeth frees them. FALSE with nothing placed and
// no found tooth touched when the device cannot place it, when the comb's
// head is not registered (found combs only), or when the found teeth are
// not a list this comb can hold (a position past the comb, a time of 0, a
// stamp twice at one position, more than 64 teeth at one).
BOOL phyComb_AllocComb(PhyComb *pComb, CombId combId, ObjectId devId, struct _Phy *pPhy, PhyDev *pDev,
                       BOOL bRemoveAllTeeth, BOOL *pBOnDevice);
void phyComb_AllocCombDone(PhyComb *pComb, struct _Phy *pPhy);
BOOL phyComb_HasCapacityChanged(PhyComb *pComb, const struct _PhyCombHead *pHeadState);
// Brings the comb's columns in line with the head (preallocates thick teeth
// of used columns, frees columns no longer used). FALSE when the head is not
// registered or a pass could not complete (the next access runs it again).
BOOL phyComb_FirstAccess(PhyComb *pComb, struct _Cont *pCont, const struct _PhyCombHead *pHeadState);
// Frees every tooth; the teeth return to the free list only after the map
// recorded their release on the device. FALSE when that harden failed (the
// teeth stay pending on the comb; the next call hardens them again).
BOOL phyComb_RemoveAllTeeth(PhyComb *pComb, BOOL bHarden);
void phyComb_FreeComb(PhyComb *pComb, struct _Phy *pPhy);
void phyComb_Destroy(PhyComb *pComb);

// ---- Positions and counters ------------------------------------------------------
// The position's list, or NULL when its block is not allocated.
PhyToothList *phyComb_GetToothList(PhyComb *pComb, UINT32 toothInComb);
// Allocates the block of the position; returns its list.
PhyToothList *phyComb_AllocToothList(PhyComb *pComb, UINT32 toothInComb);
void phyComb_LockCombUsage(PhyComb *pComb);
void phyComb_UnlockCombUsage(PhyComb *pComb);
// Adds (or with bSub subtracts) teeth and base teeth to the tree and then
// the comb; a counter below 0 or a base above its usage is a broken invariant.
void phyComb_UpdateCounters(PhyComb *pComb, Vtree *pVtree, UINT32 teeth, UINT32 baseTeeth, BOOL bSub);

// ---- Teeth -----------------------------------------------------------------------
Mos_RC phyComb_AllocTooth(PhyComb *pComb, UINT32 offsetInComb, PhyToothIndex *pNewToothIndex);
// MOS_RC__IO_FAULT_NO_SPACE (reserve used up, nothing changed),
// MOS_RC__IO_HARD_ERROR (harden failed, link undone), MOS_RC__SUCCESS.
Mos_RC phyComb_UpdateTooth(PhyComb *pComb, Vtree *pVtree, UINT32 offsetInComb, VtoId vtoId, VtoTime time,
                           PhyToothIndex toothIndex, BOOL bHardenTooth, BOOL bThin, BOOL bForce,
                           BOOL bLeaveRemainder);
void phyComb_RollbackAllocTooth(PhyComb *pComb, UINT32 offsetInComb, PhyToothIndex toothIndex);
PhyToothIndex phyComb_AllocToothWithTime(PhyComb *pComb, Vtree *pVtree, UINT32 offsetInComb, VtoId vtoId,
                                         VtoTime time, UINT32 *pMapUpdate);
// MOS_RC__RETRY while an iterator stands on the list.
Mos_RC phyComb_FreeTooth(PhyComb *pComb, Vtree *pVtree, UINT32 offsetInComb, PhyToothIndex toothIndex,
                         PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate);
BOOL phyComb_FreeEntireTooth(PhyComb *pComb, UINT32 toothInComb, Vtree *pVtree, BOOL bHarden,
                             PhyCustomPendToothList *pCustomFreeList);
PhyToothIndex phyComb_GetToothIndexFromToothList(PhyComb *pComb, VtoId vtoId, VtoTime time, UINT32 toothInComb);
PhyToothIndex phyComb_GetToothIndex(PhyComb *pComb, VtoId vtoId, VtoTime time, UINT32 offsetInComb);

// ---- Data ------------------------------------------------------------------------
Mos_RC phyComb_WriteTooth(PhyComb *pComb, void *pData, T10Dif *pDifBuf, PhyToothIndex toothIndex,
                          UINT32 offsetInTooth, UINT32 sizeInLbs, WrIoFlags wrIoFlags, CombCopyReason copyReason,
                          UINT32 offsetInComb, UINT64 obfuscationKey, struct _Zmp *pZmp);
Mos_RC phyComb_ReadTooth(PhyComb *pComb, struct _RCacheIoBuf *pCacheIob, PhyToothIndex toothIndex,
                         UINT32 offsetInTooth, UINT32 sizeInLbs, CombCopyReason copyReason, RdIoFlags rdIoFlags,
                         UINT32 offsetInComb);
Mos_RC phyComb_HardenCombArr(PhyComb *pComb);

// ---- Iterator --------------------------------------------------------------------
void phyComb_StartIter(PhyComb *pComb, PhyCombItr *pCombItr);
void phyComb_EndItr(PhyComb *pComb, PhyCombItr *pCombItr);
void phyComb_FindNextLb(PhyComb *pComb, PhyCombItr *pCombItr);

// ---- Snapshot lookup and cleaning (phy_comb_snap.cpp) -----------------------------
// The walk of one position: one entry per tooth into writeData, the node of
// vtoId (NULL for vtoId 1), *pRes the entry it sees. MOS_RC__INVALID (nothing
// seen) when the tree has no nodes, vtoId is not in it, or the list breaks
// the walk's rules (order, more than 64 teeth); MOS_RC__SUCCESS.
Mos_RC phyComb_GetToothIndexForVtoInter(PhyComb *pComb, Vtree *pVtree, VtoId vtoId, UINT32 toothInComb,
                                        VtreeWriteBuildData *writeData, UINT32 *pWriteCount,
                                        BOOL *pbFoundUnusedTeeth, VtreeWriteBuildData **pRes,
                                        VtreeNode **ppNode);
// The tooth choice of a read or write; *pRc MOS_RC__RETRY when the tree is
// being updated, MOS_RC__INVALID when the walk refused.
PhyToothIndex phyComb_GetToothIndexWithVtree(PhyComb *pComb, Vtree *pVtree, VtoId vtoId, UINT32 offsetInComb,
                                             BOOL bWrite, BOOL bAllowAllocate, PhyCombTooth *pNewTooth,
                                             VtreeWriteBuildData *pBuildData, UINT32 *pNumOfTeeth,
                                             BOOL *pbFoundUnusedTeeth, Mos_RC *pRc);
void phyComb_GetToothListWithRefCounts(PhyComb *pComb, UINT32 offsetInComb, Vtree *pVtree, UINT32 *pNumOfTeeth,
                                       VtreeWriteBuildData *buildData, BOOL *pbFoundUnusedTeeth, Mos_RC *pRc);
UINT32 phyComb_ReadToothList(PhyComb *pComb, UINT32 offsetInComb, VtoOnDev *pToothList);
// The per-position decision of the cleaning pass for the column's tree
// (NULL: the column has no tree); bDeletePending: the tree's snapshot
// deletions are not all cleaned yet.
BOOL phyComb_CleanToothInComb(PhyComb *pComb, Vtree *pVtree, BOOL bDeletePending, UINT32 toothInComb,
                              PhyCustomPendToothList *pCustomFreeList, BOOL *pBNeedSyncClean);
Mos_RC phyComb_CleanToothList(PhyComb *pComb, UINT32 offsetInComb, Vtree *pVtree, UINT32 numOfTeeth,
                              const VtoOnDev *vtoBuf, PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate);
Mos_RC phyComb_CleanZeroRefTeeth(PhyComb *pComb, UINT32 offsetInComb, Vtree *pVtree, BOOL bByRemoteOnly,
                                 UINT32 remoteNumOfTeeth, const VtoOnDev *remoteToothList,
                                 const UINT8 *remoteZeroRefs, UINT32 localNumOfTeeth,
                                 VtreeWriteBuildData *localBuildData, PhyCustomPendToothList *pCustomFreeList,
                                 UINT32 *pMapUpdate);

// ---- Dirty-region logs of the comb's teeth (phy_comb_drl.cpp) -----------------------
// The READ_COMB_FINE_DRL reply: 8 + 45 n bytes, n <= 1024; numOfBits
// 0xFFFFFFFF: too many, the whole comb is dirty.
#define TGT_MSG__READ_COMB_DRL__NUM_OF_BITS 1024u
#define TGT_MSG__READ_COMB_DRL__TOO_MANY 0xFFFFFFFFu
#define PHY_COMB__FINE_DRL_BYTES 32u
#define PHY_COMB__MISSING_TEETH_BYTES (PHY_COMB__MAX_TEETH / 8u)

typedef struct _ReadCombDrl_Data {
    VtoOnDev devVto;
    UINT32 toothInComb;
} MOS_PACKED ReadCombDrl_Data;
static_assert(sizeof(ReadCombDrl_Data) == 12);

typedef struct _ReadCombFineDrl_Data {
    ReadCombDrl_Data data;
    UINT8 bIsAllSet;
    UINT8 FineDrlArray[PHY_COMB__FINE_DRL_BYTES];
} MOS_PACKED ReadCombFineDrl_Data;
static_assert(sizeof(ReadCombFineDrl_Data) == 45);
static_assert(offsetof(ReadCombFineDrl_Data, bIsAllSet) == 12);
static_assert(offsetof(ReadCombFineDrl_Data, FineDrlArray) == 13);

typedef struct _TgtRsp_ReadCombFineDrl {
    UINT32 numOfBits;
    UINT32 readCombDrlDataSize; // sizeof(ReadCombFineDrl_Data)
    ReadCombFineDrl_Data data[TGT_MSG__READ_COMB_DRL__NUM_OF_BITS];
} MOS_PACKED TgtRsp_ReadCombFineDrl;
static_assert(sizeof(TgtRsp_ReadCombFineDrl) == 8 + 45 * 1024);

BOOL phyComb_SetDirty(PhyComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInTooth,
                      UINT32 sizeInLbs);
BOOL phyComb_ResetDirty(PhyComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInTooth,
                        UINT32 sizeInLbs, BOOL bLock);
BOOL phyComb_ResetFineDirty(PhyComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInTooth,
                            UINT32 sizeInLbs);
BOOL phyComb_ResetEntireToothBits(PhyComb *pComb, PhyDevDrlType type, UINT32 toothInComb, BOOL bLock);
// Bulk changes mark without hardening and flush the log once at the end.
BOOL phyComb_ResetEntireBits(PhyComb *pComb, PhyDevDrlType type, BOOL bHarden);
BOOL phyComb_SetEntireBits(PhyComb *pComb, PhyDevDrlType type, BOOL bHarden);
BOOL phyComb_IsRangeDrlReset(PhyComb *pComb, PhyDevDrlType drlType, UINT32 firstToothInComb,
                             UINT32 numOfTeethToCheck, UINT32 offsetInTeeth, UINT32 sizeInLbs);
BOOL phyComb_IsEntireActiveReset(PhyComb *pComb);
BOOL phyComb_IsEntireRebuildReset(PhyComb *pComb);
BOOL phyComb_CopyBits(PhyComb *pComb, PhyDevDrlType srcType, PhyDevDrlType destType, BOOL bIsFine);
BOOL phyComb_CopyActiveToRebuild(PhyComb *pComb);
BOOL phyComb_OrActiveToRebuildAndReset(PhyComb *pComb);
BOOL phyComb_MutualOrActiveRebuild(PhyComb *pComb);
// Export: the caller has set numOfBits to 0.
BOOL phyComb_ReadBits(PhyComb *pComb, PhyDevDrlType type, TgtRsp_ReadCombFineDrl *pReadCombRsp, BOOL bIsFine);
BOOL phyComb_GetBothDrl(PhyComb *pComb, TgtRsp_ReadCombFineDrl *pReadCombRsp, BOOL bIsFine);
// Import of a peer's export. FALSE, with nothing marked, for a record no
// export can be: numOfBits above 1024 other than 0xFFFFFFFF, an entry size
// other than 45, or a position past the comb.
BOOL phyComb_SetBits(PhyComb *pComb, PhyDevDrlType type, const TgtRsp_ReadCombFineDrl *pReadCombDrlRsp,
                     UINT32 interestingToothInComb, BOOL *pbInterestingBitSetNoTooth, BOOL *pbBitSetNoTooth,
                     BOOL bIsFine, UINT8 *pNonExistTeethBitArr);
void phyComb_SkipNextLb(PhyComb *pComb, PhyCombItr *pCombItr, UINT32 sizeInLbs);
BOOL phyComb_FindNextDirtyLb(PhyComb *pComb, PhyCombItr *pCombItr, BOOL bCheckBothDrls,
                             BOOL bReturnCurrentOffsetIfAllDirty, BOOL *pbIsFine, BOOL *pbConsideredAllDirty);
UINT32 phyComb_FindLastDirtyLb(PhyComb *pComb, PhyCombItr *pCombItr, UINT32 rangeInLbs, BOOL bCheckBothDrls);
UINT32 phyComb_FindLastConsecutiveDirtyLb(PhyComb *pComb, PhyCombItr *pCombItr, UINT32 rangeInLbs,
                                          BOOL bCheckBothDrls);
UINT32 phyComb_GetGranularity(PhyComb *pComb);
UINT32 phyComb_GetNormalGranularity(PhyComb *pComb);
