/*
 * Fills memory in chunks so that a uthread clearing a large block lets others run in between. Both
 * thresholds live in one static struct, which creation clamps and destruction resets, with no lock
 * around it. The plain memset passes them to the generic one, which does the work.
 */
#include "umt/mos_umt_utils.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"

static MosUmtUtils_InitParams umtUtilsLayer_G = {MOS_UMT_UTILS__DEFAULT_TIMEOUT_MILLIS,
                                                 MOS_UMT_UTILS__DEFAULT_SIZE_BYTES};

Mos_RC mosUmtUtilsLayer_Create(const MosUmtUtils_InitParams *pParams)
{
    if (pParams == nullptr) {
        return MOS_RC__SUCCESS;
    }
    umtUtilsLayer_G.timeoutThreshold =
        pParams->timeoutThreshold > MOS_UMT_UTILS__MAX_TIMEOUT_MILLIS ? MOS_UMT_UTILS__MAX_TIMEOUT_MILLIS
                                                                      : pParams->timeoutThreshold;
    // The floor also keeps the chunk size nonzero, which the division in the generic memset relies
    // on.
    umtUtilsLayer_G.sizeThreshold =
        pParams->sizeThreshold < MOS_UMT_UTILS__MIN_SIZE_BYTES ? MOS_UMT_UTILS__MIN_SIZE_BYTES : pParams->sizeThreshold;
    return MOS_RC__SUCCESS;
}

void mosUmtUtilsLayer_Destroy(void)
{
    umtUtilsLayer_G = {MOS_UMT_UTILS__DEFAULT_TIMEOUT_MILLIS, MOS_UMT_UTILS__DEFAULT_SIZE_BYTES};
}

UINT64 mosUmtUtils_GetTimeoutInMilliSecondThreshold(void)
{
    return umtUtilsLayer_G.timeoutThreshold;
}

UINT64 mosUmtUtils_GetSizeInBytesThreshold(void)
{
    return umtUtilsLayer_G.sizeThreshold;
}

void mosUmtUtils_MemSet(void *pBlock, int value, UINT64 size)
{
    mosUmtUtils_MemSetGeneric(pBlock, value, size, umtUtilsLayer_G.timeoutThreshold, umtUtilsLayer_G.sizeThreshold);
}

void mosUmtUtils_MemSetGeneric(void *pBlock, int value, UINT64 size, UINT64 timeoutThreshold,
                               UINT64 sizeThreshold)
{
    if (mosUmt_GetUThreadHdlNoAssert() == nullptr) {
        MOS_ERROR(MOS_COMP_UTHREAD, "Illegal use of this function, not a UMT context");
        mosDbg_PanicPrepare(__FILE__, __func__, "ALWAYS_ASSERT", "", __LINE__);
        mosDbg_PanicDo();
    }
    MOS_ASSERT(pBlock != nullptr);
    UINT8 *pBytes = static_cast<UINT8 *>(pBlock);
    if (size < sizeThreshold) {
        memset(pBytes, value, size);
        return;
    }
    MosTicks_Cnt lastYield = mosTicks_GetCurrentThreadTick();
    // For 20 MiB and the default 8 MiB chunk this gives 2 full chunks, leaving 4 MiB for the last
    // memset.
    UINT64 numChunks = size / sizeThreshold;
    for (UINT64 i = 0; i < numChunks; i++) {
        memset(pBytes + i * sizeThreshold, value, sizeThreshold);
        MosTicks_Cnt now = mosTicks_GetCurrentThreadTick();
        // Checked only between chunks, so a slow chunk overruns the threshold before yielding; a
        // threshold of 0 yields after every chunk.
        if (mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, lastYield)) >= timeoutThreshold) {
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__MALLOC_CAUSED_YIELD, (UINT64)(uintptr_t)pBlock);
            mosUmt_Yield();
            // Read afresh so that thread time other uthreads used during the yield is not counted
            // here.
            lastYield = mosTicks_GetCurrentThreadTick();
        }
    }
    // Sets nothing when size is an exact multiple of the chunk.
    memset(pBytes + numChunks * sizeThreshold, value, size % sizeThreshold);
}
