/*
 * Decodes the flash read-cache records, hands the checked values to the fcache layer working on
 * pCont->fcache, and attaches the answer to the response. contCmd_FindFcacheHandler maps a code to
 * a static handler, which callers reach through the returned pointer. A handler that takes a
 * record copies its fixed part out, bounds the device or source count, and only then calls the
 * layer. Reply bodies are heap buffers handed to the ContCmdRsp on success; a handler that fails
 * adds nothing to the response.
 */
#include "cont/cont_cmd_fcache.h"

#include <cstring>

#include "cont/cont.h"
#include "fcache/fcache.h"
#include "net_msg_types.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

static BOOL contCmdFcache_PathTerminated(const CHAR_A *pPath)
{
    // The search stops at FCACHE__PATH_LEN bytes, so the terminator may be the last of them: 63
    // characters and a terminator pass, 64 characters without one do not.
    return memchr(pPath, '\0', FCACHE__PATH_LEN) != nullptr;
}

// The n elements of FCACHE_SET_CONF into pDevs: MOS_RC__SUCCESS, or the
// refusal of the layout (26) or of a path (11).
static Mos_RC contCmdFcache_ReadSetConf(const ContCmdRec *pRec, RudTgtReq_FCacheConf *pReq,
                                        RudTgtReq_FCacheDevConf *pDevs)
{
    if (pRec->len < sizeof(*pReq)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(pReq, pRec->pRec, sizeof(*pReq));
    // pDevs has room for FCACHE__MAX_CACHE_DEVS elements, so this bound keeps the copy loop below
    // inside the caller's array.
    if (pReq->numDevs > FCACHE__MAX_CACHE_DEVS) {
        MOS_TRACE(MOS_COMP_TGT_FCACHE, MOS_FREQ_LOW, "FCACHE_SET_CONF with %u devices", pReq->numDevs);
        return MOS_RC__INVALID;
    }
    // Must come before the sum below, where numDevs - 1 would wrap to 0xFFFFFFFF. The offset and
    // the element size are not looked at, as no element is read.
    if (pReq->numDevs == 0) {
        return MOS_RC__SUCCESS;
    }
    // The last element counts with the size read here, not with its stride. If the struct took 72
    // bytes, 3 elements at offset 100 with a stride of 80 would end at 100 + 160 + 72 = 332.
    const UINT64 end =
        (UINT64)pReq->devArrOffset + (UINT64)(pReq->numDevs - 1) * pReq->elementSize + sizeof(RudTgtReq_FCacheDevConf);
    // A stride above the struct's size is accepted and the extra bytes are skipped; an offset
    // inside the fixed part is refused.
    if (pReq->elementSize < sizeof(RudTgtReq_FCacheDevConf) || pReq->devArrOffset < sizeof(*pReq) ||
        end > pRec->len) {
        MOS_TRACE(MOS_COMP_TGT_FCACHE, MOS_FREQ_LOW,
                  "FCACHE_SET_CONF elements of %u bytes at %u do not fit a record of %u bytes", pReq->elementSize,
                  pReq->devArrOffset, pRec->len);
        return MOS_RC__INTERFACE_ERROR;
    }
    for (UINT32 n = 0; n < pReq->numDevs; n++) {
        memcpy(&pDevs[n], pRec->pRec + pReq->devArrOffset + (UINT64)n * pReq->elementSize, sizeof(pDevs[n]));
        if (!contCmdFcache_PathTerminated(pDevs[n].devPath)) {
            return MOS_RC__INVALID;
        }
    }
    return MOS_RC__SUCCESS;
}

static Mos_RC contCmdFcache_SetConf(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_FCacheConf req;
    RudTgtReq_FCacheDevConf devs[FCACHE__MAX_CACHE_DEVS] = {};
    const Mos_RC rc = contCmdFcache_ReadSetConf(pRec, &req, devs);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Allocated before the layer is called, so that a lack of memory refuses the command with the
    // cache configuration unchanged.
    RudTgtRsp_FCacheConf *pReply = static_cast<RudTgtRsp_FCacheConf *>(MOS_MEM_MALLOC_CAN_FAIL(FCACHE__SET_CONF_RSP_SIZE));
    if (pReply == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    UINT32 replyLen = 0;
    // The layer reports through pReply and replyLen; once it has been called, the command itself
    // answers MOS_RC__SUCCESS.
    fcache_CacheReconfig(&pCont->fcache, &req, devs, pReply, &replyLen);
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pReply), replyLen);
    return MOS_RC__SUCCESS;
}

static Mos_RC contCmdFcache_SetConfV2013(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_rudCacheConfV2013 req;
    if (pRec->len < sizeof(req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&req, pRec->pRec, sizeof(req));
    if (req.cacheObjDevListSize > FCACHE__MAX_CACHE_DEVS) {
        MOS_TRACE(MOS_COMP_TGT_FCACHE, MOS_FREQ_LOW, "FCACHE_SET_CONF_2_013 with %u devices",
                  req.cacheObjDevListSize);
        return MOS_RC__INVALID;
    }
    // The paths lie inside the fixed record, so the length check covers them; only the first
    // cacheObjDevListSize are checked.
    for (UINT32 n = 0; n < req.cacheObjDevListSize; n++) {
        if (!contCmdFcache_PathTerminated(req.cacheDevPath[n])) {
            return MOS_RC__INVALID;
        }
    }
    RudTgtRsp_CacheConfArrV2013 *pReply =
        static_cast<RudTgtRsp_CacheConfArrV2013 *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(RudTgtRsp_CacheConfArrV2013)));
    if (pReply == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    const Mos_RC rc = fcache_CacheReconfigV2013(&pCont->fcache, &req, pReply);
    if (rc != MOS_RC__SUCCESS) {
        // The response does not hold the buffer yet, so it is freed here.
        mos_MemFree(pReply);
        return rc;
    }
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pReply), sizeof(*pReply));
    return MOS_RC__SUCCESS;
}

static Mos_RC contCmdFcache_DevUseUpdate(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    Fcache_rudSourceConf req;
    if (pRec->len < sizeof(req)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&req, pRec->pRec, sizeof(req));
    if (req.sourceDeviceList.sourceDevListSize > FCACHE__MAX_SOURCES) {
        MOS_TRACE(MOS_COMP_TGT_FCACHE, MOS_FREQ_LOW, "FCACHE_DEV_USE_UPDATE with %u sources",
                  req.sourceDeviceList.sourceDevListSize);
        return MOS_RC__INVALID;
    }
    return fcache_SourceReconfig(&pCont->fcache, &req.sourceDeviceList);
}

static Mos_RC contCmdFcache_Query(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    // A buffer per reply: a concurrent query must not rewrite one being sent.
    Fcache_rudQueryRes *pReply = static_cast<Fcache_rudQueryRes *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(Fcache_rudQueryRes)));
    if (pReply == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    fcache_CacheQuery(&pCont->fcache, pReply);
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pReply), sizeof(*pReply));
    return MOS_RC__SUCCESS;
}

ContCmdHandler contCmd_FindFcacheHandler(UINT32 code)
{
    switch (code) {
    case TGT_MSG_TYPE__FCACHE_SET_CONF:
        return contCmdFcache_SetConf;
    case TGT_MSG_TYPE__FCACHE_SET_CONF_2_013:
        return contCmdFcache_SetConfV2013;
    case TGT_MSG_TYPE__FCACHE_DEV_USE_UPDATE:
        return contCmdFcache_DevUseUpdate;
    case TGT_MSG_TYPE__FCACHE_QUERY:
        return contCmdFcache_Query;
    default:
        return nullptr;
    }
}
