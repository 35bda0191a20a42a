#include "probo/tgt_probo.h"

#include <cstring>

#include "mos_assert.h"
#include "cont/cont_comb.h"
#include "cont/cont_fcache_dev.h"
#include "cont/cont_head.h"
#include "cont/cont_vol.h"
#include "cont/cont_vtree.h"
#include "fcache/fcache.h"
#include "ioh/ioh.h"
#include "probo/probo_exports.h"
#include "rcache/rcache_netbuf.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "zmp/zmp.h"

_TgtProbo tgtProbo_g;
_TgtProbo *pTgtProbo_g = nullptr;

void tgtProbo_Register(void)
{
    memset(static_cast<void *>(&tgtProbo_g), 0, sizeof(tgtProbo_g));
    // In the order of the server's table of debug-query types.
    mosObjType_RegObjType(&tgtProbo_g.iohObjType, ioh_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_IOH,
                          sizeof(IohQuery));
    mosObjType_RegObjType(&tgtProbo_g.rcacheNetBufObjType, rcacheNetBuf_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_NET_BUF, sizeof(RcacheNetBufQuery));
    mosObjType_RegObjType(&tgtProbo_g.stmpObjType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP,
                          sizeof(StmpQuery));
    mosObjType_RegObjType(&tgtProbo_g.zmpObjType, zmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP,
                          sizeof(ZmpQuery));
    mosObjType_RegObjType(&tgtProbo_g.combObjType, contComb_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_COMB,
                          sizeof(ContCombQuery));
    mosObjType_RegObjType(&tgtProbo_g.volObjType, contVol_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_VOL,
                          sizeof(ContVolQuery));
    mosObjType_RegObjType(&tgtProbo_g.headObjType, contHead_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD,
                          sizeof(ContHeadQuery));
    mosObjType_RegObjType(&tgtProbo_g.vtreeObjType, contVtree_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE,
                          sizeof(ContVtreeQuery));
    mosObjType_RegObjType(&tgtProbo_g.fcacheObjType, fcache_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_FCACHE,
                          sizeof(FcacheQuery));
    mosObjType_RegObjType(&tgtProbo_g.fcacheDevObjType, contFcacheDev_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_FCACHE_DEV, sizeof(FcacheFlashDev));
    mosObjType_RegObjType(&tgtProbo_g.perfParamsObjType, perf_params_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_PERF_PARAMS, sizeof(PerfParamsQuery));
    pTgtProbo_g = &tgtProbo_g;
}

_TgtProbo *tgtProbo_Get(void)
{
    MOS_ASSERT_DESC(pTgtProbo_g != nullptr, "debug-query types of the server not registered");
    return pTgtProbo_g;
}
