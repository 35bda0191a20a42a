// Persistent bitmaps on a real file: group commit (one device write per
// batch, only the units between the lowest and highest changed bit), the
// rollback of a failed write, a set and a clear of one bit in one batch,
// sets against what the device holds, and memory mode in shared memory
// surviving a restart of the process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bm/bitmap.h"
#include "bm/bits.h"
#include "support/direct_io.h"
#include "support/run_program.h"
#include "support/tgt_dev_env.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"

KAV_UMT_TEST_ENV(4);

namespace {

constexpr UINT64 kBmOffsetLbs = 64;
constexpr UINT32 kNumOfBits = 65536; // two write units of 8 LB
constexpr UINT64 kFileBytes = 1 << 20;

struct DeviceWrite {
    UINT64 offsetInLbs;
    UINT64 sizeInLbs;
};

// The seam: records the device writes, fails them on request, and holds the
// first write of the bitmap at a gate until the test opens it, so that the
// requests a test sends meanwhile form one batch.
class BitmapSeam {
public:
    BitmapSeam() { file_SetIoSeam(&BitmapSeam::Call, this); }
    ~BitmapSeam() { file_SetIoSeam(nullptr, nullptr); }

    void CloseGate() { gateClosed_ = true; }
    void OpenGate() { gateClosed_ = false; }
    bool AtGate() const { return atGate_; }
    void FailWrites(bool bFail) { failWrites_ = bFail; }
    std::vector<DeviceWrite> Writes()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return writes_;
    }
    void ClearWrites()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        writes_.clear();
    }

private:
    static Mos_RC Call(void *pCtx, File *, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite)
    {
        BitmapSeam *pSelf = static_cast<BitmapSeam *>(pCtx);
        if (!bWrite) {
            return MOS_RC__SUCCESS;
        }
        {
            std::lock_guard<std::mutex> guard(pSelf->mutex_);
            pSelf->writes_.push_back({offsetInLbs, sizeInLbs});
        }
        if (pSelf->gateClosed_) {
            pSelf->atGate_ = true;
            kavUmt_AwaitOrDie([&] { return !pSelf->gateClosed_.load(); }, "bitmap gate");
            pSelf->atGate_ = false;
        }
        return pSelf->failWrites_ ? MOS_RC__ERROR : MOS_RC__SUCCESS;
    }

    std::mutex mutex_;
    std::vector<DeviceWrite> writes_;
    std::atomic<bool> gateClosed_{false};
    std::atomic<bool> atGate_{false};
    std::atomic<bool> failWrites_{false};
};

class BitmapTest : public testing::Test {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        pLayers_ = std::make_unique<KavTestDevLayers>();
        pDev_ = std::make_unique<KavTestDevFile>("bitmap", kFileBytes);
        kavUmt_Run([&] {
            ASSERT_EQ(bitmap_Init(&bm_, kNumOfBits, kBmOffsetLbs, pDev_->file(), nullptr, nullptr, TRUE, FALSE, 0, 0),
                      MOS_RC__SUCCESS);
        });
        bInit_ = true;
    }
    void TearDown() override
    {
        if (bInit_) {
            kavUmt_Run([&] { bitmap_Destroy(&bm_); });
        }
        pDev_.reset();
        pLayers_.reset();
    }

    // Hardening requests from their own uthreads; the first leads and is
    // held at the gate until every other one has joined the next batch.
    std::vector<BOOL> HardenInOneBatch(UINT32 leaderBit, const std::vector<std::pair<UINT32, BOOL>> &changes)
    {
        seam_.CloseGate();
        std::vector<BOOL> results(changes.size() + 1, FALSE);
        std::vector<HMosUmt_UThread> umts;
        umts.push_back(kavUmt_Spawn(
            [&] { results[0] = bitmap_ChangeBits(&bm_, leaderBit, 1, TRUE, TRUE, TRUE); }));
        kavUmt_AwaitOrDie([&] { return seam_.AtGate(); }, "leader at the gate");
        for (size_t i = 0; i < changes.size(); i++) {
            umts.push_back(kavUmt_Spawn([&, i] {
                results[i + 1] = bitmap_ChangeBits(&bm_, changes[i].first, 1, changes[i].second, TRUE, TRUE);
            }));
            // One at a time, so the batch holds them in the order given.
            kavUmt_AwaitOrDie([&] { return __atomic_load_n(&bm_.pendListAnchor.counter, __ATOMIC_SEQ_CST) == i + 1; },
                              "request queued");
        }
        seam_.OpenGate();
        for (HMosUmt_UThread hUmt : umts) {
            kavUmt_Join(hUmt);
        }
        return results;
    }

    // The bitmap region as the device holds it.
    std::string DeviceBits() { return pDev_->ReadBytes(kBmOffsetLbs * 512, kNumOfBits / 8); }
    static bool BitOf(const std::string &bytes, UINT32 bit)
    {
        return bits_IsBitSet(reinterpret_cast<const UINT8 *>(bytes.data()), bit);
    }

    BitmapSeam seam_;
    std::unique_ptr<KavTestDevLayers> pLayers_;
    std::unique_ptr<KavTestDevFile> pDev_;
    Bitmap bm_;
    bool bInit_ = false;
};

TEST_F(BitmapTest, ManyUthreadsHardeningAtOnceShareOneDeviceWrite)
{
    constexpr UINT32 kOthers = 63;
    std::vector<std::pair<UINT32, BOOL>> changes;
    for (UINT32 i = 1; i <= kOthers; i++) {
        changes.push_back({i * 100, TRUE});
    }
    seam_.ClearWrites();
    std::vector<BOOL> results = HardenInOneBatch(0, changes);
    for (BOOL result : results) {
        EXPECT_TRUE(result);
    }
    // The leader's own write, then one write for the 63 that waited.
    EXPECT_EQ(seam_.Writes().size(), 2u);
    std::string device = DeviceBits();
    for (UINT32 i = 0; i <= kOthers; i++) {
        EXPECT_TRUE(BitOf(device, i * 100)) << i * 100;
        EXPECT_TRUE(bitmap_IsBitSet(&bm_, i * 100));
    }
    EXPECT_EQ(bits_CountSetBits(reinterpret_cast<const UINT8 *>(device.data()), 0, kNumOfBits), kOthers + 1);
}

TEST_F(BitmapTest, FarApartBitsOfOneBatchAreOneWriteOfTheUnitsBetween)
{
    seam_.ClearWrites();
    std::vector<BOOL> results = HardenInOneBatch(50000, {{3, TRUE}, {40000, TRUE}});
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(results[2]);
    std::vector<DeviceWrite> writes = seam_.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].offsetInLbs, kBmOffsetLbs);
    EXPECT_EQ(writes[1].sizeInLbs, 16u);
    std::string device = DeviceBits();
    EXPECT_TRUE(BitOf(device, 3));
    EXPECT_TRUE(BitOf(device, 40000));
}

TEST_F(BitmapTest, SetAndClearOfOneBitInOneBatchLeaveItSet)
{
    struct Case {
        const char *pName;
        UINT32 bit;
        BOOL bStartSet;
        std::vector<std::pair<UINT32, BOOL>> changes; // oldest first
    };
    const Case cases[] = {
        {"set then clear, bit clear before", 7, FALSE, {{7, TRUE}, {7, FALSE}}},
        {"clear then set, bit clear before", 9, FALSE, {{9, FALSE}, {9, TRUE}}},
        {"set then clear, bit set before", 11, TRUE, {{11, TRUE}, {11, FALSE}}},
        {"clear then set, bit set before", 13, TRUE, {{13, FALSE}, {13, TRUE}}},
    };
    UINT32 leaderBit = 60000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        if (c.bStartSet) {
            kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, c.bit, 1, TRUE, TRUE, TRUE)); });
        }
        std::vector<BOOL> results = HardenInOneBatch(leaderBit++, c.changes);
        EXPECT_TRUE(results[1]);
        EXPECT_TRUE(results[2]);
        EXPECT_TRUE(BitOf(DeviceBits(), c.bit));
        EXPECT_TRUE(bitmap_IsBitSet(&bm_, c.bit));
    }
}

TEST_F(BitmapTest, HardeningABitAlreadySetWritesNothing)
{
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, TRUE, TRUE, TRUE)); });
    seam_.ClearWrites();
    kavUmt_Run([&] { EXPECT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, TRUE, TRUE, TRUE)); });
    EXPECT_TRUE(seam_.Writes().empty());
}

// A clear without hardening leaves the bit set on the device: setting it
// again is durable without a write, and a batch of sets keeps it set there.
// A clear or flush that is hardened takes it off the device, and the next
// set writes again.
TEST_F(BitmapTest, BitsClearedWithoutHardeningStayOnTheDeviceUntilAClearIsHardened)
{
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, TRUE, TRUE, TRUE)); });
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, FALSE, FALSE, TRUE)); });
    EXPECT_FALSE(bitmap_IsBitSet(&bm_, 77));
    seam_.ClearWrites();
    kavUmt_Run([&] { EXPECT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, TRUE, TRUE, TRUE)); });
    EXPECT_TRUE(seam_.Writes().empty());
    EXPECT_TRUE(bitmap_IsBitSet(&bm_, 77));

    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, FALSE, FALSE, TRUE)); });
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 78, 1, TRUE, TRUE, TRUE)); });
    EXPECT_EQ(seam_.Writes().size(), 1u);
    EXPECT_TRUE(BitOf(DeviceBits(), 77)) << "a set's write took a clear that was not hardened";
    EXPECT_TRUE(BitOf(DeviceBits(), 78));
    EXPECT_FALSE(bitmap_IsBitSet(&bm_, 77));

    kavUmt_Run([&] { ASSERT_TRUE(bitmap_Flush(&bm_, TRUE)); });
    EXPECT_FALSE(BitOf(DeviceBits(), 77));
    seam_.ClearWrites();
    kavUmt_Run([&] { EXPECT_TRUE(bitmap_ChangeBits(&bm_, 77, 1, TRUE, TRUE, TRUE)); });
    EXPECT_EQ(seam_.Writes().size(), 1u);
    EXPECT_TRUE(BitOf(DeviceBits(), 77));
}

// Bits set without hardening are not on the device yet: a hardened set of
// them writes.
TEST_F(BitmapTest, ASetOfBitsSetOnlyInMemoryWrites)
{
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 88, 1, TRUE, FALSE, TRUE)); });
    seam_.ClearWrites();
    kavUmt_Run([&] { EXPECT_TRUE(bitmap_ChangeBits(&bm_, 88, 1, TRUE, TRUE, TRUE)); });
    EXPECT_EQ(seam_.Writes().size(), 1u);
    EXPECT_TRUE(BitOf(DeviceBits(), 88));
}

TEST_F(BitmapTest, FailedWriteLeavesBothArraysAsBeforeTheBatch)
{
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 100, 1, TRUE, TRUE, TRUE)); });
    std::string before(reinterpret_cast<const char *>(bm_.bitArrayMain.pBmBuff), kNumOfBits / 8);
    seam_.FailWrites(true);
    std::vector<BOOL> results = HardenInOneBatch(200, {{100, FALSE}, {30000, TRUE}});
    for (BOOL result : results) {
        EXPECT_FALSE(result);
    }
    std::string main(reinterpret_cast<const char *>(bm_.bitArrayMain.pBmBuff), kNumOfBits / 8);
    std::string pend(reinterpret_cast<const char *>(bm_.bitArrayPend.pBmBuff), kNumOfBits / 8);
    EXPECT_EQ(main, before);
    EXPECT_EQ(pend, before);
    EXPECT_TRUE(bitmap_IsBitSet(&bm_, 100));
    EXPECT_FALSE(bitmap_IsBitSet(&bm_, 30000));
}

// Nothing is known of what the device kept of a unit whose write failed:
// neither a bit the failed batch set nor one the device held before is
// durable again without a write. The device refuses every write after its
// failure, so such a set fails instead of answering from memory.
TEST_F(BitmapTest, AfterAFailedWriteNoSetOfItsUnitIsDurableWithoutAWrite)
{
    kavUmt_Run([&] { ASSERT_TRUE(bitmap_ChangeBits(&bm_, 100, 1, TRUE, TRUE, TRUE)); });
    seam_.FailWrites(true);
    kavUmt_Run([&] { ASSERT_FALSE(bitmap_ChangeBits(&bm_, 30000, 1, TRUE, TRUE, TRUE)); });
    for (UINT32 bit : {100u, 30000u}) {
        kavUmt_Run([&] { EXPECT_FALSE(bitmap_ChangeBits(&bm_, bit, 1, TRUE, TRUE, TRUE)) << "bit " << bit; });
    }
}

TEST_F(BitmapTest, ADeviceBroughtUpAgainReadsItsBits)
{
    kavUmt_Run([&] {
        ASSERT_TRUE(bitmap_ChangeBits(&bm_, 5, 3, TRUE, TRUE, TRUE));
        ASSERT_TRUE(bitmap_ChangeBits(&bm_, 65535, 1, TRUE, TRUE, TRUE));
        Bitmap again;
        ASSERT_EQ(bitmap_Init(&again, kNumOfBits, kBmOffsetLbs, pDev_->file(), nullptr, nullptr, FALSE, TRUE, 0, 0),
                  MOS_RC__SUCCESS);
        EXPECT_EQ(memcmp(again.bitArrayMain.pBmBuff, bm_.bitArrayMain.pBmBuff, kNumOfBits / 8), 0);
        EXPECT_EQ(memcmp(again.bitArrayPend.pBmBuff, bm_.bitArrayMain.pBmBuff, kNumOfBits / 8), 0);
        EXPECT_TRUE(bitmap_IsAllSet(&again, 5, 3));
        EXPECT_TRUE(bitmap_IsBitSet(&again, 65535));
        bitmap_Destroy(&again);
    });
}

TEST_F(BitmapTest, FailedInitialReadIsAnAddDeviceIoError)
{
    seam_.FailWrites(true);
    kavUmt_Run([&] {
        Bitmap fresh;
        EXPECT_EQ(bitmap_Init(&fresh, kNumOfBits, kBmOffsetLbs, pDev_->file(), nullptr, nullptr, TRUE, FALSE, 0, 0),
                  MOS_RC__TGT_ADD_DEV_IO_ERROR);
        bitmap_Destroy(&fresh);
    });
}

TEST_F(BitmapTest, BitsMoveIntoSharedMemoryAndBackToTheDevice)
{
    UINT64 devId = 0x7E5A000000000000ULL | ((UINT64)getpid() << 8);
    char name[BIT_ARRAY__SHARED_MEM_NAME_LEN];
    snprintf(name, sizeof(name), BIT_ARRAY__SHARED_MEM_FORMAT, (unsigned long)devId, 1u, BITMAP__SHM_TYPE_PEND);
    kavUmt_Run([&] {
        ASSERT_TRUE(bitmap_ChangeBits(&bm_, 42, 1, TRUE, TRUE, TRUE));
        bitmap_Lock(&bm_, TRUE);
        bitmap_MoveToSharedMem(&bm_, devId, 1);
        bitmap_Unlock(&bm_, TRUE);
        EXPECT_EQ(bm_.pFile, nullptr);
        EXPECT_EQ(bm_.bitArrayMain.pBmBuff, bm_.bitArrayPend.pBmBuff);
        EXPECT_TRUE(bitmap_IsBitSet(&bm_, 42));
        seam_.ClearWrites();
        EXPECT_TRUE(bitmap_ChangeBits(&bm_, 43, 1, TRUE, TRUE, TRUE));
        EXPECT_TRUE(bitmap_IsBitSet(&bm_, 43));
        EXPECT_TRUE(seam_.Writes().empty()) << "memory mode writes nothing";

        bitmap_Lock(&bm_, TRUE);
        EXPECT_TRUE(bitmap_MoveToDisk(&bm_, devId, 1, pDev_->file()));
        bitmap_Unlock(&bm_, TRUE);
        bitmap_DestroyShm(&bm_);
        EXPECT_NE(bm_.bitArrayMain.pBmBuff, bm_.bitArrayPend.pBmBuff);
        EXPECT_TRUE(bitmap_IsBitSet(&bm_, 42));
        EXPECT_TRUE(bitmap_IsBitSet(&bm_, 43));
        EXPECT_TRUE(bitmap_Flush(&bm_, TRUE));
    });
    EXPECT_EQ(shm_open(name, O_RDONLY, 0), -1) << "the object goes with the move back";
    EXPECT_TRUE(BitOf(DeviceBits(), 43));
}

// ---- Memory mode across processes ---------------------------------------------------

class BitmapShmTest : public testing::Test {
protected:
    void SetUp() override
    {
        kavTest_TgtConfDefaults();
        // A device id of this run alone, so parallel runs never share objects.
        devId_ = 0x7E57000000000000ULL | ((UINT64)getpid() << 8);
        snprintf(name_, sizeof(name_), BIT_ARRAY__SHARED_MEM_FORMAT, (unsigned long)devId_, 3u,
                 BITMAP__SHM_TYPE_PEND);
    }
    void TearDown() override { (void)shm_unlink(name_); }

    KavTestRunResult RunProbe(const std::vector<std::string> &bits)
    {
        std::vector<std::string> argv = {std::string(KAV_PROBE_DIR) + "/bitmap_shm_probe", std::to_string(devId_),
                                         "3", std::to_string(kNumOfBits)};
        argv.insert(argv.end(), bits.begin(), bits.end());
        return kavTest_Run(argv);
    }

    UINT64 devId_ = 0;
    char name_[BIT_ARRAY__SHARED_MEM_NAME_LEN];
};

TEST_F(BitmapShmTest, BitsSurviveARestartOfTheProcess)
{
    KavTestRunResult run = RunProbe({"1", "4096", "65535"});
    ASSERT_EQ(run.status, 0) << run.err;
    kavUmt_Run([&] {
        Bitmap bm;
        ASSERT_EQ(bitmap_Init(&bm, kNumOfBits, 0, nullptr, nullptr, nullptr, FALSE, FALSE, devId_, 3),
                  MOS_RC__SUCCESS);
        EXPECT_TRUE(bitmap_IsBitSet(&bm, 1));
        EXPECT_TRUE(bitmap_IsBitSet(&bm, 4096));
        EXPECT_TRUE(bitmap_IsBitSet(&bm, 65535));
        EXPECT_EQ(bitArray_CountSetBits(&bm.bitArrayMain, 0, kNumOfBits), 3u);
        bitmap_Destroy(&bm);
    });
    EXPECT_EQ(shm_open(name_, O_RDWR, 0600), -1) << "a destroyed bitmap removes its object";
}

TEST_F(BitmapShmTest, ADeletedObjectMakesEveryToothDirty)
{
    KavTestRunResult run = RunProbe({"1"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(shm_unlink(name_), 0);
    kavUmt_Run([&] {
        Bitmap bm;
        ASSERT_EQ(bitmap_Init(&bm, kNumOfBits, 0, nullptr, nullptr, nullptr, FALSE, TRUE, devId_, 3),
                  MOS_RC__SUCCESS);
        EXPECT_TRUE(bitmap_IsAllSet(&bm, 0, kNumOfBits));
        bitmap_Destroy(&bm);
    });
}

TEST_F(BitmapShmTest, AnObjectMadeNewStartsAsAsked)
{
    for (BOOL bStartSet : {FALSE, TRUE}) {
        kavUmt_Run([&] {
            Bitmap bm;
            ASSERT_EQ(bitmap_Init(&bm, kNumOfBits, 0, nullptr, nullptr, nullptr, TRUE, bStartSet, devId_, 3),
                      MOS_RC__SUCCESS);
            EXPECT_EQ(bitArray_CountSetBits(&bm.bitArrayMain, 0, kNumOfBits), bStartSet ? kNumOfBits : 0u);
            // Memory mode: a hardened change needs no device and is durable at once.
            EXPECT_TRUE(bitmap_ChangeBits(&bm, 10, 1, !bStartSet, TRUE, TRUE));
            EXPECT_EQ(bitmap_IsBitSet(&bm, 10), !bStartSet);
            bitmap_Destroy(&bm);
        });
    }
}

} // namespace
