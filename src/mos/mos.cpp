/*
 * Brings the runtime up and down from one table of 29 layers, each row pairing a create function
 * and its parameters with the matching destroy function. Start-up builds the rows from the start
 * record, copies them into a global table and hands that to the loader; shutdown passes the same
 * table back. Row order is the dependency order, so a layer may use those above it while it is
 * being created.
 */
#include "mos.h"

#include "mos_contention.h"
#include "mos_cpu.h"
#include "mos_diag_counters.h"
#include "mos_dynamic_array.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_hash.h"
#include "mos_mem_pool.h"
#include "mos_mem_tracker.h"
#include "mos_obj.h"
#include "mos_osc_cnt.h"
#include "mos_perf_stack.h"
#include "mos_stat.h"
#include "mos_t10dif.h"
#include "mos_ut.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/mos_blocking.h"
#include "usr/security/mos_security.h"

// Kept global because mos_Destroy needs the rows after mos_Init has returned. Its contents are
// zero until mos_Init fills it.
MosLoader_FuncPair mosLoadFuncs_G[MOS__NUM_LAYERS];

// A member's address, or NULL without parameters.
#define MOS__PARAM(pParams, member) ((pParams) != nullptr ? (void *)&(pParams)->member : nullptr)

// A new row goes below every layer it calls while loading: mosBWCLayer_Init converts seconds to
// ticks and so stands after mosTicks_Init. Rows hold addresses inside pParams, not copies, so the
// record must stay in place during the load. MOS__NUM_LAYERS has to grow with the list: too small
// does not compile, but too large leaves zeroed rows at the end without a compile error.
Mos_RC mos_Init(Mos_InitParam *pParams)
{
    // The OS threads need the registry, timers and pools need threads and
    // ticks, and the operating-system list needs all of them.
    const MosLoader_FuncPair rows[MOS__NUM_LAYERS] = {
        MOS_LOADER__ROW(mosUtilsLayer_Init, MOS__PARAM(pParams, mosUtils_Params), mosUtilsLayer_Destroy),
        MOS_LOADER__ROW(mosFastlockLayer_Create, MOS__PARAM(pParams, fastlockParams), mosFastlockLayer_Destroy),
        MOS_LOADER__ROW(mosMemTrackerLayer_Init, nullptr, mosMemTrackerLayer_Destroy),
        MOS_LOADER__ROW(MosContentionLayer_Create, nullptr, MosContentionLayer_Destroy),
        MOS_LOADER__ROW(mosCpuLayer_Create, MOS__PARAM(pParams, crcParams), mosCpu_Destroy),
        MOS_LOADER__ROW(mosCrcLayer_Create, MOS__PARAM(pParams, crcParams), mosCrcLayer_Destroy),
        MOS_LOADER__ROW(mosObjLayer_Create, nullptr, mosObjLayer_Destroy),
        MOS_LOADER__ROW(mosMemTrackerLayer_ProboRegister, nullptr, mosMemTrackerLayer_ProboUnregister),
        MOS_LOADER__ROW(mosHashLayer_Create, nullptr, mosHashLayer_Destroy),
        MOS_LOADER__ROW(mosTicks_Init, MOS__PARAM(pParams, ticksParams), mosTicks_Destroy),
        MOS_LOADER__ROW(mosOsThrdLayer_Create, MOS__PARAM(pParams, envSpecificParams.thrdParams),
                        mosOsThrdLayer_Destroy),
        MOS_LOADER__ROW(mosTimer_Init, MOS__PARAM(pParams, timerParams), mosTimer_Delete),
        MOS_LOADER__ROW(mosMemPoolLayer_Init, nullptr, mosMemPoolLayer_Destroy),
        MOS_LOADER__ROW(netIovInfo_Init, MOS__PARAM(pParams, smallIov_Params), netIovInfo_Destroy),
        MOS_LOADER__ROW(mosBWCLayer_Init, MOS__PARAM(pParams, bwcParams), mosBWCLayer_Destroy),
        MOS_LOADER__ROW(mosStatLayer_Init, nullptr, mosStatLayer_Destroy),
        MOS_LOADER__ROW(MosPerfLayer_Init, nullptr, MosPerfLayer_Destroy),
        MOS_LOADER__ROW(mosEnvSpecific_Create, MOS__PARAM(pParams, envSpecificParams), mosEnvSpecific_Destroy),
        MOS_LOADER__ROW(mosBlockingLayer_Init, nullptr, mosBlockingLayer_Destroy),
        MOS_LOADER__ROW(mosDynamicArrayLayer_Init, nullptr, mosDynamicArrayLayer_Destroy),
        MOS_LOADER__ROW(mosDynamicMemPoolLayer_Init, nullptr, mosDynamicMemPoolLayer_Destroy),
        MOS_LOADER__ROW(mosSecurityLayer_Load, nullptr, mosSecurityLayer_Destroy),
        MOS_LOADER__ROW(proboServer_Init, pParams, proboServer_Destroy),
        MOS_LOADER__ROW(mosDiagCounters_Init, nullptr, mosDiagCounters_Finit),
        MOS_LOADER__ROW(mosOscCntLayer_Init, nullptr, mosOscCntLayer_Destroy),
        MOS_LOADER__ROW(mosT10Dif_Init, nullptr, mosT10Dif_Destroy),
        MOS_LOADER__ROW(mosContention_RegisterProbo, nullptr, mosContention_UnregisterProbo),
        MOS_LOADER__ROW(mosCpuLayer_RegisterProbo, nullptr, mosCpuLayer_UnregisterProbo),
        MOS_LOADER__ROW(mosUt_LayerInit, nullptr, mosUt_LayerFinit),
    };
    // The rows are built in a local array because they depend on pParams, then copied before
    // loading starts, so the loader works on the table that outlives this call.
    for (UINT32 row = 0; row < MOS__NUM_LAYERS; row++) {
        mosLoadFuncs_G[row] = rows[row];
    }
    return mosLoader_Load(mosLoadFuncs_G, MOS__NUM_LAYERS);
}

// Relies on the table a previous mos_Init filled.
void mos_Destroy(void)
{
    mosLoader_Unload(mosLoadFuncs_G, MOS__NUM_LAYERS);
}
