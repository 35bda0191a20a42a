// A device's dirty-region log: which parts of its user-data area may differ
// from the partner copy of their comb, so that a rebuild copies only those.
// The coarse log is a persistent Bitmap with one bit per granule (a tooth);
// beside it the in-memory fine log refines a bounded number of dirty teeth
// to fine granules.
//
// Positions: coarse bit = (LB - protectedOffsetInLbs) / granularity; the LB of
// (bit, fine bit) = protectedOffsetInLbs + bit * granularity + fine bit * fine
// granularity. An offset below the protected area is a broken invariant.
// Locks: the bitmap's for the coarse bits; fDrlFastLock of the fine log for
// its objects, taken by readers too (objects are freed and reused under
// them). When both logs' fine locks are needed the active log's comes first.
#pragma once

#include <cstdio>

#include "bm/bitmap.h"
#include "bm/fine_drl.h"
#include "file/file.h"
#include "mos_rc.h"
#include "mos_types.h"

// No dirty LB.
#define DRL__NO_DIRTY_LB 0xFFFFFFFFFFFFFFFFULL

typedef enum PhyDevDrlType : UINT32 {
    PHY_DEV_DRL_TYPE__ACTIVE = 0,
    PHY_DEV_DRL_TYPE__REBUILD = 1,
} PhyDevDrlType;

// Values of "tgt_fine_drl_type": how the dirty-range finder extends a range.
typedef enum _RebuildDrlType : UINT32 {
    REBUILD_DRL_TYPE_FIRST_LAST = 0,
    REBUILD_DRL_TYPE_GRN = 1,
    REBUILD_DRL_TYPE_CONSECUTIVE = 2,
    REBUILD_DRL_TYPE_LAST = 3,
} RebuildDrlType;

typedef struct _Drl {
    Bitmap bm; // first: the log is handed to bitmap operations as its bitmap
    UINT64 bmOffsetInLbs;
    UINT32 granularity;
    UINT64 protectedOffsetInLbs;
    FineDrl FineGranularityDrl;
} Drl;

// Bits of an area and the LBs of their bitmap region (also the result); the
// bit count must fit 32 bits and not be 0, the region must be smaller than
// the area.
UINT32 drl_CalcDataSize(UINT64 protectedAreaInLbs, UINT32 granularity, UINT32 *pNumOfBits, UINT32 *pNumOfDiskLbs);
// Zeroes the log, sets up its bitmap (pFile NULL: memory mode, the shared
// object of (devId, index)) and, with fine logs allowed, the fine log with
// every dirty tooth whole-tooth dirty. The bitmap's code.
Mos_RC drl_Init(Drl *pDrl, UINT64 protectedAreaInLbs, UINT64 protectedOffsetInLbs, UINT64 bmOffsetInLbs,
                UINT32 granularity, File *pFile, TgtBwc *pBmWrites, TgtBwc *pBmUnified, BOOL bWrite, BOOL bStartDirty,
                UINT64 devId, UINT32 index);
void drl_Destroy(Drl *pDrl);
// Releases the log but keeps a memory-mode log's shared object (see
// bitmap_Close); also for a log whose drl_Init failed.
void drl_Close(Drl *pDrl);

// Marks a write dirty: its coarse bits (hardened when asked), then with
// bIsFine its fine bits. The bitmap's answer; on FALSE the fine log is untouched.
BOOL drl_SetDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden, UINT32 offsetInToothLbs,
                  BOOL bIsFine);
// Cleans the granules of a range of exactly one granule's size: fine objects
// and fallback bits, then the coarse bits.
BOOL drl_ResetDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden, BOOL bLock);
// Clears the fine bits of a range in the teeth that have fine objects; the
// coarse bits stay. TRUE.
BOOL drl_ResetFineDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 offsetInToothLbs);
// The first dirty LB of the range (DRL__NO_DIRTY_LB when none): the start of
// the first dirty granule, or with *pbIsFine and a fine object on that tooth
// the first dirty fine granule; *pbIsFine tells which. A tooth whose fine bits
// reach the too-dirty threshold is reported in *pbConsideredAllDirty and, with
// bReturnCurrentOffsetIfAllDirty, answered with the range's own first LB.
UINT64 drl_FindNextDirtyLb(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bReturnCurrentOffsetIfAllDirty,
                           BOOL *pbIsFine, BOOL *pbConsideredAllDirty);
// The last dirty granule of a range within one tooth, as an LB: with fine
// logs, of its last dirty fine granule (the range's last fine granule on a
// tooth dirty as a whole); DRL__NO_DIRTY_LB.
UINT64 drl_FindLastDirtyLb(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs);
// From offsetInLbs, the LB of the last fine granule of the run dirty in the
// rebuild log or (with bCheckBoth) the active log, within one tooth;
// offsetInLbs when neither log has a fine object there.
UINT64 drl_FindLastConsecutiveDirtyLb(Drl *pDrlRebuild, Drl *pDrlActive, BOOL bCheckBoth, UINT64 offsetInLbs,
                                      UINT32 sizeInLbs);

BOOL drl_IsClean(Drl *pDrl, UINT64 offsetInLbs);
BOOL drl_IsAllClean(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs);
BOOL drl_IsAllDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs);
// ORs in / copies out whole bytes of coarse bits of a byte-aligned range.
BOOL drl_SetBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, const UINT8 *pSrcBuf);
void drl_ReadBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT8 *pDstBuf);
BOOL drl_Flush(Drl *pDrl, BOOL bLock);
void drl_Lock(Drl *pDrl, BOOL bWrite);
void drl_Unlock(Drl *pDrl, BOOL bWrite);
void drl_MoveToSharedMem(Drl *pDrl, UINT64 devId, UINT32 index);
BOOL drl_MoveToDisk(Drl *pDrl, UINT64 devId, UINT32 index, File *pFile);
void drl_DestroyShm(Drl *pDrl);

// Copies one tooth's fine state from one log to the other: a source fallback
// bit makes it whole-tooth dirty, a source fine object copies its bits.
void drl_CopyFineBits(Drl *pDrlSrc, Drl *pDrlDest, UINT32 key, UINT32 fineDrlNumBits);

// The fine state of one tooth (coarse bit key) for a peer: FALSE (nothing
// copied) without fine logs; else TRUE with *pbAllSet for a tooth dirty as
// a whole or without fine object, otherwise its fine bits in pBits.
BOOL drl_CopyFineDrlArray(Drl *pDrl, UINT32 key, UINT8 *pBits, BOOL *pbAllSet);
// Applies a peer's fine state to tooth key: whole tooth when pBits is NULL.
void drl_SetFineBits(Drl *pDrl, UINT32 key, const UINT8 *pBits);
// Fine logs are allowed and set up for this log.
BOOL drl_IsFineOn(const Drl *pDrl);
UINT32 drl_GetGranularity(Drl *pDrl);
UINT32 drl_GetFineGranularity(Drl *pDrl);
UINT32 drl_GetFineDrlNumBits(Drl *pDrl);
UINT64 drl_GetLbaFromBit(Drl *pDrl, UINT32 bitNum, UINT32 fineBitNum);
// Coarse bits covered by a range.
void drl_calcFirstLastBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 *pFirstBit, UINT32 *pLastBit);
// Fine bits of a range (at most one granule) within the tooth of bitNum.
void drl_calcFirstLastFineBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 bitNum, UINT32 *pFirstBit,
                               UINT32 *pLastBit);
UINT64 drl_GetFirstLb(Drl *pDrl, UINT64 offsetInLbs);
UINT64 drl_GetLastLb(Drl *pDrl, UINT64 offsetInLbs);
UINT64 drl_GetNextFirstLb(Drl *pDrl, UINT64 offsetInLbs);
UINT32 drl_CalcOverlappedBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs);
void drl_Print(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, FILE *pFile);
void drl_PrintAll(Drl *pDrl, FILE *pFile);
