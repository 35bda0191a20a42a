// The runtime's start-up: every runtime layer in the one order they depend
// on each other, loaded from the start parameters that the configuration
// loader builds.
#pragma once

#include <cstddef>

#include "mos_bwc.h"
#include "mos_crc.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "probo/server/probo_server.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_env_specific.h"
#include "usr/mos_loader.h"
#include "usr/mos_net_iov.h"
#include "usr/mos_utils.h"

typedef struct _Mos_InitParam {
    ProboServer_InitParam proboParams; // first: the debug-query server receives the whole record
    MosBWC_InitParams bwcParams;
    MosTimer_InitParam timerParams;
    MosFastlock_InitParams fastlockParams;
    MosEnvSpecific_InitParams envSpecificParams;
    MosCrc_InitParams crcParams;
    MosTicks_InitParams ticksParams;
    MosNetSmallIov_InitParams smallIov_Params;
    MosUtils_InitParams mosUtils_Params;
} Mos_InitParam;
static_assert(offsetof(Mos_InitParam, proboParams) == 0);

// Rows of the runtime's list in this build.
#define MOS__NUM_LAYERS 29

extern MosLoader_FuncPair mosLoadFuncs_G[MOS__NUM_LAYERS];

// Fills the runtime's list from pParams (NULL: every layer gets NULL) and
// loads it: MOS_RC__SUCCESS, or the first failing layer's code after the
// layers before it have been unloaded.
Mos_RC mos_Init(Mos_InitParam *pParams);
// Unloads every layer, the last first.
void mos_Destroy(void);
