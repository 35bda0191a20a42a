/*
 * Answers the manager's queries for device statistics and runs disk tests on the data devices. The
 * list-wide queries share one path: contDevMngr_AllocLocked sizes a zeroed buffer under the device
 * list's fastlock, the list is walked under that same hold, and the finished buffer becomes the
 * reply or is freed. A disk test is instead owned through bDiskTestInProg: whoever sets it under
 * fastlock owns diskTest's device array until the run clears it. Test results are read afterwards
 * from the slots in the device layer, and are refused while a test is in progress. The command
 * handlers at the end check record lengths before they touch any elements.
 */
#include "cont/cont_dev_stat.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_list.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// ---- Windows -----------------------------------------------------------------------------
static BOOL contDev_IsBwcCountingOn(void)
{
    return mosBWC_IsEnabled(MOS_BWC__LAYER);
}

// One row ties a counter to the place of its window in the reply, so a further window needs a row
// and a larger CONT_DEV_STAT__NUM_IO_WINDOWS. The scan and I/O-error counters and bitmap counter 0
// have no row and are not reported.
typedef struct _ContDevIoWindow {
    UINT32 counter; // CombBwcIoCounter, or CONT_BWC_IO_COUNTER__COUNT + i for bitmap counter i
    // Second index of bwcIoArray: 0 write, 1 read. It is ignored for a bitmap counter, whose array
    // has no direction.
    UINT32 direction;
    size_t offset; // in RudTgtRsp_DevIoBwc
} ContDevIoWindow;

// In the order the windows are read; the first that fails fails the record.
static const ContDevIoWindow contDevIoWindows_G[CONT_DEV_STAT__NUM_IO_WINDOWS] = {
    {CONT_BWC_IO_COUNTER__PRI_IO, 0, offsetof(RudTgtRsp_DevIoBwc, primaryWrites)},
    {CONT_BWC_IO_COUNTER__PRI_IO, 1, offsetof(RudTgtRsp_DevIoBwc, primaryReads)},
    {CONT_BWC_IO_COUNTER__PRI_IO_FROM_DEV, 1, offsetof(RudTgtRsp_DevIoBwc, primaryReadsFromDev)},
    {CONT_BWC_IO_COUNTER__PRI_IO_FROM_RAMCACHE, 1, offsetof(RudTgtRsp_DevIoBwc, primaryReadsFromRamCache)},
    {CONT_BWC_IO_COUNTER__SEC_IO, 0, offsetof(RudTgtRsp_DevIoBwc, secondaryWrites)},
    {CONT_BWC_IO_COUNTER__SEC_IO, 1, offsetof(RudTgtRsp_DevIoBwc, secondaryReads)},
    {CONT_BWC_IO_COUNTER__SEC_IO_FROM_DEV, 1, offsetof(RudTgtRsp_DevIoBwc, secondaryReadsFromDev)},
    {CONT_BWC_IO_COUNTER__SEC_IO_FROM_RAMCACHE, 1, offsetof(RudTgtRsp_DevIoBwc, secondaryReadsFromRamCache)},
    {CONT_BWC_IO_COUNTER__MIGRATION, 0, offsetof(RudTgtRsp_DevIoBwc, migrationWrites)},
    {CONT_BWC_IO_COUNTER__MIGRATION, 1, offsetof(RudTgtRsp_DevIoBwc, migrationReads)},
    {CONT_BWC_IO_COUNTER__ZERO_IO, 0, offsetof(RudTgtRsp_DevIoBwc, zeroFormatWrites)},
    {CONT_BWC_IO_COUNTER__FWD_REBUILD, 0, offsetof(RudTgtRsp_DevIoBwc, fwdRebuildWrites)},
    {CONT_BWC_IO_COUNTER__FWD_REBUILD, 1, offsetof(RudTgtRsp_DevIoBwc, fwdRebuildReads)},
    {CONT_BWC_IO_COUNTER__DEGRADED_BCK_REBUILD, 0, offsetof(RudTgtRsp_DevIoBwc, bckRebuildWrites)},
    {CONT_BWC_IO_COUNTER__DEGRADED_BCK_REBUILD, 1, offsetof(RudTgtRsp_DevIoBwc, bckRebuildReads)},
    {CONT_BWC_IO_COUNTER__NORM_BCK_REBUILD, 0, offsetof(RudTgtRsp_DevIoBwc, normRebuildWrites)},
    {CONT_BWC_IO_COUNTER__NORM_BCK_REBUILD, 1, offsetof(RudTgtRsp_DevIoBwc, normRebuildReads)},
    {CONT_BWC_IO_COUNTER__COUNT + 1, 0, offsetof(RudTgtRsp_DevIoBwc, dirtyBmWrites)},
    {CONT_BWC_IO_COUNTER__COUNT + 2, 0, offsetof(RudTgtRsp_DevIoBwc, dirtyBmUnified)},
};

// Stops at the first window that cannot be read, which leaves the record partly filled. A caller
// must therefore discard it on failure: contDevMngr_GetTgtDevIoBwc frees its buffer and
// contDev_FillCounters zeroes the record.
Mos_RC contDev_GetDevIoBwc(ContGlbBwc *pBwc, RudTgtRsp_DevIoBwc *pIoBwcRsp)
{
    for (const ContDevIoWindow &w : contDevIoWindows_G) {
        // Values from CONT_BWC_IO_COUNTER__COUNT (15) upwards select the bitmap array. The row
        // COUNT + 1 is 16, so it reads bwcBmArray[16 - 15], which is entry 1; COUNT + 2 reads
        // entry 2, the last one.
        TgtBwc *pCounter = w.counter < CONT_BWC_IO_COUNTER__COUNT
                               ? &pBwc->bwcIoArray[w.counter][w.direction]
                               : &pBwc->bwcBmArray[w.counter - CONT_BWC_IO_COUNTER__COUNT];
        MosBWC_QueryWindow window;
        if (tgtBwc_GetLastWindow(pCounter, &window) != MOS_RC__SUCCESS) {
            return MOS_RC__ERROR;
        }
        // The target is found by byte offset, so the window is copied as bytes and not assigned
        // through a typed pointer that might be misaligned.
        memcpy(reinterpret_cast<UINT8 *>(pIoBwcRsp) + w.offset, &window, sizeof(window));
    }
    return MOS_RC__SUCCESS;
}

// The file's four windows, read latency first.
static Mos_RC contDev_GetFileWindows(ContDev *pDev, RudTgt_DevLatencyBwcInfo *pInfo)
{
    File *pFile = &pDev->file;
    // The chain stops at the first failure, with the earlier windows already stored. Both callers
    // clear the whole windows record when this returns an error.
    if (tgtBwc_GetLastWindow(&pFile->readLatencyBwc, &pInfo->readLatency) != MOS_RC__SUCCESS ||
        tgtBwc_GetLastWindow(&pFile->writeLatencyBwc, &pInfo->writeLatency) != MOS_RC__SUCCESS ||
        tgtBwc_GetLastWindow(&pFile->readSizeBwc, &pInfo->readSize) != MOS_RC__SUCCESS ||
        tgtBwc_GetLastWindow(&pFile->writeSizeBwc, &pInfo->writeSize) != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    pInfo->sampleGrn = pFile->dbg.sampleGrn;
    return MOS_RC__SUCCESS;
}

// The identifying fields are set before the windows are read, so a failed record still names its
// device, with zero windows and an empty path.
Mos_RC contDev_GetLatencyBwc(ContDev *pDev, RudTgtRsp_DevLatencyBwc *pDevBwcRsp)
{
    memset(pDevBwcRsp, 0, sizeof(*pDevBwcRsp));
    pDevBwcRsp->maxPathLen = CONT_DEV_STAT__MAX_PATH_LEN;
    pDevBwcRsp->devId = pDev->devId;
    if (contDev_GetFileWindows(pDev, &pDevBwcRsp->windows) != MOS_RC__SUCCESS) {
        memset(&pDevBwcRsp->windows, 0, sizeof(pDevBwcRsp->windows));
        return MOS_RC__ERROR;
    }
    // The record was zeroed above and at most CONT_DEV_STAT__MAX_PATH_LEN - 1 characters are
    // copied, so a path that is too long is cut but still ends in a null character.
    strncpy(pDevBwcRsp->path, contDev_GetDevPath(pDev), CONT_DEV_STAT__MAX_PATH_LEN - 1);
    return MOS_RC__SUCCESS;
}

// ---- Per-device replies ----------------------------------------------------------------
// A zeroed buffer of hdrLen + n x elemLen for the n devices listed now,
// taken under fastlock (held on return when the buffer is not NULL).
static UINT8 *contDevMngr_AllocLocked(ContDevMngr *pDevMngr, UINT32 hdrLen, UINT32 elemLen, UINT32 *pNumDevs,
                                      UINT32 *pLen)
{
    // The lock is taken before the count and kept for the caller's walk. If it were released in
    // between, a device added meanwhile would make the walk write one record past the end of the
    // buffer.
    mosFastlock_Acquire(&pDevMngr->fastlock);
    *pNumDevs = MOS_DLIST__GET_COUNT(&pDevMngr->devAnchor);
    *pLen = hdrLen + elemLen * *pNumDevs;
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(*pLen));
    if (pBuf == nullptr) {
        mosFastlock_Release(&pDevMngr->fastlock);
        MOS_ERROR(MOS_COMP_TGT_CONT, "ERROR: device statistics reply of %u bytes not allocated", *pLen);
        return nullptr;
    }
    // Callers rely on the zeroes: contDevMngr_GetTgtDevCapacity may leave records at the end
    // unused, and contDev_FillCounters skips fields of a device that has no device-layer object.
    memset(pBuf, 0, *pLen);
    return pBuf;
}

// Hands a built reply to pRsp, or frees it after a failure; releases fastlock.
static Mos_RC contDevMngr_FinishLocked(ContDevMngr *pDevMngr, Mos_RC rc, UINT8 *pBuf, UINT32 len, ContCmdRsp *pRsp)
{
    // The records are complete copies by now, so neither handing over the buffer nor freeing it
    // needs the device list. The caller must not touch pBuf after this call.
    mosFastlock_Release(&pDevMngr->fastlock);
    if (rc == MOS_RC__SUCCESS) {
        contCmdRsp_AddBuf(pRsp, pBuf, len);
    } else {
        mos_MemFree(pBuf);
    }
    return rc;
}

// The reply is a header, then n counter records, then n device ids in the same order. The ids form
// an array of their own, so record i belongs to id i. One device whose windows cannot be read
// fails the whole query.
Mos_RC contDevMngr_GetTgtDevIoBwc(ContDevMngr *pDevMngr, ContCmdRsp *pRsp)
{
    if (!contDev_IsBwcCountingOn()) {
        return MOS_RC__INVALID;
    }
    UINT32 n = 0;
    UINT32 len = 0;
    const UINT32 elemLen = sizeof(RudTgtRsp_DevIoBwc) + sizeof(UINT64);
    UINT8 *pBuf = contDevMngr_AllocLocked(pDevMngr, sizeof(RudTgtRsp_DevArrHdr), elemLen, &n, &len);
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    // The narrowing to UINT8 loses nothing, as the manager refuses devices beyond
    // MAX_NUM_DEV_PER_TGT, which is 64.
    const RudTgtRsp_DevArrHdr hdr = {(UINT8)n, sizeof(RudTgtRsp_DevIoBwc)};
    memcpy(pBuf, &hdr, sizeof(hdr));
    UINT8 *pRec = pBuf + sizeof(hdr);
    // The ids start behind the last record: with n = 3 that is three records after pRec. Both
    // cursors then advance by one element per device.
    UINT8 *pId = pRec + sizeof(RudTgtRsp_DevIoBwc) * (size_t)n;
    Mos_RC rc = MOS_RC__SUCCESS;
    contList_ForEach(&pDevMngr->devAnchor, &ContDev::listNode, [&](ContDev *pDev) {
        RudTgtRsp_DevIoBwc rec = {};
        // After the first failure the remaining devices are still walked but their windows are no
        // longer read. What is written for them does not matter, because contDevMngr_FinishLocked
        // frees the buffer.
        if (rc == MOS_RC__SUCCESS) {
            rc = contDev_GetDevIoBwc(&pDev->devBwc, &rec);
        }
        // This count does not come from a window, so contDev_GetDevIoBwc leaves it alone and it is
        // added here.
        rec.localDiskFixes = pDev->pPhyDev != nullptr ? pDev->pPhyDev->localDiskFixesCounter : 0;
        memcpy(pRec, &rec, sizeof(rec));
        memcpy(pId, &pDev->devId, sizeof(UINT64));
        pRec += sizeof(rec);
        pId += sizeof(UINT64);
    });
    return contDevMngr_FinishLocked(pDevMngr, rc, pBuf, len, pRsp);
}

Mos_RC contDevMngr_GetTgtDevLatencyBwc(ContDevMngr *pDevMngr, ContCmdRsp *pRsp)
{
    if (!contDev_IsBwcCountingOn()) {
        return MOS_RC__INVALID;
    }
    UINT32 n = 0;
    UINT32 len = 0;
    UINT8 *pBuf =
        contDevMngr_AllocLocked(pDevMngr, sizeof(RudTgtRsp_DevArrHdr), sizeof(RudTgtRsp_DevLatencyBwc), &n, &len);
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    const RudTgtRsp_DevArrHdr hdr = {(UINT8)n, sizeof(RudTgtRsp_DevLatencyBwc)};
    memcpy(pBuf, &hdr, sizeof(hdr));
    UINT8 *pRec = pBuf + sizeof(hdr);
    Mos_RC rc = MOS_RC__SUCCESS;
    contList_ForEach(&pDevMngr->devAnchor, &ContDev::listNode, [&](ContDev *pDev) {
        RudTgtRsp_DevLatencyBwc rec;
        const Mos_RC rcDev = contDev_GetLatencyBwc(pDev, &rec);
        // Keeps the first failure while the walk goes on. A later device that succeeds must not
        // turn the result back to success, as the reply would then carry a record without its
        // windows.
        rc = rc == MOS_RC__SUCCESS ? rcDev : rc;
        memcpy(pRec, &rec, sizeof(rec));
        pRec += sizeof(rec);
    });
    return contDevMngr_FinishLocked(pDevMngr, rc, pBuf, len, pRsp);
}

// Works with bandwidth counting switched off too, as the figures come from the tooth map and not
// from windows.
Mos_RC contDevMngr_GetTgtDevCapacity(ContDevMngr *pDevMngr, ContCmdRsp *pRsp)
{
    UINT32 n = 0;
    UINT32 len = 0;
    UINT8 *pBuf =
        contDevMngr_AllocLocked(pDevMngr, sizeof(RudTgtRsp_DevCapacityHdr), sizeof(RudTgt_DevCapacity), &n, &len);
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    RudTgtRsp_DevCapacityHdr hdr = {0, sizeof(RudTgt_DevCapacity)};
    UINT8 *pRec = pBuf + sizeof(hdr);
    contList_ForEach(&pDevMngr->devAnchor, &ContDev::listNode, [&](ContDev *pDev) {
        PhyDev *pPhyDev = pDev->pPhyDev;
        // A device without a device-layer object gets no record, and pRec does not move. With five
        // devices listed and two of them skipped, the header says 3, the first three records are
        // filled, and two zeroed ones remain at the end, since the length still covers all five.
        if (pPhyDev == nullptr) {
            return;
        }
        PhyToothMap *pMap = &pPhyDev->toothMap;
        RudTgt_DevCapacity rec = {pDev->devId, 0, 0, 0};
        // The three counts are read under one hold of the map's lock. That lock is nested inside
        // the device list's fastlock here, so code holding mapFastlock must not go on to take the
        // list's fastlock.
        mosFastlock_Acquire(&pMap->mapFastlock);
        rec.snapCapacityInTeeth = pMap->currSnapTeeth;
        rec.baseCapacityInTeeth = pMap->currBaseTeeth;
        rec.baseThinCapacityInTeeth = pMap->currThinBaseTeeth;
        mosFastlock_Release(&pMap->mapFastlock);
        memcpy(pRec, &rec, sizeof(rec));
        pRec += sizeof(rec);
        hdr.numDevs++;
    });
    // Copied only after the walk, because numDevs is counted while the records are written.
    memcpy(pBuf, &hdr, sizeof(hdr));
    return contDevMngr_FinishLocked(pDevMngr, MOS_RC__SUCCESS, pBuf, len, pRsp);
}

// Expects a zeroed record. Each part fails on its own: unreadable I/O windows do not cost the
// device its latency windows or its device-layer counters, unlike in the queries that return
// windows alone.
static void contDev_FillCounters(ContDev *pDev, RudTgtRsp_DevCounters *pRec)
{
    pRec->devId = pDev->devId;
    // A window that cannot be read leaves its record zero; the query goes on.
    if (contDev_GetDevIoBwc(&pDev->devBwc, &pRec->devBwc) != MOS_RC__SUCCESS) {
        memset(&pRec->devBwc, 0, sizeof(pRec->devBwc));
    }
    if (contDev_GetFileWindows(pDev, &pRec->devLatencyBwc) != MOS_RC__SUCCESS) {
        memset(&pRec->devLatencyBwc, 0, sizeof(pRec->devLatencyBwc));
    }
    PhyDev *pPhyDev = pDev->pPhyDev;
    if (pPhyDev != nullptr) {
        // Must follow the reading of the windows, whose failure path clears the whole devBwc
        // record and would wipe this count.
        pRec->devBwc.localDiskFixes = pPhyDev->localDiskFixesCounter;
        pRec->fixedReadErrorsCount = pPhyDev->localDiskFixesCounter;
        phyDev_GetDevThrottlingInfo(pPhyDev, &pRec->devThrottlingCnt);
        phyDev_GetScanCounters(pPhyDev, &pRec->scanCounter);
    }
}

// Returns the buffer and not a finished reply, because contCmd_GetCounters still has cache
// counters to fill in. On success the caller owns the buffer; on failure the pointer is NULL and
// there is nothing to free.
Mos_RC contDevMngr_GetTgtDevCounters(ContDevMngr *pDevMngr, RudTgtRsp_TgtCounters **ppTgtCounters, UINT32 *pLen)
{
    *ppTgtCounters = nullptr;
    if (!contDev_IsBwcCountingOn()) {
        return MOS_RC__INVALID;
    }
    UINT32 n = 0;
    UINT8 *pBuf =
        contDevMngr_AllocLocked(pDevMngr, sizeof(RudTgtRsp_TgtCounters), sizeof(RudTgtRsp_DevCounters), &n, pLen);
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    RudTgtRsp_TgtCounters *pHdr = reinterpret_cast<RudTgtRsp_TgtCounters *>(pBuf);
    pHdr->numDevs = n;
    pHdr->devStructSize = sizeof(RudTgtRsp_DevCounters);
    RudTgtRsp_DevCounters *pRec = reinterpret_cast<RudTgtRsp_DevCounters *>(pBuf + sizeof(RudTgtRsp_TgtCounters));
    contList_ForEach(&pDevMngr->devAnchor, &ContDev::listNode,
                     [&](ContDev *pDev) { contDev_FillCounters(pDev, pRec++); });
    // Released before the return, so the caller works on a snapshot: a device in it may have left
    // the list by the time the rest is filled in.
    mosFastlock_Release(&pDevMngr->fastlock);
    *ppTgtCounters = pHdr;
    return MOS_RC__SUCCESS;
}

// ---- Disk test ---------------------------------------------------------------------------
// What the test can run: the device layer's patterns and I/O sizes, one or
// two tests, 1 to 64 devices (the body's table), and a bound of size or time.
static BOOL contDevMngr_IsDiskTestAccepted(UINT32 numOfDevs, const DevTestParams *pTestsParam, UINT32 numOfTests,
                                           BOOL bSync)
{
    // The upper bound on devices also protects contDevMngr_RunOneDiskTest, whose table of held
    // devices has MAX_NUM_DEV_PER_TGT entries and is indexed without a further check.
    if (numOfDevs == 0 || numOfDevs > MAX_NUM_DEV_PER_TGT || numOfTests == 0 ||
        numOfTests > CONT_DEV_STAT__MAX_TESTS) {
        return FALSE;
    }
    UINT64 syncSeconds = 0;
    for (UINT32 i = 0; i < numOfTests; i++) {
        const DevTestParams &t = pTestsParam[i];
        // One KB is two logical blocks. The product is formed in 64 bits so that a huge request is
        // compared at its real size and cannot wrap round into the accepted range.
        const UINT64 ioSizeLbs = (UINT64)t.ioSizeKB * 2;
        if (t.pattern < DEV_TEST_PATTERN_TYPE__WRITE_SEQ || t.pattern > DEV_TEST_PATTERN_TYPE__READ_RAND ||
            ioSizeLbs == 0 || ioSizeLbs > CONT_DEV_STAT__MAX_IO_SIZE_LBS ||
            (t.totalIoSizeMB == 0 && t.limitInSeconds == 0)) {
            return FALSE;
        }
        // A synchronous test holds the command past its 5-minute guard
        // unless time bounds it.
        if (bSync && t.limitInSeconds == 0) {
            return FALSE;
        }
        syncSeconds += t.limitInSeconds;
    }
    // The tests of one request run one after the other, so their limits add up: two tests of 100
    // seconds hold a synchronous command for 200. An asynchronous request has no such bound.
    return !bSync || syncSeconds <= CONT_DEV_STAT__MAX_SYNC_SECONDS;
}

// Turns a request that has passed contDevMngr_IsDiskTestAccepted into device-layer units; the
// 32-bit doubling of ioSizeKB relies on the limit checked there.
static ContDevDiskTestParam contDevMngr_TestParam(const DevTestParams *p)
{
    ContDevDiskTestParam param;
    param.pattern = p->pattern;
    param.ioSizeLbs = p->ioSizeKB * 2;
    // One MB is 2048 blocks, so 10 MB become 20480. A size of 0, or one whose block count exceeds
    // the marker, becomes the marker for no bound.
    const UINT64 totalLbs = (UINT64)p->totalIoSizeMB * 2048;
    param.totalIoSizeLbs =
        p->totalIoSizeMB == 0 || totalLbs > CONT_DEV_STAT__NO_BOUND ? CONT_DEV_STAT__NO_BOUND : (UINT32)totalLbs;
    param.limitInSeconds = p->limitInSeconds == 0 ? CONT_DEV_STAT__NO_BOUND : p->limitInSeconds;
    return param;
}

// One test on every named device at once; each device is held until its
// test has ended.
static void contDevMngr_RunOneDiskTest(ContDevMngr *pDevMngr, const ContDevDiskTestParam *pParam)
{
    Cont *pCont = pDevMngr->pCont;
    ContDevDiskTest *pTest = &pDevMngr->diskTest;
    const UINT32 n = pTest->numOfDevs;
    PhyDev_Test *pTests = static_cast<PhyDev_Test *>(MOS_MEM_CALLOC(sizeof(PhyDev_Test) * n));
    // Entry i stays NULL when device i was not found or its test did not start. The second loop
    // goes by this, so it ends and releases exactly the devices that the first loop kept.
    ContDev *pDevs[MAX_NUM_DEV_PER_TGT] = {};
    for (UINT32 i = 0; i < n; i++) {
        // The array is read without fastlock. That works because it is replaced or freed only by
        // the owner of bDiskTestInProg, which is the run that calls this.
        const RudTgtReq_DevTestNum &e = pTest->pDevIdArr[i];
        ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, e.devId, CONT_OBJ_TYPE__DEV));
        if (pDev == nullptr) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Disk Test %u: Requested ID %lx returned pDev NULL", e.testNum,
                      e.devId);
            continue;
        }
        const UINT64 totalLbs = pParam->totalIoSizeLbs;
        // The device layer takes 0 seconds as no bound on the time.
        const UINT32 limit = pParam->limitInSeconds == CONT_DEV_STAT__NO_BOUND ? 0 : pParam->limitInSeconds;
        if (pDev->pPhyDev == nullptr || phyDev_TestStart(pDev->pPhyDev, &pTests[i], pParam->pattern,
                                                         pParam->ioSizeLbs, totalLbs, limit, e.testNum) !=
                                            MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Disk Test %u: device %lx not tested", e.testNum, e.devId);
            // A device whose test did not start has to be given back here, as the second loop will
            // skip it. The other devices are tested all the same.
            contObj_Release(&pCont->objs, e.devId, CONT_OBJ_TYPE__DEV);
            continue;
        }
        pDevs[i] = pDev;
    }
    // Ending is a separate loop so that every test is started before the first one is ended; in a
    // single loop the devices would be tested one by one.
    for (UINT32 i = 0; i < n; i++) {
        ContDev *pDev = pDevs[i];
        if (pDev == nullptr) {
            continue;
        }
        phyDev_TestEnd(pDev->pPhyDev, &pTests[i], pParam->pattern, pParam->ioSizeLbs);
        file_ClearDeviceStateGapCounters(&pDev->file, 0, TRUE);
        contObj_Release(&pCont->objs, pTest->pDevIdArr[i].devId, CONT_OBJ_TYPE__DEV);
    }
    mos_MemFree(pTests);
}

// Body of a whole run, used both as the uthread's entry and as a direct call for a synchronous
// test. It must be entered without fastlock and with bDiskTestInProg already set by
// contDevMngr_DiskTest.
static void contDevMngr_DiskTest_Async(void *pArg)
{
    ContDevMngr *pDevMngr = static_cast<ContDevMngr *>(pArg);
    ContDevDiskTest *pTest = &pDevMngr->diskTest;
    for (;;) {
        mosFastlock_Acquire(&pDevMngr->fastlock);
        const ContDevDiskTestParam param = pTest->testParamCurr;
        mosFastlock_Release(&pDevMngr->fastlock);
        contDevMngr_RunOneDiskTest(pDevMngr, &param);
        mosFastlock_Acquire(&pDevMngr->fastlock);
        // Moves the queued test up and clears the queue mark, so a request with two tests goes
        // round the loop twice and then ends.
        if (pTest->testInQueue == 1) {
            pTest->testParamCurr = pTest->testParamNext;
            pTest->testInQueue = 0;
            mosFastlock_Release(&pDevMngr->fastlock);
            continue;
        }
        // The array is detached and the flag cleared under one hold of the lock. From then on a
        // new request may install its own array, so the old one is freed through the local
        // pointer.
        RudTgtReq_DevTestNum *pArr = pTest->pDevIdArr;
        pTest->pDevIdArr = nullptr;
        pTest->numOfDevs = 0;
        __atomic_store_n(&pDevMngr->bDiskTestInProg, FALSE, __ATOMIC_RELEASE);
        mosFastlock_Release(&pDevMngr->fastlock);
        mos_MemFree(pArr);
        return;
    }
}

// Success means that the test was accepted and, with bSync, that it has run. It does not say that
// every device was tested; that shows only in the records of contDevMngr_GetDiskTest. A request
// made during another test gets MOS_RC__ALREADY_EXISTS.
Mos_RC contDevMngr_DiskTest(ContDevMngr *pDevMngr, const RudTgtReq_DevTestNum *pDevTestArr, UINT32 numOfDevs,
                            const DevTestParams *pTestsParam, UINT32 numOfTests, BOOL bSync)
{
    if (!contDevMngr_IsDiskTestAccepted(numOfDevs, pTestsParam, numOfTests, bSync)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Disk test refused: %u devices, %u tests, sync %d", numOfDevs,
                  numOfTests, (int)bSync);
        return MOS_RC__INVALID;
    }
    // The run works on its own copy, since an asynchronous test goes on after this call has
    // returned. The copy is made before the lock is taken, and is freed again if another test
    // turns out to be running.
    RudTgtReq_DevTestNum *pArr =
        static_cast<RudTgtReq_DevTestNum *>(MOS_MEM_MALLOC(sizeof(RudTgtReq_DevTestNum) * numOfDevs));
    memcpy(pArr, pDevTestArr, sizeof(RudTgtReq_DevTestNum) * numOfDevs);
    ContDevDiskTest *pTest = &pDevMngr->diskTest;
    mosFastlock_Acquire(&pDevMngr->fastlock);
    if (pDevMngr->bDiskTestInProg) {
        mosFastlock_Release(&pDevMngr->fastlock);
        mos_MemFree(pArr);
        return MOS_RC__ALREADY_EXISTS;
    }
    // Claimed in the same hold of fastlock as the check above, so two requests cannot both pass.
    // The store is atomic because contDevMngr_IsDiskTestInProg reads the flag without the lock.
    __atomic_store_n(&pDevMngr->bDiskTestInProg, TRUE, __ATOMIC_RELEASE);
    pTest->numOfDevs = numOfDevs;
    pTest->pDevIdArr = pArr;
    pTest->testParamCurr = contDevMngr_TestParam(&pTestsParam[0]);
    pTest->testInQueue = numOfTests == CONT_DEV_STAT__MAX_TESTS ? 1 : 0;
    if (pTest->testInQueue == 1) {
        pTest->testParamNext = contDevMngr_TestParam(&pTestsParam[1]);
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    if (bSync) {
        // Runs in the calling uthread and returns when the last test has ended. The lock was
        // released first because the body takes it itself.
        contDevMngr_DiskTest_Async(pDevMngr);
        return MOS_RC__SUCCESS;
    }
    const HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(contDevMngr_DiskTest_Async, pDevMngr, nullptr, nullptr, FALSE,
                                                        tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_DISK_TEST));
    MOS_ASSERT_DESC(hUmt != nullptr, "disk-test uthread not created");
    return MOS_RC__SUCCESS;
}

BOOL contDevMngr_IsDiskTestInProg(ContDevMngr *pDevMngr)
{
    return __atomic_load_n(&pDevMngr->bDiskTestInProg, __ATOMIC_ACQUIRE);
}

// The stored result of slot idx when it carries testNum.
static void contDev_FillTestResult(ContDev *pDev, UINT32 idx, UINT32 testNum, RudTgtRsp_MultiDevTestResult *pRes)
{
    const MultiDevTestResult &stored = pDev->pPhyDev->lastTestResultsArr[idx];
    // A slot may hold the result of another test. In that case the ids that the caller filled in
    // from the request stay in place and only rc says that this slot has nothing for testNum.
    if (stored.results.testNum != testNum) {
        pRes->rc = MOS_RC__NO_TEST;
        return;
    }
    pRes->devId = stored.devId;
    pRes->testTime = stored.results.testTime;
    pRes->totalLbs = stored.results.totalLbs;
    pRes->numOfIos = stored.results.numOfIos;
    pRes->millis = stored.results.millis;
    pRes->testNum = stored.results.testNum;
    pRes->pattern = stored.results.pattern;
    pRes->rc = stored.results.rc;
}

// Gives each requested device PHY_DEV__NUM_OF_TEST_RESULTS records, whatever is found, so the
// records of device i start at index i times that number. An unknown device takes up its full
// share with MOS_RC__NO_DEVICES.
Mos_RC contDevMngr_GetDiskTest(ContDevMngr *pDevMngr, const RudTgtReq_DevTestNum *pDevTestArr, UINT32 numOfDevs,
                               ContCmdRsp *pRsp)
{
    mosFastlock_Acquire(&pDevMngr->fastlock);
    const BOOL bInProg = pDevMngr->bDiskTestInProg;
    if (tgtInitParam_G.bDiskTestTrace) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Disk test in progress. Num of devs=%u. Test in queue=%u",
                  pDevMngr->diskTest.numOfDevs, pDevMngr->diskTest.testInQueue);
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    if (bInProg) {
        return MOS_RC__RETRY;
    }
    // The device count is not limited to 64 on this path, so the length is computed in 64 bits and
    // checked before the allocation. Too large a count ends in MOS_RC__NO_RESOURCES. A count of 0
    // gives a reply with the header alone.
    const UINT64 len = sizeof(RudTgtRsp_DiskTestResHdr) +
                       (UINT64)numOfDevs * PHY_DEV__NUM_OF_TEST_RESULTS * sizeof(RudTgtRsp_MultiDevTestResult);
    UINT8 *pBuf = len <= MOS_MAX_MALLOC_SIZE ? static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len)) : nullptr;
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    memset(pBuf, 0, len);
    const RudTgtRsp_DiskTestResHdr hdr = {numOfDevs, sizeof(RudTgtRsp_MultiDevTestResult)};
    memcpy(pBuf, &hdr, sizeof(hdr));
    RudTgtRsp_MultiDevTestResult *pRes = reinterpret_cast<RudTgtRsp_MultiDevTestResult *>(pBuf + sizeof(hdr));
    ContObj *pObjs = &pDevMngr->pCont->objs;
    for (UINT32 i = 0; i < numOfDevs; i++) {
        const RudTgtReq_DevTestNum &e = pDevTestArr[i];
        ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(pObjs, e.devId, CONT_OBJ_TYPE__DEV));
        for (UINT32 idx = 0; idx < PHY_DEV__NUM_OF_TEST_RESULTS; idx++, pRes++) {
            pRes->devId = e.devId;
            pRes->testNum = e.testNum;
            if (pDev == nullptr || pDev->pPhyDev == nullptr) {
                pRes->rc = MOS_RC__NO_DEVICES;
            } else {
                contDev_FillTestResult(pDev, idx, e.testNum, pRes);
            }
        }
        if (pDev != nullptr) {
            contObj_Release(pObjs, e.devId, CONT_OBJ_TYPE__DEV);
        }
    }
    contCmdRsp_AddBuf(pRsp, pBuf, (UINT32)len);
    return MOS_RC__SUCCESS;
}

// ---- Command handlers -------------------------------------------------------------------
Mos_RC contCmd_GetTgtDevLatencyBwcCmd(struct _Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    return contDevMngr_GetTgtDevLatencyBwc(&pCont->devMngr, pRsp);
}

Mos_RC contCmd_GetTgtDevIoBwcCmd(struct _Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    return contDevMngr_GetTgtDevIoBwc(&pCont->devMngr, pRsp);
}

Mos_RC contCmd_GetTgtDevCapacityCmd(struct _Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    return contDevMngr_GetTgtDevCapacity(&pCont->devMngr, pRsp);
}

// The record begins with the device id, and anything after it is ignored. The device is held only
// while its windows are copied.
Mos_RC contCmd_GetDevLatencyBwc(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    UINT64 devId = 0;
    if (pRec->len < sizeof(devId)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&devId, pRec->pRec, sizeof(devId));
    if (!contDev_IsBwcCountingOn()) {
        return MOS_RC__INVALID;
    }
    ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    RudTgtRsp_DevLatencyBwc *pBody = static_cast<RudTgtRsp_DevLatencyBwc *>(MOS_MEM_CALLOC(sizeof(*pBody)));
    const Mos_RC rc = contDev_GetLatencyBwc(pDev, pBody);
    contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
    // The body goes to pRsp even when the windows could not be read; it then carries the id with
    // zero windows, next to the error code.
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pBody), sizeof(*pBody));
    return rc;
}

// The reply keeps these parts as byte arrays of fixed size, and contCmd_FillFcacheCounters copies
// whole structures into them. A structure that changed its size would overrun its array or shift
// what the receiver reads, so it stops the build here.
static_assert(sizeof(RudTgtRsp_FcachePoolCounters) == CONT_DEV_STAT__FCACHE_POOL_COUNTERS_SIZE);
static_assert(FCACHE__MAX_CACHE_DEVS * sizeof(RudTgtRsp_FcacheDevCounters) == CONT_DEV_STAT__FCACHE_DEV_RECORDS_SIZE);
static_assert(sizeof(TgtFcacheSourceDeviceCounters) == CONT_DEV_STAT__FCACHE_SOURCE_COUNTERS_SIZE);

// The flash cache's parts of the counters: its pool, its cache devices and,
// for each data device it serves, that source's counters (zero while the
// cache is off). Taken after the device list was released: the cache's
// locks are never held under it.
static void contCmd_FillFcacheCounters(Cont *pCont, RudTgtRsp_TgtCounters *pCounters)
{
    RudTgtRsp_FcachePoolCounters pool;
    fcache_GetCachePoolCounters(&pCont->fcache, &pool);
    memcpy(pCounters->fcachePoolCounters, &pool, sizeof(pool));
    RudTgtRsp_FcacheDevCounters cacheDevs[FCACHE__MAX_CACHE_DEVS];
    UINT32 numFcacheDevs = 0;
    fcache_GetCacheCounters(&pCont->fcache, &numFcacheDevs, cacheDevs);
    pCounters->numFcacheDevs = numFcacheDevs;
    memcpy(pCounters->fcacheDevCounters, cacheDevs, sizeof(cacheDevs));
    UINT8 *pDevs = reinterpret_cast<UINT8 *>(pCounters) + sizeof(*pCounters);
    // Goes by the records in the reply and not by the live list, so the device ids come from the
    // snapshot. The fields are reached by offset and copied as bytes, which sets no demand on
    // their alignment.
    for (UINT32 i = 0; i < pCounters->numDevs; i++) {
        UINT8 *pRec = pDevs + (size_t)i * sizeof(RudTgtRsp_DevCounters);
        UINT64 devId = 0;
        memcpy(&devId, pRec + offsetof(RudTgtRsp_DevCounters, devId), sizeof(devId));
        TgtFcacheSourceDeviceCounters source;
        fcache_GetSourceCounters(&pCont->fcache, devId, &source);
        memcpy(pRec + offsetof(RudTgtRsp_DevCounters, fcacheCounter), &source, sizeof(source));
    }
}

// The order matters: the device query allocates the buffer and fills in numDevs and the ids, which
// the flash-cache step then reads back. Only after both cache steps does the buffer pass to pRsp.
Mos_RC contCmd_GetCounters(struct _Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    RudTgtRsp_TgtCounters *pCounters = nullptr;
    UINT32 len = 0;
    const Mos_RC rc = contDevMngr_GetTgtDevCounters(&pCont->devMngr, &pCounters, &len);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rcache_GetCounters(cont_GetReadCache(pCont), &pCounters->rcacheCounters);
    contCmd_FillFcacheCounters(pCont, pCounters);
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pCounters), len);
    return MOS_RC__SUCCESS;
}

// The elements of a device-test record: FALSE when the counts announce more
// than the record holds.
static BOOL contCmd_ReadDevTestRecord(const ContCmdRec *pRec, RudTgtReq_StartDevTest *pHdr,
                                      const RudTgtReq_DevTestNum **ppDevs, const DevTestParams **ppParams)
{
    if (pRec->len < sizeof(*pHdr)) {
        return FALSE;
    }
    memcpy(pHdr, pRec->pRec, sizeof(*pHdr));
    // Both products are formed in 64 bits, so large counts cannot wrap to a small total and pass
    // the check. The device elements come first and the test parameters directly after them;
    // surplus bytes at the end are accepted.
    const UINT64 devsLen = (UINT64)pHdr->numDevs * sizeof(RudTgtReq_DevTestNum);
    const UINT64 paramsLen = (UINT64)pHdr->numTestsPerDev * sizeof(DevTestParams);
    if (sizeof(*pHdr) + devsLen + paramsLen > pRec->len) {
        return FALSE;
    }
    *ppDevs = reinterpret_cast<const RudTgtReq_DevTestNum *>(pRec->pRec + sizeof(*pHdr));
    *ppParams = reinterpret_cast<const DevTestParams *>(pRec->pRec + sizeof(*pHdr) + devsLen);
    return TRUE;
}

// The element pointers lead into the command record itself, so the record has to stay valid for
// the whole call, including the result query of a synchronous test.
static Mos_RC contCmd_DiskTest(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp, BOOL bSync)
{
    RudTgtReq_StartDevTest hdr;
    const RudTgtReq_DevTestNum *pDevs = nullptr;
    const DevTestParams *pParams = nullptr;
    if (!contCmd_ReadDevTestRecord(pRec, &hdr, &pDevs, &pParams)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const CHAR_A *pWhat = bSync ? "Sync disk test" : "Disk test";
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "%s %lx - %s rc = %s", pWhat, (UINT64)hdr.numDevs, "Start", "");
    Mos_RC rc = contDevMngr_DiskTest(&pCont->devMngr, pDevs, hdr.numDevs, pParams, hdr.numTestsPerDev, bSync);
    // Only a synchronous test answers with results, and the code of that query then replaces the
    // test's own. An asynchronous start leaves pRsp empty, and the results are fetched later
    // through contCmd_GetTgtDiskTest.
    if (rc == MOS_RC__SUCCESS && bSync) {
        rc = contDevMngr_GetDiskTest(&pCont->devMngr, pDevs, hdr.numDevs, pRsp);
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, rc == MOS_RC__SUCCESS ? MOS_FREQ_HIGH : MOS_FREQ_MED, "%s %lx - %s rc = %s", pWhat,
              (UINT64)hdr.numDevs, "Done", MOS_RC__GET_STR(rc));
    return rc;
}

Mos_RC contCmd_DiskTestCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    return contCmd_DiskTest(pCont, pRec, pRsp, FALSE);
}

Mos_RC contCmd_DiskTestSyncCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    return contCmd_DiskTest(pCont, pRec, pRsp, TRUE);
}

Mos_RC contCmd_GetTgtDiskTest(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_QueryDevTest hdr;
    if (pRec->len < sizeof(hdr)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&hdr, pRec->pRec, sizeof(hdr));
    // Checked before the elements are used, with the count widened to 64 bits: a record announcing
    // three devices must hold the header and three full elements, or nothing is looked up.
    if (sizeof(hdr) + (UINT64)hdr.numDevs * sizeof(RudTgtReq_DevTestNum) > pRec->len) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const RudTgtReq_DevTestNum *pDevs = reinterpret_cast<const RudTgtReq_DevTestNum *>(pRec->pRec + sizeof(hdr));
    return contDevMngr_GetDiskTest(&pCont->devMngr, pDevs, hdr.numDevs, pRsp);
}
