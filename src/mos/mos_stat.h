// A small running statistic of 32-bit samples: count, sum, sum of squares
// and maximum, restarting when the sum of squares would overflow. Nothing
// locks: the owner serialises access.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"

typedef struct MosStat {
    UINT64 sampleNum;     // samples counted since the last restart
    UINT64 total;         // their sum
    UINT64 totalPow2;     // the sum of their squares
    UINT64 max;           // largest sample ever
    UINT64 overflows;     // restarts caused by totalPow2 overflowing
    UINT64 discardValues; // samples refused for not fitting 32 bits
    BOOL bDataInCycles;   // samples are processor cycles
} MosStat;

// The snapshot handed to debug queries (leaves the process; padding is zero).
typedef struct MosStat_Query {
    UINT64 sampleNum;
    UINT64 max;
    UINT64 overflows;
    UINT64 totalPow2;
    UINT64 total;
    UINT64 discardValues;
    BOOL bDataInCycles;
} MosStat_Query;

static_assert(sizeof(MosStat_Query) == 56);
static_assert(offsetof(MosStat_Query, max) == 8);
static_assert(offsetof(MosStat_Query, overflows) == 16);
static_assert(offsetof(MosStat_Query, totalPow2) == 24);
static_assert(offsetof(MosStat_Query, total) == 32);
static_assert(offsetof(MosStat_Query, discardValues) == 40);
static_assert(offsetof(MosStat_Query, bDataInCycles) == 48);

// Zeroes every field and stores bDataInCycles.
void mosStat_InitEx(MosStat *pStat, BOOL bDataInCycles);
// mosStat_InitEx with bDataInCycles TRUE.
void mosStat_Init(MosStat *pStat);
// Zeroes every field.
void mosStat_Destroy(MosStat *pStat);
// Zeroes every field but bDataInCycles.
void mosStat_Reset(MosStat *pStat);
// Counts one sample; a value above 0xFFFFFFFF only counts as discarded.
void mosStat_AddValue(MosStat *pStat, UINT64 value);
// Fills *pQuery (owned by the caller) from the statistic.
void mosStat_Query(const MosStat *pStat, MosStat_Query *pQuery);
// Folds *pStatSrc into *pStatDst.
void mosStat_Aggregate(MosStat *pStatDst, const MosStat *pStatSrc);

// Layer hooks of the runtime's start-up: nothing to set up or tear down.
Mos_RC mosStatLayer_Init(void);
void mosStatLayer_Destroy(void);
