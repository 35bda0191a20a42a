/*
 * Drives a reference-counted once object through start and stop, and checks when its two callbacks
 * run. Both callbacks count their calls in file-level counters, and the init one returns whatever
 * result the test has planted. The fixture clears these before each test and holds a new object
 * whose count is zero, so the tests do not depend on one another.
 */
#include "usr/mos_once.h"

#include <gtest/gtest.h>

#include "support/panic_expect.h"
#include "support/runtime_layers.h"

KAV_TEST_LAYERS(KavTest_Layer{mosOnceLayer_Create, mosOnceLayer_Destroy});

namespace {

int numInits_G;
int numDestroys_G;
Mos_RC initResult_G;

Mos_RC CountingInit(void)
{
    // Counted before the result is returned, so a failed attempt shows up too: one failure
    // followed by one success gives 2.
    numInits_G++;
    return initResult_G;
}

void CountingDestroy(void)
{
    numDestroys_G++;
}

class MosOnceTest : public testing::Test {
protected:
    void SetUp() override
    {
        numInits_G = 0;
        numDestroys_G = 0;
        initResult_G = MOS_RC__SUCCESS;
    }
    MosOnce once_ = {CountingInit, CountingDestroy, 0};
};

TEST_F(MosOnceTest, LastOfSeveralUsersRunsDestroyAndObjectCanStartAgain)
{
    ASSERT_EQ(mosOnce_RunInit(&once_), MOS_RC__SUCCESS);
    ASSERT_EQ(mosOnce_RunInit(&once_), MOS_RC__SUCCESS);
    EXPECT_EQ(numInits_G, 1);

    EXPECT_EQ(mosOnce_RunDestroy(&once_), MOS_RC__SUCCESS);
    EXPECT_EQ(numDestroys_G, 0) << "one user still holds the object";
    EXPECT_EQ(once_.ref, 1u);

    EXPECT_EQ(mosOnce_RunDestroy(&once_), MOS_RC__SUCCESS);
    EXPECT_EQ(numDestroys_G, 1);
    EXPECT_EQ(once_.ref, 0u);

    ASSERT_EQ(mosOnce_RunInit(&once_), MOS_RC__SUCCESS);
    EXPECT_EQ(numInits_G, 2) << "a released object initialises anew";
}

TEST_F(MosOnceTest, FailedInitCountsNoUserAndNextStartTriesAgain)
{
    initResult_G = MOS_RC__NO_RESOURCES;
    EXPECT_EQ(mosOnce_RunInit(&once_), MOS_RC__NO_RESOURCES);
    EXPECT_EQ(once_.ref, 0u);

    initResult_G = MOS_RC__SUCCESS;
    EXPECT_EQ(mosOnce_RunInit(&once_), MOS_RC__SUCCESS);
    EXPECT_EQ(numInits_G, 2);
    EXPECT_EQ(once_.ref, 1u);
}

TEST_F(MosOnceTest, StopWithoutStartPanics)
{
    KAV_EXPECT_PANIC("pOnce->ref != 0", mosOnce_RunDestroy(&once_));
    EXPECT_EQ(numDestroys_G, 0);
}

} // namespace
