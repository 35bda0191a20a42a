// The rules of the installation-agent link and the watchdogs that hold
// without a running server: the RAID-controller list, the poller's failure
// count and the copy pools' idle tracking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cont/cont_ixo.h"
#include "cont/cont_raid_ctrl.h"
#include "cont/cont_wd.h"
#include "usr/linux/mos_mem.h"

namespace {

// Builds an entry whose unset fields are zero. snprintf cuts text that is too long and terminates
// it, so a serial filling its whole field has to be written by other means.
MosMedia_RaidController Ctrl(const std::string &serial, const std::string &model = "")
{
    MosMedia_RaidController c = {};
    snprintf(c.serialNumber, sizeof(c.serialNumber), "%s", serial.c_str());
    snprintf(c.model, sizeof(c.model), "%s", model.c_str());
    return c;
}

// Flattens the list to "serial/model" strings in list order. GetMetadata hands back a copy that
// the caller must release with mos_MemFree.
std::vector<std::string> Listed(ContRaidCtrl *pList)
{
    UINT16 n = 0;
    MosMedia_RaidController *pCopy = contRaidCtrl_GetMetadata(pList, &n);
    std::vector<std::string> out;
    for (UINT16 i = 0; i < n; i++) {
        out.push_back(std::string(pCopy[i].serialNumber) + "/" + pCopy[i].model);
    }
    mos_MemFree(pCopy);
    return out;
}

TEST(ContRaidCtrlTest, OneEntryPerSerialAndAtMostFour)
{
    ContRaidCtrl list;
    contRaidCtrl_Init(&list);
    EXPECT_TRUE(Listed(&list).empty());
    const MosMedia_RaidController adds[] = {Ctrl("R1", "first"), Ctrl("R1", "again"), Ctrl("", "no serial"),
                                            Ctrl("R2"), Ctrl("R3"), Ctrl("R4"), Ctrl("R5")};
    contRaidCtrl_Add(&list, nullptr);
    for (const MosMedia_RaidController &c : adds) {
        contRaidCtrl_Add(&list, &c);
    }
    // The second R1 is dropped and the first model kept, the empty serial is skipped, R2 to R4
    // fill the remaining places, and R5 finds the list full. The null entry added earlier leaves
    // no trace.
    EXPECT_EQ(Listed(&list), (std::vector<std::string>{"R1/first", "R2/", "R3/", "R4/"}));

    // A serial that fills its field without a terminator is still one serial.
    contRaidCtrl_Reset(&list);
    MosMedia_RaidController full = Ctrl("");
    memset(full.serialNumber, 'S', sizeof(full.serialNumber));
    contRaidCtrl_Add(&list, &full);
    contRaidCtrl_Add(&list, &full);
    UINT16 n = 0;
    MosMedia_RaidController *pCopy = contRaidCtrl_GetMetadata(&list, &n);
    EXPECT_EQ(n, 1u);
    mos_MemFree(pCopy);
}

TEST(ContIxoTest, FiveFailuresInARowSlowThePollerAndOneSuccessRestoresIt)
{
    UINT32 count = 0;
    const Mos_RC rounds[] = {MOS_RC__ERROR, MOS_RC__ERROR, MOS_RC__ERROR, MOS_RC__ERROR,  MOS_RC__ERROR,
                             MOS_RC__ERROR, MOS_RC__SUCCESS, MOS_RC__ERROR, MOS_RC__SUCCESS};
    // The function takes the old count and returns the new one, so the caller carries it between
    // rounds. The sixth failure stays at 5, a success gives 0, and the next failure counts from 1
    // again.
    const UINT32 expected[] = {1, 2, 3, 4, 5, 5, 0, 1, 0};
    for (size_t i = 0; i < std::size(rounds); i++) {
        count = contIxo_UpdatePollerFailCount(count, rounds[i]);
        EXPECT_EQ(count, expected[i]) << "round " << i;
    }
}

// Idle checks count only once the pool has been used. Counting from 0, check 4 sees usage 3 and
// checks 5 to 7 are idle, so 7 releases. Checks 8 to 10 stay quiet because nothing was used since.
// Check 13 sees usage 2 and discards the idle check before it, so release waits until 16.
TEST(ContWdTest, CopyPoolGivesMemoryBackAfterThreeIdleChecksFollowingUse)
{
    struct Step {
        UINT32 usage;
        bool bRelease;
    };
    const Step steps[] = {
        {0, false}, {0, false}, {0, false}, {0, false}, // never used: never released
        {3, false}, {0, false}, {0, false}, {0, true},  // used, then idle three times
        {0, false}, {0, false}, {0, false},             // released once only
        {1, false}, {0, false}, {2, false}, {0, false}, {0, false}, {0, true}, // use restarts the count
    };
    // One zeroed record serves all the steps, so their order matters.
    ContWdPoolUse use = {};
    for (size_t i = 0; i < std::size(steps); i++) {
        EXPECT_EQ(contWd_PoolCheck(&use, steps[i].usage) != FALSE, steps[i].bRelease) << "check " << i;
    }
}

} // namespace
