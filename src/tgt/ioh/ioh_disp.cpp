// The data-path dispatcher (rules in ioh_disp.h).
#include "ioh/ioh_disp.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_vol.h"
#include "ioh/ioh_road.h"
#include "ioh/ioh_road_intern.h"
#include "mos_assert.h"
#include "mos_crc.h"
#include "mos_diag_counters.h"
#include "mos_t10dif.h"
#include "net_msg_types.h"
#include "raid/raid.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "tgt_dump_mgr/tgt_dump.h"
#include "tgt_dump_mgr/tgt_dump_mgr.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "umt/mos_umt_uthread.h"
#include "umt/mos_umt_dynamic_mempool.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

// An I/O of 8 LBs has 4096 data bytes and eight T10Dif records, one guard record per LB.
constexpr UINT32 kDispLbBytes = 512u;
constexpr UINT32 kDispDifBytes = (UINT32)sizeof(T10Dif);

// One request on its way through the dispatcher.
struct IohReq {
    // The pointers are borrowed: this record lives on the stack of ioh_NewRequest and ends with
    // that call.
    Cont *pCont;
    PNetRpcData pReq;
    IohResp *pIoRes;
    UINT32 type;
    // Starts as the version in the request and is replaced by a fixed one when unknown, so that
    // the roads can compare it with IOH__PEER_VER_WITH_DIF.
    UINT32 peerVer;
    HNetCon hCon; // the connection it came on; 0 for a notification
};

// The index is not checked here. The buffer count must have been compared first, as iohRun and
// iohWriteShape do.
UINT32 iohBufLen(const IohReq *pR, UINT32 i)
{
    return (UINT32)pR->pReq->iov.buf[i].iov_len;
}

// The pointer leads into the request's own memory, so it is valid only as long as the request is
// and is not the road's to free.
void *iohBuf(const IohReq *pR, UINT32 i)
{
    return pR->pReq->iov.buf[i].iov_base;
}

// A copy of the request's record (its length was checked).
template <typename T>
T iohRecord(const IohReq *pR)
{
    // Copying instead of casting asks no alignment of the buffer, and lets a road change its
    // record without touching the message, as iohReadCombDrl does.
    T rec;
    memcpy(&rec, iohBuf(pR, 0), sizeof(rec));
    return rec;
}

// A 100-byte reply record on the heap, attached to the reply.
void iohAttachRecord(IohReq *pR, const void *pRec, UINT32 len)
{
    // Callers pass records from their own stack, which are gone by the time the reply is sent, so
    // the bytes are copied to the heap. The length is the caller's: a checksum goes out as 4
    // bytes.
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC(len));
    MOS_ASSERT(pBuf != nullptr);
    memcpy(pBuf, pRec, len);
    // The block belongs to the reply from here on and must not be freed by the road.
    contNet_AddBuffToIov(&pR->pIoRes->pRes->iov, static_cast<UINT8 *>(pBuf), len, CONT_NET_BUF_TYPE__NET_ALLOC);
}

// Used by the primary read, write and trim when they answer MOS_RC__IO_FAULT_OLD_SCSI_GEN, so that
// the sender learns the current generation together with the refusal. The other fields go out as
// 0.
void iohAttachScsiGen(IohReq *pR, GenNum scsiGenNum)
{
    TgtRes_IoRW res;
    memset(&res, 0, sizeof(res));
    res.scsiGenNum = scsiGenNum;
    iohAttachRecord(pR, &res, sizeof(res));
}

// A range a road may take: inside the comb, inside one tooth, at most one
// tooth long. Computed in 64 bits, before any buffer is taken for it.
BOOL iohRangeFits(UINT32 offsetInComb, UINT32 sizeInLbs)
{
    // With teeth of 2048 LBs, offset 2040 takes 8 LBs (the sum is 2048) but not 9. The size is
    // tested first, which keeps the 32-bit sum of the last term from wrapping. A size of 0 passes
    // here; writes refuse it in iohWriteShape.
    return sizeInLbs <= IOH__TOOTH_LBS && (UINT64)offsetInComb + sizeInLbs <= combSizeInLbs_g &&
           (offsetInComb % IOH__TOOTH_LBS) + sizeInLbs <= IOH__TOOTH_LBS;
}

BOOL iohTrimFits(UINT32 offsetInComb)
{
    // A trim is of one whole tooth, so the offset must be a tooth start: with teeth of 2048 LBs,
    // 4096 passes and 4100 is refused. The sum is taken in 64 bits so that an offset near the
    // 32-bit limit cannot wrap into range.
    return offsetInComb % IOH__TOOTH_LBS == 0 && (UINT64)offsetInComb + IOH__TOOTH_LBS <= combSizeInLbs_g;
}

// Guard flags a write may carry: not both, and a zero write has nothing to
// have failed to attach.
BOOL iohWriteFlagsValid(UINT32 reqFlags, BOOL bZeroWrite)
{
    const BOOL bAttached = (reqFlags & TGT_IO_WR__T10DIF_ATTACHED) != 0;
    const BOOL bAttachFail = (reqFlags & TGT_IO_WR__T10DIF_ATTACH_FAIL) != 0;
    // Having neither flag is valid too; such a write is counted as one without guards.
    return !(bAttached && bAttachFail) && !(bZeroWrite && bAttachFail);
}

// ---- Strict-verify dumps ---------------------------------------------------------------

constexpr const CHAR_A *kDumpReadName = "ioh-strict-verify-read-io";
constexpr const CHAR_A *kDumpWriteName = "ioh-strict-verify-write-io";

// Whether a strict-verify request is dumped: always, or on failure only.
BOOL iohShouldDump(BOOL bFailed)
{
    const UINT64 policy = tgtInitParam_G.t10DifStrictVerifyFailDumpPolicy;
    // Any other policy value means no dump, even after a failure.
    return policy == T10DIF_STRICT_VERIFY_FAIL_DUMP_POLICY__ALWAYS ||
           (policy == T10DIF_STRICT_VERIFY_FAIL_DUMP_POLICY__ON_FAIL && bFailed);
}

// A new dump file whose name carries pFileNameAdd, written by write;
// nothing when the dump manager gives no file.
template <typename Write>
void iohDumpToNewFile(const CHAR_A *pFileNameAdd, Cont *pCont, Write write)
{
    // The pointer alone decides whether something is written, as the return code is dropped; a
    // dump that cannot be made does not change the outcome of the I/O.
    FILE *pFile = nullptr;
    (void)dumpMgr_CreateFile(cont_GetDumpMgr(pCont), pFileNameAdd, &pFile);
    if (pFile != nullptr) {
        // The writer has the file only for this call and must leave the closing to the next line.
        write(pFile);
        dumpMgr_CloseFile(cont_GetDumpMgr(pCont), pFile);
    }
}

// Slices of read-cache memory into a dump file of their own.
void iohDumpIovToFile(const CHAR_A *pFileNameAdd, Cont *pCont, NetSmallIov *pData, NetSmallIov *pDif, CombId combId,
                      UINT32 offsetInComb, UINT32 sizeInLbs)
{
    // The lambda runs before this call returns, so the parameters it captures by reference are
    // still there.
    iohDumpToNewFile(pFileNameAdd, pCont,
                     [&](FILE *pFile) { tgtDump_WriteIOIov(pFile, pData, pDif, combId, offsetInComb, sizeInLbs); });
}

// ---- Reads ------------------------------------------------------------------------------

// The guard rules of a successful primary read into a network buffer.
void iohPrimaryReadGuards(IohReq *pR, RCacheIoBuf *pIob, const TgtReq_IoRead &rec)
{
    const UINT32 sizeInLbs = rec.sizeInLbs;
    RcacheNetBuf *pPool = cont_GetCachePrimary(pR->pCont);
    const T10Dif *pDif = reinterpret_cast<const T10Dif *>(pIob->pDifBuf);
    // The three cases differ in who checks the guards: here for an older sender, here and at the
    // sender under strict verification, and otherwise the sender alone, which gets them with the
    // data.
    if (pR->peerVer < IOH__PEER_VER_WITH_DIF) {
        // The sender cannot check guards: no data that fails them leaves.
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_VERIFY_READ_PRI);
        if (mosT10Dif_VerifyT10DIFBuffer(pIob->pNetBuf, pDif, 0, 0, 0, sizeInLbs) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "(T10DIF) T10 DIF verification failure: sizeInLbs%u", sizeInLbs);
            tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_IOH_RD_PRI);
            MOS_PANIC("(T10DIF) T10DIF verification failure cannot be handled by an older sender. restarting !!!");
        }
        // Once they have passed the check, the guards are of no use to this sender: they go back
        // to the pool and the data travels alone.
        rcacheNetBuf_FreeDIF(pPool, pIob->pDifBuf, sizeInLbs);
        return;
    }
    if (rec.flags & TGT_IO_RD__T10DIF_STRICT_VERIFY) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_RD_STRICT_VERIFY);
        const BOOL bFailed = mosT10Dif_VerifyT10DIFBuffer(pIob->pNetBuf, pDif, 0, 0, 0, sizeInLbs) != MOS_RC__SUCCESS;
        // The dump has to come before the panic below, because nothing is written after it.
        if (iohShouldDump(bFailed)) {
            ioh_DumpIoBufToFile(kDumpReadName, pR->pCont, pIob->pNetBuf, pDif, rec.combId, rec.offsetInComb,
                                sizeInLbs);
        }
        if (bFailed) {
            MOS_PANIC("(T10DIF) T10DIF verification failure with STRICT_VERIFY. restarting !!!");
        }
    }
    // The reply takes over the guard buffer; iohReadPri clears its pointers afterwards so that the
    // descriptor no longer leads to it.
    contNet_AddBuffToIov(&pR->pIoRes->pRes->iov, pIob->pDifBuf, sizeInLbs * kDispDifBytes,
                         CONT_NET_BUF_TYPE__PRI_DIF);
}

// The guard rules of a successful primary read served from read-cache
// memory: the window of the I/O in the guard slices goes with the data, or
// is checked here for a sender that cannot check it. The slices stay the
// cache's; they are given back with the reply.
void iohPrimaryReadCacheGuards(IohReq *pR, RCacheIoBuf *pIob, const TgtReq_IoRead &rec)
{
    const UINT32 sizeInLbs = rec.sizeInLbs;
    // Data and guards must start at the same LB: with offsetInCacheBuffers 3 the data begins 1536
    // bytes into its slices and the guards three T10Dif records into theirs.
    const size_t difSkip = (size_t)pIob->offsetInCacheBuffers * kDispDifBytes;
    const size_t difBytes = (size_t)sizeInLbs * kDispDifBytes;
    const BOOL bOld = pR->peerVer < IOH__PEER_VER_WITH_DIF;
    const BOOL bStrict = (rec.flags & TGT_IO_RD__T10DIF_STRICT_VERIFY) != 0;
    // When both conditions hold, the older sender decides: the check is counted as a read
    // verification, no dump is made, and a failure takes the older-sender panic.
    if (bOld || bStrict) {
        mosDiagCounters_Count(bOld ? MOS_DIAG_COUNTER__T10DIF_VERIFY_READ_PRI
                                   : MOS_DIAG_COUNTER__T10DIF_RD_STRICT_VERIFY);
        // The slices may reach beyond the I/O on both sides, so the window is gathered in two
        // temporary vectors and the verifier sees just the LBs that were asked for.
        NetSmallIov data;
        NetSmallIov dif;
        memset(static_cast<void *>(&data), 0, sizeof(data));
        memset(static_cast<void *>(&dif), 0, sizeof(dif));
        netIov_Reset(&data);
        netIov_Reset(&dif);
        // The ranges are typed static because the memory stays with the read cache while these
        // vectors are destroyed below.
        rcacheIov_AddRange(&data, &pIob->cacheIov, (size_t)pIob->offsetInCacheBuffers * kDispLbBytes,
                           (size_t)sizeInLbs * kDispLbBytes, NET_IOV_BUF_TYPE__STATIC);
        rcacheIov_AddRange(&dif, &pIob->cacheIovDif, difSkip, difBytes, NET_IOV_BUF_TYPE__STATIC);
        const Mos_RC rc = tgtT10Dif_VerifyT10DIFIov(&data, &dif);
        if (!bOld && iohShouldDump(rc != MOS_RC__SUCCESS)) {
            iohDumpIovToFile(kDumpReadName, pR->pCont, &data, &dif, rec.combId, rec.offsetInComb, sizeInLbs);
        }
        // The dump above still reads the vectors, so they are destroyed only after it; the
        // branches below need just the code.
        netIov_Destroy(&data);
        netIov_Destroy(&dif);
        if (rc != MOS_RC__SUCCESS) {
            if (bOld) {
                MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW,
                          "(T10DIF) T10 DIF verification failure: combId=%lx offsetInComb=%u sizeInLbs%u "
                          "combGenNum=%lx, volId=%lx",
                          rec.combId, rec.offsetInComb, sizeInLbs, rec.combGenNum, rec.volId);
                tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_IOH_RD_PRI);
                MOS_PANIC("(T10DIF) T10DIF verification failure cannot be handled by an older sender. restarting !!!");
            }
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "(T10DIF) T10DIF verification failure (%d) with STRICT_VERIFY",
                      (int)rc);
            MOS_PANIC("(T10DIF) T10DIF verification failure with STRICT_VERIFY. restarting !!!");
        }
    }
    // An older sender gets the data alone, its guards having been checked above.
    if (!bOld) {
        // Typed as shadow guards: a coalesced guard buffer goes back with
        // the data slices, whatever part of it is sent.
        rcacheIov_AddRange(&pR->pIoRes->pRes->iov, &pIob->cacheIovDif, difSkip, difBytes,
                           CONT_NET_BUF_TYPE__RCACHE_DIF);
    }
}

Mos_RC iohReadPri(IohReq *pR)
{
    const TgtReq_IoRead rec = iohRecord<TgtReq_IoRead>(pR);
    // The range is refused before a buffer is taken, so there is nothing to give back.
    if (!iohRangeFits(rec.offsetInComb, rec.sizeInLbs)) {
        return MOS_RC__INVALID;
    }
    // The descriptor is part of the reply and not of this stack, because cache slices behind a
    // successful read must stay held until the reply has gone.
    RCacheIoBuf *pIob = &pR->pIoRes->cacheIob;
    rcacheIoBuf_Init(pIob);
    // The data comes in one of two ways. When the cache is skipped, the read gets a network buffer
    // with room for guards; otherwise the descriptor stays empty and the read leaves cache slices
    // in it. Whether pNetBuf is set tells the two apart after the read.
    if (rec.sizeInLbs != 0 &&
        ioh_IsCacheSkip(pR->pCont, rec.volId, rec.combId, rec.sizeInLbs, rec.offsetInComb, FALSE)) {
        UINT8 *pDif = nullptr;
        pIob->pNetBuf = rcacheNetBuf_Allocate(cont_GetCachePrimary(pR->pCont), rec.sizeInLbs, TRUE, &pDif);
        pIob->pDifBuf = pDif;
        pIob->bufSizeInLbs = rec.sizeInLbs;
    }
    RdIoFlags rdFlags = {};
    rdFlags.bPrimary = 1;
    GenNum curScsiGen = 0;
    Mos_RC rc = ioh_Read(pR->pCont, rec.combId, pIob, rec.offsetInComb, rec.sizeInLbs, rec.combGenNum, rec.volId,
                         rec.volGenNum, rec.scsiGenNum, rec.regKey, &curScsiGen, 0xFFFFFFFFu, 0, &rdFlags,
                         COPY_TYPE__NONE, pR->pIoRes, pR->peerVer);
    // A successful read of 0 LBs has nothing to send; it takes the release path below and still
    // returns success.
    if (rc == MOS_RC__SUCCESS && rec.sizeInLbs != 0) {
        raidSyncPool_AddToIoLimiter(&pR->pCont->rud.syncPool, rec.sizeInLbs);
        if (pIob->pNetBuf != nullptr) {
            MOS_ASSERT(pIob->bufSizeInLbs == rec.sizeInLbs);
            contNet_AddBuffToIov(&pR->pIoRes->pRes->iov, pIob->pNetBuf, rec.sizeInLbs * kDispLbBytes,
                                 CONT_NET_BUF_TYPE__PRI);
            // The read reports through bT10Dif whether guards came with the data. Without them the
            // guard buffer goes back to the pool unsent.
            if (rdFlags.bT10Dif) {
                iohPrimaryReadGuards(pR, pIob, rec);
            } else {
                rcacheNetBuf_FreeDIF(cont_GetCachePrimary(pR->pCont), pIob->pDifBuf, rec.sizeInLbs);
            }
            // Both buffers now belong to the reply or have gone back to the pool. The descriptor
            // outlives this call, so it must not lead to them any more.
            pIob->pNetBuf = nullptr;
            pIob->pDifBuf = nullptr;
            return rc;
        }
        // The slices have to cover the window: offset 3 and 8 LBs need at least 11 LBs, which is
        // 5632 bytes.
        MOS_ASSERT_DESC(pIob->cacheIov.numOfUsedBuffers != 0 &&
                            netIov_lGetSize(&pIob->cacheIov) >=
                                ((UINT64)pIob->offsetInCacheBuffers + rec.sizeInLbs) * kDispLbBytes,
                        "a read that succeeded left no data");
        // The data goes into the reply before its guards, the same order as with a network buffer.
        rcacheIov_AddRange(&pR->pIoRes->pRes->iov, &pIob->cacheIov,
                           (size_t)pIob->offsetInCacheBuffers * kDispLbBytes, (size_t)rec.sizeInLbs * kDispLbBytes,
                           RCACHE__IOV_KEEP_TYPE);
        if (rdFlags.bT10Dif) {
            iohPrimaryReadCacheGuards(pR, pIob, rec);
        }
        return rc;
    }
    // This is reached after a failure and after an empty read: slices or network buffers still in
    // the descriptor are given back, and at most a small record goes with the code.
    contNet_ReleaseCacheIob(pR->pCont, pIob);
    iohIoBuf_FreeNetBuf(pR->pCont, pIob, TRUE);
    if (rc == MOS_RC__IO_FAULT_OLD_SCSI_GEN) {
        iohAttachScsiGen(pR, curScsiGen);
    } else if (rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED && pR->peerVer < IOH__PEER_VER_WITH_DIF) {
        // A sender without guard support gets a plain hard error here; a newer one sees the guard
        // code itself.
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "(T10DIF) IO from VOG without DIF support. Deegrading error code");
        rc = MOS_RC__IO_HARD_ERROR;
    }
    return rc;
}

// A secondary read (2102) or the scan's check read (2112) into a buffer of
// the secondary pool.
Mos_RC iohReadSec(IohReq *pR)
{
    const TgtReq_IoReadSec rec = iohRecord<TgtReq_IoReadSec>(pR);
    if (!iohRangeFits(rec.offsetInComb, rec.sizeInLbs)) {
        return MOS_RC__INVALID;
    }
    RCacheIoBuf iob;
    rcacheIoBuf_Init(&iob);
    // Unlike a primary read, this one does not ask about the cache: whenever there is something to
    // read, it brings its own network buffer. The descriptor can therefore live on the stack.
    if (rec.sizeInLbs != 0) {
        UINT8 *pDif = nullptr;
        iob.pNetBuf = rcacheNetBuf_Allocate(cont_GetCacheSecondary(pR->pCont), rec.sizeInLbs, TRUE, &pDif);
        iob.pDifBuf = pDif;
        iob.bufSizeInLbs = rec.sizeInLbs;
    }
    RdIoFlags rdFlags = {};
    // There is no volume, SCSI generation or reservation key in a secondary read, so zeros and a
    // null pointer take their places, and the device stamp of the record is passed instead.
    const Mos_RC rc = ioh_Read(pR->pCont, rec.combId, &iob, rec.offsetInComb, rec.sizeInLbs, rec.combGenNum, 0, 0,
                               0, 0, nullptr, rec.devVto.vtoId, rec.devVto.time, &rdFlags, rec.copyReason, nullptr,
                               pR->peerVer);
    // Up to here the buffers are this function's to free. Past this point the data belongs to the
    // reply, and the guards go to the reply or back to the pool.
    if (rc != MOS_RC__SUCCESS || rec.sizeInLbs == 0) {
        iohIoBuf_FreeNetBuf(pR->pCont, &iob, FALSE);
        return rc;
    }
    contNet_AddBuffToIov(&pR->pIoRes->pRes->iov, iob.pNetBuf, rec.sizeInLbs * kDispLbBytes, CONT_NET_BUF_TYPE__SEC);
    if (rdFlags.bT10Dif) {
        // The guards are checked here whatever the sender's version, and are then sent along as
        // well. A primary read leaves the check to a newer sender unless strict verification is
        // asked for.
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_VERIFY_READ_SEC);
        if (mosT10Dif_VerifyT10DIFBuffer(iob.pNetBuf, reinterpret_cast<const T10Dif *>(iob.pDifBuf), 0, 0, 0,
                                         rec.sizeInLbs) != MOS_RC__SUCCESS) {
            tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_IOH_RD_SEC);
            MOS_PANIC("(T10DIF) T10 DIF verification failure. restarting !!!");
        }
        contNet_AddBuffToIov(&pR->pIoRes->pRes->iov, iob.pDifBuf, rec.sizeInLbs * kDispDifBytes,
                             CONT_NET_BUF_TYPE__SEC_DIF);
    } else {
        rcacheNetBuf_FreeDIF(cont_GetCacheSecondary(pR->pCont), iob.pDifBuf, rec.sizeInLbs);
    }
    return rc;
}

// A copy unit as the read buffer of sizeInLbs: data at its start, guards a
// tooth's data further.
RCacheIoBuf iohCopyUnitIob(UINT8 *pData, UINT32 sizeInLbs)
{
    // Nothing is allocated: both pointers lead into the one unit, which the caller frees as a
    // whole, so this descriptor must not go to a function that frees its buffers. The guards sit
    // at a fixed distance, so a read shorter than a tooth leaves a gap between data and guards.
    RCacheIoBuf iob;
    rcacheIoBuf_Init(&iob);
    iob.pNetBuf = pData;
    iob.pDifBuf = pData + CONT__TOOTH_DATA_BYTES;
    iob.bufSizeInLbs = sizeInLbs;
    return iob;
}

// The local copy of a range as the scan reads it, into a unit of the copy
// receive pool: then(rc, data) while the unit is held; NO_RESOURCES when no
// unit came.
template <typename Then>
Mos_RC iohScanRead(IohReq *pR, UINT64 combId, UINT32 offsetInComb, UINT32 sizeInLbs, UINT64 combGenNum,
                   const VtoOnDev &vto, Then then)
{
    MosDynamicMemPool_Buffer unit = {};
    // The wait comes before the read, so a request that gets no unit has touched nothing and has
    // nothing to undo.
    if (mosUmtDynamicMemPool_AllocWait(cont_GetCopyRcvPool(pR->pCont), &unit) != MOS_RC__SUCCESS) {
        return MOS_RC__NO_RESOURCES;
    }
    UINT8 *pData = static_cast<UINT8 *>(unit.pBuffer);
    RCacheIoBuf iob = iohCopyUnitIob(pData, sizeInLbs);
    RdIoFlags rdFlags = {};
    const Mos_RC rc = ioh_Read(pR->pCont, combId, &iob, offsetInComb, sizeInLbs, combGenNum, 0, 0, 0, 0, nullptr,
                               vto.vtoId, vto.time, &rdFlags, COPY_TYPE__SCAN, nullptr, pR->peerVer);
    then(rc, pData);
    // The data pointer dies with the unit, so the callback must have copied what it wants to keep,
    // as the checksum is copied into the reply.
    contNet_FreeCopyUnit(pR->pCont, pData);
    return rc;
}

Mos_RC iohCheckForError(IohReq *pR)
{
    const TgtReq_CheckForError rec = iohRecord<TgtReq_CheckForError>(pR);
    if (!iohRangeFits(rec.offsetInComb, rec.sizeInLbs)) {
        return MOS_RC__INVALID;
    }
    const VtoOnDev vto = rec.devVto;
    return iohScanRead(pR, rec.combId, rec.offsetInComb, rec.sizeInLbs, rec.combGenNum, vto,
                       [&](Mos_RC, const UINT8 *pData) {
                           if (rec.bReturnChecksum) {
                               const UINT32 crc = mosCrc_CalcCrc32Start(pData, rec.sizeInLbs * kDispLbBytes);
                               iohAttachRecord(pR, &crc, sizeof(crc));
                           }
                       });
}

// ---- Writes -----------------------------------------------------------------------------

// The buffers of a write as the table gives them: record, data, guards, and
// for a test-and-set the compare buffer and its guards, each of its length.
BOOL iohWriteShape(const IohReq *pR, UINT32 sizeInLbs, BOOL bTestAndSet)
{
    // A plain write of 8 LBs has 4096 bytes in buffer 1; a test-and-set of 8 LBs has 8192 there
    // and 4096 in the compare buffer. Both callers run iohRangeFits first, which bounds sizeInLbs
    // and so keeps these 32-bit products from wrapping.
    const UINT32 halves = bTestAndSet ? 2u : 1u;
    const UINT32 numBufs = bTestAndSet ? 5u : 3u;
    // The count is compared first, since the length tests index the buffers it promises.
    if (pR->pReq->iov.numOfUsedBuffers != numBufs || sizeInLbs == 0 ||
        iohBufLen(pR, 1) != halves * sizeInLbs * kDispLbBytes || iohBufLen(pR, 2) != halves * sizeInLbs * kDispDifBytes) {
        return FALSE;
    }
    return !bTestAndSet ||
           (iohBufLen(pR, 3) == sizeInLbs * kDispLbBytes && iohBufLen(pR, 4) == sizeInLbs * kDispDifBytes);
}

// A strict-verify write's data and guards as received, by the dump policy.
void iohDumpStrictWrite(IohReq *pR, UINT32 reqFlags, Mos_RC rc, CombId combId, UINT32 offsetInComb,
                        UINT32 sizeInLbs)
{
    // Any error of the write counts as a failure for the dump policy, not just a guard mismatch.
    if ((reqFlags & TGT_IO_WR__T10DIF_STRICT_VERIFY) && iohShouldDump(rc != MOS_RC__SUCCESS)) {
        ioh_DumpIoBufToFile(kDumpWriteName, pR->pCont, iohBuf(pR, 1), static_cast<const T10Dif *>(iohBuf(pR, 2)),
                            combId, offsetInComb, sizeInLbs);
    }
}

Mos_RC iohWritePri(IohReq *pR)
{
    const TgtReq_IoWrite rec = iohRecord<TgtReq_IoWrite>(pR);
    // One road serves three types; the message type, not a field of the record, decides between
    // plain, zero and test-and-set.
    const BOOL bZero = pR->type == TGT_MSG_TYPE__IO_WRITE_PRI_ZERO;
    const BOOL bTestAndSet = pR->type == TGT_MSG_TYPE__IO_WRITE_TEST_A_SET;
    // The order matters: the range test bounds the size before iohWriteShape multiplies it.
    if (!iohRangeFits(rec.offsetInComb, rec.sizeInLbs) || !iohWriteShape(pR, rec.sizeInLbs, bTestAndSet) ||
        !iohWriteFlagsValid(rec.flags, bZero)) {
        return MOS_RC__INVALID;
    }
    mosDiagCounters_Count((rec.flags & TGT_IO_WR__T10DIF_ATTACHED) ? MOS_DIAG_COUNTER__T10DIF_WR_PRI_WITH_DIF
                                                                   : MOS_DIAG_COUNTER__T10DIF_WR_PRI_NO_DIF);
    WrIoFlags flags = {};
    flags.bPrimary = 1;
    flags.bZeroWrite = bZero ? 1 : 0;
    flags.bTestAndSet = bTestAndSet ? 1 : 0;
    RCacheIoBuf *pIob = &pR->pIoRes->cacheIob;
    rcacheIoBuf_Init(pIob);
    // Data of the primary pool is described as a network buffer, which the
    // read cache does not take over; data received into read-cache memory
    // leaves the descriptor empty, so that the write makes it a cache entry.
    if (pR->pReq->iov.bufType[1] != CONT_NET_BUF_TYPE__RCACHE) {
        pIob->pNetBuf = static_cast<PUINT8>(iohBuf(pR, 1));
        pIob->pDifBuf = static_cast<PUINT8>(iohBuf(pR, 2));
        pIob->bufSizeInLbs = rec.sizeInLbs;
    }
    GenNum curScsiGen = 0;
    // Data and guards are also passed as plain pointers, so the write finds them even when the
    // descriptor was left empty for the cache. The compare buffers exist for a test-and-set alone,
    // hence the null pointers otherwise.
    Mos_RC rc = ioh_Write(pR->pCont, rec.combId, pIob, iohBuf(pR, 1), static_cast<T10Dif *>(iohBuf(pR, 2)),
                          rec.offsetInComb, rec.sizeInLbs, rec.combGenNum, rec.volId, rec.volGenNum, rec.scsiGenNum,
                          rec.regKey, &curScsiGen, 0xFFFFFFFFu, 0, COPY_TYPE__NONE, CONT_BWC_IO_COUNTER__PRI_IO,
                          pR->pIoRes, flags, rec.flags, pR->peerVer, nullptr, nullptr,
                          bTestAndSet ? iohBuf(pR, 3) : nullptr,
                          bTestAndSet ? static_cast<T10Dif *>(iohBuf(pR, 4)) : nullptr);
    pIob->pNetBuf = nullptr; // the request's buffers stay the request's
    pIob->pDifBuf = nullptr;
    MOS_ASSERT_DESC(rc != MOS_RC__LOGICAL_BLOCK_CHECK_APP_TAG_FAILED && rc != MOS_RC__LOGICAL_BLOCK_CHECK_REF_TAG_FAILED,
                    "a write answered a tag it does not carry");
    iohDumpStrictWrite(pR, rec.flags, rc, rec.combId, rec.offsetInComb, rec.sizeInLbs);
    // The refusal carries the current SCSI generation, which the write has stored in curScsiGen.
    if (rc == MOS_RC__IO_FAULT_OLD_SCSI_GEN) {
        iohAttachScsiGen(pR, curScsiGen);
    } else if (rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED) {
        // Guards a client sent wrong are the client's fault: it hears so,
        // also under strict verification, and the server goes on.
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "(T10DIF) T10DIF Write IO failed%s. skip restart !!!",
                  (rec.flags & TGT_IO_WR__T10DIF_STRICT_VERIFY) ? " with STRICT_VERIFY" : "");
    }
    return rc;
}

// The bandwidth counter of a copy reason: the counter of the same value.
UINT32 iohCopyCounter(CombCopyReason reason)
{
    // The value is passed on without a lookup, so the two enumerations must keep the same numbers;
    // iohWriteSec refuses reasons out of range before it calls this.
    return (UINT32)reason;
}

BOOL iohCopyThrottles(CombCopyReason reason)
{
    // A reason that is not listed runs unthrottled, the scan's copies among them.
    return reason == COPY_TYPE__MIGRATION || reason == COPY_TYPE__FWD_REBUILD ||
           reason == COPY_TYPE__DEGRADED_BACK_REBUILD || reason == COPY_TYPE__REVERSE_REBUILD ||
           reason == COPY_TYPE__NORM_BACK_REBUILD;
}

Mos_RC iohWriteSec(IohReq *pR)
{
    const TgtReq_IoWriteSec rec = iohRecord<TgtReq_IoWriteSec>(pR);
    const BOOL bZero = pR->type == TGT_MSG_TYPE__IO_WRITE_SEC_ZERO;
    const BOOL bCopy = pR->type == TGT_MSG_TYPE__IO_WRITE_SEC_COPY;
    // The copy reason is checked for copies alone: the other two types pass COPY_TYPE__NONE on,
    // whatever their record holds. For a copy the bounds matter because the reason also selects a
    // bandwidth counter.
    if (!iohRangeFits(rec.offsetInComb, rec.sizeInLbs) || !iohWriteShape(pR, rec.sizeInLbs, FALSE) ||
        !iohWriteFlagsValid(rec.flags, bZero) ||
        (bCopy && (rec.copyReason == COPY_TYPE__NONE || rec.copyReason >= COPY_TYPE__COUNT))) {
        return MOS_RC__INVALID;
    }
    mosDiagCounters_Count((rec.flags & TGT_IO_WR__T10DIF_ATTACHED) ? MOS_DIAG_COUNTER__T10DIF_WR_SEC_WITH_DIF
                                                                   : MOS_DIAG_COUNTER__T10DIF_WR_SEC_NO_DIF);
    WrIoFlags flags = {};
    flags.bZeroWrite = bZero ? 1 : 0;
    flags.bThrottle = bCopy && iohCopyThrottles(rec.copyReason) ? 1 : 0;
    RCacheIoBuf iob;
    rcacheIoBuf_Init(&iob);
    // The descriptor names the request's buffers in every case, so the read cache does not take
    // this data over as it may in a primary write.
    iob.pNetBuf = static_cast<PUINT8>(iohBuf(pR, 1));
    iob.pDifBuf = static_cast<PUINT8>(iohBuf(pR, 2));
    iob.bufSizeInLbs = rec.sizeInLbs;
    if (bCopy && rec.copyReason == COPY_TYPE__SCAN && tgtInitParam_G.bPrintCompareErrorTeethData) {
        // What this copy held before the primary's data replaced it.
        ioh_PrintDataToFile(pR->pCont, rec.sizeInLbs, rec.combId, rec.offsetInComb, rec.combGenNum,
                            rec.devVto.vtoId, rec.devVto.time, rec.copyReason, DUMP_MGR__COMPARE_SIDE_SEC);
    }
    // The write may fill these; starting at 0, they report 0 when it sets nothing. They are sent
    // back only with a successful copy.
    UINT32 lbsPerRebuildJobLimit = 0;
    UINT32 lbsPerRebalanceJobLimit = 0;
    const Mos_RC rc = ioh_Write(pR->pCont, rec.combId, &iob, iohBuf(pR, 1), static_cast<T10Dif *>(iohBuf(pR, 2)),
                                rec.offsetInComb, rec.sizeInLbs, rec.combGenNum, 0, 0, 0, 0, nullptr,
                                rec.devVto.vtoId, rec.devVto.time, bCopy ? rec.copyReason : COPY_TYPE__NONE,
                                bCopy ? iohCopyCounter(rec.copyReason) : CONT_BWC_IO_COUNTER__SEC_IO, nullptr, flags,
                                rec.flags, pR->peerVer, &lbsPerRebuildJobLimit,
                                &lbsPerRebalanceJobLimit, nullptr, nullptr);
    iohDumpStrictWrite(pR, rec.flags, rc, rec.combId, rec.offsetInComb, rec.sizeInLbs);
    // Only a successful copy has a reply record. A plain or zero secondary write answers with the
    // code alone.
    if (bCopy && rc == MOS_RC__SUCCESS) {
        TgtRes_WriteSecCopy limits;
        memset(&limits, 0, sizeof(limits));
        limits.lbsPerRebuildJobLimit = lbsPerRebuildJobLimit;
        limits.lbsPerRebalanceJobLimit = lbsPerRebalanceJobLimit;
        iohAttachRecord(pR, &limits, sizeof(limits));
        if (rec.copyReason == COPY_TYPE__SCAN && rec.bScanIncLocalFixesCounter) {
            // The comb is looked up again just for the counter. If it is gone by now, the count is
            // dropped and the copy still answers success.
            RaidComb *pRaid = cont_AcquireRaidComb(pR->pCont, rec.combId);
            if (pRaid != nullptr) {
                raidComb_IncLocalDiskFixesCounter(pRaid, 1);
                cont_ReleaseRaidComb(pR->pCont, pRaid);
            }
        }
    }
    return rc;
}

// ---- Trims and the rest -------------------------------------------------------------------

Mos_RC iohTrimPri(IohReq *pR)
{
    const TgtReq_Trim rec = iohRecord<TgtReq_Trim>(pR);
    if (!iohTrimFits(rec.offsetInComb)) {
        return MOS_RC__INVALID;
    }
    GenNum curScsiGen = 0;
    // The reply goes along so that a primary trim can be marked as held for its volume; iohTrimSec
    // passes none and is answered at once.
    const Mos_RC rc = ioh_Trim(pR->pCont, rec.combId, rec.offsetInComb, rec.combGenNum, rec.volId, rec.volGenNum,
                               rec.scsiGenNum, rec.regKey, &curScsiGen, 0xFFFFFFFFu, 0, TRUE, pR->pIoRes);
    if (rc == MOS_RC__IO_FAULT_OLD_SCSI_GEN) {
        iohAttachScsiGen(pR, curScsiGen);
    }
    return rc;
}

Mos_RC iohTrimSec(IohReq *pR)
{
    const TgtReq_TrimSec rec = iohRecord<TgtReq_TrimSec>(pR);
    if (!iohTrimFits(rec.offsetInComb)) {
        return MOS_RC__INVALID;
    }
    // Zeros and a null pointer stand where a primary trim has volume, SCSI generation and
    // reservation key; the device stamp of the record is passed instead.
    return ioh_Trim(pR->pCont, rec.combId, rec.offsetInComb, rec.combGenNum, 0, 0, 0, 0, nullptr, rec.devVto.vtoId,
                    rec.devVto.time, FALSE, nullptr);
}

Mos_RC iohDummy(IohReq *)
{
    // The one buffer of this message is neither read nor measured, as its row gives no record
    // length.
    return MOS_RC__SUCCESS;
}

// ---- Tooth-list, bitmap and tooth-walk messages of peers ---------------------------------

// A zeroed reply record on the heap; attached by iohAttachHeap or freed.
template <typename T>
T *iohNewReply(size_t bytes = sizeof(T))
{
    void *pBuf = MOS_MEM_MALLOC(bytes);
    MOS_ASSERT(pBuf != nullptr);
    // The record is sent as raw memory, so zeroing makes a field that nobody sets go out as 0 and
    // not as old heap content.
    memset(pBuf, 0, bytes);
    return static_cast<T *>(pBuf);
}

void iohAttachHeap(IohReq *pR, void *pBuf, UINT32 len)
{
    // Unlike iohAttachRecord this takes the block itself, so pBuf must come from iohNewReply and
    // len may be shorter than what was allocated.
    contNet_AddBuffToIov(&pR->pIoRes->pRes->iov, static_cast<UINT8 *>(pBuf), len, CONT_NET_BUF_TYPE__NET_ALLOC);
}

Mos_RC iohCleanToothList(IohReq *pR)
{
    const TgtReq_CleanToothList rec = iohRecord<TgtReq_CleanToothList>(pR);
    const Mos_RC rc = ioh_CleanToothList(pR->pCont, &rec);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW,
              "Clean remote tooth list on comb %lx - Done rc is %s (offsetInComb %u) randId %u recvChan %u (dit)",
              rec.combId, MOS_RC__GET_STR(rc), rec.offsetInComb, rec.randId, pR->pReq->recvChanNum);
    return rc;
}

// 2201 and 2227: the partner's logs, fine, or in the old form for a
// primary that knows only that.
Mos_RC iohReadCombDrl(IohReq *pR)
{
    const BOOL bFine = pR->type == TGT_MSG_TYPE__READ_COMB_FINE_DRL;
    TgtReq_ReadCombDrl rec = iohRecord<TgtReq_ReadCombDrl>(pR);
    if (!bFine) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "Primary has an older version that does not support fine DRL");
        rec.bAllTeeth = FALSE;
    }
    TgtRsp_ReadCombFineDrl *pFine = iohNewReply<TgtRsp_ReadCombFineDrl>();
    // The logs are read into the fine record for both message types and converted afterwards for
    // the older one. On failure nothing was attached yet, so the block is freed here.
    if (!ioh_ReadCombDrl(pR->pCont, &rec, pFine, bFine)) {
        mos_MemFree(pFine);
        return MOS_RC__IO_HARD_ERROR;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "resp={numOfBits=%u, readCombDrlDataSize=%u}, rc=%s",
              pFine->numOfBits, pFine->readCombDrlDataSize, MOS_RC__GET_STR(MOS_RC__SUCCESS));
    if (bFine) {
        // RAID__NO_INTERESTING_TOOTH is a marker and not a count, so it has to be tested before a
        // length is computed from numOfBits. The header alone is sent then.
        const UINT32 len = pFine->numOfBits == RAID__NO_INTERESTING_TOOTH
                               ? (UINT32)TGT_RSP__READ_COMB_DRL__HEADER
                               : raid_DrlReplyLength(pFine->numOfBits, TRUE);
        // A length of 0 stands for a list too long for the reply; sending it would lose teeth
        // without a word to the primary.
        MOS_ASSERT_DESC(len != 0, "a log read listed more teeth than a reply holds");
        iohAttachHeap(pR, pFine, len);
        return MOS_RC__SUCCESS;
    }
    TgtRsp_ReadCombDrl *pOld = iohNewReply<TgtRsp_ReadCombDrl>();
    UINT32 oldLen = 0;
    // The conversion reads one record while it fills the other, so the fine one is freed only
    // after it.
    raidComb_ConvertNewDrlRspToOld(pFine, pOld, &oldLen);
    mos_MemFree(pFine);
    iohAttachHeap(pR, pOld, oldLen);
    return MOS_RC__SUCCESS;
}

Mos_RC iohResetCombDrl(IohReq *pR)
{
    const TgtReq_ResetCombDrl rec = iohRecord<TgtReq_ResetCombDrl>(pR);
    // The handler tells only success from failure, so a missing comb, a refused generation and a
    // failed harden all leave as the same hard error.
    return ioh_ResetCombDrl(pR->pCont, &rec) ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
}

Mos_RC iohGetNextTooth(IohReq *pR)
{
    const TgtReq_GetNextTooth rec = iohRecord<TgtReq_GetNextTooth>(pR);
    TgtRsp_GetNextTooth *pRsp = iohNewReply<TgtRsp_GetNextTooth>();
    // The connection goes along because the tooth's data is pushed on it; the reply record only
    // names the tooth.
    const Mos_RC rc = ioh_GetCombNextTooth(pR->pCont, &rec, pRsp, pR->hCon);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Get next tooth on comb %lx - Done rc is %s (toothIndex %u) (dit)",
              rec.combId, MOS_RC__GET_STR(rc), rec.toothIndex);
    // The block changes owner on success only. After a failure it is still this function's to
    // free, and the code goes out without a record.
    if (rc == MOS_RC__SUCCESS) {
        iohAttachHeap(pR, pRsp, sizeof(*pRsp));
    } else {
        mos_MemFree(pRsp);
    }
    return rc;
}

Mos_RC iohReadToothList(IohReq *pR)
{
    const TgtReq_GetToothList rec = iohRecord<TgtReq_GetToothList>(pR);
    TgtRsp_GetToothList *pRsp = iohNewReply<TgtRsp_GetToothList>();
    const Mos_RC rc = ioh_ReadToothList(pR->pCont, &rec, pRsp);
    if (rc == MOS_RC__SUCCESS) {
        iohAttachHeap(pR, pRsp, sizeof(*pRsp));
    } else {
        mos_MemFree(pRsp);
    }
    return rc;
}

Mos_RC iohSyncedCleanToothList(IohReq *pR)
{
    // The record is the header and its stamps, read in place (its length
    // was checked against its count).
    const auto *pReq = static_cast<const TgtReq_SyncedCleanToothList *>(iohBuf(pR, 0));
    // Room for the largest answer is taken because the number of stamps is known only after the
    // call. Just the used part is sent: with 3 stamps, the header and 3 VtoOnDev.
    const size_t bytes = sizeof(TgtRsp_SyncedCleanToothList) + RAID__SYNC_MAX_TEETH * sizeof(VtoOnDev);
    TgtRsp_SyncedCleanToothList *pRsp = iohNewReply<TgtRsp_SyncedCleanToothList>(bytes);
    const Mos_RC rc = ioh_HandleSyncedCleanToothListReq(pR->pCont, pReq, pRsp);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW,
              "Synced clean tooth list on comb %lx - Done rc is %s (offsetInComb %u) randId %u recvChan %u (dit)",
              pReq->combId, MOS_RC__GET_STR(rc), pReq->offsetInComb, pReq->randId, pR->pReq->recvChanNum);
    if (rc == MOS_RC__SUCCESS) {
        // The count sets the length to send, so it is checked first; a larger one would send
        // memory from behind the block.
        MOS_ASSERT(pRsp->numOfTeeth <= RAID__SYNC_MAX_TEETH);
        iohAttachHeap(pR, pRsp, (UINT32)(sizeof(*pRsp) + pRsp->numOfTeeth * sizeof(VtoOnDev)));
    } else {
        mos_MemFree(pRsp);
    }
    return rc;
}

Mos_RC iohSpareToothNotif(IohReq *pR)
{
    const TgtReq_SpareToothNotif rec = iohRecord<TgtReq_SpareToothNotif>(pR);
    // The handler returns nothing: a refusal is traced there, and the message is answered success
    // either way.
    ioh_HandleSpareToothNotif(pR->pCont, &rec);
    return MOS_RC__SUCCESS;
}

Mos_RC iohIsSpareToothNotifAllowed(IohReq *pR)
{
    const TgtReq_IsSpareToothNotifAllowed rec = iohRecord<TgtReq_IsSpareToothNotifAllowed>(pR);
    // The answer is the code itself, yes or no, so no record is attached.
    return ioh_IsSpareToothNotifAllowed(pR->pCont, &rec);
}

Mos_RC iohHardenPendingFreeTeeth(IohReq *pR)
{
    const TgtReq_HardenPendingFreeTeeth rec = iohRecord<TgtReq_HardenPendingFreeTeeth>(pR);
    const Mos_RC rc = ioh_HardenPendingFreeTeeth(pR->pCont, &rec);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW,
              "Harden pending free teeth on comb %lx - Done rc is %s randId %u recvChan %u (dit)", rec.combId,
              MOS_RC__GET_STR(rc), rec.randId, pR->pReq->recvChanNum);
    return rc;
}

// One row per type: buffers and record length (0: not read), whether only
// a data server may send it, whether it reads, and its road. Writes check
// the lengths of their data buffers against the record themselves.
struct IohShape {
    UINT32 type;
    UINT32 numBufs;
    UINT32 recLen;
    BOOL bPeerOnly;
    BOOL bRead;
    Mos_RC (*pRun)(IohReq *pR);
};

// A type without a row here is answered as an unknown message. Each type appears once, so the
// order of the rows does not matter. Every row asks for at least one buffer, which lets iohRun
// look at buffer 0 once the count has matched.
const IohShape iohShapes_G[] = {
    {TGT_MSG_TYPE__IO_READ_PRI, 1, TGT_IO_RECORD__BYTES, FALSE, TRUE, iohReadPri},
    {TGT_MSG_TYPE__IO_READ_SEC, 1, TGT_IO_RECORD__BYTES, TRUE, TRUE, iohReadSec},
    {TGT_MSG_TYPE__IO_WRITE_PRI, 3, TGT_IO_RECORD__BYTES, FALSE, FALSE, iohWritePri},
    {TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, 3, TGT_IO_RECORD__BYTES, FALSE, FALSE, iohWritePri},
    {TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, 5, TGT_IO_RECORD__BYTES, FALSE, FALSE, iohWritePri},
    {TGT_MSG_TYPE__IO_WRITE_SEC, 3, TGT_IO_RECORD__BYTES, TRUE, FALSE, iohWriteSec},
    {TGT_MSG_TYPE__IO_WRITE_SEC_COPY, 3, TGT_IO_RECORD__BYTES, TRUE, FALSE, iohWriteSec},
    {TGT_MSG_TYPE__IO_WRITE_SEC_ZERO, 3, TGT_IO_RECORD__BYTES, TRUE, FALSE, iohWriteSec},
    {TGT_MSG_TYPE__IO_WRITE_DUMMY, 1, 0, FALSE, FALSE, iohDummy},
    {TGT_MSG_TYPE__TRIM_PRI, 1, TGT_IO_RECORD__BYTES, FALSE, FALSE, iohTrimPri},
    {TGT_MSG_TYPE__TRIM_SEC, 1, TGT_IO_RECORD__BYTES, TRUE, FALSE, iohTrimSec},
    {TGT_MSG_TYPE__CHECK_FOR_ERROR, 1, TGT_IO_RECORD__BYTES, TRUE, TRUE, iohCheckForError},
    {TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, 1, sizeof(TgtReq_CleanToothList), TRUE, FALSE, iohCleanToothList},
    {TGT_MSG_TYPE__READ_COMB_BM, 1, sizeof(TgtReq_ReadCombDrl), TRUE, TRUE, iohReadCombDrl},
    {TGT_MSG_TYPE__RESET_COMB_BM, 1, sizeof(TgtReq_ResetCombDrl), TRUE, FALSE, iohResetCombDrl},
    {TGT_MSG_TYPE__GET_NEXT_TOOTH, 1, sizeof(TgtReq_GetNextTooth), TRUE, TRUE, iohGetNextTooth},
    {TGT_MSG_TYPE__READ_TOOTH_LIST, 1, sizeof(TgtReq_GetToothList), TRUE, FALSE, iohReadToothList},
    {TGT_MSG_TYPE__READ_COMB_FINE_DRL, 1, sizeof(TgtReq_ReadCombDrl), TRUE, TRUE, iohReadCombDrl},
    // Its length follows its count (checked with the record).
    {TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, 1, 0, TRUE, FALSE, iohSyncedCleanToothList},
    {TGT_MSG_TYPE__SPARE_TOOTH_NOTIF, 1, sizeof(TgtReq_SpareToothNotif), TRUE, FALSE, iohSpareToothNotif},
    {TGT_MSG_TYPE__IS_SPARE_TOOTH_NOTIF_ALLOWED, 1, sizeof(TgtReq_IsSpareToothNotifAllowed), TRUE, FALSE,
     iohIsSpareToothNotifAllowed},
    {TGT_MSG_TYPE__HARDEN_PENDING_FREE_TEETH, 1, sizeof(TgtReq_HardenPendingFreeTeeth), TRUE, FALSE,
     iohHardenPendingFreeTeeth},
};
// The table compares lengths with one constant while the roads copy sizeof their own record; for
// the records listed, this equality keeps iohRecord inside the buffer.
static_assert(sizeof(TgtReq_IoRead) == TGT_IO_RECORD__BYTES && sizeof(TgtReq_IoReadSec) == TGT_IO_RECORD__BYTES &&
              sizeof(TgtReq_IoWriteSec) == TGT_IO_RECORD__BYTES && sizeof(TgtReq_CheckForError) == TGT_IO_RECORD__BYTES &&
              sizeof(TgtReq_TrimSec) == TGT_IO_RECORD__BYTES);

const IohShape *iohShapeOf(UINT32 type)
{
    for (const IohShape &shape : iohShapes_G) {
        if (shape.type == type) {
            return &shape;
        }
    }
    return nullptr;
}

BOOL iohFromDataServer(Cont *pCont, HNetCon hCon)
{
    NetOwnerType owner = NET_OWNER_TYPE__NONE;
    // Handle 0 and a failed lookup both count as not coming from a data server.
    return hCon != 0 && net_GetConOwnerType(&pCont->contNet.net, hCon, &owner) == MOS_RC__SUCCESS &&
           owner == NET_OWNER_TYPE__TGT;
}

// Steps 4 to 6: the code of the request.
Mos_RC iohRun(IohReq *pR)
{
    const IohShape *pShape = iohShapeOf(pR->type);
    // A peer-only type from any other sender gets the same answer as a type that does not exist.
    if (pShape == nullptr || (pShape->bPeerOnly && !iohFromDataServer(pR->pCont, pR->hCon))) {
        return MOS_RC__UNKNOWN_MSG;
    }
    // The count is compared before the length because a request without buffers has no record to
    // measure; the trace below makes the same distinction.
    if (pR->pReq->iov.numOfUsedBuffers != pShape->numBufs ||
        (pShape->recLen != 0 && iohBufLen(pR, 0) != pShape->recLen)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Msg %u of %u buffers, record %u bytes: refused", pR->type,
                  pR->pReq->iov.numOfUsedBuffers, pR->pReq->iov.numOfUsedBuffers != 0 ? iohBufLen(pR, 0) : 0);
        return MOS_RC__INVALID;
    }
    // The peer messages' own record rules; a spare-tooth notice that breaks
    // them is dropped, as every notice is answered success.
    if (ioh_CheckPeerRecord(pR->type, iohBuf(pR, 0), iohBufLen(pR, 0)) != MOS_RC__SUCCESS) {
        return pR->type == TGT_MSG_TYPE__SPARE_TOOTH_NOTIF ? MOS_RC__SUCCESS : MOS_RC__INVALID;
    }
    // The road may now rely on the kind of sender, the buffer count and, where its row gives one,
    // the record length. Checking offsets and sizes of reads, writes and trims is still its own
    // task.
    return pShape->pRun(pR);
}

void iohCountReply(Mos_RC rc)
{
    static const struct {
        Mos_RC rc;
        MosDiagCounterType counter;
    } kCounters[] = {
        {MOS_RC__SUCCESS, MOS_DIAG_COUNTER__IO_PROCESSED},
        {MOS_RC__IO_FAULT_NOT_PRI, MOS_DIAG_COUNTER__IO_FAULT_NOT_PRI},
        {MOS_RC__IO_FAULT_NOT_SEC, MOS_DIAG_COUNTER__IO_FAULT_NOT_SEC},
        {MOS_RC__IO_FAULT_BLOCKED, MOS_DIAG_COUNTER__IO_FAULT_BLOCKED},
        {MOS_RC__IO_FAULT_NO_VOL, MOS_DIAG_COUNTER__IO_FAULT_NO_VOL},
        {MOS_RC__IO_FAULT_NO_COMB, MOS_DIAG_COUNTER__IO_FAULT_NO_COMB},
        {MOS_RC__IO_FAULT_WRONG_VOL_GEN, MOS_DIAG_COUNTER__IO_FAULT_WRONG_VOL_GEN},
        {MOS_RC__IO_FAULT_WRONG_COMB_GEN, MOS_DIAG_COUNTER__IO_FAULT_WRONG_COMB_GEN},
        {MOS_RC__IO_FAULT_TEST_FAILED, MOS_DIAG_COUNTER__IO_FAULT_TEST_FAILED},
        {MOS_RC__IO_HARD_ERROR, MOS_DIAG_COUNTER__IO_HARD_ERROR},
        {MOS_RC__IO_ZERO_BUF, MOS_DIAG_COUNTER__IO_ZERO_BUF},
        {MOS_RC__UNKNOWN_MSG, MOS_DIAG_COUNTER__UNKNOWN_MSG},
        {MOS_RC__IO_FAULT_OLD_SCSI_GEN, MOS_DIAG_COUNTER__IO_FAULT_OLD_SCSI_GEN},
        {MOS_RC__IO_FAULT_NEW_SCSI_GEN, MOS_DIAG_COUNTER__IO_FAULT_NEW_SCSI_GEN},
        {MOS_RC__IO_FAULT_RESERVATION_CONFLICT, MOS_DIAG_COUNTER__IO_FAULT_RESERVATION_CONFLICT},
        {MOS_RC__IO_FAULT_NO_SPACE, MOS_DIAG_COUNTER__IO_FAULT_NO_SPACE},
        {MOS_RC__IO_FAULT_QUIESCED, MOS_DIAG_COUNTER__IO_FAULT_QUIESCED},
        {MOS_RC__IO_FAULT_VOL_NOT_THIN, MOS_DIAG_COUNTER__IO_FAULT_VOL_NOT_THIN},
        {MOS_RC__IO_FAULT_VOL_HAS_SNAPSHOTS, MOS_DIAG_COUNTER__IO_FAULT_VOL_HAS_SNAPSHOTS},
        {MOS_RC__IO_FAULT_IS_QUIESCED, MOS_DIAG_COUNTER__IO_FAULT_IS_QUIESCED},
    };
    // A code without a row is not counted, for example MOS_RC__INVALID.
    for (const auto &row : kCounters) {
        if (row.rc == rc) {
            mosDiagCounters_Count(row.counter);
            return;
        }
    }
}

// Step 8: a reply marked held goes to its volume, or leaves now when the
// volume is gone.
void iohHandOverHeldReply(IohReq *pR)
{
    IohResp *pIoRes = pR->pIoRes;
    // The mark is cleared wherever nobody can hold the reply, so TRUE after this call means that
    // the volume has it.
    if (!pIoRes->bDelayResp) {
        return;
    }
    if (pIoRes->bNotif) {
        pIoRes->bDelayResp = FALSE; // nothing leaves, later or now
        return;
    }
    VolId volId = 0;
    MOS_ASSERT(iohBufLen(pR, 0) >= offsetof(TgtReq_IoRead, volId) + sizeof(volId));
    // The id is taken at the offset it has in a read record, whatever the type; the trim record is
    // asserted to match, and the assert above makes sure that the buffer reaches that far.
    memcpy(&volId, static_cast<const UINT8 *>(iohBuf(pR, 0)) + offsetof(TgtReq_IoRead, volId), sizeof(volId));
    static_assert(offsetof(TgtReq_IoRead, volId) == offsetof(TgtReq_Trim, volId));
    ContVol *pVol = cont_AcquireVolForRead(pR->pCont, volId);
    if (pVol == nullptr) {
        pIoRes->bDelayResp = FALSE;
        return;
    }
    // The volume is held during the hand-over so that it stays between the lookup and the hanging.
    // Afterwards the reply is the volume's and is not touched here.
    contVol_hangDelayResponse(pR->pCont, pVol, pIoRes);
    cont_ReleaseVolForRead(pR->pCont, pVol);
}

} // namespace

void iohIo_TimerExpired(MosAsyncObj *pAsyncObj)
{
    // The callback gets only the embedded async object and finds the record around it, in which
    // ioh_NewRequest left the request and its uthread for the trace. A request that outlives the
    // guard time is not cancelled: the server panics.
    IohIoTimer *pTimer = MOS_START_OF_STRUCT(pAsyncObj, IohIoTimer, timerReq.asyncObj);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "IO took too long %p, Umt %p", (void *)pTimer->pReq, pTimer->pUmt);
    MOS_PANIC("IO took too long");
}

BOOL ioh_NewRequestIsRead(Cont *, PNetRpcData pReq)
{
    // These six types are the rows of iohShapes_G with bRead TRUE; a change in one place has to be
    // made in the other. Reading a tooth list is not among them.
    const UINT32 type = pReq->context;
    return type == TGT_MSG_TYPE__IO_READ_PRI || type == TGT_MSG_TYPE__IO_READ_SEC ||
           type == TGT_MSG_TYPE__CHECK_FOR_ERROR || type == TGT_MSG_TYPE__READ_COMB_BM ||
           type == TGT_MSG_TYPE__GET_NEXT_TOOTH || type == TGT_MSG_TYPE__READ_COMB_FINE_DRL;
}

void ioh_NewRequest(Cont *pCont, PNetRpcData pReq, IohResp *pIoRes, HNetCon hCon)
{
    // Type and version are copied, so the version can be replaced below without changing the
    // request.
    IohReq r = {pCont, pReq, pIoRes, pReq->context, pReq->senderVersion, hCon};
    // The version prints as 8, 8 and 16 bits: 0x02050003 shows as 2.5.3.
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "peer version: %x=%u.%u.%u, msgType=%u, pMsgCtx=%p", r.peerVer,
              r.peerVer >> 24, (r.peerVer >> 16) & 0xFF, r.peerVer & 0xFFFF, r.type, (void *)pReq);
    if (r.peerVer == IOH__UNKNOWN_PEER_VERSION) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__KAV_IO_VERSION_UNKNOWN);
        // The replacement comes after the trace, which therefore still shows the value received.
        r.peerVer = IOH__UNKNOWN_PEER_VERSION_AS;
    }
    IohIoTimer timer = {};
    timer.pReq = pReq;
    timer.pUmt = (void *)mosUmt_GetUThreadHdl();
    // The guard time runs from before the road until after the hand-over of the reply, so a
    // request stuck in either is noticed.
    mosTimerReq_Init(&timer.timerReq, iohIo_TimerExpired);
    MOS_ASSERT(mosTimerReq_AddByQ(&timer.timerReq, IOH__GUARD_TIMER_Q) == MOS_RC__PENDING);

    // Cleared before the road runs, so that a mark found afterwards was set by this request.
    pIoRes->bDelayResp = FALSE;
    Mos_RC rc = iohRun(&r);
    // The change is made before the code is stored and counted, so the request is also counted as
    // an unknown message; the counter table has no row for MOS_RC__ILLEGAL.
    if (rc == MOS_RC__ILLEGAL) {
        rc = MOS_RC__UNKNOWN_MSG;
    }
    // The code must be in the reply before the hand-over below, because a held reply is the
    // volume's from then on.
    pIoRes->pRes->context = rc;
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "Msg %u completed. rc=%d (%s) (dit)", r.type, rc, MOS_RC__GET_STR(rc));
    if (tgtInitParam_G.bProboExtraInfo) {
        iohCountReply(rc);
    }
    iohHandOverHeldReply(&r);
    // A timer that fired may still run its callback: its record is on this
    // stack, so the abort waits for it.
    mosTimerReq_AbortAndWait(&timer.timerReq);
    mosTimerReq_Destroy(&timer.timerReq);
}

BOOL ioh_IsCacheSkip(Cont *pCont, VolId volId, CombId combId, UINT32 sizeInLbs, UINT32 offsetInComb, BOOL bWrite)
{
    Cache *pCache = cont_GetReadCache(pCont);
    // The test that needs neither volume nor comb comes first and spares both lookups for many
    // requests.
    if (rcache_IsCacheSkip(pCache, sizeInLbs, offsetInComb, bWrite)) {
        return TRUE;
    }
    // A reference, not the volume's lock: the receive step asks too, and
    // must not wait behind a reconfiguration of the volume.
    ContVol *pVol = cont_AcquireVol(pCont, volId);
    // A missing volume or comb answers TRUE and not an error: the caller goes on with a network
    // buffer, and the I/O itself reports the fault.
    if (pVol == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "%lx - No vol (dit)", volId);
        return TRUE;
    }
    // The answer is taken while the reference is held but used after its release, so it is a
    // snapshot that a reconfiguration may overtake. The volume is let go before the comb is
    // acquired, so the two are never held together.
    const BOOL bVolCached = contVol_IsVolCached(pVol);
    cont_ReleaseVol(pCont, pVol);
    if (!bVolCached) {
        return TRUE;
    }
    RaidComb *pRaid = cont_AcquireRaidComb(pCont, combId);
    if (pRaid == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "No combId %lx (dit)", combId);
        return TRUE;
    }
    // Both questions are asked before the comb is released. For a write the comb must also cache
    // writes; a read depends on the device alone.
    const BOOL bSkip = !rcache_IsDeviceCached(pCache, raidComb_GetDevId(pRaid)) ||
                       (bWrite && !raidComb_WritesAreCached(pRaid));
    cont_ReleaseRaidComb(pCont, pRaid);
    return bSkip;
}

void ioh_DumpIoBufToFile(const CHAR_A *pFileNameAdd, Cont *pCont, const void *pData, const T10Dif *pDifBuf,
                         CombId combId, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    iohDumpToNewFile(pFileNameAdd, pCont,
                     [&](FILE *pFile) { tgtDump_WriteIO(pFile, pData, pDifBuf, combId, offsetInComb, sizeInLbs); });
}

void ioh_PrintDataToFile(Cont *pCont, UINT32 sizeInLbs, CombId combId, UINT32 offsetInComb, CombGenNum combGenNum,
                         VtoId vtoId, VtoTime time, CombCopyReason copyReason, const CHAR_A *pSide)
{
    MosDynamicMemPool *pPool = cont_GetCopySndPool(pCont);
    MosDynamicMemPool_Buffer unit = {};
    // Without a unit there is no file, and the caller is not told: it goes on with its copy.
    if (mosUmtDynamicMemPool_AllocWait(pPool, &unit) != MOS_RC__SUCCESS) {
        return;
    }
    UINT8 *pData = static_cast<UINT8 *>(unit.pBuffer);
    // Data and guards share the one unit, so the single free at the end returns both.
    RCacheIoBuf iob = iohCopyUnitIob(pData, sizeInLbs);
    RdIoFlags rdFlags = {};
    const Mos_RC rc = ioh_Read(pCont, combId, &iob, offsetInComb, sizeInLbs, combGenNum, 0, 0, 0, 0, nullptr, vtoId,
                               time, &rdFlags, copyReason, nullptr, IOH__UNKNOWN_PEER_VERSION);
    // A failed read or a failed file write is only traced, and every branch runs on to the free
    // below, so the unit goes back to its pool.
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Failed to read comb%lx, offset %u, rc is %s", combId, offsetInComb,
                  MOS_RC__GET_STR(rc));
    } else if (dumpMgr_WriteCompareFile(cont_GetDumpMgr(pCont), combId, offsetInComb, pSide, pData,
                                        (UINT64)sizeInLbs * kDispLbBytes) != MOS_RC__SUCCESS) {
        // The name is built again for the trace alone, as the writer returns just a code.
        CHAR_A name[DUMP_MGR__NAME_PART_MAX_LEN];
        (void)dumpMgr_BuildCompareFileName(name, sizeof(name), combId, offsetInComb, pSide);
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Failed to write the data of the tooth to %s", name);
    }
    (void)mosDynamicMemPool_Free(pPool, &unit);
}
