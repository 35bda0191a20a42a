/*
 * Runs the guard routines over real buffers: verifying and generating guards across buffer lists,
 * applying a key to data together with its guards, the primary write path, and the handling of a
 * failed verification. Expected guards come from guardsOf and expected keyed data from
 * kavTest_XorKey, so the tests compare what a routine left in the buffers with a separate
 * computation. Iov builds the lists as slices of a vector, so changes made through a list show up
 * in the vector itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mos_diag_counters.h"
#include "support/keyed_data.h"
#include "support/panic_expect.h"
#include "tgt_t10dif/tgt_t10dif.h"

namespace {

constexpr UINT32 kLb = MOS_T10DIF__LB_SIZE;
constexpr UINT64 kKey = 0x0123456789ABCDEFull;

// Returns one guard per block, in block order, from a single pass over flat data. The tests use it
// both to prepare valid guards and as the expected result.
std::vector<T10Dif> guardsOf(const UINT8 *pData, UINT32 sizeInLbs)
{
    std::vector<T10Dif> guards(sizeInLbs);
    mosT10Dif_GenT10DIF(pData, guards.data(), 0, 0, 0, sizeInLbs);
    return guards;
}

// A message buffer list over slices of one buffer.
struct Iov {
    // The list refers to the caller's buffer, so that buffer must stay alive and in place while
    // the list is in use.
    NetSmallIov iov;
    Iov()
    {
        memset(static_cast<void *>(&iov), 0, sizeof(iov));
        netIov_Reset(&iov);
    }
    ~Iov() { netIov_Destroy(&iov); }
    // A copy would share the list's contents, and both destructors would then destroy them.
    Iov(const Iov &) = delete;
    Iov &operator=(const Iov &) = delete;

    // Appends consecutive slices of pBase of the given byte lengths.
    void slices(void *pBase, const std::vector<UINT32> &lens)
    {
        UINT8 *p = static_cast<UINT8 *>(pBase);
        for (UINT32 len : lens) {
            // Slices follow each other without gaps: {6, 14, 12} over 16 guards covers bytes 0 to
            // 5, 6 to 19 and 20 to 31.
            netIov_AddBuffer(&iov, p, len, NET_IOV_BUF_TYPE__STATIC);
            p += len;
        }
    }
};

// One layout of the two lists. The guard bytes must add up to two per data block, as with {4, 12}
// blocks and {6, 14, 12} bytes: 16 blocks and 32 bytes.
struct VerifyCase {
    const char *name;
    std::vector<UINT32> dataLbs;    // per data element
    std::vector<UINT32> guardBytes; // per guard element
    int corruptLb;                  // -1: none
    Mos_RC expected;
};

// Guards are consumed in order whatever the elements' boundaries.
TEST(TgtT10DifTest, VerifyIovWalksGuardsAcrossElementBoundaries)
{
    // In the split layout the first guard element covers blocks 0 to 2, the second blocks 3 to 9
    // and the third blocks 10 to 15. The second one therefore crosses the data boundary between
    // blocks 3 and 4, and bad block 9 is the last that it covers.
    const VerifyCase cases[] = {
        {"one guard element for two data elements", {4, 12}, {32}, -1, MOS_RC__SUCCESS},
        {"guard elements split inside data elements", {4, 12}, {6, 14, 12}, -1, MOS_RC__SUCCESS},
        {"one guard element per data element", {1, 2, 3}, {2, 4, 6}, -1, MOS_RC__SUCCESS},
        {"bad block in the second data element", {4, 12}, {6, 14, 12}, 9, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
        {"bad last block", {4, 12}, {32}, 15, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
        {"bad first block", {1, 2, 3}, {2, 4, 6}, 0, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
    };
    for (const VerifyCase &c : cases) {
        UINT32 totalLbs = 0;
        std::vector<UINT32> dataBytes;
        for (UINT32 lbs : c.dataLbs) {
            totalLbs += lbs;
            dataBytes.push_back(lbs * kLb);
        }
        std::vector<UINT8> data = kavTest_RandomBytes((size_t)totalLbs * kLb, totalLbs);
        std::vector<T10Dif> guards = guardsOf(data.data(), totalLbs);
        if (c.corruptLb >= 0) {
            // The guards were computed before this bit is flipped, so this block alone no longer
            // matches its guard.
            data[(size_t)c.corruptLb * kLb + 100] ^= 0x40;
        }
        Iov dataIov, difIov;
        dataIov.slices(data.data(), dataBytes);
        difIov.slices(guards.data(), c.guardBytes);
        EXPECT_EQ(tgtT10Dif_VerifyT10DIFIov(&dataIov.iov, &difIov.iov), c.expected) << c.name;
    }
    // Empty lists hold nothing to compare, and that counts as success.
    Iov emptyData, emptyDif;
    EXPECT_EQ(tgtT10Dif_VerifyT10DIFIov(&emptyData.iov, &emptyDif.iov), MOS_RC__SUCCESS);
}

TEST(TgtT10DifTest, GenIovGuardsEachElementIntoItsPair)
{
    std::vector<UINT8> data = kavTest_RandomBytes(6 * kLb, 6);
    std::vector<T10Dif> guards(6);
    Iov dataIov, difIov;
    dataIov.slices(data.data(), {2 * kLb, 4 * kLb});
    // Two bytes per block: four for the first two blocks, eight for the other four.
    difIov.slices(guards.data(), {4, 8});
    tgtT10Dif_GenT10DIFIov(&dataIov.iov, &difIov.iov, 2);
    // Splitting the work into elements must give the same guards as one pass over all six blocks.
    std::vector<T10Dif> expected = guardsOf(data.data(), 6);
    EXPECT_EQ(memcmp(guards.data(), expected.data(), sizeof(T10Dif) * 6), 0);
}

// The calls build on each other's state: key 0 changes nothing, kKey turns the plain data into
// keyed data, and kKey once more turns it back, because XOR with the same key undoes itself.
TEST(TgtT10DifTest, EncryptIovRekeysDataAndGuardsAndStopsAtTheFirstBadElement)
{
    std::vector<UINT8> plain = kavTest_RandomBytes(6 * kLb, 7);
    std::vector<UINT8> data = plain;
    std::vector<T10Dif> guards = guardsOf(data.data(), 6);
    Iov dataIov, difIov;
    dataIov.slices(data.data(), {kLb, 2 * kLb, 3 * kLb});
    difIov.slices(guards.data(), {2, 4, 6});

    EXPECT_EQ(tgtT10Dif_EncryptIov(&dataIov.iov, &difIov.iov, 0), MOS_RC__SUCCESS);
    EXPECT_EQ(data, plain);

    ASSERT_EQ(tgtT10Dif_EncryptIov(&dataIov.iov, &difIov.iov, kKey), MOS_RC__SUCCESS);
    EXPECT_EQ(data, kavTest_XorKey(plain, kKey));
    // The guards match the keyed bytes now, so they were replaced along with the data.
    EXPECT_EQ(tgtT10Dif_VerifyT10DIFIov(&dataIov.iov, &difIov.iov), MOS_RC__SUCCESS);

    // Back to plain data, with a bad guard in the middle element: the last
    // element is left as it was.
    guards[2].guard ^= 1;
    // Guard 2 belongs to the second block of the middle element, which holds blocks 1 and 2.
    std::vector<UINT8> before = data;
    EXPECT_EQ(tgtT10Dif_EncryptIov(&dataIov.iov, &difIov.iov, kKey), MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    // The first element is plain again although the call failed: elements finished before the bad
    // one are not rolled back.
    EXPECT_EQ(memcmp(data.data(), plain.data(), kLb), 0);
    EXPECT_EQ(memcmp(data.data() + 3 * kLb, before.data() + 3 * kLb, 3 * kLb), 0);
}

// The input of one tgtT10Dif_HandleWritePri call and what it must leave behind. bT10Dif says
// whether guards are handled at all, and reqFlags whether they came with the request.
struct WritePriCase {
    const char *name;
    bool bT10Dif;
    bool bZeroWrite;
    UINT32 reqFlags;
    UINT64 key;
    bool bBadGuard;
    Mos_RC expectedRc;
    enum { KEEP, XORED } expectedData;
    // OF_DATA means guards computed over the bytes as they stand after the call, so keyed data
    // needs guards of the keyed bytes. UNTOUCHED means the list as it was passed in.
    enum { UNTOUCHED, OF_DATA, ZERO } expectedGuards;
    MosDiagCounterType counter; // counted once; MOS_DIAG_COUNTER__LAST: none
};

TEST(TgtT10DifTest, HandleWritePriKeysDataAndGuardsByFlags)
{
    const UINT32 kAttached = TGT_IO_WR__T10DIF_ATTACHED;
    const MosDiagCounterType kNone = MOS_DIAG_COUNTER__LAST;
    // With bT10Dif set, attached guards under key 0 stay as they are and no counter is expected.
    // Attached guards under a key are verified and replaced, and guards that did not come with the
    // request are generated whatever the key.
    const WritePriCase cases[] = {
        {"no guards, key 0", false, false, 0, 0, false, MOS_RC__SUCCESS, WritePriCase::KEEP, WritePriCase::UNTOUCHED,
         kNone},
        {"no guards, key", false, false, 0, kKey, false, MOS_RC__SUCCESS, WritePriCase::XORED,
         WritePriCase::UNTOUCHED, kNone},
        {"attached, key 0", true, false, kAttached, 0, false, MOS_RC__SUCCESS, WritePriCase::KEEP,
         WritePriCase::UNTOUCHED, kNone},
        {"attached, key", true, false, kAttached, kKey, false, MOS_RC__SUCCESS, WritePriCase::XORED,
         WritePriCase::OF_DATA, MOS_DIAG_COUNTER__T10DIF_ENCRYPT_WR_PRI},
        {"attached, key, bad guard", true, false, kAttached, kKey, true, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED,
         WritePriCase::XORED, WritePriCase::UNTOUCHED, MOS_DIAG_COUNTER__T10DIF_ENCRYPT_WR_PRI},
        {"not attached, key", true, false, 0, kKey, false, MOS_RC__SUCCESS, WritePriCase::XORED,
         WritePriCase::OF_DATA, MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI},
        {"not attached, key 0", true, false, 0, 0, false, MOS_RC__SUCCESS, WritePriCase::KEEP,
         WritePriCase::OF_DATA, MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI},
        // Zeros under a key are the key's words, guarded as such.
        {"zero write, not attached, key", true, true, 0, kKey, false, MOS_RC__SUCCESS, WritePriCase::XORED,
         WritePriCase::OF_DATA, MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI},
        {"zero write, not attached, key 0", true, true, 0, 0, false, MOS_RC__SUCCESS, WritePriCase::KEEP,
         WritePriCase::ZERO, MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI},
    };
    const UINT32 kLbs = 4;
    for (const WritePriCase &c : cases) {
        std::vector<UINT8> plain = c.bZeroWrite ? std::vector<UINT8>(kLbs * kLb, 0) : kavTest_RandomBytes(kLbs * kLb, 3);
        std::vector<UINT8> data = plain;
        // Guards that were not attached start as 0xEEEE, so that skipped generation shows up in
        // the comparison.
        std::vector<T10Dif> guards = c.reqFlags & kAttached ? guardsOf(plain.data(), kLbs)
                                                            : std::vector<T10Dif>(kLbs, T10Dif{0xEEEE});
        if (c.bBadGuard) {
            // Spoiling the last guard leaves three good blocks to be handled before the failure is
            // met.
            guards[kLbs - 1].guard ^= 1;
        }
        std::vector<T10Dif> guardsBefore = guards;
        WrIoFlags flags = {};
        flags.bPrimary = 1;
        flags.bT10Dif = c.bT10Dif;
        flags.bZeroWrite = c.bZeroWrite;
        // Counters keep their value from case to case, so the change over the call is what gets
        // compared.
        UINT32 countBefore = c.counter == kNone ? 0 : mosDiagCounters_Get(c.counter);

        EXPECT_EQ(tgtT10Dif_HandleWritePri(data.data(), guards.data(), kLbs, c.key, flags, c.reqFlags), c.expectedRc)
            << c.name;
        // Holds for the bad guard case as well: all four blocks are expected to be keyed, even the
        // one whose guard did not match.
        EXPECT_EQ(data, c.expectedData == WritePriCase::XORED ? kavTest_XorKey(plain, c.key) : plain) << c.name;
        std::vector<T10Dif> expectedGuards = guardsBefore;
        if (c.expectedGuards == WritePriCase::OF_DATA) {
            expectedGuards = guardsOf(data.data(), kLbs);
        } else if (c.expectedGuards == WritePriCase::ZERO) {
            expectedGuards.assign(kLbs, T10Dif{0});
        }
        if (c.bBadGuard) {
            // The blocks before the bad one are re-guarded; the rest keep
            // their guards.
            std::vector<T10Dif> rekeyed = guardsOf(data.data(), kLbs);
            // Three of the four new guards are copied, and the last entry stays the spoiled one
            // from guardsBefore.
            std::copy(rekeyed.begin(), rekeyed.end() - 1, expectedGuards.begin());
        }
        EXPECT_EQ(memcmp(guards.data(), expectedGuards.data(), kLbs * sizeof(T10Dif)), 0) << c.name;
        if (c.counter != kNone) {
            EXPECT_EQ(mosDiagCounters_Get(c.counter), countBefore + 1) << c.name;
        }
    }
}

TEST(TgtT10DifTest, VerifyFailureCountsTheCallersCounterWhenRestartIsOff)
{
    // The setting is kept for later calls, so it has to be made before the failure is reported.
    tgtT10Dif_Init(FALSE);
    UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_DISK_RD_PRI);
    tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_DISK_RD_PRI);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_DISK_RD_PRI), before + 1);
}

// googletest runs suites whose names end in DeathTest before the others.
TEST(TgtT10DifDeathTest, VerifyFailureEndsTheProcessWhenRestartIsOn)
{
    KAV_EXPECT_PANIC("t10dif_restart_when_verify_fail is set", {
        tgtT10Dif_Init(TRUE);
        tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_DISK_RD_PRI);
    });
}

// Sixteen blocks need 32 guard bytes and the list holds 30. Such a mismatch ends the process,
// whereas a guard that merely fails to match gives an error code.
TEST(TgtT10DifDeathTest, GuardListOfTheWrongSizeIsABrokenInvariant)
{
    std::vector<UINT8> data(16 * kLb);
    std::vector<T10Dif> guards(16);
    Iov dataIov, difIov;
    dataIov.slices(data.data(), {4 * kLb, 12 * kLb});
    difIov.slices(guards.data(), {30});
    KAV_EXPECT_PANIC("guard list does not hold two bytes per LB of the data list",
                     tgtT10Dif_VerifyT10DIFIov(&dataIov.iov, &difIov.iov));
}

} // namespace
