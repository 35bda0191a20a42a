/*
 * Keeps a table of uthread classes, each with a copied set of attributes, a lock and a list of its
 * member uthreads. Init builds the table and hands out ids, which the other calls turn back into
 * table entries by index. Uthreads join and leave through a list node whose userData points to
 * their class, or is null when they are in none. Fini detaches the remaining nodes before it frees
 * the table, and each class is also registered as an object that can be queried by name.
 */
#include "umt/mos_umt_class.h"

#include <cstring>

#include "mos_assert.h"
#include "probo/probo_exports.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define MOS_UMT_CLASS__LOCK_CLASS ((MosContentionId)133)

static MosUmtClassMgr umtClassMgr_G;

static const CHAR_A *const MOS_UMT_CLASS__INVALID_NAME = "invalid";

// The class an id names; NULL for an invalid id.
static MosUmtClass *mosUmtClassMgr_Lookup(MosUmtClassId classId)
{
    // The check also bounds the index, so it has to come before the array access.
    if (!mosUmtClassId_IsValid(&classId)) {
        return nullptr;
    }
    return &umtClassMgr_G.classesArray[classId.opaqueLow];
}

BOOL mosUmtClassId_IsValid(const MosUmtClassId *pClassId)
{
    // The magic rejects ids that Init did not fill in, and the count bounds the index: with 3
    // classes, 0 to 2 pass. Before Init and after Fini the count is 0, so no id is valid.
    return (pClassId->opaqueHigh == MOS_UMT_CLASS_ID_MAGIC && pClassId->opaqueLow < umtClassMgr_G.classesNum) ? TRUE
                                                                                                               : FALSE;
}

void mosUmtClassMgr_Init(const MosUmt_ClassAttr *classAttrArray, UINT32 classesNum, MosUmtClassId *classIdArray)
{
    // Returning here leaves the array null and the object type unregistered, which is why Fini
    // does nothing in that case.
    if (classesNum == 0) {
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "No UMT classes are created");
        return;
    }
    MOS_ASSERT_DESC(umtClassMgr_G.classesArray == nullptr, "UMT classes initialised twice");
    MosUmtClass *pClasses =
        static_cast<MosUmtClass *>(mos_MemCalloc((UINT64)classesNum * sizeof(MosUmtClass), MOS_MAX_MALLOC_SIZE,
                                                 __func__, TRUE));
    MOS_ASSERT(pClasses != nullptr);
    mosObjType_RegObjType(&umtClassMgr_G.classObjType, mosUmtClass_QueryObj, mosUmtClass_DumpObj,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_UMT_CLASS, sizeof(MosUmtClassQuery));
    for (UINT32 i = 0; i < classesNum; i++) {
        MosUmtClass *pClass = &pClasses[i];
        // The attributes are copied, so the caller's array may go away after Init.
        memcpy(&pClass->attr, &classAttrArray[i], sizeof(pClass->attr));
        // Names are printed and registered as strings.
        pClass->attr.name[MOS_UMT_CLASS__TYPE_MAX_STR_LEN - 1] = '\0';
        mosFastlock_Create(&pClass->lock, MOS_UMT_CLASS__LOCK_CLASS);
        MOS_DLIST__RESET_LIST(&pClass->umtList);
        pClass->creationCounter = 0;
        // The registry keeps the name pointer; it points into the class, which
        // lives until the registration is gone.
        mosObjType_RegObj(&umtClassMgr_G.classObjType, &pClass->obj, pClass->attr.name);
        // The id carries the array index, so the third class gets 2 in its low part.
        classIdArray[i] = MosUmtClassId{i, MOS_UMT_CLASS_ID_MAGIC};
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Created class %s with id " MOS_UMT_CLASS_ID__FMT,
                  pClass->attr.name, MOS_UMT_CLASS_ID__ARGS(classIdArray[i]));
    }
    // Set only after the loop, so ids do not resolve while classes are still being built.
    umtClassMgr_G.classesArray = pClasses;
    umtClassMgr_G.classesNum = classesNum;
}

void mosUmtClassMgr_Fini(void)
{
    if (umtClassMgr_G.classesArray == nullptr) {
        return;
    }
    for (UINT32 i = 0; i < umtClassMgr_G.classesNum; i++) {
        MosUmtClass *pClass = &umtClassMgr_G.classesArray[i];
        // Unregistered first, because the registry still holds pointers to the object and its name
        // inside this class.
        mosObjType_UnregObj(&umtClassMgr_G.classObjType, &pClass->obj);
        mosFastlock_Acquire(&pClass->lock);
        if (!MOS_DLIST__IS_EMPTY(&pClass->umtList)) {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW,
                      "Warning: UMT list of class %s is not empty (contains %d elements)",
                      pClass->attr.name, (int)MOS_DLIST__GET_COUNT(&pClass->umtList));
        }
        // A uthread that dies later must find itself in no class rather than
        // in freed memory.
        MosUmtClassListNode *pNode;
        // With userData null, a later mosUmtClass_DelFromClass on the node returns before it
        // touches a lock or list.
        while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pClass->umtList)) != nullptr) {
            pNode->userData = nullptr;
        }
        mosFastlock_Release(&pClass->lock);
        mosFastlock_Destroy(&pClass->lock);
    }
    mos_MemFree(umtClassMgr_G.classesArray);
    mosObjType_UnregObjType(&umtClassMgr_G.classObjType);
    // Zeroing the count makes old ids invalid, and zeroing the array pointer lets Init run again.
    memset(&umtClassMgr_G, 0, sizeof(umtClassMgr_G));
}

UINT32 mosUmtClassMgr_GetClassesNum(void)
{
    return umtClassMgr_G.classesNum;
}

const CHAR_A *mosUmtClassMgr_GetClassName(MosUmtClassId classId)
{
    MosUmtClass *pClass = mosUmtClassMgr_Lookup(classId);
    // A valid id yields a pointer into the class itself, which must not be used after Fini.
    return pClass != nullptr ? pClass->attr.name : MOS_UMT_CLASS__INVALID_NAME;
}

const MosUmt_ClassAttr *mosUmtClassMgr_GetAttr(MosUmtClassId classId)
{
    MosUmtClass *pClass = mosUmtClassMgr_Lookup(classId);
    return pClass != nullptr ? mosUmtClass_GetAttr(pClass) : nullptr;
}

MosUmtClassListAnchor *mosUmtClassMgr_GetList(MosUmtClassId classId)
{
    MosUmtClass *pClass = mosUmtClassMgr_Lookup(classId);
    return pClass != nullptr ? mosUmtClass_GetList(pClass) : nullptr;
}

const MosUmt_ClassAttr *mosUmtClass_GetAttr(MosUmtClass *pClass)
{
    return &pClass->attr;
}

MosUmtClassListAnchor *mosUmtClass_GetList(MosUmtClass *pClass)
{
    return &pClass->umtList;
}

UINT32 mosUmtClass_GetCount(MosUmtClass *pClass)
{
    // Adding and removing change the list under this lock. The result may be out of date once the
    // guard is released.
    MosFastlockGuard guard(&pClass->lock);
    return MOS_DLIST__GET_COUNT(&pClass->umtList);
}

static void mosUmtClass_FillQuery(const MosUmtClass *pClass, MosUmtClassQuery *pQuery)
{
    // Only names are filled in below; the remaining fields stay zero, and neither the creation
    // counter nor the list length is reported.
    memset(pQuery, 0, sizeof(*pQuery));
    memcpy(pQuery->className, pClass->attr.name, sizeof(pQuery->className));
    snprintf(pQuery->classCountersArray[0].name, sizeof(pQuery->classCountersArray[0].name), "%s",
             "Class Generic Counter");
    snprintf(pQuery->umtStatsArray[0].name, sizeof(pQuery->umtStatsArray[0].name), "%s", "UMT Generic Stat");
    snprintf(pQuery->umtCountersArray[0].name, sizeof(pQuery->umtCountersArray[0].name), "%s",
             "UMT Generic Counter");
}

Mos_RC mosUmtClassMgr_Query(MosUmtClassId classId, MosUmtClassQuery *pQuery)
{
    MosUmtClass *pClass = mosUmtClassMgr_Lookup(classId);
    if (pClass == nullptr) {
        return MOS_RC__INVALID;
    }
    mosUmtClass_FillQuery(pClass, pQuery);
    return MOS_RC__SUCCESS;
}

// Query callback of the object type. It finds the class from its embedded obj, and pData must have
// room for a MosUmtClassQuery, the size given at registration.
void mosUmtClass_QueryObj(MosObj *pObj, const CHAR_A *, void *pData)
{
    mosUmtClass_FillQuery(MOS_START_OF_STRUCT(pObj, MosUmtClass, obj), static_cast<MosUmtClassQuery *>(pData));
}

void mosUmtClass_DumpObj(MosObj *, UINT32, UINT32, ProboConfStr *)
{
}

BOOL mosUmtClass_AddToClass(MosUmtClassId classId, MosUmtClassListNode *pClassRefNode, UINT32 *pPosInClass)
{
    // The node and position are reset before the lookup, so after a failed add the node belongs to
    // no class and can still be passed to mosUmtClass_DelFromClass.
    MOS_DLIST__RESET_NODE(pClassRefNode);
    pClassRefNode->userData = nullptr;
    *pPosInClass = 0;
    MosUmtClass *pClass = mosUmtClassMgr_Lookup(classId);
    if (pClass == nullptr) {
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Invalid UMT class ID " MOS_UMT_CLASS_ID__FMT,
                  MOS_UMT_CLASS_ID__ARGS(classId));
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Failed to get UMT class of ID " MOS_UMT_CLASS_ID__FMT,
                  MOS_UMT_CLASS_ID__ARGS(classId));
        return FALSE;
    }
    UINT32 count;
    {
        // Linking the node, setting its owner and taking its position happen under one lock, so
        // two uthreads added at once get different positions. Positions count creations, not
        // current members: after two adds (0 and 1) and one removal, the next uthread gets 2
        // although the list then holds two.
        MosFastlockGuard guard(&pClass->lock);
        MOS_DLIST__ADD_NODE_AT_TAIL(&pClass->umtList, pClassRefNode);
        pClassRefNode->userData = pClass;
        *pPosInClass = pClass->creationCounter++;
        // Read under the lock so that the trace, made after release, reports the length this add
        // produced.
        count = MOS_DLIST__GET_COUNT(&pClass->umtList);
    }
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Class %s now has %d UMTs",
              pClass->attr.name, (int)count);
    return TRUE;
}

void mosUmtClass_DelFromClass(MosUmtClassListNode *pClassRefNode)
{
    MosUmtClass *pClass = pClassRefNode->userData;
    // Null means the node was never added, was already removed, or was detached by Fini.
    if (pClass == nullptr) {
        return;
    }
    UINT32 count;
    {
        MosFastlockGuard guard(&pClass->lock);
        MOS_DLIST__REMOVE_NODE(&pClass->umtList, pClassRefNode);
        count = MOS_DLIST__GET_COUNT(&pClass->umtList);
    }
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Class %s now has %d UMTs",
              pClass->attr.name, (int)count);
    // Makes a repeated removal of the same node a no-op.
    pClassRefNode->userData = nullptr;
}
