// What the manager reads of the devices: bandwidth windows of each device's
// I/O by kind, latency and size windows of its file, capacity in use, the
// per-device counters, and the disk test with its results.
//
// Replies are built under the device manager's fastlock (no yield inside) in
// list order; every buffer goes to the reply, which owns it. While bandwidth
// counting is off (bwc_enable 0) no window can be read, and the replies made
// of windows are refused with MOS_RC__INVALID.
//
// One disk test runs at a time. Its devices are held through the registry
// until each one's test has ended; results are kept by the device layer in
// two slots per device and read back by test number.
#pragma once

#include <cstddef>

#include "cont/cont_cmd.h"
#include "cont/cont_dev.h"
#include "mos_bwc.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "rcache/rcache.h"

struct _Cont;

// ---- Reply records ----------------------------------------------------------------------
static_assert(sizeof(MosBWC_QueryWindow) == 20);

#define CONT_DEV_STAT__NUM_IO_WINDOWS 19u
typedef struct _RudTgtRsp_DevIoBwc {
    MosBWC_QueryWindow primaryWrites;
    MosBWC_QueryWindow primaryReads;
    MosBWC_QueryWindow primaryReadsFromDev;
    MosBWC_QueryWindow primaryReadsFromRamCache;
    MosBWC_QueryWindow secondaryWrites;
    MosBWC_QueryWindow secondaryReads;
    MosBWC_QueryWindow secondaryReadsFromDev;
    MosBWC_QueryWindow secondaryReadsFromRamCache;
    MosBWC_QueryWindow zeroFormatWrites;
    MosBWC_QueryWindow migrationWrites;
    MosBWC_QueryWindow migrationReads;
    MosBWC_QueryWindow fwdRebuildWrites;
    MosBWC_QueryWindow fwdRebuildReads;
    MosBWC_QueryWindow bckRebuildWrites;
    MosBWC_QueryWindow bckRebuildReads;
    MosBWC_QueryWindow normRebuildWrites;
    MosBWC_QueryWindow normRebuildReads;
    MosBWC_QueryWindow dirtyBmWrites;
    MosBWC_QueryWindow dirtyBmUnified;
    UINT32 localDiskFixes;
} MOS_PACKED RudTgtRsp_DevIoBwc;
static_assert(sizeof(RudTgtRsp_DevIoBwc) == 384);
static_assert(offsetof(RudTgtRsp_DevIoBwc, secondaryWrites) == 80);
static_assert(offsetof(RudTgtRsp_DevIoBwc, zeroFormatWrites) == 160);
static_assert(offsetof(RudTgtRsp_DevIoBwc, migrationWrites) == 180);
static_assert(offsetof(RudTgtRsp_DevIoBwc, fwdRebuildWrites) == 220);
static_assert(offsetof(RudTgtRsp_DevIoBwc, bckRebuildWrites) == 260);
static_assert(offsetof(RudTgtRsp_DevIoBwc, normRebuildWrites) == 300);
static_assert(offsetof(RudTgtRsp_DevIoBwc, dirtyBmWrites) == 340);
static_assert(offsetof(RudTgtRsp_DevIoBwc, dirtyBmUnified) == 360);
static_assert(offsetof(RudTgtRsp_DevIoBwc, localDiskFixes) == 380);

typedef struct _RudTgt_DevLatencyBwcInfo {
    MosBWC_QueryWindow readSize;
    MosBWC_QueryWindow readLatency;
    MosBWC_QueryWindow writeSize;
    MosBWC_QueryWindow writeLatency;
    UINT64 sampleGrn;
} MOS_PACKED RudTgt_DevLatencyBwcInfo;
static_assert(sizeof(RudTgt_DevLatencyBwcInfo) == 88);
static_assert(offsetof(RudTgt_DevLatencyBwcInfo, sampleGrn) == 80);

#define CONT_DEV_STAT__MAX_PATH_LEN 64u
typedef struct _RudTgtRsp_DevLatencyBwc {
    UINT32 maxPathLen; // CONT_DEV_STAT__MAX_PATH_LEN
    CHAR_A path[CONT_DEV_STAT__MAX_PATH_LEN];
    UINT64 devId;
    RudTgt_DevLatencyBwcInfo windows;
} MOS_PACKED RudTgtRsp_DevLatencyBwc;
static_assert(sizeof(RudTgtRsp_DevLatencyBwc) == 164);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, path) == 4);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, devId) == 68);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, windows.readSize) == 76);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, windows.readLatency) == 96);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, windows.writeSize) == 116);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, windows.writeLatency) == 136);
static_assert(offsetof(RudTgtRsp_DevLatencyBwc, windows.sampleGrn) == 156);

// The header of the I/O-bandwidth and latency replies.
typedef struct _RudTgtRsp_DevArrHdr {
    UINT8 numDevs;
    UINT32 structSize;
} MOS_PACKED RudTgtRsp_DevArrHdr;
static_assert(sizeof(RudTgtRsp_DevArrHdr) == 5);

typedef struct _RudTgt_DevCapacity {
    UINT64 tgtDevId;
    UINT64 snapCapacityInTeeth;
    UINT64 baseCapacityInTeeth;
    UINT64 baseThinCapacityInTeeth;
} MOS_PACKED RudTgt_DevCapacity;
static_assert(sizeof(RudTgt_DevCapacity) == 32);

typedef struct _RudTgtRsp_DevCapacityHdr {
    UINT32 numDevs;
    UINT32 devCapacityStructSize;
} MOS_PACKED RudTgtRsp_DevCapacityHdr;
static_assert(sizeof(RudTgtRsp_DevCapacityHdr) == 8);

#define CONT_DEV_STAT__FCACHE_SOURCE_COUNTERS_SIZE 256u
typedef struct _RudTgtRsp_DevCounters {
    UINT64 devId;
    RudTgtRsp_DevIoBwc devBwc;
    RudTgt_DevLatencyBwcInfo devLatencyBwc;
    RudTgt_DevThrottlingCounters devThrottlingCnt;
    UINT32 fixedReadErrorsCount;
    TgtBackgroundScanCounters scanCounter;
    UINT8 fcacheCounter[CONT_DEV_STAT__FCACHE_SOURCE_COUNTERS_SIZE]; // the device as a flash-cache source
    UINT8 padding[268];
} MOS_PACKED RudTgtRsp_DevCounters;
static_assert(sizeof(RudTgtRsp_DevCounters) == 1024);
static_assert(offsetof(RudTgtRsp_DevCounters, devBwc) == 8);
static_assert(offsetof(RudTgtRsp_DevCounters, devLatencyBwc) == 392);
static_assert(offsetof(RudTgtRsp_DevCounters, devThrottlingCnt) == 480);
static_assert(offsetof(RudTgtRsp_DevCounters, fixedReadErrorsCount) == 488);
static_assert(offsetof(RudTgtRsp_DevCounters, scanCounter) == 492);
static_assert(offsetof(RudTgtRsp_DevCounters, fcacheCounter) == 500);
static_assert(offsetof(RudTgtRsp_DevCounters, padding) == 756);

#define CONT_DEV_STAT__FCACHE_POOL_COUNTERS_SIZE 280u
#define CONT_DEV_STAT__FCACHE_DEV_RECORDS_SIZE 1152u // eight flash-cache device records
typedef struct _RudTgtRsp_TgtCounters {
    RudTgtRsp_RAMCacheCounters rcacheCounters;
    UINT8 fcachePoolCounters[CONT_DEV_STAT__FCACHE_POOL_COUNTERS_SIZE];
    UINT32 numDevs;
    UINT32 devStructSize;
    UINT32 numFcacheDevs;
    UINT8 fcacheDevCounters[CONT_DEV_STAT__FCACHE_DEV_RECORDS_SIZE];
    // numDevs RudTgtRsp_DevCounters follow
} MOS_PACKED RudTgtRsp_TgtCounters;
static_assert(sizeof(RudTgtRsp_TgtCounters) == 1540);
static_assert(offsetof(RudTgtRsp_TgtCounters, fcachePoolCounters) == 96);
static_assert(offsetof(RudTgtRsp_TgtCounters, numDevs) == 376);
static_assert(offsetof(RudTgtRsp_TgtCounters, devStructSize) == 380);
static_assert(offsetof(RudTgtRsp_TgtCounters, numFcacheDevs) == 384);
static_assert(offsetof(RudTgtRsp_TgtCounters, fcacheDevCounters) == 388);

// ---- Disk test records -------------------------------------------------------------------
typedef struct _RudTgtReq_DevTestNum {
    UINT64 devId;
    UINT32 testNum;
} MOS_PACKED RudTgtReq_DevTestNum;
static_assert(sizeof(RudTgtReq_DevTestNum) == 12);

typedef struct _DevTestParams {
    UINT32 pattern; // DevTestPatternType
    UINT32 ioSizeKB;
    UINT32 totalIoSizeMB; // 0: no bound on the size
    UINT32 limitInSeconds; // 0: no bound on the time
} MOS_PACKED DevTestParams;
static_assert(sizeof(DevTestParams) == 16);

// START_DISK_TEST and START_DISK_TEST_SYNC: numDevs RudTgtReq_DevTestNum,
// then numTestsPerDev DevTestParams.
typedef struct _RudTgtReq_StartDevTest {
    UINT32 numDevs;
    UINT32 devTestStructSize;
    UINT32 numTestsPerDev;
    UINT32 devParamsStructSize;
    UINT16 rudTgtConnectionGenNum;
} MOS_PACKED RudTgtReq_StartDevTest;
static_assert(sizeof(RudTgtReq_StartDevTest) == 18);
static_assert(offsetof(RudTgtReq_StartDevTest, numTestsPerDev) == 8);
static_assert(offsetof(RudTgtReq_StartDevTest, rudTgtConnectionGenNum) == 16);

// GET_DISK_TEST_RES: numDevs RudTgtReq_DevTestNum follow.
typedef struct _RudTgtReq_QueryDevTest {
    UINT32 numDevs;
    UINT32 devTestStructSize;
    UINT16 rudTgtConnectionGenNum;
} MOS_PACKED RudTgtReq_QueryDevTest;
static_assert(sizeof(RudTgtReq_QueryDevTest) == 10);

typedef struct _RudTgtRsp_MultiDevTestResult {
    UINT64 devId;
    UINT64 testTime;
    UINT64 totalLbs;
    UINT32 numOfIos;
    UINT32 millis;
    UINT32 testNum;
    UINT32 pattern;
    UINT32 rc; // Mos_RC
    UINT32 zeroPad;
} MOS_PACKED RudTgtRsp_MultiDevTestResult;
static_assert(sizeof(RudTgtRsp_MultiDevTestResult) == 48);
static_assert(offsetof(RudTgtRsp_MultiDevTestResult, totalLbs) == 16);
static_assert(offsetof(RudTgtRsp_MultiDevTestResult, numOfIos) == 24);
static_assert(offsetof(RudTgtRsp_MultiDevTestResult, testNum) == 32);
static_assert(offsetof(RudTgtRsp_MultiDevTestResult, rc) == 40);

typedef struct _RudTgtRsp_DiskTestResHdr {
    UINT32 numDevs;
    UINT32 resultStructSize;
} MOS_PACKED RudTgtRsp_DiskTestResHdr;
static_assert(sizeof(RudTgtRsp_DiskTestResHdr) == 8);

// What a disk test accepts: tests per request, the largest I/O, and the
// time a synchronous test may take within the command's 5-minute guard.
#define CONT_DEV_STAT__MAX_TESTS 2u
#define CONT_DEV_STAT__MAX_IO_SIZE_LBS 2048u
#define CONT_DEV_STAT__MAX_SYNC_SECONDS 240u
#define CONT_DEV_STAT__NO_BOUND 0xFFFFFFFFu

// ---- Operations ---------------------------------------------------------------------------
// The 19 windows of pBwc into pIoBwcRsp (not localDiskFixes): MOS_RC__ERROR
// when one cannot be read.
Mos_RC contDev_GetDevIoBwc(ContGlbBwc *pBwc, RudTgtRsp_DevIoBwc *pIoBwcRsp);
// The device's path, id and file windows: MOS_RC__ERROR (sampleGrn 0, empty
// path) when a window cannot be read.
Mos_RC contDev_GetLatencyBwc(ContDev *pDev, RudTgtRsp_DevLatencyBwc *pDevBwcRsp);

// The replies of GET_TGT_DEV_IO_BWC, GET_TGT_DEV_LATENCY_BWC and
// GET_DEV_CAPACITY, added to pRsp: MOS_RC__NO_RESOURCES without memory,
// MOS_RC__INVALID (windows) while bandwidth counting is off, MOS_RC__ERROR
// when a device's windows cannot be read.
Mos_RC contDevMngr_GetTgtDevIoBwc(ContDevMngr *pDevMngr, ContCmdRsp *pRsp);
Mos_RC contDevMngr_GetTgtDevLatencyBwc(ContDevMngr *pDevMngr, ContCmdRsp *pRsp);
Mos_RC contDevMngr_GetTgtDevCapacity(ContDevMngr *pDevMngr, ContCmdRsp *pRsp);
// A buffer of 1540 + 1024 n bytes with the device part filled (the caller
// fills the cache parts and owns it) and its length: MOS_RC__NO_RESOURCES
// without memory, MOS_RC__INVALID while bandwidth counting is off.
Mos_RC contDevMngr_GetTgtDevCounters(ContDevMngr *pDevMngr, RudTgtRsp_TgtCounters **ppTgtCounters, UINT32 *pLen);

// Starts a disk test of numOfTests (1 or 2) parameter sets on the devices:
// MOS_RC__INVALID for a request outside what the test accepts (nothing
// started), MOS_RC__ALREADY_EXISTS while one runs, else MOS_RC__SUCCESS
// (with bSync, after the test has run on the caller's uthread).
Mos_RC contDevMngr_DiskTest(ContDevMngr *pDevMngr, const RudTgtReq_DevTestNum *pDevTestArr, UINT32 numOfDevs,
                            const DevTestParams *pTestsParam, UINT32 numOfTests, BOOL bSync);
// The results of the named devices, added to pRsp: MOS_RC__RETRY while a
// test runs, MOS_RC__NO_RESOURCES without memory, else MOS_RC__SUCCESS.
Mos_RC contDevMngr_GetDiskTest(ContDevMngr *pDevMngr, const RudTgtReq_DevTestNum *pDevTestArr, UINT32 numOfDevs,
                               ContCmdRsp *pRsp);
BOOL contDevMngr_IsDiskTestInProg(ContDevMngr *pDevMngr);

// ---- Command handlers ---------------------------------------------------------------------
Mos_RC contCmd_GetTgtDevLatencyBwcCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GetTgtDevIoBwcCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GetTgtDevCapacityCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// GET_DEV_LATENCY_BWC: MOS_RC__NOT_FOUND for a device not registered.
Mos_RC contCmd_GetDevLatencyBwc(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GetCounters(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// START_DISK_TEST (in the background) and START_DISK_TEST_SYNC (on this
// uthread, then the results of the same devices as the reply).
Mos_RC contCmd_DiskTestCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_DiskTestSyncCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GetTgtDiskTest(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
