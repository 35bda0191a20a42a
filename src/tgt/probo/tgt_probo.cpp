/*
 * Builds the server's table of debug-query object types and publishes it through one pointer.
 * tgtProbo_Register fills the static table, pairing a query callback with an exported type number
 * and the size of the result struct, and sets the pointer as its last step. From then on
 * tgtProbo_Get hands out the table, and modules that test the pointer, such as the raid layer,
 * begin to register their objects. Registration therefore has to run before the first such object
 * is created, because an object that found the pointer null is not added later.
 */
#include "probo/tgt_probo.h"

#include <cstring>

#include "mos_assert.h"
#include "cmonitor/cmonitor.h"
#include "cont/cont_comb.h"
#include "cont/cont_dev.h"
#include "cont/cont_fcache_dev.h"
#include "cont/cont_head.h"
#include "cont/cont_rud.h"
#include "cont/cont_tgt.h"
#include "cont/cont_vol.h"
#include "cont/cont_vtree.h"
#include "fcache/fcache.h"
#include "file/file.h"
#include "ioh/ioh.h"
#include "kalive/kalive.h"
#include "probo/probo_exports.h"
#include "raid/raid.h"
#include "raid/raid_sync.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "zmp/zmp.h"

// Static storage, so the addresses of the type members stay valid for the life of the process.
_TgtProbo tgtProbo_g;
// Doubles as the "types are registered" flag; code that can run without the server's types tests
// it for null.
_TgtProbo *pTgtProbo_g = nullptr;

void tgtProbo_Register(void)
{
    // Has to come before the registrations, since it would wipe them. A member that is not
    // registered below, such as exmObjType, stays all zero.
    memset(static_cast<void *>(&tgtProbo_g), 0, sizeof(tgtProbo_g));
    // In the order of the server's table of debug-query types.
    mosObjType_RegObjType(&tgtProbo_g.fileObjType, file_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_FILE,
                          sizeof(FileQuery));
    mosObjType_RegObjType(&tgtProbo_g.kaliveObjType, kalive_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_KALIVE,
                          sizeof(KaliveQuery));
    mosObjType_RegObjType(&tgtProbo_g.conMonitorObjType, cmonitor_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_CON_MONITOR, sizeof(CmonitorQuery));
    mosObjType_RegObjType(&tgtProbo_g.iohObjType, ioh_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_IOH,
                          sizeof(IohQuery));
    mosObjType_RegObjType(&tgtProbo_g.rcacheObjType, rcache_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE,
                          sizeof(RcacheQuery));
    mosObjType_RegObjType(&tgtProbo_g.rcacheNetBufObjType, rcacheNetBuf_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_NET_BUF, sizeof(RcacheNetBufQuery));
    mosObjType_RegObjType(&tgtProbo_g.stmpObjType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP,
                          sizeof(StmpQuery));
    mosObjType_RegObjType(&tgtProbo_g.zmpObjType, zmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP,
                          sizeof(ZmpQuery));
    mosObjType_RegObjType(&tgtProbo_g.combObjType, contComb_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_COMB,
                          sizeof(ContCombQuery));
    // The size has to be that of the struct the callback writes: raid_Query casts its data pointer
    // to RaidLayerQuery without a check of its own.
    mosObjType_RegObjType(&tgtProbo_g.raidLayerObjType, raid_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_LAYER,
                          sizeof(RaidLayerQuery));
    mosObjType_RegObjType(&tgtProbo_g.raidObjType, raidSync_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_RAID,
                          sizeof(RaidQuery));
    mosObjType_RegObjType(&tgtProbo_g.raidPoolObjType, raidSyncPool_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_POOL, sizeof(RaidSyncPoolQuery));
    mosObjType_RegObjType(&tgtProbo_g.tgtObjType, contTgt_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_TGT,
                          sizeof(_TgtQuery));
    mosObjType_RegObjType(&tgtProbo_g.devObjType, contDev_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_DEV,
                          sizeof(PDevQuery));
    mosObjType_RegObjType(&tgtProbo_g.volObjType, contVol_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_VOL,
                          sizeof(ContVolQuery));
    mosObjType_RegObjType(&tgtProbo_g.headObjType, contHead_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD,
                          sizeof(ContHeadQuery));
    mosObjType_RegObjType(&tgtProbo_g.vtreeObjType, contVtree_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE,
                          sizeof(ContVtreeQuery));
    // The one type here that also passes a second callback, cont_DumpAllProbo.
    mosObjType_RegObjType(&tgtProbo_g.rudObjType, contRud_Query, cont_DumpAllProbo, PROBO_EXPORTS_OBJ_TYPE__TGT_RUD,
                          sizeof(_RudQuery));
    mosObjType_RegObjType(&tgtProbo_g.fcacheObjType, fcache_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_FCACHE,
                          sizeof(FcacheQuery));
    mosObjType_RegObjType(&tgtProbo_g.fcacheDevObjType, contFcacheDev_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_FCACHE_DEV, sizeof(FcacheFlashDev));
    mosObjType_RegObjType(&tgtProbo_g.perfParamsObjType, perf_params_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__TGT_PERF_PARAMS, sizeof(PerfParamsQuery));
    // Set last, so that code which sees a non-null pointer finds the registrations above already
    // made.
    pTgtProbo_g = &tgtProbo_g;
}

// For callers that cannot work without the types; optional users test pTgtProbo_g or go through
// the TGT_PROBO macros instead.
_TgtProbo *tgtProbo_Get(void)
{
    MOS_ASSERT_DESC(pTgtProbo_g != nullptr, "debug-query types of the server not registered");
    return pTgtProbo_g;
}
