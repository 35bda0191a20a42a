/*
 * Keeps one process-wide getter and forwards each class id request to it, so common_UmtClassInit
 * must run before the first common_GetUmtClassId.
 */
#include "common_umt/common_umt.h"

#include "mos_assert.h"

PCommon_GetUmtClassIdFunc common_GetClassIdFunc_G = nullptr;

void common_UmtClassInit(PCommon_GetUmtClassIdFunc getter)
{
    MOS_ASSERT(getter != nullptr);
    common_GetClassIdFunc_G = getter;
}

MosUmtClassId common_GetUmtClassId(UINT32 classType)
{
    MOS_ASSERT_DESC(common_GetClassIdFunc_G != nullptr, "no uthread class getter installed");
    return common_GetClassIdFunc_G(classType);
}
