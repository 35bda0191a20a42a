#include "usr/linux/mos_service.h"

#include <climits>
#include <unistd.h>

// Written by the main thread before the initialisation runs and read by
// whichever thread stops the service.
static MosService mosService_G;

void mosService_Start(PMosService_InitCK pInitCK, PMosService_StopCK pStopCK)
{
    __atomic_store_n(&mosService_G.pStopCK, pStopCK, __ATOMIC_RELEASE);
    __atomic_store_n(&mosService_G.pInitCK, pInitCK, __ATOMIC_RELEASE);
    if (pInitCK != nullptr) {
        pInitCK();
    }
    for (;;) {
        sleep(UINT_MAX);
    }
}

void mosService_Stop(void)
{
    PMosService_StopCK pStopCK = __atomic_load_n(&mosService_G.pStopCK, __ATOMIC_ACQUIRE);
    if (pStopCK != nullptr) {
        pStopCK();
    }
}
