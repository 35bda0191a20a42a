// The roads of one data-path I/O: primary and secondary reads, writes and
// trims from the dispatcher to the mirrored comb, with the extent-lock
// policy of the primary road.
//
// Holds are taken in this order: the comb (cont_AcquireIohComb), the head
// (secondary roads), the volume for reading and its volume tree (primary
// roads), the extent lock, and inside the extent-lock step the mirrored
// comb's short lock for a moment. They go in the reverse order, except that
// the volume tree and the volume are released before the extent lock.
//
// Extent-lock policy of the primary road: an I/O locks its own range, and
// widens to the whole tooth whenever the mirrored comb may rewrite or copy
// whole teeth, or the write needs a new, copied or rebuilt tooth. Every
// widening releases the held range, runs the comb's first access with no
// extent lock held, relocks the whole tooth and checks the primary state
// again under the comb's short lock: other I/O and state changes may have
// run in between. The short lock is never held while an extent lock is
// waited for. Whatever the step answers, the lock it took is held in the
// range and mode its in-out values show, and the caller releases it.
#pragma once

#include "ioh/ioh.h"
#include "mos_rc.h"
#include "phy/phy_comb.h"
#include "tgt_io_flags.h"
#include "usr/linux/mos_ticks.h"

struct _Cont;
struct _ContVol;
struct _ContVtree;
struct _IohResp;
struct _RCacheIoBuf;

// ---- Extent-lock policy -----------------------------------------------------------

// The primary-state check of an I/O: 12 when the comb is not primary, 20
// when it is degraded by a local error or by the manager, 18 for another
// comb generation, else rc. The caller holds the comb's short lock.
Mos_RC iohComb_TakeElocksValidatePrimaryCombState(struct _RaidComb *pComb, UINT32 offsetInComb, UINT32 sizeInLbs,
                                                  CombGenNum combGenNum, Mos_RC rc);
// Widens the held lock to the tooth at toothOffsetInComb (in write mode with
// bShouldUpdateOnWRLock): released, first access run unlocked, relocked,
// state checked again. The whole tooth is held on every return.
Mos_RC iohComb_TakeElocksSwitchToEntireTooth(struct _Cont *pCont, IohComb *pComb, CombGenNum combGenNum,
                                             UINT32 toothOffsetInComb, BOOL bShouldUpdateOnWRLock,
                                             BOOL *pBWriteLockTaken, UINT32 *pOffsetInCombForElock,
                                             UINT32 *pSizeInLbsForElock);
// Tooth lookup of the volume's data version with the clean of the tooth's
// list when the partner's state asks for it (widening first).
Mos_RC iohComb_TakeElocksGetToothIndex(struct _Cont *pCont, IohComb *pComb, UINT32 offsetInComb,
                                       CombGenNum combGenNum, Vtree *pVtree, VtoId vtoId, BOOL bNeedToClean,
                                       BOOL bWrite, BOOL bAllowAllocate, UINT32 *pOffsetInCombForElock,
                                       UINT32 *pSizeInLbsForElock, BOOL *pBWriteLockTaken, PhyCombTooth *pNewTooth,
                                       PhyToothIndex *pToothIndex, BOOL *pbCleaned);
// The extent-lock step of a primary read or write: MOS_RC__SUCCESS,
// MOS_RC__IO_ZERO_BUF (a read of an absent tooth) or a failure. On entry
// the in-out range is the I/O's own and *pBWriteLockTaken its mode. A write
// that got a new tooth has bNewTooth added to *pWrIoFlags and
// pNewTooth->dstToothIndex set. With bSkipElock the caller holds the whole
// tooth for writing and nothing is locked, widened or narrowed.
Mos_RC iohComb_TakeElocks(struct _Cont *pCont, IohComb *pComb, Vtree *pVtree, UINT32 offsetInComb,
                          UINT32 sizeInLbs, CombGenNum combGenNum, VtoId vtoId, BOOL bWrite,
                          BOOL bTakeEntireToothOnRead, BOOL bSkipElock, WrIoFlags *pWrIoFlags,
                          PhyCombTooth *pNewTooth, PhyToothIndex *pToothIndex, UINT32 *pOffsetInCombForElock,
                          UINT32 *pSizeInLbsForElock, BOOL *pBWriteLockTaken);

// ---- Roads ------------------------------------------------------------------------------

// The wait limit: TRUE when tgt_dev__elock_time_check is set and more than
// tgt_dev__elock_time_threshold ms passed since startTick.
BOOL ioh_IsTimeExceededUpToElock(MosTicks_Cnt startTick, CombId combId, UINT32 offsetInComb);
// An empty I/O buffer descriptor (both scatter lists initialised and empty).
void rcacheIoBuf_Init(struct _RCacheIoBuf *pCacheIoBuf);
// Gives back the network buffers a descriptor holds to the pool they came
// from (the primary pool when bPrimary, else the secondary one).
void iohIoBuf_FreeNetBuf(struct _Cont *pCont, struct _RCacheIoBuf *pCacheIob, BOOL bPrimary);

// A primary read (pRdIoFlags->bPrimary; volume checks, the volume's own VTO)
// or a secondary read of the data version (vtoId, time). The data goes to
// pCacheIob's network buffer (taken from the primary pool by the mirrored
// read when the caller gave none). May set pRdIoFlags->bT10Dif.
Mos_RC ioh_Read(struct _Cont *pCont, CombId combId, struct _RCacheIoBuf *pCacheIob, UINT32 offsetInComb,
                UINT32 sizeInLbs, CombGenNum combGenNum, VolId volId, GenNum volGenNum, GenNum scsiGenNum,
                ScsiRegKey regKey, GenNum *pCurScsiGenNum, VtoId vtoId, VtoTime time, RdIoFlags *pRdIoFlags,
                CombCopyReason copyReason, struct _IohResp *pIoRes, UINT32 peerVer);
// A primary (wrIoFlags.bPrimary) or secondary write. For a test-and-set
// pData and pDifBuf hold the compare half then the write half, and
// pTestASetBuf/pTestASetDif are the local compare buffers of sizeInLbs.
Mos_RC ioh_Write(struct _Cont *pCont, CombId combId, struct _RCacheIoBuf *pCacheIob, void *pData, T10Dif *pDifBuf,
                 UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, VolId volId, GenNum volGenNum,
                 GenNum scsiGenNum, ScsiRegKey regKey, GenNum *pCurScsiGenNum, VtoId vtoId, VtoTime time,
                 CombCopyReason copyReason, UINT32 bwcIoCounter, struct _IohResp *pIoRes, WrIoFlags wrIoFlags,
                 UINT32 reqFlags, UINT32 peerVer, UINT32 *pLbsPerRebuildJobLimit, UINT32 *pLbsPerRebalanceJobLimit,
                 void *pTestASetBuf, T10Dif *pTestASetDif);
// Trims the whole tooth starting at offsetInComb (a tooth start).
Mos_RC ioh_Trim(struct _Cont *pCont, CombId combId, UINT32 offsetInComb, CombGenNum combGenNum, VolId volId,
                GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, GenNum *pCurScsiGenNum, VtoId vtoId,
                VtoTime time, BOOL bPrimary, struct _IohResp *pIoRes);

// The comb-level roads on an acquired comb; startTick is the request's
// arrival. iohComb_WritePrimary with bSkipElock: the caller holds the whole
// tooth for writing, the volume and its tree (pVol, pVtree), and gives the
// VTO to write.
Mos_RC iohComb_Read(struct _Cont *pCont, IohComb *pComb, struct _RCacheIoBuf *pCacheIob, UINT32 offsetInComb,
                    UINT32 sizeInLbs, CombGenNum combGenNum, VolId volId, GenNum volGenNum, GenNum scsiGenNum,
                    ScsiRegKey regKey, GenNum *pCurScsiGenNum, VtoId vtoId, VtoTime time, RdIoFlags *pRdIoFlags,
                    CombCopyReason copyReason, struct _IohResp *pIoRes, MosTicks_Cnt startTick);

// What a primary write carries besides its range.
typedef struct _IohWriteReq {
    struct _RCacheIoBuf *pCacheIob;
    void *pData;
    T10Dif *pDifBuf;
    UINT32 offsetInComb;
    UINT32 sizeInLbs;
    CombGenNum combGenNum;
    VolId volId;
    GenNum volGenNum;
    GenNum scsiGenNum;
    ScsiRegKey regKey;
    GenNum *pCurScsiGenNum;
    VtoId vtoId;
    CombCopyReason copyReason;
    WrIoFlags wrIoFlags;
    UINT32 reqFlags;
    UINT32 peerVer;
    void *pTestASetBuf;
    T10Dif *pTestASetDif;
} IohWriteReq;

Mos_RC iohComb_WritePrimary(struct _Cont *pCont, IohComb *pComb, IohWriteReq *pReq, struct _IohResp *pIoRes,
                            MosTicks_Cnt startTick, BOOL bSkipElock, struct _ContVol *pVol,
                            struct _ContVtree *pVtree);
Mos_RC iohComb_WriteSecondary(struct _Cont *pCont, IohComb *pComb, struct _ContVtree *pVtree, void *pData,
                              T10Dif *pDifBuf, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                              VtoId vtoId, VtoTime time, CombCopyReason copyReason, WrIoFlags wrIoFlags,
                              UINT32 reqFlags, UINT32 *pLbsPerRebuildJobLimit, UINT32 *pLbsPerRebalanceJobLimit,
                              MosTicks_Cnt startTick);
Mos_RC iohComb_TrimPrimary(struct _Cont *pCont, IohComb *pComb, UINT32 offsetInComb, CombGenNum combGenNum,
                           VolId volId, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                           GenNum *pCurScsiGenNum, struct _IohResp *pIoRes, MosTicks_Cnt startTick);
Mos_RC iohComb_TrimSecondary(struct _Cont *pCont, IohComb *pComb, struct _ContVtree *pVtree, UINT32 offsetInComb,
                             CombGenNum combGenNum, VtoId vtoId, VtoTime time, MosTicks_Cnt startTick);
