// The device data path on a real file with O_DIRECT and a real RAM read
// cache, primary I/O buffer pool and zero-pad pool: bounds and counting of
// application I/O, the guard check before a write, zero padding under a
// data key, reads through the cache with their fall-back, and the cache and
// guard settings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_net.h"
#include "cont/cont_rud.h"
#include "mos_diag_counters.h"
#include "mos_t10dif.h"
#include "phy/phy_dev.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "support/phy_dev_file.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_blocking.h"
#include "zmp/zmp.h"

KAV_UMT_TEST_ENV(4, tgt_UmtClassInit);

namespace {

constexpr UINT64 kTgt = 0x5151;
constexpr UINT64 kDev = 0x7107;
constexpr UINT64 kDevBytes = 4ull << 30;
// Not zero, so stored bytes and plain bytes differ and a test can tell which of the two it got.
constexpr UINT64 kKey = 0x0123456789ABCDEFull;

// Shared by all tests here. SetUp clears it and rebuilds the parts the device uses, so nothing
// carries over from one test to the next.
Cont ioCont_g;

// Stands in for both send operations of the container: a send reports a missing connection, so no
// peer is needed.
Mos_RC NoSend(Cont *, UINT32, UINT32, const void *, UINT32)
{
    return MOS_RC__NOT_CONN;
}

// An aligned buffer of LB with guards of its own.
struct Block {
    explicit Block(UINT32 lbs) : lbs(lbs)
    {
        pData = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic((UINT64)lbs * 512));
        dif.resize(lbs);
    }
    // The Block owns its pages, which is why helpers take it by reference and a second Block gets
    // its contents by memcpy.
    ~Block() { mos_FreePageAligned(pData); }
    void Fill(UINT8 seed)
    {
        for (UINT32 i = 0; i < lbs * 512; i++) {
            // 512 * 7 is a multiple of 256, so i * 7 alone would repeat in each LB. Adding the LB
            // number makes neighbours differ: with seed 0x31, LB 0 starts with 0x31 and LB 1 with
            // 0x32. Data read from the wrong LB therefore fails the comparison.
            pData[i] = (UINT8)(seed + i * 7 + (i >> 9));
        }
        mosT10Dif_GenT10DIF(pData, dif.data(), 0, 0, 0, lbs);
    }
    UINT32 lbs;
    UINT8 *pData;
    std::vector<T10Dif> dif;
};

// Builds a device on a sparse range of teeth with its read cache, buffer pool and zero-pad pool.
// The helpers run the I/O inside kavUmt_Run and hand back plain results, and tests address data by
// tooth through ToothLb.
class PhyDevIo : public testing::Test {
protected:
    void SetUp() override
    {
        kavTest_TgtConfDefaults();
        memset(static_cast<void *>(&ioCont_g), 0, sizeof(ioCont_g));
        ioCont_g.rud.tgtId = kTgt;
        const ContRudSendOps ops = {NoSend, NoSend};
        contRud_SetSendOps(&ioCont_g.rud, &ops);
        ASSERT_EQ(mosBlocking_Create(&blocking_, "phy io test", 1), MOS_RC__SUCCESS);
        // Set before the cache is initialised and sized, so that the cache finds it when it
        // allocates its memory.
        ioCont_g.pBlockingRcacheAlloc = &blocking_;
        rcache_Init(cont_GetReadCache(&ioCont_g), &ioCont_g);
        kavUmt_Run([&] {
            ASSERT_EQ(rcache_ChangeSize(cont_GetReadCache(&ioCont_g), RCACHE__MIN_CACHE_SIZE_IN_LB), MOS_RC__SUCCESS);
        });
        rcacheNetBuf_Init(&ioCont_g.cachePri, &ioCont_g, TRUE, "Primary", 4, nullptr);
        mosObjType_RegObjType(&zmpType_, zmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP, sizeof(ZmpQuery));
        zmp_Init(&ioCont_g.zmpPri, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, 2, &zmpType_);
        file_ = std::make_unique<KavTestPhyDevFile>("phyio", kDevBytes);
        // The file's layers set every key to its default.
        tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
        // These two settings must follow the creation of the file, which would put them back to
        // their defaults. The minimum of 2097152 LBs is 1 GiB, and the file has 4 GiB.
        tgtInitParam_G.bRamcacheCoreDumpExclude = FALSE;
        mosFastlock_Create(&lock_, 0);
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            RudTgtThrottlingInfo info = {};
            AddDevProgress progress = {};
            rc = phyDev_Init(&dev_, &ioCont_g, file_->file(), kDevBytes / 512, PHY_DEV__DIRTY_GRANULARITY, kTgt, kDev,
                             FALSE, TRUE, &info, FALSE, TRUE, TRUE, &lock_, nullptr, &progress, TRUE, 0, 0);
        });
        ASSERT_EQ(rc, MOS_RC__SUCCESS);
        // Without this the reads would all take the fall-back path, and the tests of cache hits
        // would say nothing.
        ASSERT_TRUE(rcache_IsDeviceCached(cont_GetReadCache(&ioCont_g), kDev));
        // The cache makes its memory once a device uses it.
        ASSERT_TRUE(kavUmt_WaitUntil([&] {
            return ioCont_g.readCache.bCreated != 0 && ioCont_g.readCache.asyncCount == 0 &&
                   ioCont_g.readCache.delayedActionFlags == 0;
        }));
    }
    void TearDown() override
    {
        // An assertion in SetUp can end it before the device exists, and TearDown runs all the
        // same. The device goes first because it uses everything destroyed below.
        if (phyDev_IsInitialized(&dev_)) {
            kavUmt_Run([&] { EXPECT_TRUE(phyDev_Destroy(&dev_)); });
        }
        file_.reset();
        zmp_Destroy(&ioCont_g.zmpPri);
        mosObjType_UnregObjType(&zmpType_);
        rcacheNetBuf_Destroy(&ioCont_g.cachePri);
        // Work of the cache may still be running after the device is gone, and it uses the memory
        // and the blocking object released next.
        kavUmt_AwaitOrDie(
            [&] { return ioCont_g.readCache.asyncCount == 0 && ioCont_g.readCache.delayedActionFlags == 0; },
            "read-cache uthreads");
        rcache_Destroy(cont_GetReadCache(&ioCont_g));
        mosBlocking_Destroy(&blocking_);
        kavTest_TgtConfDefaults();
    }

    // Turns a tooth index into an LB of the device: tooth 2 starts 2 * 2048 = 4096 LBs after the
    // first tooth.
    UINT64 ToothLb(UINT32 tooth) const { return dev_.teethOffsetInLbs + (UINT64)tooth * PHY_DEV__TOOTH_LBS; }

    // A read through the cache: what the caller gets (plain data) and how.
    struct CachedRead {
        Mos_RC rc;
        RCacheIoBuf iob;
        std::vector<UINT8> data;
    };
    // Reads through the cache and copies the result out, whichever way it came: from a buffer of
    // the primary pool or from mapped cache pages. The buffer or the pages are given back before
    // it returns, so callers can use data freely. On failure data stays empty.
    CachedRead ReadCached(UINT64 lb, UINT32 lbs, UINT64 key = 0, RdIoFlags flags = {})
    {
        CachedRead out = {};
        RCacheIoBuf &iob = out.iob;
        memset(static_cast<void *>(&iob), 0, sizeof(iob));
        NET_IOV__ZERO_MEM_FAST(&iob.cacheIov);
        NET_IOV__ZERO_MEM_FAST(&iob.cacheIovDif);
        netIov_Reset(&iob.cacheIov);
        netIov_Reset(&iob.cacheIovDif);
        iob.obfuscationKey = key;
        kavUmt_Run([&] {
            out.rc = phyDev_ReadWithCache(&dev_, &iob, lb, lbs, COPY_TYPE__NONE, flags, 0, 0);
            if (out.rc != MOS_RC__SUCCESS) {
                // Leaves only the lambda, so both vectors are still destroyed after a failed read.
                return;
            }
            if (iob.pNetBuf != nullptr) {
                out.data.assign(iob.pNetBuf, iob.pNetBuf + (size_t)lbs * 512);
                // A buffer from the pool belongs to the reader, who must free it with the length
                // that was asked for.
                rcacheNetBuf_Free(&ioCont_g.cachePri, iob.pNetBuf, iob.pDifBuf, lbs);
                return;
            }
            std::vector<UINT8> all;
            for (UINT32 i = 0; i < netIov_lGetOsIovCount(&iob.cacheIov); i++) {
                const NetIovBuf *pBuf = netIov_lGet(&iob.cacheIov, i);
                const UINT8 *p = static_cast<const UINT8 *>(pBuf->iov_base);
                all.insert(all.end(), p, p + pBuf->iov_len);
            }
            // Cache buffers start at a page boundary, so the asked range begins somewhere inside
            // them. A read of 5 LBs at LB 1003 gets LBs 1000 to 1007 with offset 3, and bytes 1536
            // to 4095 are the ones wanted.
            const size_t from = (size_t)iob.offsetInCacheBuffers * 512;
            out.data.assign(all.begin() + (long)from, all.begin() + (long)(from + (size_t)lbs * 512));
            ASSERT_TRUE(iob.flags.bCacheMapped);
            // Ends the use of the cache pages, so it must come after the copy and before the
            // vector is destroyed. The generation number and range are those the read returned,
            // not those the caller asked for.
            EXPECT_EQ(rcache_CompleteBufferUsage(cont_GetReadCache(&ioCont_g), kDev, iob.devGenNum,
                                                 iob.devOffsetInLbs, iob.bufSizeInLbs, &iob.cacheIov),
                      MOS_RC__SUCCESS);
        });
        netIov_Destroy(&iob.cacheIov);
        netIov_Destroy(&iob.cacheIovDif);
        return out;
    }
    // Always goes through the call that can pad. Whether it pads, checks guards or writes zeros is
    // decided by the flags alone. The data must already be in its stored form when a key is given.
    Mos_RC Write(Block &b, UINT64 lb, WrIoFlags flags, UINT64 key = 0)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = phyDev_WriteWithZeroPad(&dev_, b.pData, b.dif.data(), lb, b.lbs, flags, COPY_TYPE__NONE, 0, 0, key,
                                         &ioCont_g.zmpPri);
        });
        return rc;
    }
    // The tests look for 0 here after an operation: one that fails must take back its count just
    // like one that succeeds.
    UINT32 HighPrioOps()
    {
        return __atomic_load_n(&dev_.curHighPrioOps, __ATOMIC_ACQUIRE);
    }

    MosBlocking blocking_;
    MosObj_Type zmpType_;
    std::unique_ptr<KavTestPhyDevFile> file_;
    PhyDev dev_ = {};
    MosFastlock_Base lock_ = {};
};

WrIoFlags PadFlags(BOOL bT10Dif)
{
    WrIoFlags f = {};
    f.bPrimary = 1;
    f.bZeroPad = 1;
    f.bT10Dif = bT10Dif ? 1 : 0;
    return f;
}

TEST_F(PhyDevIo, CachedReadIsRoundedOutToPagesAndHitsTheSecondTime)
{
    Block b(8);
    b.Fill(0x31);
    WrIoFlags plain = {};
    ASSERT_EQ(Write(b, ToothLb(0) + 1000, plain), MOS_RC__SUCCESS);
    CachedRead first = ReadCached(ToothLb(0) + 1003, 5);
    ASSERT_EQ(first.rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(first.iob.flags.bFoundInCache);
    EXPECT_EQ(first.iob.devOffsetInLbs, ToothLb(0) + 1000);
    // 1003 is rounded down to 1000, three LBs earlier, and the end at 1008 is already on a page
    // boundary, so one page of 8 LBs is read.
    EXPECT_EQ(first.iob.offsetInCacheBuffers, 3u);
    EXPECT_EQ(first.iob.bufSizeInLbs, 8u);
    EXPECT_EQ(memcmp(first.data.data(), b.pData + 3 * 512, 5 * 512), 0);
    // A different range of the same page: the hit shows that the first read cached the LBs it was
    // not asked for.
    CachedRead second = ReadCached(ToothLb(0) + 1001, 2);
    ASSERT_EQ(second.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(second.iob.flags.bFoundInCache);
    EXPECT_EQ(memcmp(second.data.data(), b.pData + 512, 2 * 512), 0);
    EXPECT_EQ(HighPrioOps(), 0u);
}

TEST_F(PhyDevIo, MissWithoutCacheReadsOnlyTheAskedRangeIntoThePrimaryPool)
{
    Block b(8);
    b.Fill(0x55);
    WrIoFlags plain = {};
    ASSERT_EQ(Write(b, ToothLb(1), plain), MOS_RC__SUCCESS);
    // A cache without memory hands none out: the read falls back.
    kavUmt_Run([&] { ASSERT_EQ(rcache_EnableDisable(cont_GetReadCache(&ioCont_g), FALSE), MOS_RC__SUCCESS); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return ioCont_g.readCache.bCreated == 0; }));
    CachedRead r = ReadCached(ToothLb(1) + 3, 5);
    ASSERT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_NE(r.iob.pNetBuf, nullptr);
    // Five LBs and not the eight of a whole page: rounding out pays only when the page is kept.
    EXPECT_EQ(r.iob.bufSizeInLbs, 5u);
    EXPECT_FALSE(r.iob.flags.bCacheMapped);
    EXPECT_EQ(memcmp(r.data.data(), b.pData + 3 * 512, 5 * 512), 0);
}

TEST_F(PhyDevIo, PaddedWriteUnderADataKeyIsOneWholeToothReadBackThroughTheCacheAndTheFile)
{
    Block b(8);
    b.Fill(0x10);
    // Guards of the data as stored: keyed.
    Block keyed(8);
    memcpy(keyed.pData, b.pData, 8 * 512);
    // Encrypt gets the plain guards along with the data and leaves both in stored form. The write
    // checks guards against the bytes it is given, so plain guards over keyed data would be
    // refused.
    keyed.dif = b.dif;
    ASSERT_EQ(mosT10Dif_Encrypt(keyed.pData, keyed.dif.data(), 0, 0, 0, 8, kKey), MOS_RC__SUCCESS);
    // The range was cached before the write: the write must drop it.
    ASSERT_EQ(ReadCached(ToothLb(2) + 100, 8, kKey).rc, MOS_RC__SUCCESS);

    ASSERT_EQ(Write(keyed, ToothLb(2) + 100, PadFlags(TRUE), kKey), MOS_RC__SUCCESS);
    EXPECT_EQ(dev_.zeroCount, 1u);
    EXPECT_EQ(dev_.zeroIOSize, 2048u);
    // The 8 LBs of data were widened to the 2048 of the tooth, so 2040 LBs are padding.
    EXPECT_EQ(dev_.zeroOverhead, 2040u);

    // On the device: the whole tooth, zeros under the key around the data.
    std::vector<UINT8> onDev = file_->Read(ToothLb(2), 2048);
    std::vector<UINT8> keyZero(512);
    for (size_t i = 0; i < 512; i += 8) {
        // An LB of zeros is stored as the 8 bytes of the key repeated 64 times.
        memcpy(&keyZero[i], &kKey, 8);
    }
    // The first and last LB of the tooth and the neighbours of the data, which covers LBs 100 to
    // 107.
    for (UINT32 lb : {0u, 99u, 108u, 2047u}) {
        EXPECT_EQ(memcmp(&onDev[(size_t)lb * 512], keyZero.data(), 512), 0) << lb;
    }
    EXPECT_EQ(memcmp(&onDev[100 * 512], keyed.pData, 8 * 512), 0);

    RdIoFlags t10 = {};
    t10.bT10Dif = 1;
    CachedRead r = ReadCached(ToothLb(2) + 100, 8, kKey, t10);
    ASSERT_EQ(r.rc, MOS_RC__SUCCESS);
    // The range was cached before the write, so a hit here would return what the tooth held
    // earlier.
    EXPECT_FALSE(r.iob.flags.bFoundInCache);
    EXPECT_EQ(memcmp(r.data.data(), b.pData, 8 * 512), 0);
    // The padding reads back as plain zeros.
    CachedRead pad = ReadCached(ToothLb(2) + 1000, 8, kKey);
    ASSERT_EQ(pad.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(8 * 512, 0), pad.data);
}

TEST_F(PhyDevIo, WholeToothOrNoPaddingFlagWritesAsGiven)
{
    struct {
        UINT32 lbs;
        WrIoFlags flags;
    } cases[] = {{2048, PadFlags(FALSE)}, {8, WrIoFlags{}}};
    UINT32 tooth = 3;
    for (auto &c : cases) {
        Block b(c.lbs);
        b.Fill(0x77);
        // Marks the last LB of the tooth. A write of 8 LBs that was padded by mistake would wipe
        // the mark. The whole-tooth write covers that LB itself, so the mark is checked only for
        // the short one.
        file_->Write(ToothLb(tooth) * 512 + 2047 * 512, std::vector<UINT8>(512, 0xEE).data(), 512);
        ASSERT_EQ(Write(b, ToothLb(tooth), c.flags), MOS_RC__SUCCESS);
        EXPECT_EQ(dev_.zeroCount, 0u) << c.lbs;
        if (c.lbs < 2048) {
            EXPECT_EQ(file_->Read(ToothLb(tooth) + 2047, 1), std::vector<UINT8>(512, 0xEE));
        }
        tooth++;
    }
}

TEST_F(PhyDevIo, WriteWhoseGuardsFailIsNotWrittenAndLeavesTheCountUnchanged)
{
    Block b(8);
    b.Fill(0x21);
    // One flipped bit in the guard of LB 5, while the data stays as it was: a single bad LB must
    // stop the whole write.
    b.dif[5].guard ^= 1;
    WrIoFlags f = {};
    f.bT10Dif = 1;
    f.bPrimary = 1;
    // The counter is not reset between tests, so the change is compared and not the value.
    const UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_PHY_WRITE);
    EXPECT_EQ(Write(b, ToothLb(5), f), MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    EXPECT_EQ(HighPrioOps(), 0u);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_PHY_WRITE), before + 1);
    EXPECT_EQ(file_->Read(ToothLb(5), 8), std::vector<UINT8>(8 * 512, 0));
    // A zero write is checked against the guards of zeros as stored under the key.
    f.bZeroWrite = 1;
    // Makes the guards match the pattern again, so the second refusal cannot come from the bit
    // flipped above. They are correct for the data but not for zeros.
    b.Fill(0x21);
    EXPECT_EQ(Write(b, ToothLb(5), f, kKey), MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    EXPECT_EQ(HighPrioOps(), 0u);
}

TEST_F(PhyDevIo, CacheOffAndOnAgainMakesEarlierDataUnreachable)
{
    Block b(8);
    b.Fill(0x42);
    WrIoFlags plain = {};
    ASSERT_EQ(Write(b, ToothLb(6), plain), MOS_RC__SUCCESS);
    ASSERT_EQ(ReadCached(ToothLb(6), 8).rc, MOS_RC__SUCCESS);
    // Shows that the data really was cached. Otherwise the miss at the end would prove nothing
    // about the switch.
    ASSERT_TRUE(ReadCached(ToothLb(6), 8).iob.flags.bFoundInCache);
    // Changed behind the cache's back, as a peer's rebuild would.
    file_->Write(ToothLb(6) * 512, std::vector<UINT8>(8 * 512, 0x99).data(), 8 * 512);
    kavUmt_Run([&] {
        // Nothing is read between the two calls, so the pages must become unreachable through the
        // switch itself.
        phyDev_UpdateDevRamcacheUse(&dev_, FALSE, FALSE);
        phyDev_UpdateDevRamcacheUse(&dev_, TRUE, FALSE);
    });
    CachedRead r = ReadCached(ToothLb(6), 8);
    ASSERT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(r.iob.flags.bFoundInCache);
    EXPECT_EQ(r.data, std::vector<UINT8>(8 * 512, 0x99));
}

TEST_F(PhyDevIo, SettingsFromTheManager)
{
    struct {
        UINT32 value;
        Mos_RC rc;
        BOOL after;
    } cases[] = {{0, MOS_RC__SUCCESS, FALSE}, {1, MOS_RC__SUCCESS, TRUE}, {2, MOS_RC__INVALID, TRUE},
                 {0xFFFFFFFF, MOS_RC__INVALID, TRUE}};
    // The order matters: the value 1 turns the check on, and the two refused values after it must
    // leave it on.
    for (auto &c : cases) {
        EXPECT_EQ(phyDev_UpdateT10DIFNonPersistent(&dev_, c.value), c.rc) << c.value;
        EXPECT_EQ(dev_.bChecksumEnabled, c.after) << c.value;
    }
    phyDev_UpdateDevRamcacheWriteMode(&dev_, 2);
    EXPECT_EQ(dev_.ramcacheWriteMode, 2u);
}

TEST_F(PhyDevIo, FreeingAToothDropsItFromTheCache)
{
    Block b(8);
    b.Fill(0x63);
    WrIoFlags plain = {};
    ASSERT_EQ(Write(b, ToothLb(7) + 64, plain), MOS_RC__SUCCESS);
    ASSERT_EQ(ReadCached(ToothLb(7) + 64, 8).rc, MOS_RC__SUCCESS);
    ASSERT_TRUE(ReadCached(ToothLb(7) + 64, 8).iob.flags.bFoundInCache);
    kavUmt_Run([&] {
        // A new device hands its teeth out from index 0 up.
        PhyToothList lists[8];
        // Allocates teeth 0 to 7 to reach the one that was cached, number 7. The returned index is
        // checked each time, because the test depends on that order.
        for (UINT32 i = 0; i < 8; i++) {
            phyToothList_Reset(&lists[i]);
            BOOL bFirst = FALSE;
            UINT32 update = 0;
            ASSERT_EQ(phyDev_AllocToothAndUpdate(&dev_, 0x8001, i, 2, 2, &lists[i], FALSE, &bFirst, &update), i);
        }
        for (UINT32 i = 0; i < 8; i++) {
            BOOL bLast = FALSE;
            UINT32 update = 0;
            phyDev_FreeTooth(&dev_, 0x8001, &lists[i], i, i, TRUE, nullptr, &bLast, &update);
            // Each list holds a single tooth, so every free empties its list.
            EXPECT_TRUE(bLast);
        }
    });
    // Tooth 7 could now go to another comb, whose reads must not find the old data.
    EXPECT_FALSE(ReadCached(ToothLb(7) + 64, 8).iob.flags.bFoundInCache);
}

} // namespace
