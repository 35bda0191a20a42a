// Performance stacks: a processor-cycle profiler for code paths that run
// through numbered stages. A profile holds up to 16 stages and a total
// stage, each with a running statistic and a histogram of the cycles its
// samples took. Stack samples nest (starting a stage pauses the one below
// it); linear samples follow one another (starting a stage ends the previous
// one). A sample belongs to one caller and may move between OS threads,
// which it counts; stages are shared and take their lock to record.
#pragma once

#include <cstddef>

#include "mos_histogram.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_stat.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"

#define MOS_PERF__MAX_STAGES 16
#define MOS_PERF__STAGE_NAME_LEN 32
#define MOS_PERF__CONTEXT_DESC_LEN 64
// Every stage's histogram: expected samples of 0 to 2e9 cycles, 32 buckets,
// none narrower than 20000 cycles after rebalancing.
#define MOS_PERF__STAGE_EXPECTED_MIN_CYCLES 0ull
#define MOS_PERF__STAGE_EXPECTED_MAX_CYCLES 2000000000ull
#define MOS_PERF__STAGE_MIN_BUCKET_CYCLES 20000ull
#define MOS_PERF__STAGE_NUM_BUCKETS 32
#define MOS_PERF__TOTAL_STAGE_NAME "Total stack execution"
// Debug command that resets a profile.
#define MOS_PERF__BACKDOOR_OP_RESET 1

typedef struct MosPerfStage {
    CHAR_A stageName[MOS_PERF__STAGE_NAME_LEN];
    MosHistogram histogram; // cycles per sample
    MosStat stat;           // cycles per sample
    MosFastlock_Base lock;  // guards histogram, stat and numSamplesFinished
    UINT64 numSamplesStarted; // atomic: starts do not take the lock
    UINT64 numSamplesFinished;
} MosPerfStage;

typedef struct MosPerfStack {
    CHAR_A contextDescription[MOS_PERF__CONTEXT_DESC_LEN];
    UINT32 numStages;
    UINT8 stageIds[MOS_PERF__MAX_STAGES]; // the id given for each position
    MosPerfStage stages[MOS_PERF__MAX_STAGES];
    MosPerfStage totalStage;
    MosStat ctxSwitchStat; // OS-thread changes per completed sample; under totalStage.lock
    MosObj obj;            // unnamed debug-query object
    UINT32 bTotalStageInitialized : 1;
} MosPerfStack, MosPerfLinear;

typedef struct MosPerfStage_Desc {
    UINT8 id;
    const CHAR_A *pDescription;
} MosPerfStage_Desc;

typedef struct MosPerfSample {
    UINT64 startCycles; // 0 when not running
    BOOL isPaused;
    UINT64 cyclesTillNow; // accumulated before the last pause
} MosPerfSample;

typedef struct MosPerfStack_Sample {
    UINT8 currStackFrame;
    UINT8 stages[MOS_PERF__MAX_STAGES]; // stage id of each frame
    MosPerfSample samples[MOS_PERF__MAX_STAGES];
    MosPerfSample totalSample;
    MosOsThrd_ID threadID; // OS thread last seen; 0 before the first start
    UINT64 numThreadSwitches;
    MosPerfStack *pStack;
} MosPerfStack_Sample;

typedef struct MosPerfLinear_Sample {
    MosPerfSample sample;
    MosPerfSample totalSample;
    UINT64 numThreadSwitches;
    MosPerfLinear *pLinear;
    BOOL bFirstSample;
    UINT8 stageId;
    MosOsThrd_ID threadID;
} MosPerfLinear_Sample;

// Debug-query records.
typedef struct MosPerfStage_Query {
    MosHistogram_Query histogram;
    MosStat_Query stat;
    CHAR_A stageName[MOS_PERF__STAGE_NAME_LEN];
    UINT64 numSamplesStarted;
    UINT64 numSamplesFinished;
} MOS_PACKED MosPerfStage_Query;

static_assert(sizeof(MosPerfStage_Query) == 928);
static_assert(offsetof(MosPerfStage_Query, stat) == 824);
static_assert(offsetof(MosPerfStage_Query, stageName) == 880);
static_assert(offsetof(MosPerfStage_Query, numSamplesStarted) == 912);
static_assert(offsetof(MosPerfStage_Query, numSamplesFinished) == 920);

typedef struct MosPerfStack_Query {
    MosPerfStage_Query stages[MOS_PERF__MAX_STAGES];
    MosPerfStage_Query totalStage;
    MosStat_Query ctxSwitchStat;
    CHAR_A contextDescription[MOS_PERF__CONTEXT_DESC_LEN];
    UINT32 numStages;
} MOS_PACKED MosPerfStack_Query;

static_assert(sizeof(MosPerfStack_Query) == 15900);
static_assert(offsetof(MosPerfStack_Query, totalStage) == 14848);
static_assert(offsetof(MosPerfStack_Query, ctxSwitchStat) == 15776);
static_assert(offsetof(MosPerfStack_Query, contextDescription) == 15832);
static_assert(offsetof(MosPerfStack_Query, numStages) == 15896);

// The 14 stages of the server's default linear profile, id = position.
// clang-format off
#define MOS_PERF_DEFAULT_LINEAR_STAGE_LIST(X) \
    X(0, "Rcv message header") \
    X(1, "Process rcv message header") \
    X(2, "Alloc rcv buffer") \
    X(3, "Rcv message data") \
    X(4, "Notify on rcv message") \
    X(5, "Rcv RPC create") \
    X(6, "Rcv RPC queued for NetGrp") \
    X(7, "Rcv RPC process in NetGrp") \
    X(8, "Tgt Pri Read IO processing") \
    X(9, "Tgt Pri Write IO processing") \
    X(10, "Tgt other IO processing") \
    X(11, "Tgt Send IO response") \
    X(12, "NetSock get send permission") \
    X(13, "NetSock send")
// clang-format on

#define MOS_PERF__NUM_DEFAULT_LINEAR_STAGES 14
extern const MosPerfStage_Desc mosPerfDefaultLinearStages_G[MOS_PERF__NUM_DEFAULT_LINEAR_STAGES];

// Where cycles come from: the processor's time-stamp counter, or a source a
// test puts in place (NULL restores the counter).
typedef UINT64 (*MosPerf_GetCyclesFunc)(void);
void MosPerf_SetCyclesSource(MosPerf_GetCyclesFunc pGetCycles);

// Registers the profiles' debug-query type (the registry must exist) and
// creates the layer's lock; MOS_RC__SUCCESS.
Mos_RC MosPerfLayer_Init(void);
// Destroys the default profiles that exist, removes the type and the lock.
void MosPerfLayer_Destroy(void);

// Sets up a profile (the caller's, or with NULL the layer's default one)
// with numStages stages named by pStagesDesc. MOS_RC__INVALID for more than
// 16 stages or a descriptor id not below numStages; MOS_RC__ALREADY_EXISTS
// when the default profile exists; a stage's histogram failure is returned
// with nothing left set up.
Mos_RC MosPerfStack_Init(MosPerfStack *pStack, const CHAR_A *pContextDescription, UINT32 numStages,
                         const MosPerfStage_Desc *pStagesDesc);
Mos_RC MosPerfLinear_Init(MosPerfLinear *pLinear, const CHAR_A *pContextDescription, UINT32 numStages,
                          const MosPerfStage_Desc *pStagesDesc);
// Destroys every stage and zeroes the profile; NULL is ignored.
void MosPerfStack_Destroy(MosPerfStack *pStack);
void MosPerfLinear_Destroy(MosPerfLinear *pLinear);
// Zeroes every stage's statistic and histogram counts.
void MosPerfStack_Reset(MosPerfStack *pStack);
void MosPerfLinear_Reset(MosPerfLinear *pLinear);
// The debug-query record of a profile into *pQuery (the caller's).
void MosPerfStack_FillQuery(MosPerfStack *pStack, MosPerfStack_Query *pQuery);
// Debug-query callbacks of a profile's object: its MosPerfStack_Query; op
// MOS_PERF__BACKDOOR_OP_RESET resets it, other ops do nothing.
void MosPerfStackQuery(MosObj *pObj, const CHAR_A *pName, void *pData);
void MosPerfStackBackDoor(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);
// The layer's default profiles; NULL when not set up.
MosPerfStack *MosPerfStack_GetDefault(void);
MosPerfLinear *MosPerfLinear_GetDefault(void);

// One stage; MOS_RC__NO_RESOURCES when its histogram cannot be set up.
Mos_RC MosPerfStage_Init(MosPerfStage *pStage, const CHAR_A *pStageName, UINT64 expectedMinSample,
                         UINT64 expectedMaxSample, UINT64 minBucketSize, UINT32 numHistogramBuckets);
void MosPerfStage_Destroy(MosPerfStage *pStage);
void MosPerfStage_Reset(MosPerfStage *pStage);

// One measurement on a stage: start, pause and resume (only a paused sample
// may resume), stop records the cycles on the stage.
void MosPerfSample_Start(MosPerfSample *pSample, MosPerfStage *pStage);
void MosPerfSample_Pause(MosPerfSample *pSample, MosPerfStage *pStage);
void MosPerfSample_Resume(MosPerfSample *pSample, MosPerfStage *pStage);
void MosPerfSample_Stop(MosPerfSample *pSample, MosPerfStage *pStage);

// Nested sampling on pStack (NULL: the default stack, when it exists; a
// sample without a profile is ignored). A stage id not below the profile's
// stage count, nesting deeper than its stage count, or a stop without a
// running frame is a broken invariant.
void MosPerfStackSample_Init(MosPerfStack_Sample *pSample, MosPerfStack *pStack);
void MosPerfStackSample_Start(MosPerfStack_Sample *pSample, UINT8 stageId);
void MosPerfStackSample_Stop(MosPerfStack_Sample *pSample);

// Sequential sampling on pLinear (NULL: the default linear profile, when it
// exists; a sample without a profile is ignored).
void MosPerfLinearSample_Init(MosPerfLinear_Sample *pSample, MosPerfLinear *pLinear);
void MosPerfLinearSample_Start(MosPerfLinear_Sample *pSample, UINT8 stageId);
void MosPerfLinearSample_Stop(MosPerfLinear_Sample *pSample);
