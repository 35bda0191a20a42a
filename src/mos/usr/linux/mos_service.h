// Service frame of a component's process: the main OS thread runs the
// component's initialisation and then sleeps for good; all work happens on
// other threads. Stopping (SIGTERM, the command FIFO's "SHUTDOWN") runs the
// component's stop routine.
#pragma once

#include "mos_types.h"

typedef void (*PMosService_InitCK)(void);
typedef void (*PMosService_StopCK)(void);

typedef struct _MosService {
    PMosService_InitCK pInitCK;
    PMosService_StopCK pStopCK;
} MosService;

// Stores both routines, runs pInitCK and sleeps for ever.
[[noreturn]] void mosService_Start(PMosService_InitCK pInitCK, PMosService_StopCK pStopCK);
// Runs the stop routine on the calling thread when one is stored; returns
// when it returns.
void mosService_Stop(void);
