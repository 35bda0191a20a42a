/*
 * Checks the parts a hook is built from: the lookup from a name to an id, the threshold rules that
 * decide whether a hook fires, and the actions that give a value back. The rows of two
 * parameterized suites go through one shared body each, while the other tests fill a
 * MosUTHookEntry by hand and call the functions directly. Random rules and delays depend on the
 * tick clock, so those tests install a clock of their own before the call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mos_ut.h"
#include "support/fake_ticks_scope.h"

namespace {

// A name and the id each of the three lookups must give for it. 21, 10 and 6 stand for "not
// found", so osNet_Send with 18, 10, 6 is known to the entry lookup alone.
struct NameCase {
    const char *pName;
    UINT32 entry;
    UINT32 thresh;
    UINT32 action;
};

// gtest calls this to print a row; the null check matters because one row has no name, and
// streaming a null char pointer is undefined.
void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << (c.pName != nullptr ? c.pName : "NULL");
}

class UtNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(UtNameTest, NameGivesItsValueOrTheLastValue)
{
    const NameCase &c = GetParam();
    EXPECT_EQ((UINT32)mosUt_GetEntryIdFromName(c.pName), c.entry);
    EXPECT_EQ((UINT32)mosUt_GetThreshFuncIdFromName(c.pName), c.thresh);
    EXPECT_EQ((UINT32)mosUt_GetActionFuncIdFromName(c.pName), c.action);
}

// osNet_send differs from osNet_Send only in case and is not found, so names must match exactly.
// None is both a threshold and an action with id 0, but not an entry.
INSTANTIATE_TEST_SUITE_P(Names, UtNameTest,
                         testing::Values(NameCase{"ChooseSendPath", 0, 10, 6}, NameCase{"osNet_Send", 18, 10, 6},
                                         NameCase{"suspendUThread", 20, 10, 6},
                                         NameCase{"T10Dif_UtHook_TestAndSetCmp", 15, 10, 6},
                                         NameCase{"None", 21, 0, 0}, NameCase{"mosUtThresh_CountTimes", 21, 9, 6},
                                         NameCase{"mosUtAction_DelayThread", 21, 10, 5},
                                         NameCase{"osNet_send", 21, 10, 6}, NameCase{"", 21, 10, 6},
                                         NameCase{nullptr, 21, 10, 6}));

TEST(UtTablesTest, FunctionTablesHoldTheNamedFunctions)
{
    EXPECT_EQ(threshFuncTable[0], nullptr);
    EXPECT_EQ(actionFuncTable[0], nullptr);
    // Indexing by the looked-up id ties the order of the names to the order of the functions:
    // moving a row in one table alone fails here.
    EXPECT_EQ(threshFuncTable[mosUt_GetThreshFuncIdFromName("mosUtThresh_RandOneOf")], mosUtThresh_RandOneOf);
    EXPECT_EQ(threshFuncTable[mosUt_GetThreshFuncIdFromName("mosUtThresh_IsOdd")], mosUtThresh_IsOdd);
    EXPECT_EQ(actionFuncTable[mosUt_GetActionFuncIdFromName("mosUtAction_SpinInPlace")], mosUtAction_SpinInPlace);
    EXPECT_STREQ(entryNamesTable[MOS_UT_ENTRY__PhyDevWriteIODelay], "PhyDevWriteIODelay");
}

struct ThreshCase {
    MosUtThreshFuncType func;
    UINT64 param;
    UINT64 userCtx;
    BOOL bFires;
};

void PrintTo(const ThreshCase &c, std::ostream *os)
{
    *os << threshFuncNamesTable[c.func] << "(" << c.param << ", " << c.userCtx << ")";
}

class UtThreshTest : public testing::TestWithParam<ThreshCase> {};

TEST_P(UtThreshTest, FiresAsItsRuleSays)
{
    const ThreshCase &c = GetParam();
    MosUTHookEntry hook = {c.func, c.param, MOS_UT_ACTION_FUNC__NONE, 0, FALSE};
    EXPECT_EQ(threshFuncTable[c.func](&hook, c.userCtx), c.bFires);
}

// The all-ones context must be bigger than 5 and not smaller, which holds only for an unsigned
// compare; as a signed value it would be -1 and both rows would flip.
INSTANTIATE_TEST_SUITE_P(
    Rules, UtThreshTest,
    testing::Values(ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_Always, 0, 5, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_EqualsTo, 5, 5, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_EqualsTo, 5, 6, FALSE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_BiggerThan, 5, 6, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_BiggerThan, 5, 5, FALSE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_BiggerThan, 5, 0xFFFFFFFFFFFFFFFFull, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_SmallerThan, 5, 4, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_SmallerThan, 5, 0xFFFFFFFFFFFFFFFFull, FALSE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_DifferentThan, 5, 5, FALSE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_DifferentThan, 5, 6, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_IsEven, 0, 10, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_IsEven, 0, 11, FALSE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_IsOdd, 0, 11, TRUE},
                    ThreshCase{MOS_UT_THRESH_FUNC__mosUtThresh_IsOdd, 0, 0, FALSE}));

TEST(UtThreshTest, CountTimesFiresThatManyTimesThenNever)
{
    // The rule counts down in the hook's own parameter, so all five calls must share this hook: 3
    // gives three TRUE, then FALSE.
    MosUTHookEntry hook = {MOS_UT_THRESH_FUNC__mosUtThresh_CountTimes, 3, MOS_UT_ACTION_FUNC__NONE, 0, FALSE};
    std::vector<BOOL> fired;
    for (int i = 0; i < 5; i++) {
        fired.push_back(mosUtThresh_CountTimes(&hook, 0));
    }
    EXPECT_EQ(fired, (std::vector<BOOL>{TRUE, TRUE, TRUE, FALSE, FALSE}));
}

// Hook points on several threads share one hook.
TEST(UtThreshTest, CountTimesNeverFiresMoreOftenAcrossThreads)
{
    // Four threads make 20000 calls each, so 80000 calls meet a budget of 50000 and 30000 must be
    // refused. A decrement lost between threads would let extra calls fire.
    MosUTHookEntry hook = {MOS_UT_THRESH_FUNC__mosUtThresh_CountTimes, 50000, MOS_UT_ACTION_FUNC__NONE, 0, FALSE};
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                if (mosUtThresh_CountTimes(&hook, 0)) {
                    fired++;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(fired.load(), 50000);
    // The refused calls must leave the count at 0; one step further would wrap it to a huge new
    // budget.
    EXPECT_EQ(hook.threshFuncParam, 0u);
}

TEST(UtTickTest, RandomRulesFollowTheTickCount)
{
    KavFakeTicks ticks(1000);
    // At tick 1000 a parameter of 8 fires (1000 % 8 is 0) and 7 does not (1000 % 7 is 6). A
    // parameter of 0 has no remainder to take and must fire too.
    MosUTHookEntry hook = {MOS_UT_THRESH_FUNC__mosUtThresh_RandOneOf, 0, MOS_UT_ACTION_FUNC__NONE, 10, FALSE};
    EXPECT_TRUE(mosUtThresh_RandOneOf(&hook, 0));
    hook.threshFuncParam = 8;
    EXPECT_TRUE(mosUtThresh_RandOneOf(&hook, 0));
    hook.threshFuncParam = 7;
    EXPECT_FALSE(mosUtThresh_RandOneOf(&hook, 0));

    KavFakeTicks::set(1003);
    // The limit is the hook's action parameter: 1003 % 10 gives 3.
    EXPECT_EQ(mosUtAction_ReturnRandLimited(&hook, 0), 3u);
}

TEST(UtActionTest, ActionsReturnWhatTheirRuleSays)
{
    MosUTHookEntry hook = {MOS_UT_THRESH_FUNC__NONE, 0, MOS_UT_ACTION_FUNC__NONE, 42, TRUE};
    EXPECT_EQ(mosUtAction_ReturnConstant(&hook, 7), 42u);
    EXPECT_EQ(mosUtAction_ReturnUserCtx(&hook, 7), 7u);
    hook.actionFuncParam = 1000;
    EXPECT_EQ(mosUtAction_SpinInPlace(&hook, 0), 1000u);
}

// A clock that moves one millisecond each time it is read.
std::atomic<MosTicks_Cnt> steppingNow_G;

MosTicks_Cnt SteppingTick()
{
    // fetch_add returns the value before the step, so the first read after a reset to 5000 gives
    // 5000.
    return steppingNow_G.fetch_add(1);
}

INT64 MillisecondRate()
{
    return 1000;
}

// The delay is measured on the tick clock, so a clock that moves on with
// every read ends a 30-second delay at once.
TEST(UtActionTest, DelayWaitsTheGivenMillisecondsOfTicks)
{
    static const MosTicks_OsSource kStepping = {SteppingTick, MillisecondRate};
    steppingNow_G = 5000;
    mosTicks_SetOsSource(&kStepping);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    MosUTHookEntry hook = {MOS_UT_THRESH_FUNC__NONE, 0, MOS_UT_ACTION_FUNC__NONE, 30000, FALSE};
    EXPECT_EQ(mosUtAction_DelayThread(&hook, 0), 30000u);
    // Each read moves the clock by one, so its final value counts the reads. At least 30000 must
    // have passed; the 2 on top leaves room for the few reads around the wait itself, and a longer
    // wait fails.
    EXPECT_GE(steppingNow_G.load(), 5000 + 30000);
    EXPECT_LE(steppingNow_G.load(), 5000 + 30000 + 2);
    mosTicks_SetOsSource(nullptr);
}

// The call ends the process, so EXPECT_EXIT runs it in a child. gtest runs suites whose names end
// in DeathTest first, before the tests above start threads.
TEST(UtActionDeathTest, RandomLimitOfZeroIsABrokenInvariant)
{
    MosUTHookEntry hook = {MOS_UT_THRESH_FUNC__NONE, 0, MOS_UT_ACTION_FUNC__NONE, 0, FALSE};
    EXPECT_EXIT(mosUtAction_ReturnRandLimited(&hook, 0), testing::ExitedWithCode(255), "");
}

} // namespace
