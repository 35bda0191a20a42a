#include "probo/server/probo_req.h"

#include <algorithm>
#include <cstring>

#include "mos_assert.h"
#include "mos_obj.h"
#include "probo/probo_exports.h"
#include "usr/linux/mos_mem.h"

void proboReply_Init(ProboReply *pReply)
{
    pReply->pData = pReply->inlineData;
    pReply->len = 0;
    pReply->capacity = sizeof(pReply->inlineData);
}

void proboReply_Release(ProboReply *pReply)
{
    if (pReply->pData != pReply->inlineData) {
        mos_MemFree(pReply->pData);
    }
    proboReply_Init(pReply);
}

// Room for size bytes of data in all; the callers have checked size against
// the expected size, which is at most PROBO_EXPORTS__RESPONSE_MAX_SIZE.
static BOOL proboReply_Reserve(ProboReply *pReply, UINT64 size)
{
    MOS_ASSERT(size <= PROBO_EXPORTS__RESPONSE_MAX_SIZE);
    MOS_ASSERT(pReply->len == 0);
    if (size <= pReply->capacity) {
        return TRUE;
    }
    UINT8 *pBlock = (UINT8 *)MOS_MEM_MALLOC_CAN_FAIL(size);
    if (pBlock == nullptr) {
        return FALSE;
    }
    pReply->pData = pBlock;
    pReply->capacity = (UINT32)size;
    return TRUE;
}

static void proboReply_PutWord(ProboReply *pReply, UINT32 word)
{
    MOS_ASSERT(pReply->len + sizeof(word) <= pReply->capacity);
    memcpy(pReply->pData + pReply->len, &word, sizeof(word));
    pReply->len += sizeof(word);
}

static void proboReply_PutHeader(ProboReply *pReply, UINT32 objType, UINT32 objIndex, UINT32 rawSize)
{
    proboReply_PutWord(pReply, objType);
    proboReply_PutWord(pReply, objIndex);
    proboReply_PutWord(pReply, rawSize);
}

// Query callbacks write their records as typed, aligned structures, while a
// record's place in the reply follows an object header of 12 bytes; each is
// therefore built in this buffer and copied. Records up to 128 bytes take
// none from the heap.
#define PROBO_REQ__SPACE_FOR_OBJ_ON_STACK 128

typedef struct _ProboReq_Scratch {
    alignas(16) UINT8 onStack[PROBO_REQ__SPACE_FOR_OBJ_ON_STACK];
    UINT8 *pHeap; // when the largest record does not fit on the stack
    UINT8 *pRecord;
} ProboReq_Scratch;

// Room for records of up to maxRawSize bytes, taken before any lock; FALSE
// when the heap has none.
static BOOL proboReq_ScratchInit(ProboReq_Scratch *pScratch, UINT32 maxRawSize)
{
    pScratch->pHeap = nullptr;
    pScratch->pRecord = pScratch->onStack;
    if (maxRawSize > sizeof(pScratch->onStack)) {
        pScratch->pHeap = (UINT8 *)MOS_MEM_MALLOC_CAN_FAIL(maxRawSize);
        pScratch->pRecord = pScratch->pHeap;
    }
    return pScratch->pRecord != nullptr;
}

static void proboReq_ScratchRelease(ProboReq_Scratch *pScratch)
{
    if (pScratch->pHeap != nullptr) {
        mos_MemFree(pScratch->pHeap);
    }
}

// An object's header and its record, filled by the type's query callback.
// The caller holds the type's lock. The record has the table's size; a type
// whose registered size differs (only a type with no row may register one)
// or that has no callback leaves it zero rather than have the callback write
// past it.
static void proboReply_PutObj(ProboReply *pReply, ProboReq_Scratch *pScratch, MosObj_Type *pType, MosObj *pObj,
                              UINT32 objType, UINT32 objIndex)
{
    const UINT32 rawSize = proboExports_CalcRawSizeOfObject(objType);
    proboReply_PutHeader(pReply, objType, objIndex, rawSize);
    if (rawSize == 0) {
        return;
    }
    MOS_ASSERT(pReply->len + (UINT64)rawSize <= pReply->capacity);
    memset(pScratch->pRecord, 0, rawSize);
    if (pType->pFunc != nullptr && mosObjType_SizeAssociated(pType) == rawSize) {
        mosObj_Query(pObj, pType, pScratch->pRecord);
    }
    memcpy(pReply->pData + pReply->len, pScratch->pRecord, rawSize);
    pReply->len += rawSize;
}

static UINT32 proboReq_Word(const UINT8 *pBody, UINT32 offset)
{
    UINT32 word;
    memcpy(&word, pBody + offset, sizeof(word));
    return word;
}

// The single word of rc, when the client left room for it.
static ProboReq_Action proboReq_Error(ProboReply *pReply, UINT32 expectedSize, ProboExports_RC rc)
{
    if (expectedSize < sizeof(UINT32)) {
        return PROBO_REQ__CLOSE;
    }
    proboReply_PutWord(pReply, rc);
    return PROBO_REQ__REPLY;
}

// {SUCCESS, value}: the count of a type or the module id.
static ProboReq_Action proboReq_Pair(ProboReply *pReply, UINT32 expectedSize, UINT32 value)
{
    if (expectedSize < 2 * sizeof(UINT32)) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__INSUFFICIENT_RESPONSE_BUFFER);
    }
    proboReply_PutWord(pReply, PROBO_EXPORTS_RC__SUCCESS);
    proboReply_PutWord(pReply, value);
    return PROBO_REQ__REPLY;
}

static ProboReq_Action proboReq_CountOfType(const UINT8 *pBody, UINT32 bodySize, UINT32 expectedSize,
                                            ProboReply *pReply)
{
    if (bodySize < proboExports_CalcSizeOfCmd(PROBO_EXPORTS_REQUEST_TYPE__QUERY_NUM_OF_OBJECT_IN_CLASS, 0)) {
        return PROBO_REQ__CLOSE;
    }
    if (expectedSize < proboExports_CalcSizeOfResponse(PROBO_EXPORTS_REQUEST_TYPE__QUERY_NUM_OF_OBJECT_IN_CLASS,
                                                       nullptr, 0)) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__INSUFFICIENT_RESPONSE_BUFFER);
    }
    MosObj_Type *pType = mosObjType_GetPtrByID(proboReq_Word(pBody, PROBO_EXPORTS__BODY_OBJ_TYPE_OFFSET));
    if (pType == nullptr) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__ILLEGAL_OBJECT_TYPE);
    }
    return proboReq_Pair(pReply, expectedSize, mosObjType_GetObjNum(pType));
}

// The reply of a type-2 request, built under the type's lock; a count that
// outgrows the expected size is refused before any record is filled.
static ProboReq_Action proboReq_AllOfTypeLocked(MosObj_Type *pType, UINT32 objType, UINT32 expectedSize,
                                                ProboReq_Scratch *pScratch, ProboReply *pReply)
{
    mosObjType_EnumStart(pType);
    const UINT32 numOfObjects = mosObjType_GetObjNum(pType);
    const UINT64 size =
        proboExports_CalcSizeOfResponse(PROBO_EXPORTS_REQUEST_TYPE__QUERY_ALL_OBJECTS_IN_CLASS, &objType, numOfObjects);
    // The block is taken under the lock because only now is the count
    // settled; the allocation is bounded by the expected size, and no client
    // can stretch it.
    if (size > expectedSize) {
        mosObjType_EnumStop(pType);
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__INSUFFICIENT_RESPONSE_BUFFER);
    }
    if (!proboReply_Reserve(pReply, size)) {
        mosObjType_EnumStop(pType);
        return PROBO_REQ__CLOSE;
    }
    proboReply_PutWord(pReply, PROBO_EXPORTS_RC__SUCCESS);
    proboReply_PutWord(pReply, numOfObjects);
    UINT32 sent = 0;
    for (MosObj *pObj = mosObjType_EnumGetNextObj(pType); pObj != nullptr && sent < numOfObjects;
         pObj = mosObjType_EnumGetNextObj(pType)) {
        proboReply_PutObj(pReply, pScratch, pType, pObj, objType, sent);
        sent++;
    }
    mosObjType_EnumStop(pType);
    proboReply_PutHeader(pReply, PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END, sent, 0);
    return PROBO_REQ__REPLY;
}

// Every object of a type, in registry order. The records are built under the
// type's lock and sent after it is released.
static ProboReq_Action proboReq_AllOfType(const UINT8 *pBody, UINT32 bodySize, UINT32 expectedSize,
                                          ProboReply *pReply)
{
    if (bodySize < proboExports_CalcSizeOfCmd(PROBO_EXPORTS_REQUEST_TYPE__QUERY_ALL_OBJECTS_IN_CLASS, 0)) {
        return PROBO_REQ__CLOSE;
    }
    const UINT32 objType = proboReq_Word(pBody, PROBO_EXPORTS__BODY_OBJ_TYPE_OFFSET);
    MosObj_Type *pType = mosObjType_GetPtrByID(objType);
    if (pType == nullptr) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__ILLEGAL_OBJECT_TYPE);
    }
    ProboReq_Scratch scratch;
    if (!proboReq_ScratchInit(&scratch, proboExports_CalcRawSizeOfObject(objType))) {
        return PROBO_REQ__CLOSE;
    }
    const ProboReq_Action action = proboReq_AllOfTypeLocked(pType, objType, expectedSize, &scratch, pReply);
    proboReq_ScratchRelease(&scratch);
    return action;
}

// Listed objects, each fetched under its type's lock. A listed type or index
// that does not exist ends the reply where it stands, and the connection.
static ProboReq_Action proboReq_Listed(const UINT8 *pBody, UINT32 bodySize, UINT32 expectedSize, ProboReply *pReply)
{
    if (bodySize < PROBO_EXPORTS__BODY_OBJECT_PAIRS_OFFSET) {
        return PROBO_REQ__CLOSE;
    }
    const UINT32 numOfObjects = proboReq_Word(pBody, PROBO_EXPORTS__BODY_NUM_OF_OBJECTS_OFFSET);
    if (numOfObjects < 1 || numOfObjects > PROBO_EXPORTS__MAX_OBJECTS_PER_QUERY) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__ILLEGAL_OBJECT_NUMBER);
    }
    if (bodySize < proboExports_CalcSizeOfCmd(PROBO_EXPORTS_REQUEST_TYPE__QUERY_OBJECTS, numOfObjects)) {
        return PROBO_REQ__CLOSE;
    }
    UINT32 types[PROBO_EXPORTS__MAX_OBJECTS_PER_QUERY];
    UINT32 indexes[PROBO_EXPORTS__MAX_OBJECTS_PER_QUERY];
    for (UINT32 i = 0; i < numOfObjects; i++) {
        const UINT32 pairOffset = PROBO_EXPORTS__BODY_OBJECT_PAIRS_OFFSET + i * PROBO_EXPORTS__BODY_OBJECT_PAIR_SIZE;
        types[i] = proboReq_Word(pBody, pairOffset);
        indexes[i] = proboReq_Word(pBody, pairOffset + sizeof(UINT32));
    }
    const UINT64 size = proboExports_CalcSizeOfResponse(PROBO_EXPORTS_REQUEST_TYPE__QUERY_OBJECTS, types, numOfObjects);
    if (size > expectedSize) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__INSUFFICIENT_RESPONSE_BUFFER);
    }
    UINT32 maxRawSize = 0;
    for (UINT32 i = 0; i < numOfObjects; i++) {
        maxRawSize = std::max(maxRawSize, proboExports_CalcRawSizeOfObject(types[i]));
    }
    ProboReq_Scratch scratch;
    if (!proboReply_Reserve(pReply, size) || !proboReq_ScratchInit(&scratch, maxRawSize)) {
        return PROBO_REQ__CLOSE;
    }
    ProboReq_Action action = PROBO_REQ__REPLY;
    proboReply_PutWord(pReply, PROBO_EXPORTS_RC__SUCCESS);
    for (UINT32 i = 0; i < numOfObjects; i++) {
        MosObj_Type *pType = mosObjType_GetPtrByID(types[i]);
        MosObj *pObj = pType != nullptr ? mosObjType_GetNthObj(pType, indexes[i]) : nullptr;
        if (pObj == nullptr) {
            action = PROBO_REQ__REPLY_AND_CLOSE;
            break;
        }
        proboReply_PutObj(pReply, &scratch, pType, pObj, types[i], indexes[i]);
        mosObjType_ReleaseNthObj(pType);
    }
    proboReq_ScratchRelease(&scratch);
    if (action == PROBO_REQ__REPLY) {
        proboReply_PutHeader(pReply, PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END, numOfObjects, 0);
    }
    return action;
}

// An object type's debug command on one object. The argument count is read
// and refused before the body is required to hold that many arguments, so
// that a count too large is answered rather than taken for a short body.
static ProboReq_Action proboReq_Special(const UINT8 *pBody, UINT32 bodySize, UINT32 expectedSize, ProboReply *pReply)
{
    if (bodySize < PROBO_EXPORTS__BODY_SPECIAL_ARGS_OFFSET) {
        return PROBO_REQ__CLOSE;
    }
    const UINT32 command = proboReq_Word(pBody, PROBO_EXPORTS__BODY_SPECIAL_COM_OFFSET);
    const UINT32 objType = proboReq_Word(pBody, PROBO_EXPORTS__BODY_SPECIAL_TYPE_OFFSET);
    const UINT32 objIndex = proboReq_Word(pBody, PROBO_EXPORTS__BODY_SPECIAL_INDEX_OFFSET);
    const UINT32 argCount = proboReq_Word(pBody, PROBO_EXPORTS__BODY_SPECIAL_ARGC_OFFSET);
    if (argCount > PROBO_EXPORTS_CMD__CONFIG_VECTOR_SIZE) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__ILLEGAL_OBJECT_TYPE);
    }
    if (bodySize < PROBO_EXPORTS__BODY_SPECIAL_ARGS_OFFSET + argCount * PROBO_EXPORTS__CONF_STR_SIZE) {
        return PROBO_REQ__CLOSE;
    }
    ProboConfStr args[PROBO_EXPORTS_CMD__CONFIG_VECTOR_SIZE] = {};
    for (UINT32 i = 0; i < argCount; i++) {
        // At most 63 characters and a terminator, whatever the client sent.
        memcpy(args[i], pBody + PROBO_EXPORTS__BODY_SPECIAL_ARGS_OFFSET + i * PROBO_EXPORTS__CONF_STR_SIZE,
               PROBO_EXPORTS__CONF_STR_SIZE - 1);
    }
    if (expectedSize < proboExports_CalcSizeOfResponse(PROBO_EXPORTS_REQUEST_TYPE__SPECIAL_COM, nullptr, 0)) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__INSUFFICIENT_RESPONSE_BUFFER);
    }
    MosObj_Type *pType = mosObjType_GetPtrByID(objType);
    MosObj *pObj = pType != nullptr ? mosObjType_GetNthObj(pType, objIndex) : nullptr;
    if (pObj == nullptr) {
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__ILLEGAL_OBJECT_TYPE);
    }
    mosObj_Backdoor(pObj, pType, command, argCount, args);
    mosObjType_ReleaseNthObj(pType);
    proboReply_PutWord(pReply, PROBO_EXPORTS_RC__SUCCESS);
    return PROBO_REQ__REPLY;
}

ProboReq_Action proboReq_HandleRequest(const UINT8 *pBody, UINT32 bodySize, UINT32 expectedSize, UINT32 module,
                                       ProboReply *pReply)
{
    MOS_ASSERT(bodySize >= PROBO_EXPORTS__MESSAGE_MIN_SIZE);
    switch (proboReq_Word(pBody, 0)) {
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_NUM_OF_OBJECT_IN_CLASS:
        return proboReq_CountOfType(pBody, bodySize, expectedSize, pReply);
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_ALL_OBJECTS_IN_CLASS:
        return proboReq_AllOfType(pBody, bodySize, expectedSize, pReply);
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_MODULE_ID:
        return proboReq_Pair(pReply, expectedSize, module);
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_OBJECTS:
        return proboReq_Listed(pBody, bodySize, expectedSize, pReply);
    case PROBO_EXPORTS_REQUEST_TYPE__CRASH_MODULE:
        // Crashing the module on request is not offered.
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__ILLEGAL_OBJECT_TYPE);
    case PROBO_EXPORTS_REQUEST_TYPE__SPECIAL_COM:
        return proboReq_Special(pBody, bodySize, expectedSize, pReply);
    default:
        return proboReq_Error(pReply, expectedSize, PROBO_EXPORTS_RC__UNKNOWN_CMD);
    }
}
