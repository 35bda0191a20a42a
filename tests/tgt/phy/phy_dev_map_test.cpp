// The device path map over a partition list (KAV_PARTITION_FILE) that names
// files of the build tree carrying device headers, with the file handle's
// test seam holding back the reads of chosen paths until the test lets them
// go.
#include "phy/phy_dev_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "phy/phy_dev.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(4, tgt_UmtClassInit);

namespace {

constexpr UINT64 kTgt = 0x5151;

// Reads of paths in held_g wait on gate_g; every read is counted per path.
MosUmt_Sem gate_g;
std::set<std::string> held_g;
std::atomic<int> headerReads_g{0};

Mos_RC HoldSeam(void *, File *pFile, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (!bWrite && offsetInLbs == PHY_DEV__HEADER_OFFSET) {
        headerReads_g++;
        if (held_g.count(file_GetPath(pFile)) != 0) {
            mosUmtSem_Dec(&gate_g, 1);
        }
    }
    return MOS_RC__SUCCESS;
}

// The readers of different paths run on different threads and may ask the
// filter at the same moment, as the server's own filter allows.
BOOL WantUpTo(void *pContext, void *pItem)
{
    auto *pSeen = static_cast<std::atomic<int> *>(pContext);
    if (pItem == nullptr) {
        // Everything wanted: the first two devices.
        return pSeen->load() >= 2;
    }
    const DevPathToFilter *p = static_cast<const DevPathToFilter *>(pItem);
    if (p->devId == 0x101 || p->devId == 0x102) {
        (*pSeen)++;
        return TRUE;
    }
    return FALSE;
}

class PhyDevMapTest : public testing::Test {
protected:
    void SetUp() override
    {
        env_ = std::make_unique<KavTestPhyDevFile>("pdm_env", 1ull << 20);
        tgtInitParam_G.devReadIdThresholdInMillis = 1000;
        parts_ = std::make_unique<KavTestPartitions>("pdm_parts");
        ASSERT_EQ(mosAsyncIO_Create(&aio_, 64, 1, TRUE), MOS_RC__SUCCESS);
        mosUmtSem_Init(&gate_g);
        held_g.clear();
        headerReads_g = 0;
        file_SetIoSeam(HoldSeam, nullptr);
        phyDevMap_Init(&map_, &aio_);
    }
    void TearDown() override
    {
        file_SetIoSeam(nullptr, nullptr);
        // Every reader must be done before the map goes.
        kavUmt_Run([&] { phyDevMap_Destroy(&map_); });
        mosUmtSem_Destroy(&gate_g);
        mosAsyncIO_Destroy(&aio_);
        parts_.reset();
        env_.reset();
    }
    // A file carrying a header with devId (0: no valid header); its path as
    // the block-device walk names it.
    std::string Device(const char *pName, UINT64 devId, UINT64 sizeInLbs = 0)
    {
        return parts_->Device(pName, 1 << 20, devId != 0 ? kTgt : 0, devId, (UINT32)sizeInLbs);
    }
    void List(const std::vector<std::string> &devs) { parts_->List(devs); }
    void Hold(const std::string &dev) { held_g.insert(dev); }
    void Release(UINT32 n) { mosUmtSem_Inc(&gate_g, n); }
    std::string PathOf(UINT64 devId, UINT32 *pNum = nullptr)
    {
        CHAR_A path[PHY_DEV_MAP__PATH_LEN];
        BOOL bFound = FALSE;
        kavUmt_Run([&] { bFound = phyDevMap_GetDevPath(&map_, devId, path, pNum); });
        return bFound ? std::string(path) : std::string();
    }
    // No reader of any path is running.
    void Settle()
    {
        ASSERT_TRUE(kavUmt_WaitUntil([&] {
            bool bIdle = true;
            kavUmt_Run([&] {
                mosHash_EnumStart(&map_.devPathHash);
                UINT64 key = 0;
                void *pData = nullptr;
                while (mosHash_EnumGetNextRecord2(&map_.devPathHash, FALSE, &key, &pData)) {
                    bIdle = bIdle && static_cast<PhyDevPath_Record *>(pData)->status != PHY_DEV_PATH_WORK_IN_PROGRESS;
                }
                mosHash_EnumStop(&map_.devPathHash);
            });
            return bIdle;
        }));
    }

    std::unique_ptr<KavTestPhyDevFile> env_;
    std::unique_ptr<KavTestPartitions> parts_;
    MosAsyncIO aio_;
    PhyDevMap map_;
};

TEST_F(PhyDevMapTest, ScanRecordsEachIdWithItsFirstPath)
{
    const std::string a = Device("pdm_a", 0x101);
    const std::string twin = Device("pdm_twin", 0x101);
    const std::string b = Device("pdm_b", 0x102);
    const std::string none = Device("pdm_none", 0);
    // A flash read-cache device is identified like a data device.
    const std::string cache = Device("pdm_fc", 0x1FC, 0);
    List({a, none, twin, b, cache});
    kavUmt_Run([&] { phyDevMap_Reload(&map_, nullptr, FALSE, nullptr); });
    UINT32 num = 0;
    EXPECT_EQ(PathOf(0x101, &num), a);
    EXPECT_EQ(num, 2u);
    EXPECT_EQ(PathOf(0x102, &num), b);
    EXPECT_EQ(num, 1u);
    EXPECT_EQ(PathOf(0x1FC), cache);
    EXPECT_EQ(PathOf(0), "");
    std::set<UINT64> ids;
    kavUmt_Run([&] {
        phyDevMap_StartDevItr(&map_);
        for (UINT64 id = phyDevMap_GetNextDev(&map_); id != 0; id = phyDevMap_GetNextDev(&map_)) {
            ids.insert(id);
        }
    });
    EXPECT_EQ(ids, (std::set<UINT64>{0x101, 0x102, 0x1FC}));
    // A second scan starts the id map from nothing.
    List({b});
    kavUmt_Run([&] { phyDevMap_Reload(&map_, nullptr, TRUE, nullptr); });
    EXPECT_EQ(PathOf(0x101), "");
    EXPECT_EQ(PathOf(0x102), b);
}

TEST_F(PhyDevMapTest, SlowPathIsLeftOutAndReadAgainNextTime)
{
    const std::string a = Device("pdm_a", 0x101);
    const std::string slow = Device("pdm_slow", 0x177);
    List({a, slow});
    Hold(slow);
    for (BOOL bTimed : {TRUE, FALSE}) {
        kavUmt_Run([&] { phyDevMap_Reload(&map_, nullptr, bTimed, nullptr); });
        EXPECT_EQ(PathOf(0x101), a) << bTimed;
        EXPECT_EQ(PathOf(0x177), "") << bTimed;
        // The first scan's reader still holds the path: the second joined it.
    }
    Release(1);
    Settle();
    held_g.clear();
    const int before = headerReads_g;
    kavUmt_Run([&] { phyDevMap_Reload(&map_, nullptr, TRUE, nullptr); });
    EXPECT_EQ(PathOf(0x177), slow);
    EXPECT_EQ(headerReads_g - before, 2);
}

TEST_F(PhyDevMapTest, RequestsForOnePathShareOneReader)
{
    const std::string dev = Device("pdm_one", 0x1AB);
    Hold(dev);
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    std::vector<PhyDevPath_Result *> results;
    kavUmt_Run([&] {
        for (int i = 0; i < 3; i++) {
            results.push_back(phyDevMap_ReadDevIdAsync(dev.c_str(), &map_, nullptr, &sem, nullptr));
        }
    });
    Release(1);
    kavUmt_Run([&] { EXPECT_EQ(mosUmtSem_DecTimed(&sem, 3, 5000), MOS_RC__SUCCESS); });
    EXPECT_EQ(headerReads_g, 1);
    kavUmt_Run([&] {
        for (PhyDevPath_Result *p : results) {
            EXPECT_EQ(p->rc, MOS_RC__SUCCESS);
            EXPECT_EQ(p->devId, 0x1ABu);
            EXPECT_EQ(p->tgtId, kTgt);
            PhyDevPathResult_Destroy(&p);
        }
    });
    mosUmtSem_Destroy(&sem);
}

TEST_F(PhyDevMapTest, SatisfiedFilterEndsTheScanEarly)
{
    std::vector<std::string> devs;
    for (int i = 0; i < 10; i++) {
        const std::string name = "pdm_f" + std::to_string(i);
        devs.push_back(Device(name.c_str(), 0x101 + (UINT64)i));
        if (i >= 2) {
            Hold(devs.back());
        }
    }
    List(devs);
    std::atomic<int> seen{0};
    GenericFilter filter;
    genericFilter_Create(&filter, WantUpTo, &seen, 0);
    // The held readers would keep the scan for the whole threshold: a long
    // one tells an early end from a slow machine.
    tgtInitParam_G.devReadIdThresholdInMillis = 20000;
    const UINT64 start = mosTicks_MonotonicMillis();
    kavUmt_Run([&] { phyDevMap_Reload(&map_, nullptr, TRUE, &filter); });
    EXPECT_LT(mosTicks_MonotonicMillis() - start, 10000u);
    EXPECT_EQ(genericFilter_GetNumOfItemsInFilter(&filter), 10u);
    EXPECT_EQ(PathOf(0x101), devs[0]);
    EXPECT_EQ(PathOf(0x102), devs[1]);
    EXPECT_EQ(PathOf(0x105), "");
    Release(8);
    Settle();
}

TEST_F(PhyDevMapTest, SynchronousReadTimesOutAndALaterOneReadsAgain)
{
    const std::string dev = Device("pdm_sync", 0x5C);
    Hold(dev);
    UINT64 devId = 1;
    kavUmt_Run([&] { EXPECT_EQ(phyDevMap_ReadDevId(dev.c_str(), &map_, nullptr, &devId, nullptr), MOS_RC__TIMEOUT); });
    EXPECT_EQ(devId, 0u);
    Release(1);
    Settle();
    held_g.clear();
    UINT64 tgtId = 0;
    kavUmt_Run([&] { EXPECT_EQ(phyDevMap_ReadDevId(dev.c_str(), &map_, nullptr, &devId, &tgtId), MOS_RC__SUCCESS); });
    EXPECT_EQ(devId, 0x5Cu);
    EXPECT_EQ(tgtId, kTgt);
    EXPECT_EQ(headerReads_g, 2);
}

TEST_F(PhyDevMapTest, RefusalsOfOnePath)
{
    const std::string none = Device("pdm_blank", 0);
    const std::string zero = Device("pdm_zero", 0);
    {
        // A valid header naming device 0 is read but never recorded.
        const std::string path = kavTest_DevNamePath(zero);
        PhyDevHeader h = {};
        h.sigStart = h.sigEnd = PHY_DEV__SIGNATURE;
        h.devVersion = PHY_DEV__STRUCT_VERSION;
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &h, sizeof(h), PHY_DEV__HEADER_OFFSET * 512), (ssize_t)sizeof(h));
        close(fd);
    }
    // 64 characters: never cut to the 63 that would name another path.
    const std::string longPath = std::string("/dev/..") + std::string(57, '/') ;
    ASSERT_EQ(longPath.size(), 64u);
    struct {
        std::string path;
        Mos_RC rc;
    } cases[] = {{none, MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE},
                 {zero, MOS_RC__INVALID_DEV_ID},
                 {longPath, MOS_RC__INVALID_DEVICE_PATH},
                 {longPath + "more", MOS_RC__INVALID_DEVICE_PATH}};
    for (auto &c : cases) {
        kavUmt_Run([&] { EXPECT_EQ(phyDevMap_ReloadSpecific(&map_, nullptr, c.path.c_str()), c.rc) << c.path; });
    }
    EXPECT_EQ(headerReads_g, 2);
}

TEST_F(PhyDevMapTest, PollingWait)
{
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    kavUmt_Run([&] {
        EXPECT_EQ(phyDevMap_SemDecTimed(&sem, 1, 0), MOS_RC__TIMEOUT);
        const UINT64 start = mosTicks_MonotonicMillis();
        EXPECT_EQ(phyDevMap_SemDecTimed(&sem, 1, 300), MOS_RC__TIMEOUT);
        EXPECT_GE(mosTicks_MonotonicMillis() - start, 300u);
        mosUmtSem_Inc(&sem, 2);
        EXPECT_EQ(phyDevMap_SemDecTimed(&sem, 2, 300), MOS_RC__SUCCESS);
    });
    mosUmtSem_Destroy(&sem);
}

} // namespace
