/*
 * Builds the ordered table of operating-system layers and hands it to the loader. Creation fills
 * the global table from the caller's parameters; destruction passes the same table back, so it
 * relies on an earlier creation.
 */
#include "usr/mos_env_specific.h"

#include <cstdlib>

#include "usr/linux/mos_sock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_cyclic_file.h"
#include "usr/mos_io.h"
#include "usr/mos_once.h"

MosLoader_FuncPair mosEnvSpecificLoadFuncs_G[MOS_ENV_SPECIFIC__NUM_LAYERS];

// A member's address, or NULL without parameters.
#define MOS_ENV_SPECIFIC__PARAM(pParams, member) ((pParams) != nullptr ? (void *)&(pParams)->member : nullptr)

Mos_RC mosEnvSpecific_Create(MosEnvSpecific_InitParams *pParams)
{
    srand48((long)mosTicks_GetCurrentTick());
    // The debug layer opens its panic-record file through the cyclic-file layer, so that row comes
    // first. The debug row takes pParams itself, which is also the address of its first member,
    // dbgParams. A row too few would leave a zeroed entry for the loader; one too many would not
    // compile.
    const MosLoader_FuncPair rows[MOS_ENV_SPECIFIC__NUM_LAYERS] = {
        MOS_LOADER__ROW(mosCyclicFileLayer_Create, nullptr, mosCyclicFileLayer_Destroy),
        MOS_LOADER__ROW(mosDbgLayer_Create, pParams, mosDbgLayer_Destroy),
        MOS_LOADER__ROW(mosTrcLayer_Create, MOS_ENV_SPECIFIC__PARAM(pParams, trcParams), mosTrcLayer_Destroy),
        MOS_LOADER__ROW(mosFifoLayer_Create, MOS_ENV_SPECIFIC__PARAM(pParams, fifoParams), mosFifoLayer_Destroy),
        MOS_LOADER__ROW(mosNetLayer_Create, nullptr, mosNetLayer_Destroy),
        MOS_LOADER__ROW(mosIOLayer_Init, nullptr, mosIOLayer_Destroy),
        MOS_LOADER__ROW(mosAsyncIOLayer_Create, MOS_ENV_SPECIFIC__PARAM(pParams, asyncIoParams),
                        mosAsyncIOLayer_Destroy),
        MOS_LOADER__ROW(mosOnceLayer_Create, nullptr, mosOnceLayer_Destroy),
        MOS_LOADER__ROW(mosShmLayer_Create, MOS_ENV_SPECIFIC__PARAM(pParams, shmParams), mosShmLayer_Destroy),
        MOS_LOADER__ROW(mosMediaLayer_Create, MOS_ENV_SPECIFIC__PARAM(pParams, mediaParams),
                        mosMediaLayer_Destroy),
    };
    // The rows depend on this call's pParams, so they are built locally and copied to the table
    // that outlives the call.
    for (UINT32 row = 0; row < MOS_ENV_SPECIFIC__NUM_LAYERS; row++) {
        mosEnvSpecificLoadFuncs_G[row] = rows[row];
    }
    return mosLoader_Load(mosEnvSpecificLoadFuncs_G, MOS_ENV_SPECIFIC__NUM_LAYERS);
}

void mosEnvSpecific_Destroy(void)
{
    mosLoader_Unload(mosEnvSpecificLoadFuncs_G, MOS_ENV_SPECIFIC__NUM_LAYERS);
}
