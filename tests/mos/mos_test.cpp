/*
 * Starts and stops the whole runtime twice in a row, then checks which part of the start
 * parameters the listed load-table rows were given. Both tests read mosLoadFuncs_G after mos_Init
 * has filled in its parameter pointers, and both finish with mos_Destroy, so that the next start
 * finds the runtime stopped.
 */
#include "mos.h"

#include <gtest/gtest.h>

#include "usr/mos_once.h"

namespace {

Mos_RC OnceInit(void)
{
    return MOS_RC__SUCCESS;
}
void OnceDestroy(void)
{
}

// The real layers, in their real order: each must find the ones it stands on.
TEST(MosInitTest, WholeRuntimeStartsWithoutParametersStopsAndStartsAgain)
{
    // The second round shows that a stop leaves the runtime able to start afresh.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mos_Init(nullptr), MOS_RC__SUCCESS);
        for (const MosLoader_FuncPair &row : mosLoadFuncs_G) {
            EXPECT_EQ(row.pLoadFuncParam, nullptr);
        }
        MosOnce once = {OnceInit, OnceDestroy, 0};
        EXPECT_EQ(mosOnce_RunInit(&once), MOS_RC__SUCCESS) << "the operating-system list is up";
        EXPECT_EQ(mosOnce_RunDestroy(&once), MOS_RC__SUCCESS);
        mos_Destroy();
    }
}

TEST(MosInitTest, RowsReceiveTheirMembersOfTheStartParameters)
{
    // The rows are compared by address, so they must point into this very struct and not at
    // copies.
    Mos_InitParam params = {};
    params.proboParams.module = PROBO_EXPORTS_MODULE_TYPE__UNKNOWN;
    ASSERT_EQ(mos_Init(&params), MOS_RC__SUCCESS);
    const struct {
        // Row 23, for example, is read at index 22.
        UINT32 row; // from 1
        const void *pExpected;
    } cases[] = {
        {1, &params.mosUtils_Params},  {2, &params.fastlockParams}, {5, &params.crcParams},
        {6, &params.crcParams},        {10, &params.ticksParams},   {11, &params.envSpecificParams.thrdParams},
        {12, &params.timerParams},     {14, &params.smallIov_Params}, {15, &params.bwcParams},
        {18, &params.envSpecificParams}, {23, &params},             {22, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mosLoadFuncs_G[c.row - 1].pLoadFuncParam, c.pExpected) << "row " << c.row;
    }
    EXPECT_EQ(mosEnvSpecificLoadFuncs_G[1].pLoadFuncParam, &params.envSpecificParams);
    EXPECT_EQ(mosEnvSpecificLoadFuncs_G[3].pLoadFuncParam, &params.envSpecificParams.fifoParams);
    mos_Destroy();
}

} // namespace
