// The fixture of the mirrored write and read tests on a real device file: a
// new device of this process (O_DIRECT through libaio) with one PRIMARY comb
// placed on it, the manager's reports recorded, and the teeth, bytes and
// dirty bits of the comb at hand.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_vtree.h"
#include "phy/phy.h"
#include "raid/raid.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/raid_dev_env.h"
#include "tgt/raid/raid_dev_fixture.h"
#include "tgt_conf/tgt_conf.h"

struct RaidTestAlignedFree {
    void operator()(void *p) const { free(p); }
};
using RaidTestBuf = std::unique_ptr<UINT8, RaidTestAlignedFree>;

struct RaidTestCombSpec {
    const char *pPrefix;  // of the scratch files
    UINT64 tgtId;
    UINT64 devId;
    CombId combId;
    VTreeId treeId;
    TgtId peer;
    TgtId holder;         // 0: no maintenance protection
    CombGenNum gen;
};

class RaidWriteFixture : public RaidDevFixture {
protected:
    // The device and the comb; the partner NORMAL, a holder MM_NORMAL.
    void StartComb(const RaidTestCombSpec &spec)
    {
        spec_ = spec;
        raidTestReports_G.clear();
        const ContRudSendOps ops = {nullptr, raidTest_RecordReport};
        contRud_SetSendOps(&env_.RootObj()->rud, &ops);
        env_.RootObj()->rud.tgtId = spec.tgtId;
        pTree_ = &env_.Add(spec.treeId)->vtree;
        StartDevice(spec.pPrefix, spec.tgtId, spec.devId);
        if (HasFatalFailure()) {
            return;
        }
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            raidComb_Init(&comb_, env_.RootObj(), nullptr, spec.combId, spec.peer, spec.holder, 1, FALSE);
            bRes = raidComb_AllocComb(&comb_, spec.combId, spec.devId, &phy_, pDev_, &contDev_, FALSE);
            if (bRes) {
                phyComb_AllocCombDone(&comb_.phyComb, &phy_);
            }
        });
        ASSERT_TRUE(bRes);
        bComb_ = TRUE;
        comb_.combState = COMB_STATE__PRIMARY;
        comb_.combGenNum = spec.gen;
        Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
        if (comb_.pMaintenance != nullptr) {
            Put(comb_.pMaintenance, COMB_RAID_STATE__MM_NORMAL);
        }
    }
    void StopComb()
    {
        file_SetIoSeam(nullptr, nullptr);
        kavUmt_Run([&] {
            raidTest_StopComb(&comb_, bComb_, &phy_);
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        raidTest_ClearRootHooks(env_.RootObj());
        unlink(path_.c_str());
    }

    static void Put(RaidCombProt *pProt, CombRAIDState s)
    {
        pProt->combRaidState = s;
        pProt->bNotificationNeeded = FALSE;
    }
    // A tooth at position pos stamped {2, 2}, hardened.
    PhyToothIndex Link(UINT32 pos)
    {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&comb_.phyComb, pTree_, pos << 11, 2, 2, t, TRUE, FALSE, FALSE, FALSE),
                      MOS_RC__SUCCESS);
        });
        return t;
    }
    // sizeInLbs of page-aligned data drawn from seed.
    static RaidTestBuf Pattern(UINT32 sizeInLbs, UINT8 seed)
    {
        RaidTestBuf p((UINT8 *)aligned_alloc(4096, (size_t)sizeInLbs * 512));
        for (size_t i = 0; i < (size_t)sizeInLbs * 512; i++) {
            p.get()[i] = (UINT8)(seed + i * 7 + i / 512);
        }
        return p;
    }
    static std::vector<UINT8> Bytes(const RaidTestBuf &p, UINT32 sizeInLbs)
    {
        return std::vector<UINT8>(p.get(), p.get() + (size_t)sizeInLbs * 512);
    }
    // The device's bytes of a tooth range, read past the handle.
    std::vector<UINT8> OnDisk(PhyToothIndex t, UINT32 offsetInTooth, UINT32 sizeInLbs)
    {
        return raidTest_OnDisk(path_, pDev_, t, offsetInTooth, sizeInLbs);
    }
    bool Clean(PhyDevDrlType type, UINT32 pos, UINT32 offsetInTooth = 0, UINT32 sizeInLbs = PHY_DEV__TOOTH_LBS)
    {
        BOOL b = FALSE;
        kavUmt_Run([&] { b = phyComb_IsRangeDrlReset(&comb_.phyComb, type, pos, 1, offsetInTooth, sizeInLbs); });
        return b;
    }

    RaidTestCombSpec spec_{};
};
