// The device half of the mirrored-comb fixtures: the volume trees and root
// object of the process, a new device of this process on a scratch file
// (O_DIRECT through libaio), and the comb a fixture places on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cont/cont_dev.h"
#include "phy/phy.h"
#include "raid/raid.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/vtree_env.h"
#include "tgt/raid/raid_dev_env.h"

class RaidDevFixture : public testing::Test {
protected:
    // The device on a new sparse file named after pPrefix; pDev_ is set.
    void StartDevice(const char *pPrefix, UINT64 tgtId, UINT64 devId)
    {
        envFile_ = std::make_unique<KavTestPhyDevFile>((std::string(pPrefix) + "_env").c_str(), 1ull << 20);
        path_ = kavTest_TmpPath((std::string(pPrefix) + "_dev").c_str());
        raidTest_NewFile(path_);
        raidTest_StartDevice(env_.RootObj(), &phy_, &bPhy_, &file_, &bFile_, path_, tgtId, devId, TRUE, &pDev_);
        ASSERT_NE(pDev_, nullptr);
    }

    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    Vtree *pTree_ = nullptr;
    Phy phy_ = {};
    BOOL bPhy_ = FALSE;
    File file_ = {};
    BOOL bFile_ = FALSE;
    PhyDev *pDev_ = nullptr;
    ContDev contDev_{};
    RaidComb comb_{};
    BOOL bComb_ = FALSE;
    std::string path_;
};
