// The device array in process: slot order, comb addresses, placement limits
// and a comb found on one device while placed from another. Simulated
// devices where no data matters, real files where a device must be known.
#include "phy/phy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "support/phy_dev_file.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kDevBytes = 100ull << 30;

// Bitmap writes of one file wait on gate_g; every bitmap write is counted
// per file.
MosUmt_Sem gate_g;
File *pHeld_g = nullptr;
std::map<File *, int> bmWrites_g;
std::mutex bmLock_g;

Mos_RC HoldBitmapSeam(void *, File *pFile, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (!bWrite || offsetInLbs < PHY_DEV__BM_OFFSET || offsetInLbs >= PHY_DEV__START_USER_DATA) {
        return MOS_RC__SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(bmLock_g);
        bmWrites_g[pFile]++;
    }
    if (pFile == pHeld_g) {
        mosUmtSem_Dec(&gate_g, 1);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC FailCombMapWrites(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    const bool bCombMap = offsetInLbs >= PHY_DEV__COMBS_MAP_OFFSET && offsetInLbs < PHY_DEV__TEETH_MAP_OFFSET;
    return bWrite && bCombMap ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

// A sparse file of the test's own.
std::string SparseFile(const char *pPrefix)
{
    const std::string path = kavTest_TmpPath(pPrefix);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)kDevBytes), 0);
    close(fd);
    return path;
}

class PhyArray : public testing::Test {
protected:
    void TearDown() override
    {
        kavUmt_Run([&] {
            for (PhyDev *pDev : devs_) {
                EXPECT_TRUE(phy_RemDev(&phy_, pDev, 0, 0));
            }
            for (File &f : ownFiles_) {
                file_Destroy(&f);
            }
            phy_Destroy(&phy_);
        });
        files_.clear();
    }
    void Init()
    {
        kavUmt_Run([&] { phy_Init(&phy_, nullptr); });
    }
    void Simulate()
    {
        // The layers and the scratch budget come with a file of the test
        // environment, which also sets every key to its default.
        files_.push_back(std::make_unique<KavTestPhyDevFile>("phyarr_sim", 1ull << 20));
        tgtInitParam_G.bPhyDevIoEnabled = FALSE;
        tgtInitParam_G.bPhyDevIoEnabledMd = FALSE;
        tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
    }
    Mos_RC Add(File *pFile, UINT64 devId, BOOL bNew, PhyDev **ppDev)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            RudTgtThrottlingInfo info = {};
            AddDevProgress progress = {};
            rc = phy_AddDev(&phy_, nullptr, pFile, file_GetSize(pFile), PHY_DEV__DIRTY_GRANULARITY, kTgt, devId,
                            FALSE, 0, bNew, &info, ppDev, FALSE, FALSE, FALSE, nullptr, FALSE, 0, &progress, 0);
        });
        // A device whose addition failed after its bring-up stays in the array.
        if (*ppDev != nullptr) {
            devs_.push_back(*ppDev);
        }
        return rc;
    }
    // A handle on the array's I/O context, released with the array.
    File *Open(const std::string &path)
    {
        ownFiles_.emplace_back();
        File *pFile = &ownFiles_.back();
        kavUmt_Run([&] {
            file_Init(pFile, nullptr, nullptr);
            EXPECT_EQ(file_Open(pFile, path.c_str(), phyMultiDev_GetAsyncIO(&phy_.multiDev)), MOS_RC__SUCCESS);
        });
        return pFile;
    }
    PhyDev *AddSim(UINT32 i)
    {
        char name[64];
        snprintf(name, sizeof(name), FILE__SIM_DEV_PATTERN, 2u, i, 2u);
        File *pFile = Open(name);
        PhyDev *pDev = nullptr;
        EXPECT_EQ(Add(pFile, 0x200 + i, TRUE, &pDev), MOS_RC__SUCCESS);
        return pDev;
    }
    BOOL Place(CombId comb, PhyDev *pDev, PhyDevAddr *pAddr, BOOL *pOnDev = nullptr)
    {
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            BOOL bOnDev = FALSE;
            bRes = phy_AllocComb(&phy_, comb, pDev->header.devId, pDev, &bOnDev, pAddr);
            if (bRes && !bOnDev) {
                UINT64 change = 0;
                phy_AllocCombDone(&phy_, comb, *pAddr, &change);
            }
            if (pOnDev != nullptr) {
                *pOnDev = bOnDev;
            }
        });
        return bRes;
    }
    void Free(CombId comb)
    {
        kavUmt_Run([&] { phy_FreeComb(&phy_, comb); });
    }
    BOOL Remove(PhyDev *pDev)
    {
        BOOL bRes = FALSE;
        kavUmt_Run([&] { bRes = phy_RemDev(&phy_, pDev, 0, 0); });
        if (bRes) {
            std::erase(devs_, pDev);
        }
        return bRes;
    }

    Phy phy_ = {};
    std::vector<PhyDev *> devs_;
    std::list<File> ownFiles_;
    std::vector<std::unique_ptr<KavTestPhyDevFile>> files_;
};

TEST_F(PhyArray, FirstDeviceTakesSlot127AndAFreedSlotGoesLast)
{
    Simulate();
    Init();
    PhyDev *pFirst = AddSim(0);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(phyMultiDev_GetDevId(&phy_.multiDev, pFirst), 127u);
    PhyDevAddr addr;
    ASSERT_TRUE(Place(0x8001, pFirst, &addr));
    EXPECT_EQ(addr.devAddr & 0xFFF, 127u);
    EXPECT_EQ((UINT64)addr.devAddrBits.devOffset, pFirst->teethOffsetInLbs);
    PhyDevAddr second;
    ASSERT_TRUE(Place(0x8002, pFirst, &second));
    EXPECT_EQ((UINT64)second.devAddrBits.devOffset, pFirst->teethOffsetInLbs + pFirst->header.combSizeInLbs);
    // Not removed while its combs are placed.
    EXPECT_FALSE(Remove(pFirst));
    Free(0x8001);
    Free(0x8002);
    ASSERT_TRUE(Remove(pFirst));
    PhyDev *pNext = AddSim(1);
    ASSERT_NE(pNext, nullptr);
    EXPECT_EQ(phyMultiDev_GetDevId(&phy_.multiDev, pNext), 126u);
}

TEST_F(PhyArray, FullDeviceRefusesPlacement)
{
    Simulate();
    Init();
    PhyDev *pDev = AddSim(0);
    ASSERT_NE(pDev, nullptr);
    const UINT32 slots = pDev->devComb.maxNumOfCombs;
    PhyDevAddr addr;
    for (UINT32 i = 0; i < slots; i++) {
        ASSERT_TRUE(Place(0x10000 + i, pDev, &addr)) << i;
    }
    EXPECT_FALSE(Place(0x10000 + slots, pDev, &addr));
    // The refused comb left no trace: placed anywhere else it is new.
    PhyDev *pOther = AddSim(1);
    ASSERT_TRUE(Place(0x10000 + slots, pOther, &addr));
    Free(0x10000 + slots);
    for (UINT32 i = 0; i < slots; i++) {
        Free(0x10000 + i);
    }
}

// A known device still has comb A in its restart map while A is placed on
// another device: placing it on the known device too is refused.
TEST_F(PhyArray, CombPlacedElsewhereIsNotPlacedAgainFromTheRestartMap)
{
    files_.push_back(std::make_unique<KavTestPhyDevFile>("phyarr_new", kDevBytes));
    const std::string knownPath = SparseFile("phyarr_known");
    KavTestRunResult made = kavTest_Run({std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", knownPath, "0x5a",
                                         "0x3301", "new", "--array", "--place", "0x8001"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    Init();
    PhyDev *pKnown = nullptr;
    ASSERT_EQ(Add(Open(knownPath), 0x3301, FALSE, &pKnown), MOS_RC__SUCCESS);
    PhyDev *pNew = nullptr;
    ASSERT_EQ(Add(files_[0]->file(), 0x3302, TRUE, &pNew), MOS_RC__SUCCESS);
    kavUmt_Run([&] { EXPECT_TRUE(phy_IsCombInRebuild(pKnown, 0x8001, 0x3301)); });
    PhyDevAddr addr;
    BOOL bOnDev = TRUE;
    ASSERT_TRUE(Place(0x8001, pNew, &addr, &bOnDev));
    EXPECT_FALSE(bOnDev);
    EXPECT_EQ(addr.devAddr & 0xFFF, 126u);
    EXPECT_FALSE(Place(0x8001, pKnown, &addr));
    // The sweep frees the stale copy and leaves the placed one.
    kavUmt_Run([&] { phy_ReconfigureStageDone(&phy_); });
    EXPECT_EQ(pKnown->devComb.curNumOfCombs, 0u);
    EXPECT_EQ(pNew->devComb.curNumOfCombs, 1u);
    Free(0x8001);
    unlink(knownPath.c_str());
}

// A flush of every device's log holds the list lock; a device being added
// meanwhile asks it to stop, and it stops before its next device.
TEST_F(PhyArray, FlushLoopStopsBeforeItsNextDeviceWhenADeviceIsAdded)
{
    files_.push_back(std::make_unique<KavTestPhyDevFile>("phyarr_flush", kDevBytes));
    const std::string second = SparseFile("phyarr_flush2");
    const std::string third = SparseFile("phyarr_flush3");
    Init();
    PhyDev *pFirst = nullptr;
    PhyDev *pSecond = nullptr;
    ASSERT_EQ(Add(files_[0]->file(), 0x4401, TRUE, &pFirst), MOS_RC__SUCCESS);
    ASSERT_EQ(Add(Open(second), 0x4402, TRUE, &pSecond), MOS_RC__SUCCESS);
    kavUmt_Run([&] {
        for (PhyDev *pDev : {pFirst, pSecond}) {
            ASSERT_TRUE(phyDev_SetDirty(pDev, PHY_DEV_DRL_TYPE__ACTIVE, pDev->teethOffsetInLbs, 8, FALSE, 0, FALSE));
        }
    });
    mosUmtSem_Init(&gate_g);
    bmWrites_g.clear();
    pHeld_g = files_[0]->file();
    file_SetIoSeam(HoldBitmapSeam, nullptr);
    HMosUmt_UThread hFlush = kavUmt_Spawn([&] { phy_FlushAllDirtyDrl(&phy_); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        std::lock_guard<std::mutex> guard(bmLock_g);
        return bmWrites_g[files_[0]->file()] != 0;
    }));
    File *pThird = Open(third);
    PhyDev *pAdded = nullptr;
    Mos_RC addRc = MOS_RC__ILLEGAL;
    HMosUmt_UThread hAdd = kavUmt_Spawn([&] {
        RudTgtThrottlingInfo info = {};
        AddDevProgress progress = {};
        addRc = phy_AddDev(&phy_, nullptr, pThird, file_GetSize(pThird), PHY_DEV__DIRTY_GRANULARITY, kTgt, 0x4403,
                           FALSE, 0, TRUE, &info, &pAdded, FALSE, FALSE, FALSE, nullptr, FALSE, 0, &progress, 0);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return __atomic_load_n(&phy_.multiDev.bAbortBgLoops, __ATOMIC_SEQ_CST); }));
    mosUmtSem_Inc(&gate_g, 1000);
    kavUmt_Join(hFlush);
    kavUmt_Join(hAdd);
    ASSERT_EQ(addRc, MOS_RC__SUCCESS);
    devs_.push_back(pAdded);
    EXPECT_FALSE(phy_.multiDev.bAbortBgLoops);
    EXPECT_EQ(bmWrites_g[pSecond->pFile], 0);
    // Without a device being added the loop reaches every device.
    kavUmt_Run([&] { phy_FlushAllDirtyDrl(&phy_); });
    file_SetIoSeam(nullptr, nullptr);
    EXPECT_NE(bmWrites_g[pSecond->pFile], 0);
    mosUmtSem_Destroy(&gate_g);
}

// The forced comb-map harden of an addition fails: the addition answers 73
// and the device stays in the array until it is removed.
TEST_F(PhyArray, FailedHardenOfAnAdditionIsAnIoErrorAndTheDeviceIsRemovedAfterwards)
{
    files_.push_back(std::make_unique<KavTestPhyDevFile>("phyarr_env", 1ull << 20));
    const std::string known = SparseFile("phyarr_hard");
    KavTestRunResult made = kavTest_Run({std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", known, "0x5a",
                                         "0x3303", "new", "--array", "--place", "0x8001"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    Init();
    file_SetIoSeam(FailCombMapWrites, nullptr);
    PhyDev *pDev = nullptr;
    EXPECT_EQ(Add(Open(known), 0x3303, FALSE, &pDev), MOS_RC__TGT_ADD_DEV_IO_ERROR);
    file_SetIoSeam(nullptr, nullptr);
    ASSERT_NE(pDev, nullptr);
    EXPECT_EQ(phyMultiDev_NumOfDevs(&phy_.multiDev), 1u);
    EXPECT_TRUE(Remove(pDev));
    EXPECT_EQ(phyMultiDev_NumOfDevs(&phy_.multiDev), 0u);
    unlink(known.c_str());
}

} // namespace
