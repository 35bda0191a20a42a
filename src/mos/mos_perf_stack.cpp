/*
 * Profiles code paths by processor cycles, per stage and over a whole run. The layer must be
 * initialized first, because setting up a profile registers it as a debug-query object of the
 * layer's type. A sample holds the private state of one run: starting it reads the cycle source,
 * and stopping it adds the elapsed cycles to a shared stage under that stage's lock. Stack and
 * linear profiles share one structure and one setup path and differ in how their samples move
 * between stages. Queries and resets reach a profile through its embedded object while samples may
 * be running.
 */
#include "mos_perf_stack.h"

#include <atomic>
#include <cstring>
#include <x86intrin.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_PERF__LOCK_ID 90
// Shared by all stage locks, the total stage's included; no function here holds two of them at
// once.
#define MOS_PERF__STAGE_LOCK_RANK 16
#define MOS_PERF__LAYER_LOCK_RANK 9

// Built from the header's list, so ids and names have one source. The array size is a separate
// constant: a list shorter than it would leave zeroed entries with id 0 and no name.
const MosPerfStage_Desc mosPerfDefaultLinearStages_G[MOS_PERF__NUM_DEFAULT_LINEAR_STAGES] = {
#define MOS_PERF__DEFAULT_STAGE(id, name) {id, name},
    MOS_PERF_DEFAULT_LINEAR_STAGE_LIST(MOS_PERF__DEFAULT_STAGE)
#undef MOS_PERF__DEFAULT_STAGE
};

namespace {

// The default profiles are set up under the lock; samples look at the flags
// without it, so the flags are atomics.
struct MosPerf_Layer {
    // Caller-owned profiles register with this type too, not just the two default ones.
    MosObj_Type objType;
    MosFastlock_Base lock;
    MosPerfStack defStack;
    MosPerfLinear defLinear;
    std::atomic<BOOL> bDefStackInitialized;
    std::atomic<BOOL> bDefLinearInitialized;
};

MosPerf_Layer mosPerfLayer_G;

UINT64 mosPerf_ReadTsc(void)
{
    return __rdtsc();
}

// Relaxed order is enough because the pointer publishes no other data.
std::atomic<MosPerf_GetCyclesFunc> perfGetCycles_G{mosPerf_ReadTsc};

UINT64 mosPerf_Cycles()
{
    return perfGetCycles_G.load(std::memory_order_relaxed)();
}

// Zeroing first covers a null source and keeps the last byte as terminator: a 32-byte name takes
// at most 31 characters, and longer text is cut. dstSize must be at least 1.
void mosPerf_CopyText(CHAR_A *pDst, const CHAR_A *pSrc, size_t dstSize)
{
    memset(pDst, 0, dstSize);
    if (pSrc != nullptr) {
        strncpy(pDst, pSrc, dstSize - 1);
    }
}

// Checks the descriptors before anything is set up. With 3 stages the ids 0 to 2 pass and 3 is
// refused; repeated ids are not detected, and zero stages pass without pStagesDesc being read.
Mos_RC mosPerf_CheckStages(UINT32 numStages, const MosPerfStage_Desc *pStagesDesc)
{
    if (numStages > MOS_PERF__MAX_STAGES) {
        MOS_TRACE(MOS_COMP_MOS_PROFILING, MOS_FREQ_HIGH, "Number of frames %d too big, expected max %d\n\n",
                  (int)numStages, MOS_PERF__MAX_STAGES);
        return MOS_RC__INVALID;
    }
    for (UINT32 j = 0; j < numStages; j++) {
        if (pStagesDesc[j].id >= numStages) {
            MOS_TRACE(MOS_COMP_MOS_PROFILING, MOS_FREQ_HIGH, "Frame id %d is invalid, expected max id %d\n\n",
                      (int)pStagesDesc[j].id, (int)numStages);
            return MOS_RC__INVALID;
        }
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosPerf_InitStageDefault(MosPerfStage *pStage, const CHAR_A *pName)
{
    return MosPerfStage_Init(pStage, pName, MOS_PERF__STAGE_EXPECTED_MIN_CYCLES, MOS_PERF__STAGE_EXPECTED_MAX_CYCLES,
                             MOS_PERF__STAGE_MIN_BUCKET_CYCLES, MOS_PERF__STAGE_NUM_BUCKETS);
}

// Sets up a validated profile; on failure nothing stays set up.
Mos_RC mosPerf_SetUp(MosPerfStack *pStack, const CHAR_A *pContextDescription, UINT32 numStages,
                     const MosPerfStage_Desc *pStagesDesc)
{
    memset(pStack, 0, sizeof(*pStack));
    mosPerf_CopyText(pStack->contextDescription, pContextDescription, sizeof(pStack->contextDescription));
    Mos_RC rc = mosPerf_InitStageDefault(&pStack->totalStage, MOS_PERF__TOTAL_STAGE_NAME);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    pStack->bTotalStageInitialized = 1;
    for (UINT32 j = 0; j < numStages; j++) {
        // The id is only recorded here. Samples use their stageId directly as a position in
        // stages, so descriptors should be listed with id equal to position.
        pStack->stageIds[j] = pStagesDesc[j].id;
        rc = mosPerf_InitStageDefault(&pStack->stages[j], pStagesDesc[j].pDescription);
        if (rc != MOS_RC__SUCCESS) {
            MosPerfStack_Destroy(pStack);
            return rc;
        }
        // Raised only after the stage is complete, so cleanup covers exactly the finished ones: if
        // position 3 fails, stages 0 to 2 are destroyed.
        pStack->numStages = j + 1;
    }
    mosStat_InitEx(&pStack->ctxSwitchStat, FALSE);
    // Registered last, so a debug query never finds a half-built profile.
    mosObjType_RegObj(&mosPerfLayer_G.objType, &pStack->obj, nullptr);
    return MOS_RC__SUCCESS;
}

// Common path of both profile kinds. A caller's own profile is set up without the layer lock; with
// a null pStack the lock makes the flag check and the setup one step, so two threads cannot both
// build the default.
Mos_RC mosPerf_Init(MosPerfStack *pStack, MosPerfStack *pDefault, std::atomic<BOOL> *pbDefaultInitialized,
                    const CHAR_A *pContextDescription, UINT32 numStages, const MosPerfStage_Desc *pStagesDesc)
{
    Mos_RC rc = mosPerf_CheckStages(numStages, pStagesDesc);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (pStack != nullptr) {
        return mosPerf_SetUp(pStack, pContextDescription, numStages, pStagesDesc);
    }
    MosFastlockGuard guard(&mosPerfLayer_G.lock);
    if (pbDefaultInitialized->load(std::memory_order_relaxed)) {
        return MOS_RC__ALREADY_EXISTS;
    }
    rc = mosPerf_SetUp(pDefault, pContextDescription, numStages, pStagesDesc);
    if (rc == MOS_RC__SUCCESS) {
        // Release order pairs with the acquire load in the GetDefault functions: a thread that
        // sees TRUE also sees the finished profile. After a failure the flag stays FALSE and setup
        // can be tried again.
        pbDefaultInitialized->store(TRUE, std::memory_order_release);
    }
    return rc;
}

void mosPerf_DestroyDefault(MosPerfStack *pDefault, std::atomic<BOOL> *pbDefaultInitialized)
{
    // The exchange lets just one caller destroy the profile and hides it from new samples first.
    // Samples that already hold the pointer must have ended.
    if (pbDefaultInitialized->exchange(FALSE)) {
        MosPerfStack_Destroy(pDefault);
    }
}

void mosPerf_FillStageQuery(MosPerfStage *pStage, MosPerfStage_Query *pOut)
{
    // The output record is packed, so its stat member has no guaranteed alignment; the statistic
    // is filled in an aligned local and then copied.
    MosStat_Query stat;
    MosFastlockGuard guard(&pStage->lock);
    mosHistogram_Query(&pStage->histogram, &pOut->histogram);
    mosStat_Query(&pStage->stat, &stat);
    memcpy(&pOut->stat, &stat, sizeof(stat));
    memcpy(pOut->stageName, pStage->stageName, sizeof(pOut->stageName));
    pOut->stageName[MOS_PERF__STAGE_NAME_LEN - 1] = '\0';
    // Starts bypass the lock, so this count needs an atomic load and may already include samples
    // that are still running.
    pOut->numSamplesStarted = __atomic_load_n(&pStage->numSamplesStarted, __ATOMIC_RELAXED);
    pOut->numSamplesFinished = pStage->numSamplesFinished;
}

// Counts a move to another OS thread since the sample last looked; the
// first look only records the thread.
void mosPerf_NoteThread(MosOsThrd_ID *pThreadID, UINT64 *pNumThreadSwitches)
{
    // A move is seen only when a sample call looks: going to another thread and back between two
    // looks counts nothing. The remembered thread outlives the sample's end, so reusing the sample
    // on another thread counts one switch.
    const MosOsThrd_ID tid = mosOsThrd_GetCurThrdID();
    if (*pThreadID != 0 && *pThreadID != tid) {
        (*pNumThreadSwitches)++;
    }
    *pThreadID = tid;
}

// Ends a whole sample: the total stage's measurement and the thread-switch
// statistic, which the total stage's lock guards.
void mosPerf_FinishSample(MosPerfStack *pStack, MosPerfSample *pTotalSample, UINT64 *pNumThreadSwitches)
{
    // Takes and releases the total stage's lock itself, so it has to come before the guard below.
    MosPerfSample_Stop(pTotalSample, &pStack->totalStage);
    MosFastlockGuard guard(&pStack->totalStage.lock);
    mosStat_AddValue(&pStack->ctxSwitchStat, *pNumThreadSwitches);
    *pNumThreadSwitches = 0;
}

} // namespace

// A replacement source should not return 0 when a sample starts, because startCycles 0 means not
// running. Swap sources while no sample runs, or a difference would mix two clocks.
void MosPerf_SetCyclesSource(MosPerf_GetCyclesFunc pGetCycles)
{
    perfGetCycles_G.store(pGetCycles != nullptr ? pGetCycles : mosPerf_ReadTsc, std::memory_order_relaxed);
}

Mos_RC MosPerfLayer_Init(void)
{
    mosObjType_RegObjType(&mosPerfLayer_G.objType, MosPerfStackQuery, MosPerfStackBackDoor,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_EXECUTION_STACK, sizeof(MosPerfStack_Query));
    memset(&mosPerfLayer_G.defStack, 0, sizeof(mosPerfLayer_G.defStack));
    memset(&mosPerfLayer_G.defLinear, 0, sizeof(mosPerfLayer_G.defLinear));
    mosPerfLayer_G.bDefStackInitialized.store(FALSE);
    mosPerfLayer_G.bDefLinearInitialized.store(FALSE);
    mosFastlock_CreateWithRank(&mosPerfLayer_G.lock, MOS_PERF__LOCK_ID, MOS_PERF__LAYER_LOCK_RANK);
    return MOS_RC__SUCCESS;
}

void MosPerfLayer_Destroy(void)
{
    // The default profiles go before the type, since destroying them unregisters their objects
    // from it. Caller-owned profiles must be destroyed before this call for the same reason.
    mosPerf_DestroyDefault(&mosPerfLayer_G.defStack, &mosPerfLayer_G.bDefStackInitialized);
    mosPerf_DestroyDefault(&mosPerfLayer_G.defLinear, &mosPerfLayer_G.bDefLinearInitialized);
    mosObjType_UnregObjType(&mosPerfLayer_G.objType);
    mosFastlock_Destroy(&mosPerfLayer_G.lock);
}

Mos_RC MosPerfStack_Init(MosPerfStack *pStack, const CHAR_A *pContextDescription, UINT32 numStages,
                         const MosPerfStage_Desc *pStagesDesc)
{
    return mosPerf_Init(pStack, &mosPerfLayer_G.defStack, &mosPerfLayer_G.bDefStackInitialized, pContextDescription,
                        numStages, pStagesDesc);
}

Mos_RC MosPerfLinear_Init(MosPerfLinear *pLinear, const CHAR_A *pContextDescription, UINT32 numStages,
                          const MosPerfStage_Desc *pStagesDesc)
{
    return mosPerf_Init(pLinear, &mosPerfLayer_G.defLinear, &mosPerfLayer_G.bDefLinearInitialized,
                        pContextDescription, numStages, pStagesDesc);
}

void MosPerfStack_Destroy(MosPerfStack *pStack)
{
    if (pStack == nullptr) {
        return;
    }
    // Unregistered first, so debug queries stop reaching the stages before they are torn down.
    mosObjType_UnregObj(&mosPerfLayer_G.objType, &pStack->obj);
    for (UINT32 j = 0; j < pStack->numStages; j++) {
        MosPerfStage_Destroy(&pStack->stages[j]);
    }
    if (pStack->bTotalStageInitialized) {
        MosPerfStage_Destroy(&pStack->totalStage);
    }
    mosStat_Destroy(&pStack->ctxSwitchStat);
    memset(pStack, 0, sizeof(*pStack));
}

void MosPerfLinear_Destroy(MosPerfLinear *pLinear)
{
    MosPerfStack_Destroy(pLinear);
}

// Each stage is cleared under its own lock, one after another, so samples finishing meanwhile may
// survive in stages already cleared.
void MosPerfStack_Reset(MosPerfStack *pStack)
{
    for (UINT32 j = 0; j < pStack->numStages; j++) {
        MosPerfStage_Reset(&pStack->stages[j]);
    }
    MosPerfStage_Reset(&pStack->totalStage);
}

void MosPerfLinear_Reset(MosPerfLinear *pLinear)
{
    MosPerfStack_Reset(pLinear);
}

void MosPerfStack_FillQuery(MosPerfStack *pStack, MosPerfStack_Query *pQuery)
{
    memset(pQuery, 0, sizeof(*pQuery));
    for (UINT32 j = 0; j < pStack->numStages; j++) {
        mosPerf_FillStageQuery(&pStack->stages[j], &pQuery->stages[j]);
    }
    mosPerf_FillStageQuery(&pStack->totalStage, &pQuery->totalStage);
    {
        MosStat_Query stat;
        // The lock was released after the total stage was copied, so a sample ending in between
        // can appear in this statistic but not in the total stage's figures.
        MosFastlockGuard guard(&pStack->totalStage.lock);
        mosStat_Query(&pStack->ctxSwitchStat, &stat);
        memcpy(&pQuery->ctxSwitchStat, &stat, sizeof(stat));
    }
    memcpy(pQuery->contextDescription, pStack->contextDescription, sizeof(pQuery->contextDescription));
    pQuery->contextDescription[MOS_PERF__CONTEXT_DESC_LEN - 1] = '\0';
    pQuery->numStages = pStack->numStages;
}

void MosPerfStackQuery(MosObj *pObj, const CHAR_A *, void *pData)
{
    // Steps back from the embedded object to its profile. pData must have room for a
    // MosPerfStack_Query, the record size given when the type was registered.
    MosPerfStack_FillQuery(MOS_START_OF_STRUCT(pObj, MosPerfStack, obj), static_cast<MosPerfStack_Query *>(pData));
}

void MosPerfStackBackDoor(MosObj *pObj, UINT32 backdoorOp, UINT32, ProboConfStr *)
{
    if (backdoorOp == MOS_PERF__BACKDOOR_OP_RESET) {
        MosPerfStack_Reset(MOS_START_OF_STRUCT(pObj, MosPerfStack, obj));
    }
}

MosPerfStack *MosPerfStack_GetDefault(void)
{
    // The pointer stays usable until MosPerfLayer_Destroy.
    return mosPerfLayer_G.bDefStackInitialized.load(std::memory_order_acquire) ? &mosPerfLayer_G.defStack : nullptr;
}

MosPerfLinear *MosPerfLinear_GetDefault(void)
{
    return mosPerfLayer_G.bDefLinearInitialized.load(std::memory_order_acquire) ? &mosPerfLayer_G.defLinear
                                                                                : nullptr;
}

// When the histogram fails, the statistic and the lock have not been created, so the stage must
// not be passed to MosPerfStage_Destroy.
Mos_RC MosPerfStage_Init(MosPerfStage *pStage, const CHAR_A *pStageName, UINT64 expectedMinSample,
                         UINT64 expectedMaxSample, UINT64 minBucketSize, UINT32 numHistogramBuckets)
{
    memset(pStage, 0, sizeof(*pStage));
    mosPerf_CopyText(pStage->stageName, pStageName, sizeof(pStage->stageName));
    Mos_RC rc = mosHistogram_Init(&pStage->histogram, numHistogramBuckets, expectedMinSample, expectedMaxSample,
                                  minBucketSize, TRUE);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS_PROFILING, "Failed to init histogram\n\n");
        return rc;
    }
    mosStat_Init(&pStage->stat);
    mosFastlock_CreateWithRank(&pStage->lock, MOS_PERF__LOCK_ID, MOS_PERF__STAGE_LOCK_RANK);
    return MOS_RC__SUCCESS;
}

void MosPerfStage_Destroy(MosPerfStage *pStage)
{
    mosHistogram_Destroy(&pStage->histogram);
    mosStat_Destroy(&pStage->stat);
    mosFastlock_Destroy(&pStage->lock);
    memset(pStage, 0, sizeof(*pStage));
}

// numSamplesStarted and numSamplesFinished keep running across a reset. A sample in progress is
// unaffected and later records its full length.
void MosPerfStage_Reset(MosPerfStage *pStage)
{
    MosFastlockGuard guard(&pStage->lock);
    mosStat_Reset(&pStage->stat);
    mosHistogram_Reset(&pStage->histogram);
}

void MosPerfSample_Start(MosPerfSample *pSample, MosPerfStage *pStage)
{
    pSample->startCycles = mosPerf_Cycles();
    pSample->cyclesTillNow = 0;
    pSample->isPaused = FALSE;
    __atomic_fetch_add(&pStage->numSamplesStarted, 1, __ATOMIC_RELAXED);
}

// The sample must be running: with startCycles at 0 the whole counter value would be added to
// cyclesTillNow.
void MosPerfSample_Pause(MosPerfSample *pSample, MosPerfStage *)
{
    pSample->cyclesTillNow += mosPerf_Cycles() - pSample->startCycles;
    pSample->startCycles = 0;
    pSample->isPaused = TRUE;
}

void MosPerfSample_Resume(MosPerfSample *pSample, MosPerfStage *)
{
    MOS_ASSERT(pSample->isPaused);
    pSample->isPaused = FALSE;
    pSample->startCycles = mosPerf_Cycles();
}

// Adds the running stretch to the paused total: started at 100, paused at 150, resumed at 200 and
// stopped at 230 gives 50 + 30 = 80 cycles. A paused sample records just what it had gathered.
void MosPerfSample_Stop(MosPerfSample *pSample, MosPerfStage *pStage)
{
    UINT64 cycles = pSample->cyclesTillNow;
    if (pSample->startCycles != 0) {
        // Read before the lock is taken, so waiting for the lock is not measured.
        cycles += mosPerf_Cycles() - pSample->startCycles;
    }
    pSample->startCycles = 0;
    MosFastlockGuard guard(&pStage->lock);
    mosStat_AddValue(&pStage->stat, cycles);
    mosHistogram_AddValue(&pStage->histogram, cycles);
    pStage->numSamplesFinished++;
}

void MosPerfStackSample_Init(MosPerfStack_Sample *pSample, MosPerfStack *pStack)
{
    memset(pSample, 0, sizeof(*pSample));
    // The default is looked up once, here; a default profile created later is not picked up by
    // this sample.
    pSample->pStack = pStack != nullptr ? pStack : MosPerfStack_GetDefault();
}

// Paused frames keep their cycles, so a stage is charged for its own time without the stages
// nested in it. With A started at 100, paused at 150, resumed at 185 and stopped at 200, A records
// 65; B, run from 155 to 180, records 25. The gaps count only in the total.
void MosPerfStackSample_Start(MosPerfStack_Sample *pSample, UINT8 stageId)
{
    MosPerfStack *pStack = pSample->pStack;
    if (pStack == nullptr) {
        return;
    }
    MOS_ASSERT(stageId < pStack->numStages);
    UINT8 frame = pSample->currStackFrame;
    // An idle bottom frame means a new run, so the total starts too, ahead of the first stage.
    // After a nested stop, frame 0 has been resumed and is not idle.
    if (frame == 0 && pSample->samples[0].startCycles == 0) {
        MosPerfSample_Start(&pSample->totalSample, &pStack->totalStage);
    }
    mosPerf_NoteThread(&pSample->threadID, &pSample->numThreadSwitches);
    // A running top frame means nesting. With 3 stages the frames are 0 to 2, and a push from
    // frame 2 trips the assertion; as a profile has at most 16 stages, this also keeps the index
    // inside the sample's arrays.
    if (pSample->samples[frame].startCycles != 0) {
        // Only a push needs a free frame: a profile of one stage can still
        // be sampled.
        MOS_ASSERT_DESC(frame + 1 < (int)pStack->numStages, "pSample->currStackFrame < pStack->numStages - 1");
        MosPerfSample_Pause(&pSample->samples[frame], &pStack->stages[pSample->stages[frame]]);
        frame++;
        pSample->currStackFrame = frame;
    }
    pSample->stages[frame] = stageId;
    MosPerfSample_Start(&pSample->samples[frame], &pStack->stages[stageId]);
}

// Ends the top frame and resumes the one below. Stopping frame 0 ends the whole run and leaves the
// sample ready for another start.
void MosPerfStackSample_Stop(MosPerfStack_Sample *pSample)
{
    MosPerfStack *pStack = pSample->pStack;
    if (pStack == nullptr) {
        MOS_TRACE(MOS_COMP_MOS_PROFILING, MOS_FREQ_HIGH, "NULL stack handed\n");
        return;
    }
    UINT8 frame = pSample->currStackFrame;
    MOS_ASSERT(pSample->samples[frame].startCycles != 0);
    mosPerf_NoteThread(&pSample->threadID, &pSample->numThreadSwitches);
    MosPerfSample_Stop(&pSample->samples[frame], &pStack->stages[pSample->stages[frame]]);
    if (frame > 0) {
        frame--;
        pSample->currStackFrame = frame;
        MosPerfSample_Resume(&pSample->samples[frame], &pStack->stages[pSample->stages[frame]]);
        return;
    }
    mosPerf_FinishSample(pStack, &pSample->totalSample, &pSample->numThreadSwitches);
}

void MosPerfLinearSample_Init(MosPerfLinear_Sample *pSample, MosPerfLinear *pLinear)
{
    memset(pSample, 0, sizeof(*pSample));
    pSample->pLinear = pLinear != nullptr ? pLinear : MosPerfLinear_GetDefault();
    pSample->bFirstSample = TRUE;
}

void MosPerfLinearSample_Start(MosPerfLinear_Sample *pSample, UINT8 stageId)
{
    if (pSample == nullptr || pSample->pLinear == nullptr) {
        MOS_TRACE(MOS_COMP_MOS_PROFILING, MOS_FREQ_HIGH, "NULL sample handed (pLinearSample %p)\n", (void *)pSample);
        return;
    }
    MosPerfLinear *pLinear = pSample->pLinear;
    MOS_ASSERT(stageId < pLinear->numStages);
    if (pSample->bFirstSample) {
        MosPerfSample_Start(&pSample->totalSample, &pLinear->totalStage);
        pSample->bFirstSample = FALSE;
    }
    mosPerf_NoteThread(&pSample->threadID, &pSample->numThreadSwitches);
    // Ends the previous stage before stageId is overwritten, as the old id says where its cycles
    // belong. If it ran from 20 to 50 and the next starts at 55, it records 30, and the 5 between
    // count only in the total.
    if (pSample->sample.startCycles != 0) {
        MosPerfSample_Stop(&pSample->sample, &pLinear->stages[pSample->stageId]);
    }
    pSample->stageId = stageId;
    MosPerfSample_Start(&pSample->sample, &pLinear->stages[stageId]);
}

void MosPerfLinearSample_Stop(MosPerfLinear_Sample *pSample)
{
    if (pSample == nullptr || pSample->pLinear == nullptr) {
        MOS_TRACE(MOS_COMP_MOS_PROFILING, MOS_FREQ_HIGH, "NULL sample handed\n");
        return;
    }
    if (pSample->bFirstSample) {
        return; // never started
    }
    MosPerfLinear *pLinear = pSample->pLinear;
    if (pSample->sample.startCycles != 0) {
        MosPerfSample_Stop(&pSample->sample, &pLinear->stages[pSample->stageId]);
    }
    // Looks once more before the total is recorded, so a thread change since the last start is
    // still counted in this run.
    mosPerf_NoteThread(&pSample->threadID, &pSample->numThreadSwitches);
    mosPerf_FinishSample(pLinear, &pSample->totalSample, &pSample->numThreadSwitches);
    // A stopped sample may be started again as a new one.
    pSample->bFirstSample = TRUE;
}
