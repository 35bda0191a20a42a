#include "usr/mos_media.h"

#include <cstring>

static MosMediaLayer mosMediaLayer_G;

Mos_RC mosMediaLayer_Create(const MosMedia_InitParams *pParams)
{
    memset(&mosMediaLayer_G, 0, sizeof(mosMediaLayer_G));
    if (pParams != nullptr) {
        mosMediaLayer_G.params = *pParams;
    }
    return MOS_RC__SUCCESS;
}

void mosMediaLayer_Destroy(void)
{
}

const MosMedia_InitParams *mosMediaLayer_GetParams(void)
{
    return &mosMediaLayer_G.params;
}
