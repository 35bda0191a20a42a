// The read cache's metadata, user data, DIF shadow and bit runs on real
// memory: a 128-MiB cache made on a real blocking worker.
#include "rcache/rcache_md.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_net.h"
#include "mos_t10dif.h"
#include "rcache/rcache_bits.h"
#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "usr/mos_blocking.h"

KAV_UMT_TEST_ENV(2);

namespace {

// The one container the fixture shares between tests. SetUp points its pBlockingRcacheAlloc at the
// fixture's own worker and TearDown clears it, so the pointer does not outlast the fixture that
// owns the worker.
Cont mdCont_g;

constexpr UINT64 DEV = (0xABCD0001ull << 32) | 3; // device index 3
// Differs from DEV in both halves, so a lookup under it must miss even at an LBA that DEV has
// cached.
constexpr UINT64 OTHER_DEV = (0xABCD0002ull << 32) | 4;
constexpr UINT32 CACHE_LB = RCACHE__MIN_CACHE_SIZE_IN_LB;

// Collects the runs of one bitmap as a vector that can be compared. The calculation reads four
// bytes, so callers pass four and pad with zeros.
std::vector<RcacheBits_Seq> Runs(std::vector<UINT8> bytes)
{
    RcacheBits_Seq seqs[RCACHE_BITS__MAX_SEQS];
    UINT32 n = 0;
    rcacheBits_CalcSeqIn4BytesBuf(bytes.data(), seqs, &n);
    return std::vector<RcacheBits_Seq>(seqs, seqs + n);
}

TEST(RcacheBitsTest, RunsOfSetBitsAcrossBytes)
{
    // Bit 0 is the top bit of the first byte, and runs go on across byte borders. In the first
    // case bits 12-15, 16-23 and 24 join into one run of 13, and bit 31 stands alone.
    struct Case {
        std::vector<UINT8> bytes;
        std::vector<std::pair<int, int>> runs;
    } cases[] = {
        {{0xF0, 0x0F, 0xFF, 0x81}, {{0, 4}, {12, 13}, {31, 1}}},
        {{0x00, 0x00, 0x00, 0x00}, {}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {{0, 32}}},
        {{0x7E, 0x00, 0x01, 0x80}, {{1, 6}, {23, 2}}},
        {{0x80, 0x00, 0x00, 0x01}, {{0, 1}, {31, 1}}},
    };
    for (const Case &c : cases) {
        const std::vector<RcacheBits_Seq> got = Runs(c.bytes);
        ASSERT_EQ(got.size(), c.runs.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, c.runs[i].first);
            EXPECT_EQ(got[i].len, c.runs[i].second);
        }
    }
    // 0x55 sets every odd bit, which gives 16 runs of one bit. That is the most that 32 bits can
    // hold, so it also checks the output array at its fullest.
    const std::vector<RcacheBits_Seq> ones = Runs({0x55, 0x55, 0x55, 0x55});
    ASSERT_EQ(ones.size(), 16u);
    for (UINT32 i = 0; i < 16; i++) {
        EXPECT_EQ(ones[i].start, 2 * i + 1);
        EXPECT_EQ(ones[i].len, 1);
    }
}

// Every byte value against a bit-by-bit count of its runs.
TEST(RcacheBitsTest, TableAgreesWithBitByBitRuns)
{
    for (UINT32 v = 0; v < 256; v++) {
        const std::vector<RcacheBits_Seq> got = Runs({(UINT8)v, 0, 0, 0});
        std::vector<std::pair<int, int>> want;
        // An independent count from the top bit down. For v = 0x6C (01101100) it yields (1,2) and
        // (4,2). The three zero bytes after v keep a run from going past bit 7.
        for (int bit = 0; bit < 8;) {
            if ((v & (0x80u >> bit)) == 0) {
                bit++;
                continue;
            }
            int len = 0;
            while (bit + len < 8 && (v & (0x80u >> (bit + len))) != 0) {
                len++;
            }
            want.push_back({bit, len});
            // Skips the whole run, so its later bits do not start runs of their own.
            bit += len;
        }
        // The sizes must agree before the loop below indexes both vectors.
        ASSERT_EQ(got.size(), want.size()) << v;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, want[i].first) << v;
            EXPECT_EQ(got[i].len, want[i].second) << v;
        }
    }
}

TEST(RcacheMdHashTest, SlotsOfDevicesAndTheCap)
{
    EXPECT_EQ(rcacheMd_CalcNumHashEntries(CACHE_LB, 1), 1024u);
    // The expected slots follow from 128 slots per device index plus one per 256 LB, modulo the
    // table size. Index 3 starts at 3 * 128 = 384; LBA 0x12345 lies in 256-LB block 291, so 384 +
    // 291 = 675, and 256 LB further on is slot 676.
    EXPECT_EQ(rcacheMd_HashSlot(0, DEV, 1024), 384u);
    EXPECT_EQ(rcacheMd_HashSlot(0x12345, DEV, 1024), 675u);
    EXPECT_EQ(rcacheMd_HashSlot(0x12345 + 256, DEV, 1024), 676u);
    // 4 TiB with multiplier 10 asks for more slots than 24 bits number.
    EXPECT_EQ(rcacheMd_CalcNumHashEntries(0xFFFFFF00u, 10), RCACHE__MD_MAX_HASH_ENTRIES);
    // With multiplier 1 there is one slot per 256 LB: 0xFFFFFF00 / 256 = 0xFFFFFF, which still
    // fits in 24 bits and is not capped.
    EXPECT_EQ(rcacheMd_CalcNumHashEntries(0xFFFFFF00u, 1), 0xFFFFFFu);
}

// A cache of CACHE_LB made on the blocking worker, as the front makes it.
class RcacheMdTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Defaults come first, so that the setting changed on the next line stands when the cache
        // is made.
        ASSERT_EQ(tgtConf_LoadDefaults(), MOS_RC__SUCCESS);
        tgtInitParam_G.bRamcacheCoreDumpExclude = FALSE;
        mdCont_g.pBlockingRcacheAlloc = &blocking;
        ASSERT_EQ(mosBlocking_Create(&blocking, "rcache test blocking", 1), MOS_RC__SUCCESS);
        rcacheMd_Init(&md);
        // Starts as an error, so that SetUp fails if the lambda does not get to set it.
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = rcacheMd_ChangeSize(&mdCont_g, &md, CACHE_LB); });
        ASSERT_EQ(rc, MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        // The cache is shrunk to nothing while its worker and the container's pointer to it still
        // exist; only then are the metadata, the worker and the pointer taken down.
        kavUmt_Run([&] { (void)rcacheMd_ChangeSize(&mdCont_g, &md, 0); });
        rcacheMd_Destroy(&md);
        mosBlocking_Destroy(&blocking);
        mdCont_g.pBlockingRcacheAlloc = nullptr;
    }

    // Number of the 256-LB data block that holds p. The division drops the offset within the
    // block, so p may point anywhere inside it, but it must lie in the data area of md.
    UINT32 Block(const UINT8 *p) { return (UINT32)((p - md.ud.pUdBlocks) / RCACHE__UD_BLOCK_SIZE_IN_BYTES); }
    UINT32 PageInBlock(const UINT8 *p)
    {
        return (UINT32)((p - md.ud.pUdBlocks) / RCACHE__PAGE_SIZE_IN_BYTES) % RCACHE__NUM_PAGES_IN_UD_BLOCK;
    }

    // A buffer of the range filled with tag, inserted and completed as the
    // inserting I/O would; NULL when the insertion was refused.
    PUINT8 Insert(UINT64 dev, UINT64 lba, UINT32 sizeInLb, UINT8 tag, BOOL bT10Dif = FALSE, UINT64 key = 0)
    {
        PUINT8 p = rcacheMd_AllocBuffer(&md, sizeInLb);
        EXPECT_NE(p, nullptr);
        memset(p, tag, (size_t)sizeInLb * 512);
        // Key 0 means plain data. Otherwise each 8-byte word is XORed with the key, 64 words per
        // LB, so one more XOR with the same key restores the tag.
        if (key != 0) {
            UINT64 *pw = reinterpret_cast<UINT64 *>(p);
            for (UINT64 w = 0; w < (UINT64)sizeInLb * 64; w++) {
                pw[w] ^= key;
            }
        }
        // Guards are made after the XOR, so they cover the keyed bytes as stored. Taking the key
        // off later therefore has to rewrite them. They go to the place in the shadow that belongs
        // to p.
        if (bT10Dif) {
            mosT10Dif__GenT10DIFDataBuffer(p, reinterpret_cast<T10Dif *>(rcacheMd_GetDifPtr(&md, p)), 0, 0, 0,
                                           sizeInLb);
        }
        if (rcacheMd_InsertData(&md, dev, 1, lba, sizeInLb, p, bT10Dif, key != 0) != MOS_RC__SUCCESS) {
            (void)rcacheMd_FreeBuffer(&md, p, sizeInLb, TRUE);
            return nullptr;
        }
        // The allocation left a reference on the block. Completing the buffer through an iov drops
        // it, as a finished I/O would, so a successful Insert adds nothing to Refs() and the entry
        // can be evicted.
        NetSmallIov iov;
        NET_IOV__ZERO_MEM_FAST(&iov);
        netIov_Reset(&iov);
        netIov_AddBuffer(&iov, p, sizeInLb * 512, CONT_NET_BUF_TYPE__RCACHE);
        rcacheMd_CompleteBufferUsage(&md, dev, 1, lba, sizeInLb, &iov);
        netIov_Destroy(&iov);
        return p;
    }

    // Result of one Read. After a success the caller ends it with Complete; after a miss nothing
    // is referenced and the caller destroys both iovs itself. Either must happen before the same
    // Hit is read into again.
    struct Hit {
        Mos_RC rc;
        NetSmallIov iov;
        NetSmallIov iovDif;
        BOOL bCoalesced;
    };
    // Prepares both iovs and looks the range up. The key is the one an entry inserted with a key
    // was XORed with; the lookup takes it off the cached data.
    void Read(Hit *pHit, UINT64 dev, UINT64 lba, UINT32 sizeInLb, BOOL bT10Dif = FALSE, UINT64 key = 0)
    {
        NET_IOV__ZERO_MEM_FAST(&pHit->iov);
        NET_IOV__ZERO_MEM_FAST(&pHit->iovDif);
        netIov_Reset(&pHit->iov);
        netIov_Reset(&pHit->iovDif);
        RdIoFlags flags{};
        flags.bT10Dif = bT10Dif ? 1 : 0;
        // Cleared first, so that a Hit used again does not carry the answer of its last read into
        // Complete.
        pHit->bCoalesced = FALSE;
        pHit->rc = rcacheMd_RetrieveData(&md, dev, 1, lba, sizeInLb, key, &pHit->iov, &pHit->iovDif, flags,
                                         &pHit->bCoalesced);
    }
    // Ends a successful Read; takes the same device, LBA and size as that Read, since the
    // references are found through them.
    void Complete(Hit *pHit, UINT64 dev, UINT64 lba, UINT32 sizeInLb)
    {
        // A coalesced guard buffer comes from a pool and not from the shadow, so it has to be
        // handed back separately. This is done while iovDif still holds its address.
        if (pHit->bCoalesced) {
            rcacheDif_FreeT10DifBufReadHitCoalescing(&md.dif, static_cast<PUINT8>(pHit->iovDif.buf[0].iov_base));
        }
        rcacheMd_CompleteBufferUsage(&md, dev, 1, lba, sizeInLb, &pHit->iov);
        netIov_Destroy(&pHit->iov);
        netIov_Destroy(&pHit->iovDif);
    }
    // The bytes of a hit in order.
    std::vector<UINT8> Bytes(const Hit &hit)
    {
        std::vector<UINT8> out;
        for (UINT32 i = 0; i < hit.iov.numOfUsedBuffers; i++) {
            const UINT8 *p = static_cast<const UINT8 *>(hit.iov.buf[i].iov_base);
            out.insert(out.end(), p, p + hit.iov.buf[i].iov_len);
        }
        return out;
    }
    // Sum of the references on all data blocks. Zero means that no allocation is pending and no
    // hit is waiting for its completion.
    UINT32 Refs()
    {
        UINT32 sum = 0;
        for (UINT32 b = 0; b < md.ud.numOfUdBlocks; b++) {
            sum += md.ud.pUdMd[b].inProgressRefCnt;
        }
        return sum;
    }

    MosBlocking blocking;
    Rcache_MdDS md;
};

// ---- User data ----------------------------------------------------------------------
TEST_F(RcacheMdTest, FreshCacheListsEveryBlockInTheLastBucket)
{
    // 128 MiB is 262144 LB, or 1024 blocks of 256 LB, each of 32 pages of 8 LB. Bucket n lists the
    // free runs of n + 1 pages, so a wholly free block is in bucket 31.
    EXPECT_EQ(md.ud.numOfUdBlocks, 1024u);
    EXPECT_EQ(md.numOfHashEntries, 1024u);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1024u);
    PUINT8 p = rcacheMd_AllocBuffer(&md, 8);
    EXPECT_EQ(p, md.ud.pUdBlocks);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1023u);
    // Taking page 0 leaves a run of 31 pages from page 1 on, so block 0 moves from bucket 31 to
    // bucket 30.
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 30), 1u);
    EXPECT_EQ(rcacheUd_BucketHeadPage(&md.ud, 30), 1u);
    EXPECT_EQ(md.ud.pUdMd[0].inProgressRefCnt, 1u);
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, 8u);
    // With TRUE the call gives back the allocation's reference as well as the pages, so no
    // completion is needed after it.
    EXPECT_EQ(rcacheMd_FreeBuffer(&md, p, 8, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1024u);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 30), 0u);
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, 0u);
}

TEST_F(RcacheMdTest, SmallestRunThatFitsIsTaken)
{
    // Block 0: pages 0-31 taken in pieces of 8, 16 and 8 pages.
    PUINT8 a = rcacheMd_AllocBuffer(&md, 64);
    PUINT8 b = rcacheMd_AllocBuffer(&md, 128);
    PUINT8 c = rcacheMd_AllocBuffer(&md, 64);
    ASSERT_EQ(Block(a), 0u);
    ASSERT_EQ(Block(c), 0u);
    ASSERT_EQ(rcacheMd_FreeBuffer(&md, a, 64, TRUE), MOS_RC__SUCCESS); // a run of 8 pages in bucket 7
    // Block 0 offers 8 free pages and every other block 32. Taking 4 from the shorter run leaves
    // pages 4-7, a run of 4 in bucket 3 with head page 4, and breaks no whole block.
    PUINT8 d = rcacheMd_AllocBuffer(&md, 32);                          // 4 pages: from the 8-page run
    EXPECT_EQ(d, a);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 3), 1u);
    EXPECT_EQ(rcacheUd_BucketHeadPage(&md.ud, 3), 4u);
    for (PUINT8 p : {b, c}) {
        EXPECT_EQ(rcacheMd_FreeBuffer(&md, p, p == b ? 128 : 64, TRUE), MOS_RC__SUCCESS);
    }
    EXPECT_EQ(rcacheMd_FreeBuffer(&md, d, 32, TRUE), MOS_RC__SUCCESS);
    // Once the last piece is free, the runs have merged back into one of 32 pages.
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1024u);
    EXPECT_EQ(Refs(), 0u);
}

TEST_F(RcacheMdTest, FreeingBetweenTwoRunsMergesThem)
{
    PUINT8 pages[4];
    for (PUINT8 &p : pages) {
        p = rcacheMd_AllocBuffer(&md, 8);
    }
    // 224 LB are 28 pages. Held until the end, they keep the free runs among pages 0-3 from
    // merging with the rest of the block.
    PUINT8 rest = rcacheMd_AllocBuffer(&md, 224); // pages 4-31
    ASSERT_EQ(Block(rest), 0u);
    ASSERT_EQ(rcacheMd_FreeBuffer(&md, pages[0], 8, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(rcacheMd_FreeBuffer(&md, pages[2], 8, TRUE), MOS_RC__SUCCESS);
    // Page 3 joins page 2 at once, while page 1, still taken, keeps page 0 apart.
    ASSERT_EQ(rcacheMd_FreeBuffer(&md, pages[3], 8, TRUE), MOS_RC__SUCCESS);
    // Runs (0,1) in bucket 0 and (2,2) in bucket 1; freeing page 1 joins them.
    ASSERT_EQ(rcacheUd_BucketCount(&md.ud, 0), 1u);
    ASSERT_EQ(rcacheUd_BucketCount(&md.ud, 1), 1u);
    ASSERT_EQ(rcacheMd_FreeBuffer(&md, pages[1], 8, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 0), 0u);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 1), 0u);
    // 1 + 1 + 2 pages make one run of 4, and both old runs must have left their buckets.
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 3), 1u);
    EXPECT_EQ(rcacheUd_BucketHeadPage(&md.ud, 3), 0u);
    ASSERT_EQ(rcacheMd_FreeBuffer(&md, rest, 224, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1024u);
}

TEST_F(RcacheMdTest, StaleOrAlreadyFreePagesAreRefused)
{
    PUINT8 p = rcacheMd_AllocBuffer(&md, 16);
    const UINT32 counter = rcacheUd_GetValidityCounter(&md.ud, p);
    // The validity counter tells whether the caller's view of the block is still current. A wrong
    // value is refused and changes nothing, as the 16 LB still in use show.
    EXPECT_EQ(rcacheUd_FreeBuffer(&md.ud, p, 16, counter + 1), MOS_RC__NOT_FOUND);
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, 16u);
    EXPECT_EQ(rcacheUd_FreeBuffer(&md.ud, p, 16, counter), MOS_RC__SUCCESS);
    // The counter still matches here, but the pages are free already; without the refusal the size
    // in use would be reduced twice.
    EXPECT_EQ(rcacheUd_FreeBuffer(&md.ud, p, 16, counter), MOS_RC__NOT_FOUND);
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, 0u);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1024u);
    // rcacheUd_FreeBuffer returns pages only. The reference from the allocation is dropped on its
    // own, and the block could be listed as wholly free before that.
    rcacheUd_CompleteBufferUsage(&md.ud, p);
}

// More allocations than the cache holds: with every block referenced the
// allocator reports all busy; once references go, whole blocks are taken
// back and every stale entry into them is dropped when met.
TEST_F(RcacheMdTest, AllBusyThenWholeBlockReclaim)
{
    std::vector<PUINT8> held;
    for (UINT32 i = 0; i < md.ud.numOfUdBlocks; i++) {
        // 256 LB fill a block, so after this loop each block is both full and referenced.
        held.push_back(rcacheMd_AllocBuffer(&md, 256));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(rcacheMd_AllocBuffer(&md, 8), nullptr);
    EXPECT_EQ(md.ud.counters.skipCountCacheAllBusy, 1u);
    // A second allocator arriving while an eviction runs gives up at once.
    md.ud.demoteFlag = 1;
    EXPECT_EQ(rcacheMd_AllocBuffer(&md, 8), nullptr);
    EXPECT_EQ(md.ud.counters.skipCountCacheAllBusy, 1u);
    // The test set the flag by hand, so no eviction will clear it. Left set, it would make the
    // allocations below give up.
    md.ud.demoteFlag = 0;
    for (PUINT8 p : held) {
        rcacheUd_CompleteBufferUsage(&md.ud, p); // used, never freed: only a reclaim makes room
    }
    // A reclaim raises a block's counter, so the free with this old value at the end must be
    // refused.
    const UINT32 before = rcacheUd_GetValidityCounter(&md.ud, held[0]);
    std::vector<PUINT8> again;
    for (UINT32 i = 0; i < 2 * md.ud.numOfUdBlocks; i++) {
        PUINT8 p = rcacheMd_AllocBuffer(&md, 128);
        ASSERT_NE(p, nullptr);
        again.push_back(p);
        // References go in pairs, so a block stays referenced until both of its halves are handed
        // out and cannot be reclaimed in between.
        if (i % 2 == 1) {
            for (PUINT8 q : {again[i - 1], again[i]}) {
                rcacheUd_CompleteBufferUsage(&md.ud, q);
            }
        }
    }
    // 2048 allocations of 128 LB need 1024 blocks of 256 LB, and with nothing freed each of those
    // blocks comes from one reclaim.
    EXPECT_EQ(md.ud.counters.bigBlockEvictionCount, md.ud.numOfUdBlocks);
    EXPECT_EQ(md.ud.counters.bigBlockEvictionCountInLb, (UINT64)md.ud.numOfUdBlocks * 256);
    EXPECT_GT(rcacheUd_GetValidityCounter(&md.ud, held[0]), before); // drawn at random, maybe more than once
    EXPECT_EQ(rcacheUd_FreeBuffer(&md.ud, held[0], 256, before), MOS_RC__NOT_FOUND);
    EXPECT_EQ(Refs(), 0u);
}

TEST_F(RcacheMdTest, DifIndexOfTheLastLbIsTheLast)
{
    // The shadow has one guard per LB of the cache, so 262143 is the last valid index and the next
    // one must panic rather than return a pointer past the end.
    const UINT64 last = (UINT64)CACHE_LB - 1;
    EXPECT_EQ(rcacheDif_GetDifBufIndexPtr(&md.dif, last), md.dif.pDifBuf + last);
    KAV_EXPECT_PANIC("DIF index beyond the shadow", rcacheDif_GetDifBufIndexPtr(&md.dif, last + 1));
}

TEST_F(RcacheMdTest, SelfTestFindsReferencesWithoutEndingTheProcess)
{
    EXPECT_EQ(rcacheUd_SelfTest(&md.ud, 0), MOS_RC__SUCCESS);
    // The cache is idle as in the call before, so it is the argument that is refused.
    EXPECT_EQ(rcacheUd_SelfTest(&md.ud, 1), MOS_RC__INVALID);
    PUINT8 p = rcacheMd_AllocBuffer(&md, 8);
    // A single outstanding reference is reported as an error code, and the check passes again once
    // it is gone.
    EXPECT_EQ(rcacheUd_SelfTest(&md.ud, 0), MOS_RC__ERROR);
    EXPECT_EQ(rcacheMd_FreeBuffer(&md, p, 8, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(rcacheUd_SelfTest(&md.ud, 0), MOS_RC__SUCCESS);
}

// ---- Range operations -----------------------------------------------------------------
TEST_F(RcacheMdTest, FullHitReturnsTheInsertedData)
{
    ASSERT_NE(Insert(DEV, 0x12340, 64, 0x5A), nullptr);
    Hit hit;
    Read(&hit, DEV, 0x12340, 64);
    ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Bytes(hit), std::vector<UINT8>(64 * 512, 0x5A));
    EXPECT_EQ(hit.iov.bufType[0], CONT_NET_BUF_TYPE__RCACHE);
    EXPECT_EQ(hit.iovDif.bufType[0], CONT_NET_BUF_TYPE__RCACHE_DIF);
    EXPECT_GT(Refs(), 0u);
    Complete(&hit, DEV, 0x12340, 64);
    EXPECT_EQ(Refs(), 0u);
    // The same LBA under another device is a miss.
    Read(&hit, OTHER_DEV, 0x12340, 64);
    EXPECT_EQ(hit.rc, MOS_RC__NOT_FOUND);
    netIov_Destroy(&hit.iov);
    netIov_Destroy(&hit.iovDif);
}

// LBA 248-255 ends one 256-LB block and 256-263 begins the next, so the read needs two slots. When
// the second misses, the reference, the slice and the in-progress count taken for the first must
// all be undone.
TEST_F(RcacheMdTest, PartialHitAcrossTwoSlotsRollsBack)
{
    ASSERT_NE(Insert(DEV, 248, 8, 0x11), nullptr);
    Hit hit;
    Read(&hit, DEV, 248, 16);
    EXPECT_EQ(hit.rc, MOS_RC__NOT_FOUND);
    EXPECT_EQ(hit.iov.numOfUsedBuffers, 0u);
    netIov_Destroy(&hit.iov);
    netIov_Destroy(&hit.iovDif);
    EXPECT_EQ(Refs(), 0u);
    EXPECT_EQ(md.counters.inProgressCountInLb, 0u);
    // Both halves cached: one hit of two slices from two slots.
    ASSERT_NE(Insert(DEV, 256, 8, 0x22), nullptr);
    Read(&hit, DEV, 248, 16);
    ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
    std::vector<UINT8> want(8 * 512, 0x11);
    want.insert(want.end(), 8 * 512, 0x22);
    EXPECT_EQ(Bytes(hit), want);
    Complete(&hit, DEV, 248, 16);
    EXPECT_EQ(Refs(), 0u);
}

TEST_F(RcacheMdTest, InsertOverOlderDataKeepsASentCopyUntilItsCompletion)
{
    ASSERT_NE(Insert(DEV, 1024, 32, 0x01), nullptr);
    Hit old;
    Read(&old, DEV, 1024, 32);
    ASSERT_EQ(old.rc, MOS_RC__SUCCESS);
    ASSERT_NE(Insert(DEV, 1032, 8, 0x02), nullptr);
    EXPECT_EQ(Bytes(old), std::vector<UINT8>(32 * 512, 0x01)); // the reply still reads its copy
    Hit now;
    Read(&now, DEV, 1024, 32);
    ASSERT_EQ(now.rc, MOS_RC__SUCCESS);
    // 8 LB of old data, the 8 new LB from 1032 on, then the last 16 old LB. The read stitches them
    // together in address order.
    std::vector<UINT8> want(8 * 512, 0x01);
    want.insert(want.end(), 8 * 512, 0x02);
    want.insert(want.end(), 16 * 512, 0x01);
    EXPECT_EQ(Bytes(now), want);
    Complete(&now, DEV, 1024, 32);
    Complete(&old, DEV, 1024, 32);
    EXPECT_EQ(Refs(), 0u);
    // The older entry stays one entry with a gap in it; it is not split in two.
    EXPECT_EQ(rcacheMd_NumEntries(&md), 2u);
    rcacheMd_Invalidate(&md, DEV, 1, 1024, 32);
    EXPECT_EQ(rcacheMd_NumEntries(&md), 0u);
    // All 40 allocated LB are back, including the 8 overwritten ones that the first reply was
    // still reading.
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, 0u);
}

// Three device blocks in one slot, two of them under one tag: every
// lookup, invalidation and completion reaches its own block's entries only.
TEST_F(RcacheMdTest, BlocksSharingASlotAndATagStayApart)
{
    // 256 * 1024 LB move the block number by the table size, so the slot stays the same whatever
    // the multiple.
    const UINT64 slotStep = 256ull * md.numOfHashEntries; // the next block of the same slot
    UINT64 twin = slotStep;
    while (rcacheMd_KeyTag(twin, DEV) != rcacheMd_KeyTag(0, DEV)) {
        twin += slotStep;
    }
    // If the first step already shares the tag, it is the twin, and the second step is tried as
    // the block with a different tag.
    const UINT64 other = rcacheMd_KeyTag(slotStep, DEV) != rcacheMd_KeyTag(0, DEV) ? slotStep : 2 * slotStep;
    ASSERT_NE(rcacheMd_KeyTag(other, DEV), rcacheMd_KeyTag(0, DEV));
    for (UINT64 lba : {twin, other}) {
        ASSERT_EQ(rcacheMd_HashSlot(lba, DEV, md.numOfHashEntries), rcacheMd_HashSlot(0, DEV, md.numOfHashEntries));
    }
    ASSERT_NE(Insert(DEV, 0, 16, 0x10), nullptr);
    // The later part of the range goes in first, so the read of 24 LB has to order its pieces by
    // address and not by age.
    ASSERT_NE(Insert(DEV, twin + 8, 16, 0x20), nullptr);
    ASSERT_NE(Insert(DEV, twin, 8, 0x21), nullptr);
    ASSERT_NE(Insert(DEV, other, 8, 0x30), nullptr);

    Hit first;
    Read(&first, DEV, twin, 24);
    ASSERT_EQ(first.rc, MOS_RC__SUCCESS);
    std::vector<UINT8> want(8 * 512, 0x21);
    want.insert(want.end(), 16 * 512, 0x20);
    EXPECT_EQ(Bytes(first), want);
    Hit second;
    Read(&second, DEV, 0, 16);
    ASSERT_EQ(second.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Bytes(second), std::vector<UINT8>(16 * 512, 0x10));
    // LB 8-15 are cached for block 0, and the twin has an entry covering the same offsets 16-23
    // under the same tag. Only a comparison of the full block keeps this read from returning the
    // twin's data.
    Hit miss;
    Read(&miss, DEV, 8, 16); // LB 16 on lies in no entry of block 0
    EXPECT_EQ(miss.rc, MOS_RC__NOT_FOUND);
    netIov_Destroy(&miss.iov);
    netIov_Destroy(&miss.iovDif);
    Complete(&second, DEV, 0, 16);
    Complete(&first, DEV, twin, 24);
    EXPECT_EQ(Refs(), 0u);
    EXPECT_EQ(md.counters.inProgressCountInLb, 0u);

    // Drops the two entries of the twin and leaves the two of the other blocks.
    rcacheMd_Invalidate(&md, DEV, 1, twin, 24);
    EXPECT_EQ(rcacheMd_NumEntries(&md), 2u);
    // The casts give both list elements one type, which the braced list needs.
    for (UINT64 lba : {0ull, (unsigned long long)other}) {
        Hit hit;
        Read(&hit, DEV, lba, 8);
        ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
        EXPECT_EQ(Bytes(hit), std::vector<UINT8>(8 * 512, lba == 0 ? 0x10 : 0x30));
        Complete(&hit, DEV, lba, 8);
    }
    EXPECT_EQ(Refs(), 0u);
}

TEST_F(RcacheMdTest, SlotOfReferencedEntriesRefusesInsertion)
{
    // 32 entries of one 256-LB block, all held by sent hits.
    std::vector<Hit> hits(RCACHE__NUM_MD_ENTRIES_IN_ARRAY);
    for (UINT32 i = 0; i < RCACHE__NUM_MD_ENTRIES_IN_ARRAY; i++) {
        ASSERT_NE(Insert(DEV, 8 * i, 8, (UINT8)i), nullptr);
        Read(&hits[i], DEV, 8 * i, 8);
        ASSERT_EQ(hits[i].rc, MOS_RC__SUCCESS);
    }
    const UINT32 inUse = md.ud.counters.sizeInUseInLb;
    // Data pages are plentiful, so this allocation succeeds; what runs out is room for entries in
    // the slot.
    PUINT8 p = rcacheMd_AllocBuffer(&md, 8);
    // Another device's range of the same slot: nothing to invalidate, no room.
    const UINT64 sameSlotLba = 128 * 256; // index 2 starts 128 slots before index 3
    EXPECT_EQ(rcacheMd_HashSlot(0, DEV, 1024), rcacheMd_HashSlot(sameSlotLba + 0, (0xABCD0009ull << 32) | 2, 1024));
    EXPECT_EQ(rcacheMd_InsertData(&md, (0xABCD0009ull << 32) | 2, 1, sameSlotLba, 8, p, FALSE, FALSE),
              MOS_RC__NOT_FOUND);
    EXPECT_EQ(rcacheMd_NumEntries(&md), RCACHE__NUM_MD_ENTRIES_IN_ARRAY);
    // A refused insertion leaves the buffer with the caller, who has to free it.
    EXPECT_EQ(rcacheMd_FreeBuffer(&md, p, 8, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, inUse);
    for (UINT32 i = 0; i < RCACHE__NUM_MD_ENTRIES_IN_ARRAY; i++) {
        Complete(&hits[i], DEV, 8 * i, 8);
    }
    // Unreferenced now: the slot LRU's tail (the oldest) makes room.
    EXPECT_NE(Insert((0xABCD0009ull << 32) | 2, sameSlotLba, 8, 0x77), nullptr);
    Hit oldest;
    Read(&oldest, DEV, 0, 8);
    EXPECT_EQ(oldest.rc, MOS_RC__NOT_FOUND);
    netIov_Destroy(&oldest.iov);
    netIov_Destroy(&oldest.iovDif);
    EXPECT_EQ(md.counters.mdEntryEvictionCount, 1u);
}

TEST_F(RcacheMdTest, ObfuscatedEntryIsDeKeyedOnceOnItsFirstHit)
{
    const UINT64 key = 0x0123456789ABCDEFull;
    for (BOOL bT10Dif : {FALSE, TRUE}) {
        const UINT64 lba = bT10Dif ? 4096 : 2048;
        ASSERT_NE(Insert(DEV, lba, 16, 0x3C, bT10Dif, key), nullptr);
        // The first round takes the key off the cached bytes in place. The second must find the
        // entry marked as plain, since another XOR would give back the keyed bytes.
        for (int round = 0; round < 2; round++) {
            Hit hit;
            Read(&hit, DEV, lba, 16, bT10Dif, key);
            ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
            EXPECT_EQ(Bytes(hit), std::vector<UINT8>(16 * 512, 0x3C)) << bT10Dif << round;
            const UINT8 *pData = static_cast<const UINT8 *>(hit.iov.buf[0].iov_base);
            const T10Dif *pDif = static_cast<const T10Dif *>(hit.iovDif.buf[0].iov_base);
            if (bT10Dif) {
                // The guards were rewritten for the data without its key.
                EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(pData, pDif, 0, 0, 0, 16), MOS_RC__SUCCESS);
            }
            Complete(&hit, DEV, lba, 16);
        }
    }
}

// An entry whose shadow holds guards, first read without guards: the key
// comes off through the keyed routine, so a later read with guards gets
// guards of the data it gets.
TEST_F(RcacheMdTest, DeKeyingKeepsValidGuardsValid)
{
    ASSERT_NE(Insert(DEV, 6144, 8, 0x5C, TRUE, 0x2222), nullptr);
    // The order matters: the read without guards comes first and removes the key, and the second
    // read then gets whatever guards that left.
    for (BOOL bT10Dif : {FALSE, TRUE}) {
        Hit hit;
        Read(&hit, DEV, 6144, 8, bT10Dif, 0x2222);
        ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
        EXPECT_EQ(Bytes(hit), std::vector<UINT8>(8 * 512, 0x5C));
        const UINT8 *pData = static_cast<const UINT8 *>(hit.iov.buf[0].iov_base);
        const T10Dif *pDif = static_cast<const T10Dif *>(hit.iovDif.buf[0].iov_base);
        EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(pData, pDif, 0, 0, 0, 8), MOS_RC__SUCCESS) << bT10Dif;
        Complete(&hit, DEV, 6144, 8);
    }
}

// A guard that does not match while the key is removed: the entry goes and
// the read is a miss; with the restart setting off the process goes on.
TEST_F(RcacheMdTest, GuardFailureWhileDeKeyingInvalidatesTheEntry)
{
    // With this setting on, the guard failure provoked below would restart the process.
    tgtInitParam_G.bT10DifRestartWhenVerifyFail = FALSE;
    tgtT10Dif_Init(FALSE);
    // The returned address still points at the cached bytes after the insertion, which lets the
    // test damage them in place.
    PUINT8 p = Insert(DEV, 8192, 8, 0x44, TRUE, 0x1111);
    ASSERT_NE(p, nullptr);
    p[100] ^= 0xFF; // corrupt the data under its guard
    Hit hit;
    Read(&hit, DEV, 8192, 8, TRUE, 0x1111);
    EXPECT_EQ(hit.rc, MOS_RC__NOT_FOUND);
    netIov_Destroy(&hit.iov);
    netIov_Destroy(&hit.iovDif);
    EXPECT_EQ(rcacheMd_NumEntries(&md), 0u);
    EXPECT_EQ(Refs(), 0u);
    EXPECT_EQ(md.ud.counters.sizeInUseInLb, 0u);
}

// Three entries lie side by side in LBA, and each has its guards at its own place in the shadow. A
// read that asks for guards gets them copied into one pool buffer; the data stays in three slices.
TEST_F(RcacheMdTest, HitOfThreePiecesCoalescesGuardsOnlyWhenAsked)
{
    for (UINT32 i = 0; i < 3; i++) {
        ASSERT_NE(Insert(DEV, 512 + 8 * i, 8, (UINT8)(0x10 + i), TRUE), nullptr);
    }
    Hit hit;
    Read(&hit, DEV, 512, 24, TRUE);
    ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(hit.iov.numOfUsedBuffers, 3u);
    ASSERT_EQ(hit.iovDif.numOfUsedBuffers, 1u);
    EXPECT_TRUE(hit.bCoalesced);
    // 24 LB with a guard of 2 bytes each.
    EXPECT_EQ(hit.iovDif.buf[0].iov_len, 48u);
    EXPECT_EQ(hit.iovDif.bufType[0], CONT_NET_BUF_TYPE__RCACHE_T10DIF_COALESCE);
    for (UINT32 i = 0; i < 3; i++) {
        const UINT8 *pData = static_cast<const UINT8 *>(hit.iov.buf[i].iov_base);
        EXPECT_EQ(pData[0], 0x10 + i); // request order
        // Each piece covers 8 LB, so the guards of piece i start at guard 8 * i.
        const T10Dif *pGuards = static_cast<const T10Dif *>(hit.iovDif.buf[0].iov_base) + 8 * i;
        EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(pData, pGuards, 0, 0, 0, 8), MOS_RC__SUCCESS);
    }
    EXPECT_TRUE(rcacheDif_IsT10DifCoalesceUsed(&md.dif));
    Complete(&hit, DEV, 512, 24);
    EXPECT_FALSE(rcacheDif_IsT10DifCoalesceUsed(&md.dif));
    Read(&hit, DEV, 512, 24, FALSE);
    ASSERT_EQ(hit.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(hit.iov.numOfUsedBuffers, 3u);
    // Without the request the guards stay in the shadow as three slices, and Complete has no pool
    // buffer to return.
    EXPECT_EQ(hit.iovDif.numOfUsedBuffers, 3u);
    EXPECT_FALSE(hit.bCoalesced);
    Complete(&hit, DEV, 512, 24);
    EXPECT_EQ(Refs(), 0u);
}

// Every coalescing buffer a hit takes comes back with its completion: more
// hits than the pool holds pass through it and leave it whole.
TEST_F(RcacheMdTest, CoalescingBuffersOutlastMoreHitsThanThePoolHolds)
{
    for (UINT32 i = 0; i < 2; i++) {
        ASSERT_NE(Insert(DEV, 1024 + 8 * i, 8, (UINT8)(0x20 + i), TRUE), nullptr);
    }
    // If completions kept their buffers, the pool would be empty after as many hits as it has
    // buffers. Twice that number plus one goes well past this point.
    const UINT32 hits = 2 * mosMemPool_GetSize(&md.dif.t10DifHitCoaleceBufferPool) + 1;
    for (UINT32 i = 0; i < hits; i++) {
        Hit hit;
        Read(&hit, DEV, 1024, 16, TRUE);
        ASSERT_EQ(hit.rc, MOS_RC__SUCCESS) << "hit " << i;
        ASSERT_TRUE(hit.bCoalesced) << "hit " << i;
        Complete(&hit, DEV, 1024, 16);
    }
    EXPECT_FALSE(rcacheDif_IsT10DifCoalesceUsed(&md.dif));
    EXPECT_EQ(Refs(), 0u);
}

// ---- Eviction ----------------------------------------------------------------------------
TEST_F(RcacheMdTest, GlobalEvictionStopsAtItsBoundsFromTheTail)
{
    // 40 entries of 8 LB: 30 entries is the first bound met.
    for (UINT32 i = 0; i < 40; i++) {
        // A step of 256 LB gives each entry a slot of its own, so the limit of entries per slot
        // plays no part here.
        ASSERT_NE(Insert(DEV, 256 * i, 8, 1), nullptr);
    }
    Hit held;
    Read(&held, DEV, 0, 8); // the oldest is referenced and passed over
    ASSERT_EQ(held.rc, MOS_RC__SUCCESS);
    kavUmt_Run([&] { rcacheMd_DemoteMany(&md); });
    // 30 entries of 8 LB are 240 LB, below the bound of 512 LB. Entry 0 is held, so entries 1 to
    // 30 go, and entry 0 stays with 31 to 39.
    EXPECT_EQ(rcacheMd_NumEntries(&md), 10u);
    Hit hit;
    Read(&hit, DEV, 256 * 39, 8); // the newest stays
    EXPECT_EQ(hit.rc, MOS_RC__SUCCESS);
    Complete(&hit, DEV, 256 * 39, 8);
    Complete(&held, DEV, 0, 8);
    // Behind the 10 older entries of 8 LB (80 LB), entries of 128 LB: the
    // fourth of them brings the freed LB past 512.
    for (UINT32 i = 0; i < 8; i++) {
        ASSERT_NE(Insert(DEV, 65536 + 256 * i, 128, 1), nullptr);
    }
    kavUmt_Run([&] { rcacheMd_DemoteMany(&md); });
    // 80 LB and three entries of 128 LB make 464; the fourth makes 592 and ends the round. That
    // evicts 14 of 18 entries.
    EXPECT_EQ(rcacheMd_NumEntries(&md), 4u);
    // The tallies of a round are back at zero after it, so the next round starts with its full
    // bounds.
    EXPECT_EQ(md.demotedLbs, 0u);
    EXPECT_EQ(md.demotedEntries, 0u);
}

TEST_F(RcacheMdTest, PurgeDropsEveryEntry)
{
    for (UINT32 i = 0; i < 100; i++) {
        ASSERT_NE(Insert(DEV, 64 * i, 64, 1), nullptr);
    }
    // One round of eviction would stop at 30 entries; the purge has to go on until all 100 are
    // gone.
    kavUmt_Run([&] { rcacheMd_Purge(&md); });
    EXPECT_EQ(rcacheMd_NumEntries(&md), 0u);
    EXPECT_EQ(rcacheUd_BucketCount(&md.ud, 31), 1024u);
    Hit hit;
    Read(&hit, DEV, 0, 64);
    EXPECT_EQ(hit.rc, MOS_RC__NOT_FOUND);
    netIov_Destroy(&hit.iov);
    netIov_Destroy(&hit.iovDif);
    // This count is not lowered when entries are dropped, unlike rcacheMd_NumEntries.
    EXPECT_EQ(md.counters.totalEntryCount[3], 100u);
}

} // namespace
