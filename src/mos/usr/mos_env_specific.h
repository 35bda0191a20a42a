// The operating-system part of the runtime, started as one layer of the
// runtime's list: its own list of layers, loaded and unloaded in order.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_shm.h"
#include "usr/mos_async_io.h"
#include "usr/mos_debug.h"
#include "usr/mos_fifo.h"
#include "usr/mos_loader.h"
#include "usr/mos_media.h"
#include "usr/mos_trace.h"

typedef struct _MosEnvSpecific_InitParams {
    MosDbg_InitParams dbgParams; // first: the debug layer receives the whole record
    MosTrc_InitParams trcParams;
    MosOsThrd_InitParams thrdParams;
    MosShm_InitParams shmParams;
    MosAsyncIO_InitParams asyncIoParams;
    MosFifo_InitParams fifoParams;
    MosMedia_InitParams mediaParams;
} MosEnvSpecific_InitParams;
static_assert(offsetof(MosEnvSpecific_InitParams, dbgParams) == 0);

// Rows of the operating-system list in this build.
#define MOS_ENV_SPECIFIC__NUM_LAYERS 10

extern MosLoader_FuncPair mosEnvSpecificLoadFuncs_G[MOS_ENV_SPECIFIC__NUM_LAYERS];

// Seeds the process's 48-bit random numbers with the tick count, fills the
// list from pParams (NULL: every layer gets NULL) and loads it; the first
// failing layer's code after undoing the ones before it.
Mos_RC mosEnvSpecific_Create(MosEnvSpecific_InitParams *pParams);
// Unloads the list, the last layer first.
void mosEnvSpecific_Destroy(void);
