/*
 * Accumulates samples into running sums, and copies or merges them on request. When the sum of
 * squares would wrap, the sums restart while the maximum and the restart count carry on. A whole
 * number is never above its square, so total stays at or below totalPow2 and one overflow check
 * covers both.
 */
#include "mos_stat.h"

#include <cstring>

namespace {
constexpr UINT64 MOS_STAT__MAX_SAMPLE = 0xFFFFFFFFull;

bool mosStat_SumOverflows(UINT64 a, UINT64 b)
{
    // Compares with the room left, as the sum itself would wrap: for b = 1 only a =
    // 0xFFFFFFFFFFFFFFFF overflows.
    return a > ~(UINT64)0 - b;
}
} // namespace

void mosStat_InitEx(MosStat *pStat, BOOL bDataInCycles)
{
    memset(pStat, 0, sizeof(*pStat));
    pStat->bDataInCycles = bDataInCycles;
}

void mosStat_Init(MosStat *pStat)
{
    mosStat_InitEx(pStat, TRUE);
}

void mosStat_Destroy(MosStat *pStat)
{
    memset(pStat, 0, sizeof(*pStat));
}

void mosStat_Reset(MosStat *pStat)
{
    // The flag is read before mosStat_InitEx clears the struct, so it survives.
    mosStat_InitEx(pStat, pStat->bDataInCycles);
}

void mosStat_AddValue(MosStat *pStat, UINT64 value)
{
    // Only 32-bit samples keep a square within 64 bits.
    if (value > MOS_STAT__MAX_SAMPLE) {
        pStat->discardValues++;
        return;
    }
    const UINT64 square = value * value;
    pStat->sampleNum++;
    if (value > pStat->max) {
        pStat->max = value;
    }
    // A sample is never above its square, so total cannot overflow before
    // totalPow2 does.
    if (mosStat_SumOverflows(pStat->totalPow2, square)) {
        // Two samples of 0xFFFFFFFF lead here: each square is 0xFFFFFFFE00000001, so the second
        // becomes the first sample of a new run.
        pStat->sampleNum = 1;
        pStat->total = value;
        pStat->totalPow2 = square;
        pStat->overflows++;
        return;
    }
    pStat->total += value;
    pStat->totalPow2 += square;
}

void mosStat_Query(const MosStat *pStat, MosStat_Query *pQuery)
{
    // Also clears the padding, which the assignments below do not reach.
    memset(pQuery, 0, sizeof(*pQuery));
    pQuery->sampleNum = pStat->sampleNum;
    pQuery->max = pStat->max;
    pQuery->overflows = pStat->overflows;
    pQuery->totalPow2 = pStat->totalPow2;
    pQuery->total = pStat->total;
    pQuery->discardValues = pStat->discardValues;
    pQuery->bDataInCycles = pStat->bDataInCycles;
}

void mosStat_Aggregate(MosStat *pStatDst, const MosStat *pStatSrc)
{
    // Merged before the overflow check so that the maximum survives a restart. Units are not
    // compared; both sides must use the same one.
    if (pStatSrc->max > pStatDst->max) {
        pStatDst->max = pStatSrc->max;
    }
    if (mosStat_SumOverflows(pStatDst->totalPow2, pStatSrc->totalPow2)) {
        pStatDst->sampleNum = 0;
        pStatDst->total = 0;
        pStatDst->totalPow2 = 0;
        pStatDst->overflows++;
        return;
    }
    pStatDst->sampleNum += pStatSrc->sampleNum;
    pStatDst->total += pStatSrc->total;
    pStatDst->totalPow2 += pStatSrc->totalPow2;
    pStatDst->overflows += pStatSrc->overflows;
    pStatDst->discardValues += pStatSrc->discardValues;
}

Mos_RC mosStatLayer_Init(void)
{
    return MOS_RC__SUCCESS;
}

void mosStatLayer_Destroy(void) {}
