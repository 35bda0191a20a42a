// The read, write and trim roads of the I/O handler (rules in ioh_road.h).
#include "ioh/ioh_road.h"
#include "ioh/ioh_road_intern.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_head.h"
#include "cont/cont_vol.h"
#include "cont/cont_vtree.h"
#include "ioh/ioh_resp.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_t10dif.h"
#include "raid/raid.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "umt/mos_umt_dynamic_mempool.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

namespace {

// One tooth, counted in LBs. It caps the size of a read and is the length of the zero write made
// for a translated read.
constexpr UINT32 kRdToothLbs = IOH__TOOTH_LBS;

// The extent lock a road holds: the range and mode the extent-lock step
// left, released once at the end.
struct IohHeldLock {
    Cont *pCont;
    IohComb *pComb;
    // The range as locked, which can differ from the range of the request; the unlock has to name
    // this one.
    UINT32 offset;
    UINT32 size;
    BOOL bWrite;
    // Guards Release: while FALSE, as in a freshly built holder, Release does nothing.
    BOOL bHeld;

    // Used by the secondary road, which picks its own range and mode. The primary road fills the
    // struct from what iohComb_TakeElocks reports instead. The fields are stored first because
    // Release unlocks with exactly these values.
    void Take(UINT32 off, UINT32 sz, BOOL bW)
    {
        offset = off;
        size = sz;
        bWrite = bW;
        elockComb_Lock(pComb->pElock, cont_GetElock(pCont), bWrite, offset, size);
        bHeld = TRUE;
    }
    // Clearing bHeld makes a second call harmless, so a road can call this at its end whether or
    // not a lock was ever taken.
    void Release()
    {
        if (bHeld) {
            elockComb_Unlock(pComb->pElock, cont_GetElock(pCont), bWrite, offset, size);
            bHeld = FALSE;
        }
    }
};

// The volume and its tree of a primary road, released together.
struct IohVolHold {
    Cont *pCont;
    ContVol *pVol;
    ContVtree *pVtree;

    // On failure the volume may already be held while the tree is not. Nothing is undone here, so
    // the caller has to call Release on failure as well.
    Mos_RC Acquire(VolId volId)
    {
        pVol = cont_AcquireVolForRead(pCont, volId);
        if (pVol == nullptr) {
            return MOS_RC__IO_FAULT_NO_VOL;
        }
        pVtree = cont_AcquireVtreeFromVol(pCont, pVol);
        return pVtree == nullptr ? MOS_RC__IO_FAULT_NO_VOL : MOS_RC__SUCCESS;
    }
    // Works from any partial state, since each pointer is tested and then cleared. The tree goes
    // first because it was acquired from the volume.
    void Release()
    {
        if (pVtree != nullptr) {
            cont_ReleaseVtree(pCont, pVtree);
            pVtree = nullptr;
        }
        if (pVol != nullptr) {
            cont_ReleaseVolForRead(pCont, pVol);
            pVol = nullptr;
        }
    }
};

// The end of a primary road: a reply of a volume quiesced at the start and
// still quiesced is held.
void iohMarkHeldReply(ContVol *pVol, BOOL bQuiescedAtStart, IohResp *pIoRes)
{
    // Both samples must be TRUE: a volume that became quiesced during the read, or stopped being
    // so, has its reply sent without delay. A caller with no reply context passes null and nothing
    // is held. The volume must still be held here.
    if (pIoRes != nullptr && pVol != nullptr && bQuiescedAtStart && contVol_IsQuiesced(pVol)) {
        contVol_DelayResponse(pVol, pIoRes);
    }
}

// The mirrored read inside the flush bracket. *pbAddToIoLimiter: the read
// sent data to a partner, which the caller charges once its lock is gone.
Mos_RC iohMirroredRead(Cont *pCont, RaidComb *pRaid, RCacheIoBuf *pCacheIob, PhyToothIndex tooth,
                       UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, CombCopyReason copyReason,
                       RdIoFlags rdIoFlags, BOOL *pbAddToIoLimiter)
{
    // The partner-independent address of the data: the tooth yields the vto id and time that
    // raidComb_Read gets beside the tooth index.
    const VtoOnDev vto = raidToothVto(pRaid, tooth);
    // The flags came by value, so clearing this bit leaves the caller's flags as they were.
    rdIoFlags.bLocalOnly = 0;
    // Start and end must stay paired, so no return may be placed between them; the result is kept
    // in rc until the bracket is closed.
    ioh_UpdateFlushInfoStartQuery(cont_GetIoh(pCont));
    const Mos_RC rc = raidComb_Read(pCont, pRaid, pCacheIob, tooth, vto.vtoId, vto.time, offsetInComb, sizeInLbs,
                                    combGenNum, copyReason, rdIoFlags, pbAddToIoLimiter);
    ioh_UpdateFlushInfoEndQuery(cont_GetIoh(pCont));
    return rc;
}

// Step 12 of the primary read: the data key comes off data read into a
// network buffer. Guards that fail here mean the device returned data its
// own guards do not cover: no data leaves.
void iohRemoveKey(RCacheIoBuf *pCacheIob, RdIoFlags rdIoFlags, UINT64 key)
{
    // A zero key means the volume's data is not keyed, and without a network buffer there is
    // nothing here to work on.
    if (pCacheIob->pNetBuf == nullptr || key == 0) {
        return;
    }
    // Without T10 DIF there are no guards to check, so this branch has no failure to report. The
    // encrypt call is also what takes the key off, working on the buffer in place.
    if (!rdIoFlags.bT10Dif) {
        mos_Encrypt(pCacheIob->pNetBuf, pCacheIob->bufSizeInLbs, key);
        return;
    }
    // Data and DIF are handed over together, so the guards are dealt with in the same pass and a
    // mismatch comes back as a failure code.
    const Mos_RC rc = mosT10Dif_Encrypt(pCacheIob->pNetBuf, reinterpret_cast<T10Dif *>(pCacheIob->pDifBuf), 0, 0, 0,
                                        pCacheIob->bufSizeInLbs, key);
    if (rc != MOS_RC__SUCCESS) {
        // Counted before the panic, which ends the normal flow.
        tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__VERIFY_FAIL_ENCRT_IOH_RD);
        MOS_PANIC("(T10DIF) T10 DIF Decrypt failure. restarting !!!");
    }
}

} // namespace

// ---- Shared pieces ----------------------------------------------------------------------

BOOL ioh_IsTimeExceededUpToElock(MosTicks_Cnt startTick, CombId combId, UINT32 offsetInComb)
{
    // With the check configured off, no request is ever too late.
    if (!tgtInitParam_G.bElockTimeCheck) {
        return FALSE;
    }
    const UINT64 passed = mosTicks_TicksToMillis(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), startTick));
    // The limit itself is still in time: with a threshold of 500 ms, 500 passes and 501 is too
    // late. The callers ask once the extent lock is held and before going to the device, so time
    // spent waiting counts too.
    if (passed <= tgtInitParam_G.bElockTimeThresh) {
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED,
              "IO took too long until elock was taken, Time passed:%luTime allowed: %lucombId: %lx offsetInComb: %u",
              passed, tgtInitParam_G.bElockTimeThresh, combId, offsetInComb);
    return TRUE;
}

// The resets must follow the memset, which would otherwise wipe whatever they set. Buffer pointers
// already in the struct are dropped, not freed, so use this on a descriptor that owns nothing.
void rcacheIoBuf_Init(RCacheIoBuf *pCacheIoBuf)
{
    memset(static_cast<void *>(pCacheIoBuf), 0, sizeof(*pCacheIoBuf));
    netIov_Reset(&pCacheIoBuf->cacheIov);
    netIov_Reset(&pCacheIoBuf->cacheIovDif);
}

// bPrimary selects the buffer set and must match the one the buffers came from. pNetBuf alone
// decides whether there is something to free, and it is cleared afterwards, so calling again does
// nothing.
void iohIoBuf_FreeNetBuf(Cont *pCont, RCacheIoBuf *pCacheIob, BOOL bPrimary)
{
    if (pCacheIob->pNetBuf == nullptr) {
        return;
    }
    RcacheNetBuf *pSet = bPrimary ? cont_GetCachePrimary(pCont) : cont_GetCacheSecondary(pCont);
    rcacheNetBuf_Free(pSet, pCacheIob->pNetBuf, pCacheIob->pDifBuf, pCacheIob->bufSizeInLbs);
    pCacheIob->pNetBuf = nullptr;
    pCacheIob->pDifBuf = nullptr;
    pCacheIob->bufSizeInLbs = 0;
}

// ---- Reads --------------------------------------------------------------------------------

namespace {

// Steps 7 to 12 of the primary read, with the volume held.
Mos_RC iohReadPrimaryLocked(Cont *pCont, IohComb *pComb, IohVolHold *pHold, RCacheIoBuf *pCacheIob,
                            UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, RdIoFlags *pRdIoFlags,
                            CombCopyReason copyReason, UINT64 key, MosTicks_Cnt startTick, IohHeldLock *pLock,
                            BOOL *pbAddToIoLimiter)
{
    // Every return after the lock step leaves the lock to the caller, through pLock. The result is
    // data in pCacheIob, MOS_RC__IO_ZERO_BUF for a range with no data, or a failure.
    RaidComb *pRaid = pComb->pRaid;
    const BOOL bTranslate = raidComb_ShouldTranslateZeroBufToWriteZero(pRaid);
    // These start as the request's own range in read mode; the lock step may change the range and
    // the mode through the pointers it gets.
    UINT32 lockOffset = offsetInComb;
    UINT32 lockSize = sizeInLbs;
    BOOL bWriteLock = FALSE;
    PhyToothIndex tooth = PHY_TOOTH_INDEX__INVALID;
    WrIoFlags noFlags = {};
    Vtree *pVtree = contVtree_Get(pHold->pVtree);
    Mos_RC rc = iohComb_TakeElocks(pCont, pComb, pVtree, offsetInComb, sizeInLbs, combGenNum,
                                   contVol_GetVto(pHold->pVol), FALSE, bTranslate, FALSE, &noFlags, nullptr, &tooth,
                                   &lockOffset, &lockSize, &bWriteLock);
    *pLock = IohHeldLock{pCont, pComb, lockOffset, lockSize, bWriteLock, TRUE};
    // The zero outcome is not a failure and goes on. pLock was filled before this test, so the
    // caller unlocks on the failure path too.
    if (rc != MOS_RC__SUCCESS && rc != MOS_RC__IO_ZERO_BUF) {
        return rc;
    }
    // Done ahead of the zero branch, so a zero answer also depends on the pending free list having
    // been hardened.
    const Mos_RC hardenRc = iohRoad_HardenPendingFree(pRaid);
    if (hardenRc != MOS_RC__SUCCESS) {
        return hardenRc;
    }
    if (rc == MOS_RC__IO_ZERO_BUF) {
        // Without translation the zero outcome is the answer: nothing is written and the device is
        // not read.
        if (!bTranslate) {
            return rc;
        }
        MOS_TRACE(MOS_COMP_TGT_IOH, tgtInitParam_G.bDit ? MOS_FREQ_LOW : MOS_FREQ_HIGH,
                  "Translated read zero buf to write zero on comb %lx, offset %u ", pRaid->combId, offsetInComb);
        UINT8 *pZero = nullptr;
        UINT8 *pZeroDif = nullptr;
        cont_GetZeroedBuffers(pCont, &pZero, &pZeroDif);
        // The shared zero tooth is never written to: zeros to be stored
        // under a key are keyed in a copy-send unit of their own.
        MosDynamicMemPool *pPool = cont_GetCopySndPool(pCont);
        // A null pBuffer marks that no unit was taken, which the free after the write relies on.
        MosDynamicMemPool_Buffer unit = {};
        if (key != 0) {
            // The allocation may wait, and it does so with the extent lock and the volume held. On
            // failure nothing has been written and there is no unit to give back.
            if (mosUmtDynamicMemPool_AllocWait(pPool, &unit) != MOS_RC__SUCCESS) {
                return MOS_RC__NO_RESOURCES;
            }
            pZero = static_cast<UINT8 *>(unit.pBuffer);
            // One unit holds the tooth's data first and its DIF right behind, so the memset below
            // clears both.
            pZeroDif = pZero + CONT__TOOTH_DATA_BYTES;
            memset(pZero, 0, CONT__TOOTH_UNIT_BYTES);
        }
        RCacheIoBuf zeroIob;
        rcacheIoBuf_Init(&zeroIob);
        zeroIob.pNetBuf = pZero;
        zeroIob.pDifBuf = pZeroDif;
        zeroIob.bufSizeInLbs = kRdToothLbs;
        IohWriteReq wr = {};
        wr.pCacheIob = &zeroIob;
        wr.pData = pZero;
        wr.pDifBuf = reinterpret_cast<T10Dif *>(pZeroDif);
        // The write covers the whole tooth even when the read asked for part of it, so it begins
        // at the tooth's start rather than at the request's offset.
        wr.offsetInComb = iohRoad_ToothStart(offsetInComb);
        wr.sizeInLbs = kRdToothLbs;
        wr.combGenNum = combGenNum;
        wr.volId = pHold->pVol->volId;
        // The generations and the registration key come from the held volume, not from the
        // request, whose own values were validated against that volume earlier.
        wr.volGenNum = contVol_GetVolGen(pHold->pVol);
        wr.scsiGenNum = contVol_GetScsiGen(pHold->pVol);
        wr.regKey = contVol_GetScsiRegKey(pHold->pVol);
        wr.vtoId = contVol_GetVto(pHold->pVol);
        wr.wrIoFlags.bPrimary = 1;
        wr.wrIoFlags.bZeroWrite = 1;
        wr.reqFlags = TGT_IO_WR__T10DIF_ATTACHED;
        wr.peerVer = IOH__PEER_VER_WITH_DIF;
        // Runs while the extent lock, the volume and the tree are still held by this road, and
        // hands the latter two on. The original startTick goes along, so time already spent still
        // counts.
        rc = iohComb_WritePrimary(pCont, pComb, &wr, nullptr, startTick, TRUE, pHold->pVol, pHold->pVtree);
        // The unit backs pZero and pZeroDif, so it can go back only once the write has returned.
        // The shared zero buffers are not freed.
        if (unit.pBuffer != nullptr) {
            (void)mosDynamicMemPool_Free(pPool, &unit);
        }
        // A successful write is turned back into the zero outcome, because the reader still gets
        // zeros and no data in pCacheIob. A failed write becomes the failure of the read.
        return rc == MOS_RC__SUCCESS ? MOS_RC__IO_ZERO_BUF : rc;
    }
    // Tested with the lock held, and reached only when there is a tooth to read; the zero outcome
    // has returned by now.
    if (cont_IsRudBlocked(pCont)) {
        return MOS_RC__IO_FAULT_BLOCKED;
    }
    if (ioh_IsTimeExceededUpToElock(startTick, pRaid->combId, offsetInComb)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    // Set before the read because the descriptor is passed down to it.
    pCacheIob->obfuscationKey = key;
    // A copy, so that the description of this road's lock does not reach the caller's flags.
    // bElockTooth is set when the locked size differs from the requested one: 4 LBs asked and 16
    // locked gives 1, while 16 asked and 16 locked gives 0.
    RdIoFlags heldFlags = *pRdIoFlags;
    heldFlags.bElockWrite = pLock->bWrite ? 1 : 0;
    heldFlags.bElockTooth = pLock->size != sizeInLbs ? 1 : 0;
    rc = iohMirroredRead(pCont, pRaid, pCacheIob, tooth, offsetInComb, sizeInLbs, combGenNum, copyReason,
                         heldFlags, pbAddToIoLimiter);
    // After a failed read the buffer holds nothing to be relied on, so the key step, which can
    // panic on bad guards, is skipped.
    if (rc == MOS_RC__SUCCESS) {
        iohRemoveKey(pCacheIob, *pRdIoFlags, key);
    }
    return rc;
}

Mos_RC iohReadPrimary(Cont *pCont, IohComb *pComb, RCacheIoBuf *pCacheIob, UINT32 offsetInComb, UINT32 sizeInLbs,
                      CombGenNum combGenNum, VolId volId, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                      GenNum *pCurScsiGenNum, RdIoFlags *pRdIoFlags, CombCopyReason copyReason, IohResp *pIoRes,
                      MosTicks_Cnt startTick)
{
    // Cleared before the first return, so that an early failure cannot leave an old value behind.
    if (pIoRes != nullptr) {
        pIoRes->bDelayResp = FALSE;
    }
    // This is the handler's own quiesce, which refuses the read outright; a quiesced volume lets
    // it run and only holds the reply. Nothing is acquired yet, so a plain return is enough.
    if (ioh_IsQuiesced(cont_GetIoh(pCont))) {
        return MOS_RC__IO_FAULT_IS_QUIESCED;
    }
    // Both holders start empty, which lets the single exit path below release them whatever step
    // failed.
    IohVolHold hold = {pCont, nullptr, nullptr};
    IohHeldLock lock = {pCont, pComb, 0, 0, FALSE, FALSE};
    BOOL bQuiesced = FALSE;
    BOOL bAddToIoLimiter = FALSE;
    Mos_RC rc = hold.Acquire(volId);
    if (rc == MOS_RC__SUCCESS) {
        rc = contVol_Validate(hold.pVol, volGenNum, scsiGenNum, regKey, pCurScsiGenNum);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Read of size %u - Validation error. Received: volume gen %lx scsi gen %lx regKey: %lx",
                      sizeInLbs, volGenNum, scsiGenNum, regKey);
        }
    }
    if (rc == MOS_RC__SUCCESS) {
        // Sampled before the read, to be compared with the state at the end in iohMarkHeldReply.
        bQuiesced = contVol_IsQuiesced(hold.pVol);
        // An empty read still has to pass validation and first access, then succeeds without
        // taking a lock.
        if (!raidComb_FirstAccess(pComb->pRaid, &pCont->phy)) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Read - First access failed Comb %lx, offset %u, size %u",
                      pComb->pRaid->combId, offsetInComb, sizeInLbs);
            rc = MOS_RC__IO_HARD_ERROR;
        } else if (sizeInLbs != 0) {
            rc = iohReadPrimaryLocked(pCont, pComb, &hold, pCacheIob, offsetInComb, sizeInLbs, combGenNum,
                                      pRdIoFlags, copyReason, contVtree_GetEncryption(hold.pVtree), startTick,
                                      &lock, &bAddToIoLimiter);
        }
        // Also runs when the read itself failed, so an error reply can be held too. It must come
        // before hold.Release, which clears pVol.
        iohMarkHeldReply(hold.pVol, bQuiesced, pIoRes);
    }
    hold.Release();
    lock.Release();
    if (bAddToIoLimiter) {
        raidComb_AddToIoLimiter(pComb->pRaid, sizeInLbs);
    }
    return rc;
}

// The caller supplies vtoId and time, so no volume is acquired or validated and no reply is held.
// Once the lock is taken, failures are carried in rc rather than returned, so that the one Release
// below is reached.
Mos_RC iohReadSecondary(Cont *pCont, IohComb *pComb, RCacheIoBuf *pCacheIob, UINT32 offsetInComb,
                        UINT32 sizeInLbs, CombGenNum combGenNum, VtoId vtoId, VtoTime time, RdIoFlags rdIoFlags,
                        CombCopyReason copyReason, MosTicks_Cnt startTick)
{
    RaidComb *pRaid = pComb->pRaid;
    if (!raidComb_FirstAccess(pRaid, &pCont->phy)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    if (sizeInLbs == 0) {
        return MOS_RC__SUCCESS;
    }
    IohHeldLock lock = {pCont, pComb, 0, 0, FALSE, FALSE};
    lock.Take(offsetInComb, sizeInLbs, FALSE);
    BOOL bAddToIoLimiter = FALSE;
    Mos_RC rc = MOS_RC__SUCCESS;
    // The role is tested under the lock, just before the data is looked up.
    if (!raidComb_IsSecondary(pRaid, TRUE)) {
        rc = MOS_RC__IO_FAULT_NOT_SEC;
    } else if (cont_IsRudBlocked(pCont)) {
        rc = MOS_RC__IO_FAULT_BLOCKED;
    } else {
        // The head and its tree are acquired only to see whether the tree is being deleted, and
        // both are released before the read. Finding no head or no tree is not an error here: the
        // read goes on.
        ContHead *pHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(pRaid->combId));
        ContVtree *pVtree = pHead != nullptr ? cont_AcquireVtreeFromHead(pCont, pHead, offsetInComb) : nullptr;
        if (pVtree != nullptr && contVtree_IsDeleting(pVtree)) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED,
                      "Trying to read from a vtree which is during deletion, combId: %lx offsetInComb: %u",
                      pRaid->combId, offsetInComb);
            rc = MOS_RC__IO_FAULT_NO_VOL;
        }
        if (pVtree != nullptr) {
            cont_ReleaseVtree(pCont, pVtree);
        }
        if (pHead != nullptr) {
            cont_ReleaseHead(pCont, pHead);
        }
    }
    if (rc == MOS_RC__SUCCESS && !raidComb_ValidateCombGen(pRaid, combGenNum, TRUE)) {
        rc = MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = iohRoad_HardenPendingFree(pRaid);
    }
    if (rc == MOS_RC__SUCCESS) {
        // Here the lookup is done directly, and no tooth means zeros. Unlike the primary road,
        // nothing is written for them, and the zero answer is given before the time check.
        const PhyToothIndex tooth = phyComb_GetToothIndex(&pRaid->phyComb, vtoId, time, offsetInComb);
        if (tooth == PHY_TOOTH_INDEX__INVALID) {
            rc = MOS_RC__IO_ZERO_BUF;
        } else if (ioh_IsTimeExceededUpToElock(startTick, pRaid->combId, offsetInComb)) {
            rc = MOS_RC__IO_HARD_ERROR;
        } else {
            // This road takes no key off: the field is cleared and iohRemoveKey is not called.
            pCacheIob->obfuscationKey = 0;
            rc = iohMirroredRead(pCont, pRaid, pCacheIob, tooth, offsetInComb, sizeInLbs, combGenNum, copyReason,
                                 rdIoFlags, &bAddToIoLimiter);
        }
    }
    lock.Release();
    if (bAddToIoLimiter) {
        raidComb_AddToIoLimiter(pRaid, sizeInLbs);
    }
    return rc;
}

} // namespace

// The caller must hold the comb. The volume, generation and registration arguments matter only to
// the primary road, vtoId and time only to the secondary. The secondary road does not touch
// pIoRes, so its bDelayResp keeps the caller's value.
Mos_RC iohComb_Read(Cont *pCont, IohComb *pComb, RCacheIoBuf *pCacheIob, UINT32 offsetInComb, UINT32 sizeInLbs,
                    CombGenNum combGenNum, VolId volId, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                    GenNum *pCurScsiGenNum, VtoId vtoId, VtoTime time, RdIoFlags *pRdIoFlags,
                    CombCopyReason copyReason, IohResp *pIoRes, MosTicks_Cnt startTick)
{
    if (pRdIoFlags->bPrimary) {
        return iohReadPrimary(pCont, pComb, pCacheIob, offsetInComb, sizeInLbs, combGenNum, volId, volGenNum,
                              scsiGenNum, regKey, pCurScsiGenNum, pRdIoFlags, copyReason, pIoRes, startTick);
    }
    return iohReadSecondary(pCont, pComb, pCacheIob, offsetInComb, sizeInLbs, combGenNum, vtoId, time, *pRdIoFlags,
                            copyReason, startTick);
}

// Any failure is reported as a hard error; the underlying code is not passed on.
Mos_RC iohRoad_HardenPendingFree(RaidComb *pRaid)
{
    const Mos_RC rc = raidComb_HardenPendingFreeListIfNeeded(pRaid);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Failed to harden pending free teeth list. comb %lx",
                  pRaid->combId);
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

// On a device error the comb stays acquired and *ppComb stays set, so the caller must release
// whenever the pointer is not null, not only on success.
Mos_RC iohRoad_AcquireComb(Cont *pCont, CombId combId, IohComb **ppComb)
{
    *ppComb = cont_AcquireIohComb(pCont, combId);
    if (*ppComb == nullptr) {
        return MOS_RC__IO_FAULT_NO_COMB;
    }
    if (raidComb_IsDeviceInError((*ppComb)->pRaid)) {
        raidComb_SendDeviceErrorIfNeeded((*ppComb)->pRaid);
        return MOS_RC__IO_FAULT_DEVICE_ERROR;
    }
    return MOS_RC__SUCCESS;
}

namespace {

// A range the comb cannot hold, or one across a tooth, never reaches a lock.
BOOL iohIsRangeValid(UINT32 offsetInComb, UINT32 sizeInLbs)
{
    // The sum is made in 64 bits: offset 4294967295 plus size 1 gives 4294967296 instead of
    // wrapping to 0. As an example of the last test, with teeth of 16 LBs, offset 14 and size 2
    // ends at 16 and passes, while size 3 ends at 17 and crosses into the next tooth.
    return (UINT64)offsetInComb + sizeInLbs <= combSizeInLbs_g && sizeInLbs <= kRdToothLbs &&
           (offsetInComb % kRdToothLbs) + sizeInLbs <= kRdToothLbs;
}

} // namespace

Mos_RC ioh_Read(Cont *pCont, CombId combId, RCacheIoBuf *pCacheIob, UINT32 offsetInComb, UINT32 sizeInLbs,
                CombGenNum combGenNum, VolId volId, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                GenNum *pCurScsiGenNum, VtoId vtoId, VtoTime time, RdIoFlags *pRdIoFlags, CombCopyReason copyReason,
                IohResp *pIoRes, UINT32)
{
    // Taken before anything else, so the later time check covers acquiring the comb and waiting
    // for the extent lock.
    const MosTicks_Cnt startTick = mosTicks_GetCurrentTick();
    if (!iohIsRangeValid(offsetInComb, sizeInLbs)) {
        return MOS_RC__INVALID;
    }
    const BOOL bPrimary = pRdIoFlags->bPrimary;
    if (tgtInitParam_G.bProboExtraInfo) {
        ioh_UpdateStats(cont_GetIoh(pCont), sizeInLbs,
                        bPrimary ? TGT_MSG_TYPE__IO_READ_PRI : TGT_MSG_TYPE__IO_READ_SEC, FALSE, bPrimary, 0);
    }
    IohComb *pComb = nullptr;
    Mos_RC rc = iohRoad_AcquireComb(pCont, combId, &pComb);
    if (rc == MOS_RC__SUCCESS) {
        if (raidComb_IsT10DIFNonPersistentEnabled(pComb->pRaid)) {
            // Written to the caller's flags, so the caller sees it after the return. The bit is
            // only ever set here: a request that arrives with it keeps it.
            pRdIoFlags->bT10Dif = 1;
        }
        rc = iohComb_Read(pCont, pComb, pCacheIob, offsetInComb, sizeInLbs, combGenNum, volId, volGenNum,
                          scsiGenNum, regKey, pCurScsiGenNum, vtoId, time, pRdIoFlags, copyReason, pIoRes,
                          startTick);
        // Reads made for a copy are left out of these counters. A zero answer counts as one I/O of
        // its full size here but not in the source counters below, since its data came from
        // neither cache nor device.
        if (copyReason == COPY_TYPE__NONE && (rc == MOS_RC__SUCCESS || rc == MOS_RC__IO_ZERO_BUF)) {
            raidComb_UpdateIoBwc(pComb->pRaid, bPrimary ? CONT_BWC_IO_COUNTER__PRI_IO : CONT_BWC_IO_COUNTER__SEC_IO,
                                 1, sizeInLbs);
        }
        if (copyReason == COPY_TYPE__NONE && rc == MOS_RC__SUCCESS) {
            UINT32 source;
            if (pCacheIob->flags.bFoundInCache) {
                source = bPrimary ? CONT_BWC_IO_COUNTER__PRI_IO_FROM_RAMCACHE : CONT_BWC_IO_COUNTER__SEC_IO_FROM_RAMCACHE;
            } else {
                source = bPrimary ? CONT_BWC_IO_COUNTER__PRI_IO_FROM_DEV : CONT_BWC_IO_COUNTER__SEC_IO_FROM_DEV;
            }
            raidComb_UpdateIoBwc(pComb->pRaid, source, 1, sizeInLbs);
        }
    }
    // Tests the pointer rather than rc, because a comb with a device error is acquired even though
    // the call failed.
    if (pComb != nullptr) {
        cont_ReleaseIohComb(pCont, pComb);
    }
    return rc;
}
