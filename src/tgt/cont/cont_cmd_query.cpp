/*
 * Carries out a group of manager commands on a running container: quiesce control, oscillation
 * counters, self tests, the locate LED and device metadata. contCmd_FindQueryHandler maps a
 * message code to its handler. A handler that takes parameters first copies the fixed part of the
 * record and answers MOS_RC__INTERFACE_ERROR when the record is too short, before anything is
 * touched. The work itself is done by the managers and pools inside Cont. A handler that returns
 * data allocates its buffers and attaches them with contCmdRsp_AddBuf, in the order the reader
 * meets them. The tables here are constant, so state is kept in Cont and not in this code.
 */
#include "cont/cont_cmd_query.h"

#include <cstdlib>
#include <cstring>

#include "cont/cont_ixo.h"
#include "cont/cont_raid_ctrl.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// The fixed part of a record, copied out; FALSE when the record is shorter.
template <typename T>
static BOOL contCmdQuery_Read(const ContCmdRec *pRec, T *pOut)
{
    // Only a shorter record is refused. A longer one passes, because contCmd_UpdateOscCounters
    // expects device ids behind the fixed part and reads them itself.
    if (pRec->len < sizeof(T)) {
        return FALSE;
    }
    // Copying, instead of casting pRec->pRec to T, means the handlers need no particular alignment
    // of the record's bytes.
    memcpy(static_cast<void *>(pOut), pRec->pRec, sizeof(T));
    return TRUE;
}

// The "Start" and "Done" lines of the longer handlers; a success's "Done"
// goes to the high level.
static void contCmdQuery_TraceStart(const CHAR_A *pName, UINT64 id)
{
    // Uses the same format as the "Done" line with an empty rc, so both lines of one command match
    // on name and id. The id is printed in hex: generation 26 shows as 1a.
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "%s %lx - %s rc = %s", "Start", id, pName, "");
}

static void contCmdQuery_TraceDone(const CHAR_A *pName, UINT64 id, Mos_RC rc)
{
    if (rc == MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH, "%s %lx - %s rc = %s", "Done", id, pName, MOS_RC__GET_STR(rc));
    } else {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "%s %lx - %s rc = %s", "Done", id, pName, MOS_RC__GET_STR(rc));
    }
}

// ---- Quiet and flushed, quiesce ---------------------------------------------------------

Mos_RC contCmd_QueryIsQuietAndFlushed(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    RudTgtRsp_QueryIsQuietAndFlushed *pBody =
        static_cast<RudTgtRsp_QueryIsQuietAndFlushed *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(*pBody)));
    if (pBody == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    pBody->quiesceGeneration = ioh_GetQuiesceGenNum(&pCont->ioh);
    pBody->bIsQuietAndFlushed = ioh_QueryIsQuietAndFlushed(&pCont->ioh);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "QueryIsQuietAndFlushed: return value is %s",
              pBody->bIsQuietAndFlushed ? "TRUE" : "FALSE");
    // From here on the buffer belongs to the response: the handlers free a buffer only on paths
    // where it was never added.
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pBody), sizeof(*pBody));
    return MOS_RC__SUCCESS;
}

// Common body of start and stop. bStart chooses the I/O handler's call and the traced name; the
// length check and the log mode update are the same for both.
static Mos_RC contCmdQuery_Quiesce(Cont *pCont, const ContCmdRec *pRec, BOOL bStart)
{
    RudTgtReq_Quiesce req;
    if (!contCmdQuery_Read(pRec, &req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const CHAR_A *pName = bStart ? "StartQuiesce" : "StopQuiesce";
    contCmdQuery_TraceStart(pName, req.quiesceGeneration);
    const Mos_RC rc = bStart ? ioh_StartQuiesce(&pCont->ioh, req.quiesceGeneration)
                             : ioh_StopQuiesce(&pCont->ioh, req.quiesceGeneration);
    // A refused generation is not this quiesce: the logs keep their mode.
    if (rc == MOS_RC__SUCCESS) {
        // Reached for a stop as well as a start, so the manager must send the wanted bMemDRL with
        // both. Any nonzero value counts as TRUE.
        contDevMngr_UpdateDrlModeOnAll(&pCont->devMngr, req.bMemDRL ? TRUE : FALSE);
    }
    contCmdQuery_TraceDone(pName, req.quiesceGeneration, rc);
    return rc;
}

Mos_RC contCmd_StartQuiesce(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdQuery_Quiesce(pCont, pRec, TRUE);
}

Mos_RC contCmd_StopQuiesce(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdQuery_Quiesce(pCont, pRec, FALSE);
}

// ---- Oscillation counters ---------------------------------------------------------------

// The types a reset of every counter covers, in the order they are reset.
static const UINT32 contCmdQueryResetAllTypes_G[] = {2, 6, 10, 14, 18, 22, 26, 27, 30, 31, 32, 33, 34};

// These six types go to the target manager. The same six open contCmdQueryResetAllTypes_G, so a
// peer type added here must be added there too, or a reset of every counter will miss it.
static BOOL contCmdQuery_IsPeerType(UINT32 type)
{
    return type == 2 || type == 6 || type == 10 || type == 14 || type == 18 || type == 22;
}

// One counter of the record by its type; MOS_RC__SUCCESS for a type that is
// skipped.
static Mos_RC contCmdQuery_UpdateOneOsc(Cont *pCont, const RudTgtReq_OscCounterParams *pParams,
                                        const UINT64 *pDevIds, UINT32 numDevs, BOOL bResetAll)
{
    // The type decides who owns the counter: peer types go to the target manager, the two long I/O
    // types to the device manager, and the container's own range to cont_UpdateOscCounter.
    const UINT32 type = pParams->counterType;
    if (contCmdQuery_IsPeerType(type)) {
        const MosOscCnt_CounterParams params = pParams->counterParams; // the record is packed
        return contTgtMngr_UpdateOscCounter(&pCont->tgtMngr, (MosOscCnt_CounterType)type,
                                            pParams->shouldReset ? TRUE : FALSE, &params);
    }
    if (type == MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS || type == MOS_OSC_CNT_TYPE__DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS) {
        // Only this route uses the device ids and bResetAll; the other owners never see them.
        return contDevMngr_UpdateOscCounter(&pCont->devMngr, pParams, pDevIds, numDevs, bResetAll);
    }
    // The range is half open: with a first type of 30 and 5 counters it would take 30 to 34 and
    // leave 35 to the trace below.
    if (type >= CONT__FIRST_OSC_CNT_TYPE && type < CONT__FIRST_OSC_CNT_TYPE + CONT__NUM_OSC_CNTS) {
        return cont_UpdateOscCounter(pCont, pParams);
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Unsupported Counter Type %d", (int)type);
    // Success keeps an unknown type from becoming the answer of a whole batch whose other counters
    // were applied.
    return MOS_RC__SUCCESS;
}

static void contCmdQuery_TraceOscParams(const RudTgtReq_OscCounterParams *pParams)
{
    const MosOscCnt_CounterParams &p = pParams->counterParams;
    // The name is looked up only for types below MOS_OSC_CNT_TYPE__LAST, since the value comes
    // straight from the record. Windows 0, 1 and 2 are the short, medium and long one.
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED,
              "Update oscillating counters parameters: Counter type=%s short window: size=%u threshold=%u medium "
              "window: size=%u threshold=%u long window: size=%u threshold=%u",
              pParams->counterType < MOS_OSC_CNT_TYPE__LAST
                  ? mosOscCnt_GetTypeName((MosOscCnt_CounterType)pParams->counterType)
                  : "OSC_CNT_TYPE_UNKNOWN",
              p.windowParams[0].sizeInSec, p.windowParams[0].threshold, p.windowParams[1].sizeInSec,
              p.windowParams[1].threshold, p.windowParams[2].sizeInSec, p.windowParams[2].threshold);
}

Mos_RC contCmd_UpdateOscCounters(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    RudTgtReq_UpdateOscCounter req;
    // The record must hold the fixed part plus 8 bytes per device id, so 3 devices need
    // sizeof(req) + 24. The sum is made in 64 bits so that a large numDevs cannot wrap it to a
    // small value. req is looked at only after the first test has filled it.
    if (!contCmdQuery_Read(pRec, &req) || (UINT64)pRec->len < sizeof(req) + (UINT64)req.numDevs * sizeof(UINT64)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    UINT64 *pDevIds = nullptr;
    if (req.numDevs != 0) {
        // The length check above bounds this size by the record's own length. The copy gives the
        // device manager an aligned array, which the bytes behind a packed head may not be.
        pDevIds = static_cast<UINT64 *>(MOS_MEM_MALLOC((size_t)req.numDevs * sizeof(UINT64)));
        memcpy(pDevIds, pRec->pRec + sizeof(req), (size_t)req.numDevs * sizeof(UINT64));
    }
    Mos_RC answer = MOS_RC__SUCCESS;
    auto apply = [&](const RudTgtReq_OscCounterParams *pParams, BOOL bResetAll) {
        const Mos_RC rc = contCmdQuery_UpdateOneOsc(pCont, pParams, pDevIds, req.numDevs, bResetAll);
        // The first failure is kept, but later counters are still applied: results of success,
        // MOS_RC__INVALID, MOS_RC__ERROR answer MOS_RC__INVALID. A failed command may therefore
        // have changed some counters.
        if (answer == MOS_RC__SUCCESS) {
            answer = rc;
        }
    };
    // A full reset ignores numCntrs and cntrParams. Each listed type gets zeroed parameters with
    // only the type and shouldReset set.
    if (req.resetAllCntrs) {
        for (UINT32 type : contCmdQueryResetAllTypes_G) {
            RudTgtReq_OscCounterParams params = {};
            params.counterType = type;
            params.shouldReset = TRUE;
            apply(&params, TRUE);
        }
    } else if (req.numCntrs < 1 || req.numCntrs > CONT_CMD_QUERY__MAX_OSC_CNTRS) {
        // The count is checked before any entry is read, as it bounds the index into cntrParams.
        // This sets the answer instead of returning, so that pDevIds is still freed below.
        answer = MOS_RC__INVALID;
    } else {
        // The whole batch is traced before its first entry is applied, so the log shows the full
        // request even if an update fails.
        for (UINT32 i = 0; i < req.numCntrs; i++) {
            contCmdQuery_TraceOscParams(&req.cntrParams[i]);
        }
        for (UINT32 i = 0; i < req.numCntrs; i++) {
            apply(&req.cntrParams[i], FALSE);
        }
    }
    // Every path after the allocation ends here. With numDevs 0 the pointer is still null, so this
    // relies on mos_MemFree accepting null.
    mos_MemFree(pDevIds);
    return answer;
}

static int contCmdQuery_CompareOsc(const void *pA, const void *pB)
{
    return mosOscCnt_CompareCnts(static_cast<const MosOscCnt_QueryCounter *>(pA),
                                 static_cast<const MosOscCnt_QueryCounter *>(pB));
}

Mos_RC contCmd_GetOscCounters(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_GetOscCounter req;
    if (!contCmdQuery_Read(pRec, &req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const UINT32 room = CONT_CMD_QUERY__MAX_OSC_QUERY;
    // One block holds the header and the largest possible array, so the gatherers write straight
    // into the response and nothing is copied afterwards.
    UINT8 *pBody = static_cast<UINT8 *>(
        MOS_MEM_MALLOC(CONT_CMD_QUERY__OSC_RSP_HDR + (size_t)room * sizeof(MosOscCnt_QueryCounter)));
    MosOscCnt_QueryCounter *pArr = reinterpret_cast<MosOscCnt_QueryCounter *>(pBody + CONT_CMD_QUERY__OSC_RSP_HDR);
    const UINT64 delta = req.timeDeltaInMillis;
    // Each gatherer appends behind the earlier ones and is told what room is left: if the first
    // two return 4 and 10, the third writes from index 14 with room - 14 entries.
    UINT32 n = cont_GatherOscCounters(pCont, pArr, room, delta);
    n += contTgtMngr_GatherOscCounters(&pCont->tgtMngr, pArr + n, room - n, delta);
    n += contDevMngr_GatherOscCounters(&pCont->devMngr, pArr + n, room - n, delta);
    MOS_ASSERT(n <= room);
    // Sorting after all three gatherers have run gives one order across container, target and
    // device counters, not three separate runs.
    qsort(pArr, n, sizeof(MosOscCnt_QueryCounter), contCmdQuery_CompareOsc);
    memcpy(pBody, &n, sizeof(n));
    // Only the header and the n filled entries are sent; the unused tail of the block stays out of
    // the response.
    contCmdRsp_AddBuf(pRsp, pBody, CONT_CMD_QUERY__OSC_RSP_HDR + n * (UINT32)sizeof(MosOscCnt_QueryCounter));
    return MOS_RC__SUCCESS;
}

// ---- Self test ----------------------------------------------------------------------------

static const CHAR_A *contCmdQuery_SelfTestDesc(UINT32 cmd)
{
    switch (cmd) {
    case TGT_SELF_TEST_CMD__RCACHE:
        return "RCache";
    case TGT_SELF_TEST_CMD__MEM_POOL_STATE:
        return "Mem Pool State";
    default:
        // Just a label for the trace; a command that lands here is answered MOS_RC__INVALID by
        // contCmd_SelfTest.
        return "Last";
    }
}

// The context pool: "empty" is no free context, "unused" exactly one in use
// (the one that carries this command).
static BOOL contCmdQuery_IoCtxPoolState(Cont *pCont, BOOL bEmpty)
{
    const UINT32 numFree = mosMemPool_GetNumOfFreeEntries(&pCont->ioCtxPool);
    // With a pool of 64, "empty" needs 0 free and "unused" needs exactly 63 free. A second command
    // or I/O holding a context at that moment makes the "unused" test fail.
    return bEmpty ? numFree == 0 : mosMemPool_GetSize(&pCont->ioCtxPool) - numFree == 1;
}

static Mos_RC contCmdQuery_SelfTestMemPoolState(Cont *pCont, UINT32 unusedMask, UINT32 emptyMask)
{
    // The trace shows the low 8 bits of each mask, while the overlap test below compares all bits.
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "emptyMaskAll=%x, unusedMaskAll=%x", emptyMask & 0xFFu,
              unusedMask & 0xFFu);
    // A pool cannot be both empty and unused: such a request asks nothing.
    if ((unusedMask & emptyMask) != 0) {
        return MOS_RC__INVALID;
    }
    // Pools named in neither mask are not looked at, so two zero masks pass.
    const UINT32 named = unusedMask | emptyMask;
    BOOL bPassed = TRUE;
    const struct {
        UINT32 bit;
        RcacheNetBuf *pSet;
    } sets[] = {{CONT_CMD_QUERY__POOL_PRIMARY, &pCont->cachePri}, {CONT_CMD_QUERY__POOL_SECONDARY, &pCont->cacheSec}};
    for (const auto &s : sets) {
        // For a named pool, a set bit in emptyMask asks for "empty" and a clear one for "unused".
        // A failure does not end the loop, so the remaining named pools are still tested.
        if ((named & s.bit) != 0 && !rcacheNetBuf_SelfTestMemPoolState(s.pSet, (emptyMask & s.bit) != 0)) {
            bPassed = FALSE;
        }
    }
    if ((named & CONT_CMD_QUERY__POOL_IO_CTX) != 0 &&
        !contCmdQuery_IoCtxPoolState(pCont, (emptyMask & CONT_CMD_QUERY__POOL_IO_CTX) != 0)) {
        bPassed = FALSE;
    }
    return bPassed ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC contCmd_SelfTest(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    TgtReq_SelfTest req;
    if (!contCmdQuery_Read(pRec, &req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "SelfTest: cmd=%s", contCmdQuery_SelfTestDesc(req.cmd));
    // Stays the answer for a command that neither branch below knows.
    Mos_RC rc = MOS_RC__INVALID;
    if (req.cmd == TGT_SELF_TEST_CMD__RCACHE) {
        rc = rcache_SelfTest(&pCont->readCache, req.param0);
    } else if (req.cmd == TGT_SELF_TEST_CMD__MEM_POOL_STATE) {
        // For this command param0 is the mask of pools expected unused and param1 the mask
        // expected empty; swapping them would reverse the test.
        rc = contCmdQuery_SelfTestMemPoolState(pCont, req.param0, req.param1);
    }
    // A failed self test is the manager's answer; the server goes on.
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "SelfTest: cmd=%s rc = %s", contCmdQuery_SelfTestDesc(req.cmd),
              MOS_RC__GET_STR(rc));
    return rc;
}

// ---- Locate LED -------------------------------------------------------------------------

// The path of device devId: the registered device's, else the one path the
// device map knows; FALSE when neither.
static BOOL contCmdQuery_DevPath(Cont *pCont, UINT64 devId, CHAR_A *pPath)
{
    ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev != nullptr) {
        // The path is copied while the object is held, because pDev must not be used after the
        // release below. Each successful acquire needs that release.
        file_CopyPath(&pDev->file, pPath);
        contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
        return TRUE;
    }
    UINT32 numPaths = 0;
    // With two or more paths the choice would be ambiguous, so it counts as not found. pPath may
    // have been written even when this returns FALSE.
    return phy_GetDevPath(&pCont->phy, devId, pPath, &numPaths) && numPaths == 1;
}

Mos_RC contCmd_UpdateLedStatus(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    RudTgtReq_UpdateLedStatus req;
    if (!contCmdQuery_Read(pRec, &req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    CHAR_A path[CONT_DEV__PATH_LEN] = {};
    if (!contCmdQuery_DevPath(pCont, req.devId, path)) {
        return MOS_RC__TGT_DEVICE_NOT_FOUND;
    }
    // Forces an end to the string in case a path fills the whole buffer.
    path[CONT_DEV__PATH_LEN - 1] = '\0';
    return contIxo_LightDevLed(&pCont->contIxo, path, req.isLedOn ? TRUE : FALSE);
}

// ---- Media metadata ---------------------------------------------------------------------

Mos_RC contCmd_QueryDevMetadata(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    contCmdQuery_TraceStart("QueryDevMetadata", 0);
    // The header is not checked at once: all four results are judged together below, so a single
    // branch does the cleanup.
    RudTgtRsp_QueryDevMetadata *pHdr =
        static_cast<RudTgtRsp_QueryDevMetadata *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(RudTgtRsp_QueryDevMetadata)));
    UINT16 numDevs = 0;
    UINT16 numRaidCtrls = 0;
    UINT16 numFcacheDevs = 0;
    RudTgt_DevMetadata *pDevs = contDevMngr_GetMetadata(&pCont->devMngr, &numDevs);
    MosMedia_RaidController *pRaid = contRaidCtrl_GetMetadata(&pCont->contRaidCtrl, &numRaidCtrls);
    RudTgt_DevMetadata *pFcacheDevs = contFcacheDevMngr_GetMetadata(&pCont->fcacheDevMngr, pCont, &numFcacheDevs);
    // A count without its array is an allocation that failed.
    if (pHdr == nullptr || (numDevs != 0 && pDevs == nullptr) || (numRaidCtrls != 0 && pRaid == nullptr) ||
        (numFcacheDevs != 0 && pFcacheDevs == nullptr)) {
        // Nothing has been added to the response yet, so whatever was obtained is still this
        // handler's to free; some of these pointers may be null.
        mos_MemFree(pHdr);
        mos_MemFree(pDevs);
        mos_MemFree(pRaid);
        mos_MemFree(pFcacheDevs);
        contCmdQuery_TraceDone("QueryDevMetadata", 0, MOS_RC__NO_RESOURCES);
        return MOS_RC__NO_RESOURCES;
    }
    memset(static_cast<void *>(pHdr), 0, sizeof(*pHdr));
    pHdr->numDevs = numDevs;
    pHdr->numRaidCtrls = numRaidCtrls;
    pHdr->numFcacheDevs = numFcacheDevs;
    // The buffers follow in a fixed order: header, devices, RAID controllers, fcache devices. The
    // reader finds the borders from the counts: with 2, 0 and 1, two device records are followed
    // directly by one fcache record.
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pHdr), sizeof(*pHdr));
    // Tests the pointer and not the count, so an array that came back with a count of 0 is still
    // handed over instead of being left behind.
    if (pDevs != nullptr) {
        contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pDevs), numDevs * (UINT32)sizeof(RudTgt_DevMetadata));
    }
    if (pRaid != nullptr) {
        contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pRaid),
                          numRaidCtrls * (UINT32)sizeof(MosMedia_RaidController));
    }
    if (pFcacheDevs != nullptr) {
        contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pFcacheDevs),
                          numFcacheDevs * (UINT32)sizeof(RudTgt_DevMetadata));
    }
    contCmdQuery_TraceDone("QueryDevMetadata", 0, MOS_RC__SUCCESS);
    return MOS_RC__SUCCESS;
}

Mos_RC contCmd_QueryDevAdvanceMetadata(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_QueryDevAdvancedMetadata req;
    if (!contCmdQuery_Read(pRec, &req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    RudTgtRsp_QueryDevAdvancedMetadata *pBody =
        static_cast<RudTgtRsp_QueryDevAdvancedMetadata *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(*pBody)));
    if (pBody == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    // Clears the body so that fields the lookup leaves unset go out as zero and not as old heap
    // contents.
    memset(static_cast<void *>(pBody), 0, sizeof(*pBody));
    pBody->devId = req.devId;
    // The fcache devices are asked only when the device manager does not know the id. When neither
    // does, the body was not added and must be freed here.
    if (!contDevMngr_GetFrequentMetadata(&pCont->devMngr, req.devId, &pBody->advancedMetadata) &&
        !contFcacheDevMngr_GetFrequentMetadata(pCont, req.devId, &pBody->advancedMetadata)) {
        mos_MemFree(pBody);
        return MOS_RC__TGT_DEVICE_NOT_FOUND;
    }
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pBody), sizeof(*pBody));
    return MOS_RC__SUCCESS;
}

// ---- Table ------------------------------------------------------------------------------

typedef struct _ContCmdQueryHandlerRow {
    // The message type this row answers; it should appear once in the table, as the search stops
    // at the first match.
    UINT32 code;
    ContCmdHandler pHandler;
} ContCmdQueryHandlerRow;

// A handler can be reached through contCmd_FindQueryHandler only if it has a row here. Rows may
// stand in any order.
static const ContCmdQueryHandlerRow contCmdQueryHandlers_G[] = {
    {TGT_MSG_TYPE__QUERY_IS_QUIET_AND_FLUSHED, contCmd_QueryIsQuietAndFlushed},
    {TGT_MSG_TYPE__START_QUIESCE, contCmd_StartQuiesce},
    {TGT_MSG_TYPE__STOP_QUIESCE, contCmd_StopQuiesce},
    {TGT_MSG_TYPE__UPDATE_OSC_COUNTER, contCmd_UpdateOscCounters},
    {TGT_MSG_TYPE__GET_OSC_COUNTERS, contCmd_GetOscCounters},
    {TGT_MSG_TYPE__SELF_TEST, contCmd_SelfTest},
    {TGT_MSG_TYPE__UPDATE_LED_STATUS, contCmd_UpdateLedStatus},
    {TGT_MSG_TYPE__QUERY_DEV_METADATA, contCmd_QueryDevMetadata},
    {TGT_MSG_TYPE__QUERY_DEV_ADVANCED_METADATA, contCmd_QueryDevAdvanceMetadata},
};

ContCmdHandler contCmd_FindQueryHandler(UINT32 code)
{
    for (const ContCmdQueryHandlerRow &row : contCmdQueryHandlers_G) {
        if (row.code == code) {
            return row.pHandler;
        }
    }
    // No row has this code; the caller must check for null before calling the result.
    return nullptr;
}
