// The manager's queries and small administrative commands that answer from
// the server's own state: quiet-and-flushed (2047), quiesce (2048, 2049),
// the oscillation counters (2219, 2220), the self test (2225), the locate
// LED (2229) and the disks' media metadata (2230, 2231).
#pragma once

#include <cstddef>

#include "cont/cont_cmd.h"
#include "cont/cont_dev.h"
#include "mos_osc_cnt.h"
#include "mos_types.h"
#include "usr/mos_media.h"

// ---- Records (after the 8-byte target id) ----------------------------------------------

typedef struct _RudTgtRsp_QueryIsQuietAndFlushed {
    UINT32 quiesceGeneration;
    UINT32 bIsQuietAndFlushed;
} MOS_PACKED RudTgtRsp_QueryIsQuietAndFlushed;
static_assert(sizeof(RudTgtRsp_QueryIsQuietAndFlushed) == 8);
static_assert(offsetof(RudTgtRsp_QueryIsQuietAndFlushed, bIsQuietAndFlushed) == 4);

// START_QUIESCE and STOP_QUIESCE.
typedef struct _RudTgtReq_Quiesce {
    UINT32 quiesceGeneration;
    UINT16 rudTgtConnectionGenNum;
    UINT32 bMemDRL;
} MOS_PACKED RudTgtReq_Quiesce;
static_assert(sizeof(RudTgtReq_Quiesce) == 10);
static_assert(offsetof(RudTgtReq_Quiesce, rudTgtConnectionGenNum) == 4);
static_assert(offsetof(RudTgtReq_Quiesce, bMemDRL) == 6);

#define CONT_CMD_QUERY__MAX_OSC_CNTRS 13u
typedef struct _RudTgtReq_UpdateOscCounter {
    UINT16 rudTgtConnectionGenNum;
    UINT32 bReconfigInProgress;
    UINT32 numDevs; // device ids follow the record
    UINT32 resetAllCntrs;
    UINT16 numCntrs;
    RudTgtReq_OscCounterParams cntrParams[CONT_CMD_QUERY__MAX_OSC_CNTRS];
} MOS_PACKED RudTgtReq_UpdateOscCounter;
static_assert(sizeof(RudTgtReq_UpdateOscCounter) == 432);
static_assert(offsetof(RudTgtReq_UpdateOscCounter, bReconfigInProgress) == 2);
static_assert(offsetof(RudTgtReq_UpdateOscCounter, numDevs) == 6);
static_assert(offsetof(RudTgtReq_UpdateOscCounter, resetAllCntrs) == 10);
static_assert(offsetof(RudTgtReq_UpdateOscCounter, numCntrs) == 14);
static_assert(offsetof(RudTgtReq_UpdateOscCounter, cntrParams) == 16);

typedef struct _RudTgtReq_GetOscCounter {
    UINT16 rudTgtConnectionGenNum;
    UINT64 timeDeltaInMillis;
} MOS_PACKED RudTgtReq_GetOscCounter;
static_assert(sizeof(RudTgtReq_GetOscCounter) == 10);
static_assert(offsetof(RudTgtReq_GetOscCounter, timeDeltaInMillis) == 2);
// The reply: the count, then the records sorted; at most this many.
#define CONT_CMD_QUERY__MAX_OSC_QUERY 4165u
#define CONT_CMD_QUERY__OSC_RSP_HDR 4u

typedef struct _RudTgtRsp_QueryDevMetadata {
    UINT16 numDevs;
    UINT16 numRaidCtrls;
    UINT16 numFcacheDevs;
    UINT8 padding[64];
} MOS_PACKED RudTgtRsp_QueryDevMetadata;
static_assert(sizeof(RudTgtRsp_QueryDevMetadata) == 70);
static_assert(offsetof(RudTgtRsp_QueryDevMetadata, numRaidCtrls) == 2);
static_assert(offsetof(RudTgtRsp_QueryDevMetadata, numFcacheDevs) == 4);

typedef struct _RudTgtReq_QueryDevAdvancedMetadata {
    UINT16 rudTgtConnectionGenNum;
    UINT64 devId;
    UINT8 padding[24];
} MOS_PACKED RudTgtReq_QueryDevAdvancedMetadata;
static_assert(sizeof(RudTgtReq_QueryDevAdvancedMetadata) == 34);
static_assert(offsetof(RudTgtReq_QueryDevAdvancedMetadata, devId) == 2);

typedef struct _RudTgtRsp_QueryDevAdvancedMetadata {
    UINT64 devId;
    MosMedia_FrequentMetadata advancedMetadata;
    UINT8 padding[256];
} MOS_PACKED RudTgtRsp_QueryDevAdvancedMetadata;
static_assert(sizeof(RudTgtRsp_QueryDevAdvancedMetadata) == 4424);
static_assert(offsetof(RudTgtRsp_QueryDevAdvancedMetadata, advancedMetadata) == 8);
static_assert(offsetof(RudTgtRsp_QueryDevAdvancedMetadata, padding) == 4168);

typedef enum TgtSelfTestCmd : UINT32 {
    TGT_SELF_TEST_CMD__RCACHE = 0,
    TGT_SELF_TEST_CMD__MEM_POOL_STATE = 1,
    TGT_SELF_TEST_CMD__LAST = 2,
} TgtSelfTestCmd;
typedef struct _TgtReq_SelfTest {
    UINT32 cmd;
    UINT32 param0; // RCACHE: the read cache's command; MEM_POOL_STATE: unusedMask
    UINT32 param1; // MEM_POOL_STATE: emptyMask
} MOS_PACKED TgtReq_SelfTest;
static_assert(sizeof(TgtReq_SelfTest) == 12);
// The pools a mask names.
#define CONT_CMD_QUERY__POOL_PRIMARY 0x1u
#define CONT_CMD_QUERY__POOL_SECONDARY 0x2u
#define CONT_CMD_QUERY__POOL_IO_CTX 0x10u

typedef struct _RudTgtReq_UpdateLedStatus {
    UINT16 rudTgtConnectionGenNum;
    UINT64 devId;
    UINT32 isLedOn;
    UINT8 padding[24];
} MOS_PACKED RudTgtReq_UpdateLedStatus;
static_assert(sizeof(RudTgtReq_UpdateLedStatus) == 38);
static_assert(offsetof(RudTgtReq_UpdateLedStatus, devId) == 2);
static_assert(offsetof(RudTgtReq_UpdateLedStatus, isLedOn) == 10);

// ---- Handlers ------------------------------------------------------------------------

// The handler of a code this file answers; NULL for any other.
ContCmdHandler contCmd_FindQueryHandler(UINT32 code);

Mos_RC contCmd_QueryIsQuietAndFlushed(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// The I/O handler's answer; on success the dirty-region logs of every
// device are switched to memory mode or out of it as bMemDRL says.
Mos_RC contCmd_StartQuiesce(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_StopQuiesce(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// Every counter is applied; the answer is the first refusal, else SUCCESS.
// MOS_RC__INVALID for numCntrs outside 1..13 without resetAllCntrs.
Mos_RC contCmd_UpdateOscCounters(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GetOscCounters(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// MOS_RC__INVALID for a command of 2 or more and for a pool named in both
// masks; MOS_RC__ERROR for a failed self test.
Mos_RC contCmd_SelfTest(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// The agent's answer; MOS_RC__TGT_DEVICE_NOT_FOUND when the device's path
// is not known (not registered, and not exactly one path in the device map).
Mos_RC contCmd_UpdateLedStatus(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// The header, then the devices' records, the controllers' records (no
// flash-cache device is kept).
Mos_RC contCmd_QueryDevMetadata(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_QueryDevAdvanceMetadata(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
