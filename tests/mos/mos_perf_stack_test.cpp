/*
 * Tests execution profiles on a hand-set cycle counter, so each expected cycle count can be worked
 * out exactly. A profile is initialised from a list of stages, a sample is started and stopped on
 * it while the test moves the counter, and the totals are read through a query. Samples come in
 * two kinds, nested ones that pause the outer stage and linear ones where a new stage ends the
 * previous. The rest covers refused set-ups, the default profile, moves between threads, the reset
 * command and the layout of the query record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mos_perf_stack.h"
#include "usr/mos_trace.h"

namespace {

// A cycle counter the test sets; it stands still between settings.
UINT64 fakeCycles_G;

// Handed to the profiler as a plain function without arguments, which is why the value lives in a
// global.
UINT64 FakeCycles()
{
    return fakeCycles_G;
}

// Builds stages whose id equals their position. There are 17 names, one more than a profile
// accepts, so num must not exceed 17. The names are static because the descriptors keep pointers
// to them after the return.
std::vector<MosPerfStage_Desc> Stages(UINT32 num)
{
    static const char *kNames[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8",
                                   "s9", "s10", "s11", "s12", "s13", "s14", "s15", "s16"};
    std::vector<MosPerfStage_Desc> descs;
    for (UINT32 i = 0; i < num; i++) {
        descs.push_back(MosPerfStage_Desc{(UINT8)i, kNames[i]});
    }
    return descs;
}

class PerfStackTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(MosPerfLayer_Init(), MOS_RC__SUCCESS);
        // Installed after the layer is up and before any sample starts, so no measurement mixes
        // real and fake cycles.
        MosPerf_SetCyclesSource(FakeCycles);
        fakeCycles_G = 1000;
    }
    // The profile goes first, while both layers still exist. Some tests never set it up or have it
    // refused, so MosPerfStack_Destroy() must cope with a zeroed one.
    void TearDown() override
    {
        MosPerfStack_Destroy(pStack_.get());
        MosPerf_SetCyclesSource(nullptr);
        MosPerfLayer_Destroy();
        mosObjLayer_Destroy();
    }

    void Create(UINT32 numStages, const char *pDesc = "ctx")
    {
        // The descriptors die when this helper returns, while the tests go on using the profile.
        std::vector<MosPerfStage_Desc> descs = Stages(numStages);
        ASSERT_EQ(MosPerfStack_Init(pStack_.get(), pDesc, numStages, descs.data()), MOS_RC__SUCCESS);
    }

    // Refills one shared buffer, so a reference from an earlier call shows the new figures after
    // the next one.
    MosPerfStack_Query &Query()
    {
        MosPerfStack_FillQuery(pStack_.get(), pQuery_.get());
        return *pQuery_;
    }

    static UINT64 Total(const MosPerfStage_Query &stage)
    {
        // Copied into a local first, because the record is packed: its 15900 bytes are no multiple
        // of 8 although it holds 64-bit values, so its fields need not be aligned.
        MosStat_Query stat;
        memcpy(&stat, &stage.stat, sizeof(stat));
        return stat.total;
    }

    static UINT64 Samples(const MosPerfStage_Query &stage)
    {
        MosStat_Query stat;
        memcpy(&stat, &stage.stat, sizeof(stat));
        return stat.sampleNum;
    }

    static MosStat_Query CtxSwitches(const MosPerfStack_Query &query)
    {
        MosStat_Query stat;
        memcpy(&stat, &query.ctxSwitchStat, sizeof(stat));
        return stat;
    }

    // make_unique value-initialises both, so they start out zeroed.
    std::unique_ptr<MosPerfStack> pStack_ = std::make_unique<MosPerfStack>();
    std::unique_ptr<MosPerfStack_Query> pQuery_ = std::make_unique<MosPerfStack_Query>();
};

TEST_F(PerfStackTest, SeventeenStagesAreRefused)
{
    std::vector<MosPerfStage_Desc> descs = Stages(17);
    // The refusal is traced at a frequency that is normally off for this component; the old level
    // is put back after the capture.
    mosTraceConf_SetComponentFrequency(MOS_COMP_MOS_PROFILING, MOS_FREQ_HIGH);
    mosTrcLayer_DumpToStdout(TRUE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MosPerfStack_Init(pStack_.get(), "ctx", 17, descs.data()), MOS_RC__INVALID);
    const std::string trace = testing::internal::GetCapturedStdout();
    mosTrcLayer_DumpToStdout(FALSE);
    mosTraceConf_SetComponentFrequency(MOS_COMP_MOS_PROFILING, MOS_FREQ_LOW);
    EXPECT_NE(trace.find(": Number of frames 17 too big, expected max 16\n\n"), std::string::npos) << trace;
    EXPECT_EQ(MosPerfLinear_Init(pStack_.get(), "ctx", 17, descs.data()), MOS_RC__INVALID);
    // The limit itself, 16, is accepted, and on the same object that was refused before.
    EXPECT_EQ(MosPerfStack_Init(pStack_.get(), "ctx", 16, descs.data()), MOS_RC__SUCCESS);
}

class PerfStackIdTest : public PerfStackTest, public testing::WithParamInterface<UINT32> {};

TEST_P(PerfStackIdTest, StageIdEqualToTheStageCountIsRefusedAtAnyPosition)
{
    std::vector<MosPerfStage_Desc> descs = Stages(5);
    // With 5 stages the valid ids are 0 to 4, so 5 is the first one out of range. Trying the
    // first, middle and last position shows that the whole list is checked.
    descs[GetParam()].id = 5;
    EXPECT_EQ(MosPerfStack_Init(pStack_.get(), "ctx", 5, descs.data()), MOS_RC__INVALID);
    EXPECT_EQ(MosPerfLinear_Init(nullptr, "ctx", 5, descs.data()), MOS_RC__INVALID);
    // A null profile means the default one, and a refused set-up must not leave it half made.
    EXPECT_EQ(MosPerfLinear_GetDefault(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Positions, PerfStackIdTest, testing::Values(0u, 2u, 4u));

TEST_F(PerfStackTest, DefaultLinearProfileIsSetUpOnce)
{
    EXPECT_EQ(MosPerfLinear_GetDefault(), nullptr);
    ASSERT_EQ(MosPerfLinear_Init(nullptr, nullptr, MOS_PERF__NUM_DEFAULT_LINEAR_STAGES, mosPerfDefaultLinearStages_G),
              MOS_RC__SUCCESS);
    EXPECT_EQ(MosPerfLinear_Init(nullptr, nullptr, MOS_PERF__NUM_DEFAULT_LINEAR_STAGES, mosPerfDefaultLinearStages_G),
              MOS_RC__ALREADY_EXISTS);
    MosPerfLinear *pDefault = MosPerfLinear_GetDefault();
    ASSERT_NE(pDefault, nullptr);
    EXPECT_EQ(pDefault->numStages, 14u);
    EXPECT_STREQ(pDefault->stages[0].stageName, "Rcv message header");
    EXPECT_STREQ(pDefault->stages[7].stageName, "Rcv RPC process in NetGrp");
    EXPECT_STREQ(pDefault->stages[13].stageName, "NetSock send");
    EXPECT_STREQ(pDefault->totalStage.stageName, "Total stack execution");
    EXPECT_STREQ(pDefault->contextDescription, "");

    // A sample without a profile of its own goes to the default one.
    MosPerfLinear_Sample sample;
    MosPerfLinearSample_Init(&sample, nullptr);
    // Stage 13 is the last of the 14 default stages.
    MosPerfLinearSample_Start(&sample, 13);
    MosPerfLinearSample_Stop(&sample);
    EXPECT_EQ(pDefault->stages[13].numSamplesFinished, 1u);
}

TEST_F(PerfStackTest, SampleWithoutAnyProfileIsIgnored)
{
    MosPerfLinear_Sample linear;
    MosPerfLinearSample_Init(&linear, nullptr);
    MosPerfLinearSample_Start(&linear, 3);
    MosPerfLinearSample_Stop(&linear);
    // A null sample is ignored as well.
    MosPerfLinearSample_Start(nullptr, 0);
    MosPerfStack_Sample nested;
    MosPerfStackSample_Init(&nested, nullptr);
    MosPerfStackSample_Start(&nested, 3);
    MosPerfStackSample_Stop(&nested);
    EXPECT_EQ(nested.pStack, nullptr);
}

// Starting a stage pauses the one below it: each stage counts only the
// cycles it ran itself, the total counts them all.
TEST_F(PerfStackTest, NestedStagesCountTheirOwnCycles)
{
    Create(3);
    MosPerfStack_Sample sample;
    MosPerfStackSample_Init(&sample, pStack_.get());
    fakeCycles_G = 1100;
    MosPerfStackSample_Start(&sample, 0);
    fakeCycles_G = 1110;
    MosPerfStackSample_Start(&sample, 2);
    fakeCycles_G = 1160;
    MosPerfStackSample_Stop(&sample);
    fakeCycles_G = 1175;
    MosPerfStackSample_Stop(&sample);

    MosPerfStack_Query &query = Query();
    // Stage 0 runs from 1100 to 1110 and again from 1160 to 1175, 10 + 15 cycles. Stage 2 has the
    // 50 in between, and the total spans 1100 to 1175.
    EXPECT_EQ(Total(query.stages[0]), 25u);
    EXPECT_EQ(Total(query.stages[2]), 50u);
    EXPECT_EQ(Samples(query.stages[1]), 0u);
    EXPECT_EQ(Total(query.totalStage), 75u);
    EXPECT_EQ(query.stages[2].numSamplesStarted, 1u);
    EXPECT_EQ(query.stages[2].numSamplesFinished, 1u);
    MosHistogram_Query histogram = query.stages[2].histogram;
    EXPECT_EQ(histogram.numValidSamples, 1u);
    EXPECT_EQ(histogram.minSample, 50u);
    // The finished sample is recorded even with no move, as one entry of value 0, so the average
    // is taken over all samples. These are plain counts, hence not in cycles.
    EXPECT_EQ(CtxSwitches(query).sampleNum, 1u);
    EXPECT_EQ(CtxSwitches(query).total, 0u);
    EXPECT_FALSE(CtxSwitches(query).bDataInCycles);
}

TEST_F(PerfStackTest, OneStageProfileCanBeSampled)
{
    // One stage is the smallest profile, where the nesting limit is 1 and the first start already
    // uses it up.
    Create(1);
    MosPerfStack_Sample sample;
    MosPerfStackSample_Init(&sample, pStack_.get());
    MosPerfStackSample_Start(&sample, 0);
    fakeCycles_G += 7;
    MosPerfStackSample_Stop(&sample);
    EXPECT_EQ(Total(Query().stages[0]), 7u);
}

TEST(PerfStackDeathTest, NestingDeeperThanTheStageCountIsABrokenInvariant)
{
    // Runs in a child process: two open stages fill the profile of two, and the third start must
    // end the process with status 255.
    EXPECT_EXIT(
        {
            mosObjLayer_Create(nullptr);
            MosPerfLayer_Init();
            std::vector<MosPerfStage_Desc> descs = Stages(2);
            static MosPerfStack stack;
            MosPerfStack_Init(&stack, "ctx", 2, descs.data());
            MosPerfStack_Sample sample;
            MosPerfStackSample_Init(&sample, &stack);
            MosPerfStackSample_Start(&sample, 0);
            MosPerfStackSample_Start(&sample, 1);
            MosPerfStackSample_Start(&sample, 1);
        },
        testing::ExitedWithCode(255), "");
}

// Starting a stage ends the previous one.
TEST_F(PerfStackTest, LinearStagesFollowOneAnother)
{
    Create(2);
    MosPerfLinear_Sample sample;
    MosPerfLinearSample_Init(&sample, pStack_.get());
    fakeCycles_G = 2000;
    MosPerfLinearSample_Start(&sample, 0);
    fakeCycles_G = 2030;
    MosPerfLinearSample_Start(&sample, 1);
    fakeCycles_G = 2050;
    MosPerfLinearSample_Start(&sample, 0);
    fakeCycles_G = 2090;
    MosPerfLinearSample_Stop(&sample);

    MosPerfStack_Query &query = Query();
    // Stage 0 runs twice, 2000 to 2030 and 2050 to 2090, which makes 30 + 40 cycles in 2 samples.
    // The total counts the whole sequence once, 90 cycles.
    EXPECT_EQ(Total(query.stages[0]), 70u);
    EXPECT_EQ(Samples(query.stages[0]), 2u);
    EXPECT_EQ(Total(query.stages[1]), 20u);
    EXPECT_EQ(Total(query.totalStage), 90u);
    EXPECT_EQ(Samples(query.totalStage), 1u);
}

// A sample that moves between OS threads counts each move.
TEST_F(PerfStackTest, MovesBetweenThreadsAreCountedPerSample)
{
    Create(2);
    MosPerfLinear_Sample linear;
    MosPerfLinearSample_Init(&linear, pStack_.get());
    MosPerfLinearSample_Start(&linear, 0);
    // Joined at once, so the sample is handed from thread to thread and never used by two at a
    // time.
    std::thread([&linear] { MosPerfLinearSample_Start(&linear, 1); }).join();
    MosPerfLinearSample_Stop(&linear);

    MosPerfStack_Sample nested;
    MosPerfStackSample_Init(&nested, pStack_.get());
    MosPerfStackSample_Start(&nested, 0);
    std::thread([&nested] { MosPerfStackSample_Stop(&nested); }).join();

    MosStat_Query switches = CtxSwitches(Query());
    // The linear sample goes to another thread and back, 2 moves; the nested one is stopped
    // elsewhere, 1 move. That gives 2 samples, a total of 3 and a maximum of 2.
    EXPECT_EQ(switches.sampleNum, 2u);
    EXPECT_EQ(switches.total, 3u);
    EXPECT_EQ(switches.max, 2u);
}

TEST_F(PerfStackTest, DebugCommandOneResetsEveryStagesCounts)
{
    Create(2);
    MosPerfLinear_Sample sample;
    MosPerfLinearSample_Init(&sample, pStack_.get());
    MosPerfLinearSample_Start(&sample, 0);
    fakeCycles_G += 5;
    MosPerfLinearSample_Start(&sample, 1);
    fakeCycles_G += 5;
    MosPerfLinearSample_Stop(&sample);

    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_EXECUTION_STACK);
    ASSERT_NE(pType, nullptr);
    MosObj *pObj = mosObjType_GetNthObj(pType, 0);
    ASSERT_EQ(pObj, &pStack_->obj);
    // An unknown command must leave the counts alone, so the reset below is known to come from the
    // command itself.
    mosObj_Backdoor(pObj, pType, 2, 0, nullptr);
    mosObjType_ReleaseNthObj(pType);
    ASSERT_EQ(Samples(Query().totalStage), 1u) << "other commands do nothing";
    pObj = mosObjType_GetNthObj(pType, 0);
    mosObj_Backdoor(pObj, pType, MOS_PERF__BACKDOOR_OP_RESET, 0, nullptr);
    mosObjType_ReleaseNthObj(pType);

    MosPerfStack_Query &query = Query();
    for (const MosPerfStage_Query *pStage : {&query.stages[0], &query.stages[1], &query.totalStage}) {
        EXPECT_EQ(Samples(*pStage), 0u);
        EXPECT_EQ(Total(*pStage), 0u);
        MosHistogram_Query histogram = pStage->histogram;
        EXPECT_EQ(histogram.numValidSamples, 0u);
        for (UINT32 b = 0; b < histogram.numBuckets; b++) {
            EXPECT_EQ(histogram.buckets[b].numSamples, 0u);
        }
    }
}

// Where the debug-query reader finds the profile's fields.
TEST_F(PerfStackTest, QueryRecordPlacesFieldsAtTheirOffsets)
{
    // 80 characters are more than the field holds; 63 and the terminator must remain.
    const std::string longDesc(80, 'd');
    Create(3, longDesc.c_str());
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_EXECUTION_STACK);
    ASSERT_NE(pType, nullptr);
    EXPECT_EQ(mosObjType_SizeAssociated(pType), 15900u);
    MosObj *pObj = mosObjType_GetNthObj(pType, 0);
    ASSERT_NE(pObj, nullptr);
    EXPECT_EQ(pObj->pName, nullptr);
    // Filled with a non-zero pattern, so a zero found later was written by the query.
    std::vector<UINT8> record(15900, 0xEE);
    mosObj_Query(pObj, pType, record.data());
    mosObjType_ReleaseNthObj(pType);
    const UINT8 *pBytes = record.data();

    // The offsets add up: 16 stages of 928 bytes end at 14848, the total stage ends at 15776, 56
    // bytes of switch statistics end at 15832, the description takes 64, and the stage count
    // closes the record at 15900.
    UINT32 numStages;
    memcpy(&numStages, pBytes + 15896, 4);
    EXPECT_EQ(numStages, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pBytes + 15832)), std::string(63, 'd'));
    EXPECT_STREQ(reinterpret_cast<const char *>(pBytes + 14848 + 880), "Total stack execution");
    // A stage's name lies 880 bytes into it, and its histogram at the start.
    EXPECT_STREQ(reinterpret_cast<const char *>(pBytes + 2 * 928 + 880), "s2");
    UINT32 numBuckets;
    memcpy(&numBuckets, pBytes + 928, 4);
    EXPECT_EQ(numBuckets, 32u) << "stage 1's histogram of 31 buckets and a high edge";
    UINT64 expectedMax;
    memcpy(&expectedMax, pBytes + 928 + 40, 8);
    EXPECT_EQ(expectedMax, 2000000000u);
    // The profile has stages 0 to 2, so slot 3 is the first unused one.
    EXPECT_EQ(pBytes[3 * 928 + 880], 0) << "stages past numStages stay zero";
}

} // namespace
