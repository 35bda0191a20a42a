/*
 * Holds the server's uthread class table and the ids registered for it; registration fills the
 * ids, and lookups by type read them from then on.
 */
#include "tgt_umt/tgt_umt.h"

#include "common_umt/common_umt.h"
#include "mos_assert.h"

const MosUmt_ClassAttr classAttrArray_G[TGT_UMT__NUM_CLASSES] = {
    COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
    MOS_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
};

MosUmtClassId classIdArray_G[TGT_UMT__NUM_CLASSES];

void tgt_UmtClassInit(void)
{
    mosUmtClassMgr_Init(classAttrArray_G, TGT_UMT__NUM_CLASSES, classIdArray_G);
    // Needs the ids filled first: the getter asserts on an unregistered class.
    common_UmtClassInit(tgt_GetUmtClassId);
}

MosUmtClassId tgt_GetUmtClassId(UINT32 classType)
{
    MOS_ASSERT_DESC(classType < TGT_UMT__NUM_CLASSES, "unknown uthread class type");
    const MosUmtClassId classId = classIdArray_G[classType];
    MOS_ASSERT_DESC(mosUmtClassId_IsValid(&classId), "uthread class not registered");
    return classId;
}
