/*
 * Exercises the on-disk format and life cycle of a PhyDev against sparse scratch files. Pure tests
 * pin the header bytes, the computed layout and the validation rules; the bring-up fixture then
 * formats, reopens, damages and destroys a device and compares dev_ with what the file holds. Code
 * that needs the uthread environment runs through kavUmt_Run or kavUmt_Spawn, and an I/O seam
 * counts or fails device accesses. Further fixtures build on this for the copy limits, while the
 * disk test fixture fills a PhyDev by hand. Global configuration is shared between tests, so the
 * base fixture resets it around each one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "cont/cont_rud.h"
#include "phy/phy_dev.h"
#include "support/panic_expect.h"
#include "support/phy_dev_file.h"
#include "support/resident_pages.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"

KAV_UMT_TEST_ENV(2);

namespace {

constexpr UINT64 kGiB = 1024ull * 1024 * 1024;
// An LB is 512 bytes here, so 1 GiB is 1024 * 1024 * 1024 / 512 = 2097152 LBs. Layout values are
// in LBs, while the scratch files are created and written in bytes.
constexpr UINT64 kLbsPerGiB = 2097152;
constexpr UINT64 kTgt = 0x1111;
constexpr UINT64 kDev = 0x2222;

// The template argument fixes how many bytes are written, so callers spell it out:
// Put<UINT64>(bytes, 8, 5) fills 8 bytes, while a deduced int would fill 4. There is no bounds
// check, so offset + sizeof(T) must fit in the vector.
template <typename T>
void Put(std::vector<UINT8> &bytes, size_t offset, T value)
{
    memcpy(bytes.data() + offset, &value, sizeof(value));
}

// Restores the keys and the comb size a test changes.
class PhyDevKeys : public testing::Test {
protected:
    // The defaults are set before the test as well as after it, so a test starts from them even if
    // an earlier one ran without this fixture.
    void SetUp() override
    {
        kavTest_TgtConfDefaults();
        combSizeInLbs_g = CONT_RUD__START_COMB_SIZE_IN_LBS;
    }
    void TearDown() override
    {
        kavTest_TgtConfDefaults();
        combSizeInLbs_g = CONT_RUD__START_COMB_SIZE_IN_LBS;
    }
};

// phyDev_BuildOffsetsOnDev reads its inputs from the same struct it fills, so the device size and
// the dirty granularity must be set before the call.
PhyDevOffsets Layout(UINT64 devSizeInLbs, UINT32 combSizeInLbs)
{
    PhyDevOffsets offsets = {};
    offsets.devSizeInLbs = devSizeInLbs;
    offsets.dirtyGranularity = PHY_DEV__DIRTY_GRANULARITY;
    phyDev_BuildOffsetsOnDev(&offsets, combSizeInLbs);
    return offsets;
}

// ---- Records ----------------------------------------------------------------------------

TEST(PhyDevHeaderRecord, MatchesTheOnDeviceBytes)
{
    PhyDevHeader header = {};
    header.sigStart = PHY_DEV__SIGNATURE;
    header.devVersion = 5;
    header.tgtId = 0x0102030405060708;
    header.devId = 0x1112131415161718;
    // The initialiser is positional, in on-disk order: comb map, tooth map, active bitmap, rebuild
    // bitmap, free space, teeth, device size, comb slots, number of teeth and dirty granularity.
    // Inserting or moving a field in PhyDevOffsets shifts these values and breaks devices that are
    // already formatted.
    header.devOffsets = {96, 8192, 409600, 409656, 409712, 2097152, 209715200, 5120, 101375, 2048};
    header.combSizeInLbs = 16777216;
    header.sigEnd = PHY_DEV__SIGNATURE;
    header.flags = PHY_DEV_HDR_FLAG__MEM_DRL | PHY_DEV_HDR_FLAG__MD_ZEROED;
    header.type = DEV_TYPE__DATA_FLASH;

    // The expected bytes are built by offset and not through the struct, so a changed field order,
    // width or padding shows up as a difference. The record is 128 bytes long.
    std::vector<UINT8> expected(128, 0);
    Put<UINT64>(expected, 0, 0x1357924680ACDFEB);
    Put<UINT64>(expected, 8, 5);
    Put<UINT64>(expected, 16, 0x0102030405060708);
    Put<UINT64>(expected, 24, 0x1112131415161718);
    // Nine 64-bit offsets start at byte 32 and the last one, the number of teeth, lies at 32 + 8 *
    // 8 = 96. The 32-bit granularity follows at 104, and the comb size at 108 brings sigEnd to an
    // 8-byte boundary at 112.
    const UINT64 offsets[] = {96, 8192, 409600, 409656, 409712, 2097152, 209715200, 5120, 101375};
    for (size_t i = 0; i < 9; i++) {
        Put<UINT64>(expected, 32 + 8 * i, offsets[i]);
    }
    Put<UINT32>(expected, 104, 2048);
    Put<UINT32>(expected, 108, 16777216);
    Put<UINT64>(expected, 112, 0x1357924680ACDFEB);
    // The two flags together give 3, so they occupy bits 0 and 1. The type at byte 124 is also 3,
    // which fixes the stored value of DEV_TYPE__DATA_FLASH.
    Put<UINT32>(expected, 120, 3);
    Put<UINT32>(expected, 124, 3);
    EXPECT_EQ(memcmp(&header, expected.data(), 128), 0);
}

// ---- Layout ------------------------------------------------------------------------------

TEST_F(PhyDevKeys, WorkedLayouts)
{
    // For 100 GiB, (209715200 - 2097152) / 2048 = 101376 teeth would fit behind the teeth offset,
    // and the layout counts one fewer, 101375. One LB of the tooth map describes 32 teeth, so the
    // map takes 101375 / 32 rounded up = 3168 LBs. One LB of the comb map holds 64 slots, so 5120
    // slots take 80 LBs. The other rows follow the same arithmetic.
    struct {
        UINT64 sizeInLbs;
        UINT32 combSize;
        UINT64 d, rebuild, freeSpace, teeth, numOfTeeth, combs;
        UINT32 combMapLbs, toothMapLbs;
    } cases[] = {
        {100 * kLbsPerGiB, 16777216, 56, 409656, 409712, 2097152, 101375, 5120, 80, 3168},
        {8704 * kLbsPerGiB, 16777216, 4352, 413952, 418304, 2097152, 8911871, 139136, 2174, 278496},
        // A 1 GiB comb reaches the cap of the comb-map region.
        {8704 * kLbsPerGiB, 2097152, 4352, 413952, 418304, 2097152, 8911871, 518144, 8096, 278496},
        // The floor: a device that holds few combs still gets 5120 slots.
        {90 * kLbsPerGiB, 16777216, 48, 409648, 409696, 2097152, 91135, 5120, 80, 2848},
    };
    for (const auto &c : cases) {
        PhyDevOffsets o = Layout(c.sizeInLbs, c.combSize);
        SCOPED_TRACE(c.sizeInLbs);
        EXPECT_EQ(o.combsMapOffset, 96u);
        EXPECT_EQ(o.teethMapOffset, 8192u);
        EXPECT_EQ(o.activeBmOffset, 409600u);
        // d is the room given to the active bitmap. It grows with the device, from 48 LBs at 90
        // GiB to 4352 at 8704 GiB, and is a multiple of 8 LBs in each row.
        EXPECT_EQ(o.rebuildBmOffset - o.activeBmOffset, c.d);
        EXPECT_EQ(o.rebuildBmOffset, c.rebuild);
        EXPECT_EQ(o.freeSpaceOffset, c.freeSpace);
        EXPECT_EQ(o.teethOffset, c.teeth);
        EXPECT_EQ(o.numOfTeeth, c.numOfTeeth);
        // The comb map lies between LB 96 and LB 8192, which leaves 8096 LBs of 64 slots each.
        // That gives the cap of 518144 slots seen in the row with 1 GiB combs.
        EXPECT_EQ(o.maxNumOfCombs, c.combs);
        EXPECT_EQ(phyDevComb_SizeInLbs((UINT32)o.maxNumOfCombs), c.combMapLbs);
        EXPECT_EQ(phyToothMap_SizeInLbs(o.numOfTeeth), c.toothMapLbs);
        EXPECT_EQ(phyDev_CheckOffsets(&o), MOS_RC__SUCCESS);
    }
}

TEST_F(PhyDevKeys, OffsetsThatContradictTheLayoutAreRefused)
{
    // Each case breaks one field of a layout that is otherwise valid, so a refusal can be put down
    // to that field. The lambdas capture nothing, which lets them convert to the plain function
    // pointer in the table.
    const PhyDevOffsets good = Layout(100 * kLbsPerGiB, 16777216);
    struct {
        const char *pWhat;
        void (*change)(PhyDevOffsets &);
    } cases[] = {
        {"comb map in the header area", [](PhyDevOffsets &o) { o.combsMapOffset = 64; }},
        {"tooth map inside the comb map", [](PhyDevOffsets &o) { o.teethMapOffset = 100; }},
        {"active bitmap inside the tooth map", [](PhyDevOffsets &o) { o.activeBmOffset = 8192; }},
        {"rebuild bitmap inside the active one", [](PhyDevOffsets &o) { o.rebuildBmOffset = 409601; }},
        {"free space inside the rebuild bitmap", [](PhyDevOffsets &o) { o.freeSpaceOffset = o.rebuildBmOffset; }},
        {"teeth inside the metadata", [](PhyDevOffsets &o) { o.teethOffset = 409000; }},
        {"teeth past the end", [](PhyDevOffsets &o) { o.numOfTeeth += 100; }},
        {"no teeth", [](PhyDevOffsets &o) { o.numOfTeeth = 0; }},
        {"teeth beyond the tooth map", [](PhyDevOffsets &o) { o.numOfTeeth = 1ull << 40; }},
        {"no comb slot", [](PhyDevOffsets &o) { o.maxNumOfCombs = 0; }},
        {"more slots than the comb map holds", [](PhyDevOffsets &o) { o.maxNumOfCombs = 518145; }},
        {"size beyond any device", [](PhyDevOffsets &o) { o.devSizeInLbs = ~0ull; }},
        {"wrapping offset", [](PhyDevOffsets &o) { o.teethOffset = ~0ull - 10; }},
    };
    for (const auto &c : cases) {
        // Works on a fresh copy, so that the damage of one case does not carry over into the next.
        PhyDevOffsets o = good;
        c.change(o);
        // The extreme values also check the arithmetic: with teethOffset at ~0ull - 10, adding the
        // length of the teeth wraps to a small number, which a plain comparison with the device
        // size would accept. The count 518145 is one above what the comb map region can hold.
        EXPECT_EQ(phyDev_CheckOffsets(&o), MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED) << c.pWhat;
    }
}

// ---- Header validation -------------------------------------------------------------------

PhyDevHeader DataHeader(UINT64 tgtId, UINT64 devId)
{
    // The offsets stay zero, because the validation rule tested with this header looks at
    // signatures, version, ids and comb size and does not need a layout.
    PhyDevHeader header = {};
    header.sigStart = PHY_DEV__SIGNATURE;
    header.sigEnd = PHY_DEV__SIGNATURE;
    header.devVersion = PHY_DEV__STRUCT_VERSION;
    header.tgtId = tgtId;
    header.devId = devId;
    header.combSizeInLbs = CONT_RUD__START_COMB_SIZE_IN_LBS;
    return header;
}

// An id of 0 passed by the caller matches whatever the header holds. A flash cache header is
// refused here even though it was built for the same target and device ids.
TEST_F(PhyDevKeys, ValidationRule)
{
    PhyDevHeader fcache;
    phyDev_BuildFcachePhyDevHeaderFor(&fcache, kTgt, kDev);
    struct {
        const char *pWhat;
        PhyDevHeader header;
        UINT64 tgtId, devId;
        Mos_RC rc;
    } cases[] = {
        {"own device", DataHeader(kTgt, kDev), kTgt, kDev, MOS_RC__SUCCESS},
        {"tgt id 0 matches", DataHeader(kTgt, kDev), 0, kDev, MOS_RC__SUCCESS},
        {"dev id 0 matches", DataHeader(kTgt, kDev), kTgt, 0, MOS_RC__SUCCESS},
        {"another server", DataHeader(kTgt, kDev), kTgt + 1, kDev, MOS_RC__ERROR},
        {"another device", DataHeader(kTgt, kDev), kTgt, kDev + 1, MOS_RC__ERROR},
        {"flash cache header", fcache, kTgt, kDev, MOS_RC__ERROR},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(phyDev_ValidateDeviceHeaderIntern(&c.header, c.tgtId, c.devId), c.rc) << c.pWhat;
    }
    // Each header has one wrong field. They are checked with both ids 0, so an id mismatch cannot
    // be the reason for the refusal.
    PhyDevHeader broken[4] = {DataHeader(kTgt, kDev), DataHeader(kTgt, kDev), DataHeader(kTgt, kDev),
                              DataHeader(kTgt, kDev)};
    broken[0].sigStart ^= 1;
    broken[1].sigEnd ^= 1;
    broken[2].devVersion = 4;
    broken[3].combSizeInLbs = 2097152;
    for (const PhyDevHeader &header : broken) {
        EXPECT_EQ(phyDev_ValidateDeviceHeaderIntern(&header, 0, 0), MOS_RC__ERROR);
    }
    // With every device I/O simulated there is no header to trust.
    tgtInitParam_G.bPhyDevIoEnabled = FALSE;
    tgtInitParam_G.bPhyDevIoEnabledMd = FALSE;
    for (const PhyDevHeader &header : broken) {
        EXPECT_EQ(phyDev_ValidateDeviceHeaderIntern(&header, kTgt, kDev), MOS_RC__SUCCESS);
    }
}

// ---- Bring-up on sparse files ---------------------------------------------------------------

class PhyDevBringUp : public PhyDevKeys {
protected:
    // Must run before BringUp, which takes its file from file_. A fatal assertion in here returns
    // from this helper alone, not from the test that called it.
    void Open(UINT64 sizeBytes)
    {
        file_ = std::make_unique<KavTestPhyDevFile>("phydev", sizeBytes);
        // Device names are at most 63 characters; the scratch file's name is
        // longer, so the identity is read through a short link to it.
        shortPath_ = std::string(KAV_TEST_TMP) + "/pd" + std::to_string(getpid());
        // symlink fails if the name exists, so a link left by an earlier process with the same pid
        // is removed first.
        unlink(shortPath_.c_str());
        ASSERT_EQ(symlink(kavTest_TmpPath("phydev").c_str(), shortPath_.c_str()), 0);
    }
    // A test may end early with the device still up, so the device is taken down before its file
    // goes away. The base class part runs last.
    void TearDown() override
    {
        if (phyDev_IsInitialized(&dev_)) {
            kavUmt_Run([&] {
                // phyDev_Destroy refuses while combs are present. Clearing the count lets the
                // cleanup go through even when a test stopped while a slot was taken.
                dev_.devComb.curNumOfCombs = 0;
                EXPECT_TRUE(phyDev_Destroy(&dev_));
            });
        }
        file_.reset();
        if (!shortPath_.empty()) {
            unlink(shortPath_.c_str());
        }
        // The seam is not tied to a file or a fixture, so one that a test left in place would
        // otherwise reach the next test's I/O.
        file_SetIoSeam(nullptr, nullptr);
        PhyDevKeys::TearDown();
    }
    // With bNew TRUE the device is formatted, with FALSE the header already on disk is validated
    // and used. The ids and throttling values have defaults, so a test passes just what it varies.
    Mos_RC BringUp(BOOL bNew, UINT64 sizeInLbs, UINT64 tgtId = kTgt, UINT64 devId = kDev,
                   const RudTgtThrottlingInfo &throttling = {})
    {
        // Starts from a code that no test expects, so a lambda that did not run cannot pass as a
        // result.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            // phyDev_Init gets a non-const pointer, and updating limits writes the effective
            // values back into such a struct. The local copy keeps the caller's values as they
            // were.
            RudTgtThrottlingInfo info = throttling;
            AddDevProgress progress = {};
            rc = phyDev_Init(&dev_, nullptr, file_->file(), sizeInLbs, PHY_DEV__DIRTY_GRANULARITY, tgtId, devId,
                             FALSE, bNew, &info, FALSE, FALSE, FALSE, &lock_, nullptr, &progress, FALSE, 0, 0);
        });
        return rc;
    }
    // Expects the destroy to succeed, so all comb slots must have been freed before. dev_ can be
    // brought up again afterwards.
    void Release()
    {
        kavUmt_Run([&] { EXPECT_TRUE(phyDev_Destroy(&dev_)); });
    }
    // Reads 2 LBs, that is 1024 bytes: the 128-byte record and the 896 bytes behind it.
    std::vector<UINT8> DiskHeader() const { return file_->Read(PHY_DEV__HEADER_OFFSET, 2); }
    // The offset is in bytes from the start of the header record, as in the byte test above, for
    // example 124 for the device type. It writes to the file directly and leaves dev_.header
    // unchanged.
    void PokeHeader(size_t offset, const void *pData, size_t size)
    {
        file_->Write(PHY_DEV__HEADER_OFFSET * 512 + offset, pData, size);
    }

    PhyDev dev_ = {};
    MosFastlock_Base lock_ = {};
    std::unique_ptr<KavTestPhyDevFile> file_;
    std::string shortPath_;
};

TEST_F(PhyDevBringUp, SizeBoundsAndRounding)
{
    // This is 90 GiB in LBs, 90 * 2097152. Sizes are rounded down to whole 2048-LB units, so min +
    // 2047 still yields min, while min - 1 is refused.
    const UINT64 min = 188743680;
    struct {
        UINT64 sizeInLbs;
        Mos_RC rc;
        UINT64 total;
    } cases[] = {
        {min, MOS_RC__SUCCESS, min},
        {min + 2047, MOS_RC__SUCCESS, min},
        {min - 1, MOS_RC__DEV_SIZE_TOO_SMALL, 0},
        {0, MOS_RC__DEV_SIZE_TOO_SMALL, 0},
        {1024 * kLbsPerGiB + 2048, MOS_RC__DEV_SIZE_TOO_LARGE, 0},
    };
    // The file is larger than the configured maximum of 1024 GiB, so the refusal of 1024 GiB plus
    // 2048 LBs comes from the configured capacity and not from the end of the file.
    Open(1025 * kGiB);
    tgtInitParam_G.phyDevMaxCapacityInGbs = 1024;
    for (const auto &c : cases) {
        EXPECT_EQ(BringUp(TRUE, c.sizeInLbs), c.rc) << c.sizeInLbs;
        // A refused size must leave the total at 0, and not at the value of the successful case
        // that used the same dev_ before.
        EXPECT_EQ(dev_.totalSizeInLbs, c.total) << c.sizeInLbs;
        if (phyDev_IsInitialized(&dev_)) {
            EXPECT_EQ(dev_.header.devOffsets.devSizeInLbs, c.total);
            Release();
        }
    }
}

TEST_F(PhyDevBringUp, NewDeviceIsFormattedAndKnownAfterwards)
{
    const UINT64 size = 100 * kLbsPerGiB;
    Open(100 * kGiB);
    // Junk goes where old contents could survive a format: the first LB, the LB used by the
    // writability test and the last LB of the device.
    file_->Write(0, "junk", 4);
    file_->Write(PHY_DEV__EMPTY_OFFSET * 512, "junk", 4);
    file_->Write((size - 1) * 512, "junk", 4);
    ASSERT_EQ(BringUp(TRUE, size), MOS_RC__SUCCESS);
    std::vector<UINT8> onDisk = DiskHeader();
    // The record on disk must equal the one in memory, and the remaining 1024 - 128 = 896 bytes of
    // the block must be zero.
    EXPECT_EQ(memcmp(onDisk.data(), &dev_.header, 128), 0);
    EXPECT_EQ(std::vector<UINT8>(onDisk.begin() + 128, onDisk.end()), std::vector<UINT8>(896, 0));
    EXPECT_EQ(file_->Read(0, 1), std::vector<UINT8>(512, 0));
    EXPECT_EQ(file_->Read(size - 1, 1), std::vector<UINT8>(512, 0));
    EXPECT_EQ(dev_.header.devOffsets.teethOffset, 2097152u);
    EXPECT_EQ(dev_.teethOffsetInLbs, 2097152u);
    EXPECT_EQ(dev_.maxNumOfCombs, 5120u);
    EXPECT_EQ(dev_.numOfTeeth, 101375u);
    EXPECT_NE(dev_.header.type, (UINT32)DEV_TYPE__NONE);
    EXPECT_EQ(dev_.lastTestResultsArr[0].results.rc, (UINT32)MOS_RC__NO_TEST);
    PhyDevQuery query;
    phyDev_Query(&dev_, &query);
    EXPECT_EQ(query.teethOffsetInLbs, 2097152u);
    EXPECT_EQ(query.totalSizeInLbs, size);
    EXPECT_EQ(query.maxNumOfCombs, 5120u);
    EXPECT_EQ(query.maxNumOfTeeth, 101375u);
    EXPECT_EQ(query.curNumOfCombs, 0u);
    // Kept to show further down that bringing the device up again as a known one changes no byte
    // of its header.
    PhyDevHeader formatted = dev_.header;
    Release();

    UINT64 devId = 0;
    UINT64 tgtId = 0;
    kavUmt_Run([&] {
        EXPECT_EQ(phyDev_ReadDevIdOnAio(shortPath_.c_str(), file_->file()->pAsyncIO, &devId, &tgtId),
                  MOS_RC__SUCCESS);
    });
    EXPECT_EQ(devId, kDev);
    EXPECT_EQ(tgtId, kTgt);

    // The header check itself returns MOS_RC__ERROR for a wrong id, and bring-up turns this into
    // its own validation code. The next call passes 0 for both ids and so accepts the header as it
    // is.
    EXPECT_EQ(BringUp(FALSE, size, kTgt, kDev + 1), MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED);
    EXPECT_FALSE(phyDev_IsInitialized(&dev_));
    ASSERT_EQ(BringUp(FALSE, size, 0, 0), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(&dev_.header, &formatted, sizeof(formatted)), 0);
    // The writability test of a known device writes zeros to LB 80.
    EXPECT_EQ(file_->Read(PHY_DEV__EMPTY_OFFSET, 1), std::vector<UINT8>(512, 0));
}

// The maps and bitmaps of a new device are all zeros: formatting zeroes
// whatever a region held before, and on a sparse file it allocates none of
// them (eight devices formatted side by side on one disk would otherwise
// queue behind each other's allocations).
TEST_F(PhyDevBringUp, NewDeviceZeroesItsMapsAndAllocatesOnlyItsHeaderOnASparseFile)
{
    const UINT64 size = 100 * kLbsPerGiB;
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, size), MOS_RC__SUCCESS);
    const PhyDevOffsets o = dev_.header.devOffsets;
    struct {
        const char *pName;
        UINT64 offsetInLbs;
        UINT64 sizeInLbs;
    } regions[] = {
        {"comb map", o.combsMapOffset, dev_.devComb.mapSizeInLbs},
        {"tooth map", o.teethMapOffset, dev_.toothMap.mapSizeInLbs},
        {"active bitmap", o.activeBmOffset, dev_.drls[PHY_DEV_DRL_TYPE__ACTIVE].dirtySizeInLbs},
        {"rebuild bitmap", o.rebuildBmOffset, dev_.drls[PHY_DEV_DRL_TYPE__REBUILD].dirtySizeInLbs},
    };
    // Allocated blocks of the metadata area, from the file system's view.
    const int fd = open(kavTest_TmpPath("phydev").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // SEEK_DATA finds the start of the next allocated extent and SEEK_HOLE its end, so the loop
    // steps from extent to extent. It ends when lseek returns -1 because no data follows, or at
    // the first extent in the teeth area.
    for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && (UINT64)at < o.teethOffset * 512;
         at = lseek(fd, lseek(fd, at, SEEK_HOLE), SEEK_DATA)) {
        EXPECT_LT((UINT64)at, PHY_DEV__COMBS_MAP_OFFSET * 512) << "data allocated at byte " << at;
    }
    close(fd);
    Release();

    // The second half dirties the first and last LB of each region and formats again. Skipping
    // writes is acceptable for a hole, which already reads as zeros, but real data must still be
    // cleared, up to the last LB of the region.
    for (const auto &r : regions) {
        file_->Write(r.offsetInLbs * 512, "junk", 4);
        file_->Write((r.offsetInLbs + r.sizeInLbs - 1) * 512, "junk", 4);
    }
    ASSERT_EQ(BringUp(TRUE, size), MOS_RC__SUCCESS);
    for (const auto &r : regions) {
        EXPECT_EQ(file_->Read(r.offsetInLbs, 1), std::vector<UINT8>(512, 0)) << r.pName;
        EXPECT_EQ(file_->Read(r.offsetInLbs + r.sizeInLbs - 1, 1), std::vector<UINT8>(512, 0)) << r.pName;
    }
}

// A new device's large tables are all zeros and are touched only as combs,
// teeth and fine dirty teeth come: its bring-up brings none of their pages
// into memory (eight devices brought up side by side would otherwise queue on
// the page faults of several MiB each), yet every tooth is free, in order.
TEST_F(PhyDevBringUp, NewDeviceLeavesItsLargeTablesOutOfMemory)
{
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    const FineDrl &active = dev_.drls[PHY_DEV_DRL_TYPE__ACTIVE].drl.FineGranularityDrl;
    const FineDrl &rebuild = dev_.drls[PHY_DEV_DRL_TYPE__REBUILD].drl.FineGranularityDrl;
    struct {
        const char *pName;
        const void *pStart;
        size_t bytes;
    } tables[] = {
        {"tooth records", dev_.toothMap.pCombTidArray, (size_t)dev_.toothMap.mapSizeInLbs * 512},
        {"comb records", dev_.devComb.pCombArr, (size_t)dev_.devComb.mapSizeInLbs * 512},
        {"active fine hash", active.markedTeeth.pBuckets, active.markedTeeth.numOfBuckets * sizeof(MosHash_Bucket)},
        {"rebuild fine hash", rebuild.markedTeeth.pBuckets,
         rebuild.markedTeeth.numOfBuckets * sizeof(MosHash_Bucket)},
        {"active fine objects", active.pObjects, active.numOfSupportedTeeth * sizeof(ToothDirtyBitArray)},
        {"rebuild fine bits", rebuild.pObjectBits, (size_t)rebuild.numOfSupportedTeeth * rebuild.numOfBytesInTooth},
    };
    for (const auto &t : tables) {
        // A table of a few pages could share them with neighbouring data, so the resident count
        // would say little. Requiring at least 8 pages keeps the check meaningful if the sizes
        // change.
        EXPECT_GE(t.bytes, 8u * 4096) << t.pName;
        EXPECT_EQ(kavTest_ResidentPages(t.pStart, t.bytes), 0) << t.pName;
    }
    UINT32 expected = 0;
    // Follows the next links from the head of the free list and expects 0, 1, 2 and so on up to
    // numOfTeeth. Since each index must equal the running count, a list with a cycle fails at once
    // and does not loop forever.
    for (PhyToothIndex t = phyToothList_GetFirst(&dev_.toothMap.toothFreeList); t != PHY_TOOTH_INDEX__INVALID;
         t = dev_.toothMap.pTeethArray[t].next) {
        ASSERT_EQ(t, expected);
        expected++;
    }
    EXPECT_EQ(expected, dev_.numOfTeeth);
    EXPECT_TRUE(phyToothList_IsEmpty(&dev_.toothMap.toothAllocList));
}

TEST_F(PhyDevBringUp, KnownDeviceRefusals)
{
    const UINT64 size = 100 * kLbsPerGiB;
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, size), MOS_RC__SUCCESS);
    Release();
    // An intact copy of the header, written back after each damaged case so that the cases stay
    // independent.
    std::vector<UINT8> header = DiskHeader();

    // Formatted under another comb size.
    combSizeInLbs_g = 2097152;
    EXPECT_EQ(BringUp(FALSE, size), MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED);
    combSizeInLbs_g = CONT_RUD__START_COMB_SIZE_IN_LBS;
    // The device shrank below the size its teeth were laid out for.
    EXPECT_EQ(BringUp(FALSE, size - 2048), MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM);
    // Contradictory places in the header refuse the device without ending
    // the process.
    struct {
        size_t offset;
        UINT64 value;
    } pokes[] = {{40, 100}, {48, 8192}, {56, 409601}, {72, 0}, {88, 0}, {96, 1ull << 33}, {96, 0}, {80, 1ull << 60}};
    for (const auto &p : pokes) {
        PokeHeader(p.offset, &p.value, sizeof(p.value));
        EXPECT_EQ(BringUp(FALSE, size), MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED) << p.offset;
        EXPECT_FALSE(phyDev_IsInitialized(&dev_));
        PokeHeader(0, header.data(), 128);
    }
    // The restored header is accepted again, which shows that the refusals wrote nothing that
    // harms the device and left dev_ reusable.
    ASSERT_EQ(BringUp(FALSE, size), MOS_RC__SUCCESS);
}

TEST_F(PhyDevBringUp, DeviceTypeIsProbedOnlyWhenNone)
{
    const UINT64 size = 100 * kLbsPerGiB;
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, size), MOS_RC__SUCCESS);
    // The probed type depends on the machine the test runs on, so it is taken from the format and
    // not written as a constant.
    UINT32 probed = dev_.header.type;
    Release();
    struct {
        UINT32 onDisk;
        UINT32 after;
    } cases[] = {{DEV_TYPE__NONE, probed}, {DEV_TYPE__DATA_SPINDLE, DEV_TYPE__DATA_SPINDLE}};
    // Byte 124 holds the type. DEV_TYPE__NONE makes bring-up probe and store the result in the
    // header on disk, while DEV_TYPE__DATA_SPINDLE is kept even where a probe would say otherwise.
    for (const auto &c : cases) {
        PokeHeader(124, &c.onDisk, 4);
        ASSERT_EQ(BringUp(FALSE, size), MOS_RC__SUCCESS);
        EXPECT_EQ(dev_.header.type, c.after);
        UINT32 written = 0;
        memcpy(&written, DiskHeader().data() + 124, 4);
        EXPECT_EQ(written, c.after);
        Release();
    }
}

TEST_F(PhyDevBringUp, DestroyIsRefusedWhileACombSlotIsTaken)
{
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    UINT32 slot = 0;
    ASSERT_TRUE(phyDevComb_Alloc(&dev_.devComb, 0x400, &slot));
    // A refused destroy must change nothing: the device still counts as initialised and its tooth
    // map is still allocated. Freeing the slot with the same comb id then lets the destroy
    // succeed.
    kavUmt_Run([&] { EXPECT_FALSE(phyDev_Destroy(&dev_)); });
    EXPECT_TRUE(phyDev_IsInitialized(&dev_));
    EXPECT_NE(dev_.toothMap.pTeethArray, nullptr);
    phyDevComb_Free(&dev_.devComb, 0x400, slot, &dev_.toothMap);
    Release();
    EXPECT_FALSE(phyDev_IsInitialized(&dev_));
}

TEST_F(PhyDevBringUp, HeaderOperations)
{
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    const CHAR_A *pPath = shortPath_.c_str();
    PMosAsyncIO pAio = file_->file()->pAsyncIO;
    kavUmt_Run([&] {
        UINT64 devId = 1;
        // Bring-up's size rule: whole teeth count, only a shrunk device is refused.
        struct {
            UINT64 sizeInLbs;
            Mos_RC rc;
        } sizes[] = {
            {100 * kLbsPerGiB, MOS_RC__SUCCESS},
            {100 * kLbsPerGiB + 1, MOS_RC__SUCCESS},        // not a whole MiB
            {100 * kLbsPerGiB + 2047, MOS_RC__SUCCESS},     // part of a tooth more
            {101 * kLbsPerGiB, MOS_RC__SUCCESS},            // grew
            {100 * kLbsPerGiB - 1, MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM},
            {100 * kLbsPerGiB - 2048, MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM},
        };
        for (const auto &c : sizes) {
            EXPECT_EQ(phyDev_Validate(&dev_, c.sizeInLbs, 2048, kTgt, kDev), c.rc) << c.sizeInLbs;
        }
        EXPECT_EQ(phyDev_Validate(&dev_, 100 * kLbsPerGiB, 2048, kTgt + 1, kDev),
                  MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED);

        PhyDevHeader fcache;
        // Replaces the data header by a flash cache header with another id. The id can still be
        // read from disk, but validation refuses the header even with both ids 0, as its kind is
        // wrong.
        phyDev_BuildFcachePhyDevHeaderFor(&fcache, kTgt, 0x77);
        EXPECT_EQ(phyDev_WriteHeader(&dev_, &fcache), MOS_RC__SUCCESS);
        PhyDevHeader readBack;
        EXPECT_EQ(phyDev_ReadHeader(&dev_, &readBack), MOS_RC__SUCCESS);
        EXPECT_EQ(memcmp(&readBack, &fcache, sizeof(fcache)), 0);
        EXPECT_EQ(phyDev_ReadDevIdOnAio(pPath, pAio, &devId, nullptr), MOS_RC__SUCCESS);
        EXPECT_EQ(devId, 0x77u);
        EXPECT_EQ(phyDev_ValidateDeviceHeader(&dev_, 0, 0), MOS_RC__ERROR);

        EXPECT_EQ(phyDev_WriteZeroHeaderAndCounters(&dev_), MOS_RC__SUCCESS);
        EXPECT_EQ(phyDev_ReadDevIdOnAio(pPath, pAio, &devId, nullptr), MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE);
        // devId held 0x77 from the read before, so this shows that a failed read clears the output
        // and does not leave an old id behind.
        EXPECT_EQ(devId, 0u);
        // A device without a header still counts as working: the check concerns I/O and not
        // contents.
        EXPECT_TRUE(phyDev_CheckDevAfterError(&dev_));
    });
    EXPECT_EQ(file_->Read(PHY_DEV__HEADER_OFFSET, 16), std::vector<UINT8>(16 * 512, 0));
}

// Counts the device writes that reach given LBs.
struct WriteCounter {
    UINT64 firstLb;
    UINT64 lastLb;
    std::atomic<UINT32> writes{0};
    std::atomic<UINT32> ios{0};
    // Called for device I/O with the context given to file_SetIoSeam. Returning success lets the
    // I/O go on to the file, so counting does not disturb what a test later reads from disk.
    static Mos_RC Seam(void *pCtx, File *, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite)
    {
        WriteCounter *pSelf = static_cast<WriteCounter *>(pCtx);
        pSelf->ios++;
        // Overlap of the I/O, whose end is exclusive, with the inclusive range firstLb to lastLb.
        // For LB 66 alone, a write of 2 LBs at 64 ends at 66 and does not count, while one of 3
        // LBs does.
        if (bWrite && offsetInLbs <= pSelf->lastLb && offsetInLbs + sizeInLbs > pSelf->firstLb) {
            pSelf->writes++;
        }
        return MOS_RC__SUCCESS;
    }
};

TEST_F(PhyDevBringUp, ScanCountersSurviveABringUpAndHardenEvery3000MiB)
{
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    WriteCounter counter{PHY_DEV__COUNTERS_OFFSET, PHY_DEV__COUNTERS_OFFSET};
    file_SetIoSeam(WriteCounter::Seam, &counter);
    std::vector<UINT32> hardenedAt;
    kavUmt_Run([&] {
        // The counter is compared before and after each call, so the index of a write is known
        // exactly. This relies on the hardening write being issued before the increase returns.
        for (UINT32 i = 1; i <= 9001; i++) {
            UINT32 before = counter.writes;
            phyDev_IncreaseMBsScannedCounter(&dev_);
            if (counter.writes != before) {
                hardenedAt.push_back(i);
            }
        }
        phyDev_IncreaseScanCompareErrorsCounter(&dev_);
        phyDev_IncreaseScanCompareErrorsCounter(&dev_);
        dev_.localDiskFixesCounter = 7;
        // The 9001st MiB comes after the last periodic write at 9000, so without this explicit
        // hardening the disk would not show it yet.
        phyDev_HardenScanCounters(&dev_);
    });
    file_SetIoSeam(nullptr, nullptr);
    EXPECT_EQ(hardenedAt, (std::vector<UINT32>{3000, 6000, 9000}));
    std::vector<UINT8> block = file_->Read(PHY_DEV__COUNTERS_OFFSET, 1);
    std::vector<UINT8> expected(512, 0);
    // Layout of the counters block: compare errors at byte 0, local disk fixes at 4 and scanned
    // MiB at 8, each 32 bits wide, with zeros in the rest of the LB.
    Put<UINT32>(expected, 0, 2);
    Put<UINT32>(expected, 4, 7);
    Put<UINT32>(expected, 8, 9001);
    EXPECT_EQ(block, expected);

    Release();
    ASSERT_EQ(BringUp(FALSE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    TgtBackgroundScanCounters counters;
    phyDev_GetScanCounters(&dev_, &counters);
    EXPECT_EQ(counters.compareErrors, 2u);
    EXPECT_EQ(counters.MBsScanned, 9001u);
    EXPECT_EQ(dev_.localDiskFixesCounter, 7u);
}

// Fails every read that reaches given LBs.
struct ReadFailure {
    UINT64 firstLb;
    UINT64 lastLb;
    std::atomic<UINT32> failed{0};
    // Same overlap rule as in WriteCounter, but for reads. Writes pass, so a bring-up gets as far
    // as the chosen region before it fails.
    static Mos_RC Seam(void *pCtx, File *, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite)
    {
        ReadFailure *pSelf = static_cast<ReadFailure *>(pCtx);
        if (!bWrite && offsetInLbs <= pSelf->lastLb && offsetInLbs + sizeInLbs > pSelf->firstLb) {
            pSelf->failed++;
            return MOS_RC__IO_HARD_ERROR;
        }
        return MOS_RC__SUCCESS;
    }
};

// What the maps and the first bitmap made is released when a bitmap cannot
// be read (the leak check of the sanitizer build sees any left), and the
// device comes up once the read works again.
TEST_F(PhyDevBringUp, BitmapThatCannotBeReadFailsTheBringUpAndLeavesNothing)
{
    const UINT64 size = 100 * kLbsPerGiB;
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, size), MOS_RC__SUCCESS);
    const PhyDevOffsets offsets = dev_.header.devOffsets;
    Release();
    // The order of the two passes matters less than their coverage: failing the active bitmap
    // leaves the maps to release, and failing the rebuild bitmap leaves the finished active one as
    // well.
    for (UINT64 bmOffset : {offsets.activeBmOffset, offsets.rebuildBmOffset}) {
        SCOPED_TRACE(bmOffset);
        ReadFailure failure{bmOffset, bmOffset};
        file_SetIoSeam(ReadFailure::Seam, &failure);
        EXPECT_EQ(BringUp(FALSE, size), MOS_RC__TGT_ADD_DEV_IO_ERROR);
        file_SetIoSeam(nullptr, nullptr);
        // Proves that the injected failure was reached, so the error code cannot come from some
        // earlier step.
        EXPECT_NE(failure.failed, 0u);
        EXPECT_FALSE(phyDev_IsInitialized(&dev_));
        EXPECT_FALSE(dev_.drls[PHY_DEV_DRL_TYPE__ACTIVE].bEnabled);
        // The handle refuses I/O after the failure until a check finds the
        // device well again.
        kavUmt_Run([&] {
            // The check works through dev_.pFile, so the handle is lent to dev_ for this call and
            // taken away again before the next bring-up. The seam is already off, which lets the
            // check succeed.
            dev_.pFile = file_->file();
            EXPECT_TRUE(phyDev_CheckDevAfterError(&dev_));
            dev_.pFile = nullptr;
        });
    }
    ASSERT_EQ(BringUp(FALSE, size), MOS_RC__SUCCESS);
}

TEST_F(PhyDevBringUp, FormattingAgainStartsTheScanCountersFromZeroInOneWrite)
{
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    // Gives the counters values other than zero before the second format, which has to start them
    // from zero again.
    kavUmt_Run([&] {
        dev_.localDiskFixesCounter = 7;
        phyDev_IncreaseScanCompareErrorsCounter(&dev_);
    });
    Release();

    // The zeroing of the metadata area is the only write over LB 66.
    WriteCounter counter{PHY_DEV__COUNTERS_OFFSET, PHY_DEV__COUNTERS_OFFSET};
    file_SetIoSeam(WriteCounter::Seam, &counter);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    file_SetIoSeam(nullptr, nullptr);
    EXPECT_EQ(counter.writes, 1u);
    // What a later bring-up reads back (see the test above).
    EXPECT_EQ(file_->Read(PHY_DEV__COUNTERS_OFFSET, 1), std::vector<UINT8>(512, 0));
}

TEST_F(PhyDevBringUp, BitmapModeAlreadyRecordedDoesNoIo)
{
    Open(100 * kGiB);
    ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB), MOS_RC__SUCCESS);
    // The range covers the whole device, though the test looks at ios, which counts reads and
    // writes alike. The mode passed is the one the device was brought up with, so there is nothing
    // to update.
    WriteCounter counter{0, ~0ull};
    file_SetIoSeam(WriteCounter::Seam, &counter);
    kavUmt_Run([&] { EXPECT_EQ(phyDev_ValidateBmWorkMode(&dev_, FALSE), MOS_RC__SUCCESS); });
    file_SetIoSeam(nullptr, nullptr);
    EXPECT_EQ(counter.ios, 0u);
}

// ---- Copy throttling ------------------------------------------------------------------------

class PhyDevThrottling : public PhyDevBringUp {
protected:
    // Formats a new device with the two limits. A limit of 0 would mean unlimited, so these tests
    // pass real values.
    void Up(UINT32 rebuildLimit, UINT32 rebalanceLimit)
    {
        Open(100 * kGiB);
        RudTgtThrottlingInfo info = {};
        info.rebuildConcurrentIOLimit = rebuildLimit;
        info.rebalanceConcurrentIOLimit = rebalanceLimit;
        ASSERT_EQ(BringUp(TRUE, 100 * kLbsPerGiB, kTgt, kDev, info), MOS_RC__SUCCESS);
    }
    // A copy that enters the device's throttling and counts itself in.
    HMosUmt_UThread Copy(CombCopyReason reason, std::atomic<int> *pIn)
    {
        return kavUmt_Spawn([this, reason, pIn] {
            phyDev_StartThrottling(&dev_, 2048, reason, FALSE);
            (*pIn)++;
        });
    }
};

TEST_F(PhyDevThrottling, ARebuildBeyondTheLimitWaitsWhileAMigrationProceeds)
{
    Up(2, 3);
    std::atomic<int> rebuilds{0};
    std::atomic<int> migrations{0};
    std::vector<HMosUmt_UThread> copies;
    for (int i = 0; i < 3; i++) {
        copies.push_back(Copy(COPY_TYPE__FWD_REBUILD, &rebuilds));
    }
    // With a limit of 2, two of the three rebuilds get in and the third waits. The migration that
    // follows is counted against the rebalance limit of 3, so the waiting rebuild does not hold it
    // up.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return rebuilds == 2; }));
    copies.push_back(Copy(COPY_TYPE__MIGRATION, &migrations));
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return migrations == 1; }));
    EXPECT_EQ(rebuilds, 2);
    RudTgt_DevThrottlingCounters waiting;
    phyDev_GetDevThrottlingInfo(&dev_, &waiting);
    EXPECT_EQ(waiting.rebuildWaitingCnt, 1u);
    // Ends with another rebuild reason than the copies started with. The place is still given
    // back, because the rebuild reasons share one semaphore, and the third rebuild gets in.
    kavUmt_Run([&] { phyDev_EndThrottling(&dev_, 2048, COPY_TYPE__DEGRADED_BACK_REBUILD); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return rebuilds == 3; }));
    for (HMosUmt_UThread h : copies) {
        kavUmt_Join(h);
    }
    // Together with the earlier call this makes three ends for three rebuilds and one for the
    // migration, so the low priority semaphore is back at its full count of 3.
    kavUmt_Run([&] {
        phyDev_EndThrottling(&dev_, 2048, COPY_TYPE__FWD_REBUILD);
        phyDev_EndThrottling(&dev_, 2048, COPY_TYPE__FWD_REBUILD);
        phyDev_EndThrottling(&dev_, 2048, COPY_TYPE__MIGRATION);
    });
    EXPECT_EQ(mosUmtSem_GetCount(&dev_.parallelLowPrioOperationsToDev), 3u);
}

TEST_F(PhyDevThrottling, NewLimitsZeroMeansUnlimitedAndTheWindowIsInitialisedOnce)
{
    Up(5, 5);
    // Both concurrency limits are 0 here. The update replaces them by 1000 and writes this back
    // into info, so the caller sees the effective limits.
    RudTgtThrottlingInfo info = {};
    info.rebuildQuietPeriodMs = 100;
    info.rebuildAppIopsPerDeviceThreshold = 10;
    info.rebuildAppBwPerDeviceThresholdKB = 64;
    info.rebuildBWLimitKB = 1024;
    kavUmt_Run([&] { phyDev_UpdateDevThrottlingConf(&dev_, &info); });
    EXPECT_EQ(info.rebuildConcurrentIOLimit, 1000u);
    EXPECT_EQ(info.rebalanceConcurrentIOLimit, 1000u);
    EXPECT_EQ(dev_.rebuildLimit, 1000u);
    EXPECT_EQ(mosUmtSem_GetCount(&dev_.parallelRebuildToDev), 1000u);
    EXPECT_EQ(mosUmtSem_GetCount(&dev_.parallelLowPrioOperationsToDev), 1000u);
    EXPECT_TRUE(dev_.rebuildLimiter.bSlidingWindowInit);
    // The window is used for rebuilds, for which application thresholds are set, and not for
    // rebalancing, whose values are all 0.
    EXPECT_TRUE(dev_.rebuildLimiter.bSlidingWindowIsUsed);
    EXPECT_FALSE(dev_.rebalanceLimiter.bSlidingWindowIsUsed);
    // KB values become LBs by doubling: a bandwidth limit of 1024 KB gives 2048 LBs, and a
    // threshold of 64 KB gives 128.
    EXPECT_EQ(dev_.rebuildLimiter.maxLbsDuringHighPrio, 2048u);
    EXPECT_EQ(dev_.rebuildLimiter.slidingWindow.maxAllowedLbsInSilence, 128u);

    info.rebuildAppBwPerDeviceThresholdKB = 32;
    info.rebuildQuietPeriodMs = 5; // below what a window can be cut into: the shortest window
    kavUmt_Run([&] { phyDev_UpdateDevThrottlingConf(&dev_, &info); });
    EXPECT_TRUE(dev_.rebuildLimiter.bSlidingWindowInit);
    // The new threshold reaches the existing window, 32 KB giving 64 LBs, although the window is
    // not set up anew. The quiet period of 5 ms ends up as frames of 1 ms, the smallest whole
    // number that is not 0.
    EXPECT_EQ(dev_.rebuildLimiter.slidingWindow.maxAllowedLbsInSilence, 64u);
    EXPECT_EQ(dev_.rebuildLimiter.slidingWindow.frameSizeInMS, 1u);
}

TEST_F(PhyDevThrottling, LoweringALimitWaitsForRunningCopies)
{
    Up(10, 10);
    std::atomic<int> in{0};
    std::vector<HMosUmt_UThread> copies;
    for (int i = 0; i < 8; i++) {
        copies.push_back(Copy(COPY_TYPE__REVERSE_REBUILD, &in));
    }
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return in == 8; }));
    // Joining ends the uthreads but not the copies: all 8 places stay taken until
    // phyDev_EndThrottling is called for them.
    for (HMosUmt_UThread h : copies) {
        kavUmt_Join(h);
    }
    std::atomic<bool> updated{false};
    HMosUmt_UThread hUpdate = kavUmt_Spawn([&] {
        RudTgtThrottlingInfo info = {};
        info.rebuildConcurrentIOLimit = 4;
        info.rebalanceConcurrentIOLimit = 10;
        phyDev_UpdateDevThrottlingConf(&dev_, &info);
        updated = true;
    });
    // Going from 10 to 4 means withdrawing 6 places. Two are free at once, and the other four have
    // to come from copies that end, so the update must still be waiting before each of these four
    // ends and may finish after the last.
    for (int ended = 1; ended <= 4; ended++) {
        EXPECT_FALSE(kavUmt_WaitUntil([&] { return updated.load(); }, 50)) << ended;
        kavUmt_Run([&] { phyDev_EndThrottling(&dev_, 2048, COPY_TYPE__REVERSE_REBUILD); });
    }
    kavUmt_Join(hUpdate);
    EXPECT_TRUE(updated);
    EXPECT_EQ(dev_.rebuildLimit, 4u);
    // The remaining 4 copies end under the new limit, and the semaphore settles at 4 and not at
    // the old 10.
    kavUmt_Run([&] {
        for (int i = 0; i < 4; i++) {
            phyDev_EndThrottling(&dev_, 2048, COPY_TYPE__REVERSE_REBUILD);
        }
    });
    EXPECT_EQ(mosUmtSem_GetCount(&dev_.parallelRebuildToDev), 4u);
}

TEST_F(PhyDevKeys, ACopyReasonWithoutThrottlingIsABrokenInvariant)
{
    PhyDev dev = {};
    // Scan copies are not throttled, so there is no place to give back for them. Such a call is a
    // programming error and ends in a panic, which a zeroed PhyDev without bring-up is enough to
    // show.
    KAV_EXPECT_PANIC("copy reason without device throttling", phyDev_EndThrottling(&dev, 1, COPY_TYPE__SCAN));
}

// ---- Disk test ------------------------------------------------------------------------------

class PhyDevDiskTest : public PhyDevKeys {
protected:
    static constexpr UINT64 kTeeth = 2097152;

    void SetUp() override
    {
        PhyDevKeys::SetUp();
        // Room for 5 whole teeth behind the teeth offset and a rest of 100 LBs. The rest is too
        // short for a 2048-LB I/O and so tests where a job has to wrap.
        file_ = std::make_unique<KavTestPhyDevFile>("phytest", (kTeeth + 5 * 2048 + 100) * 512);
        // There is no bring-up here: the few fields the disk test needs are set by hand, and the
        // rest of dev_ stays zero, including the number of combs.
        dev_.pFile = file_->file();
        dev_.teethOffsetInLbs = kTeeth;
        dev_.totalSizeInLbs = kTeeth + 5 * 2048 + 100;
        dev_.header.devId = kDev;
        test_ = std::make_unique<PhyDev_Test>();
        memset(test_.get(), 0, sizeof(PhyDev_Test));
        // gtest creates a new fixture object for each test, so the static pointer has to be
        // directed to the vector of the current one.
        offsets_ = &offsetsStore_;
        offsetsStore_.clear();
    }
    void TearDown() override
    {
        test_.reset();
        file_.reset();
        PhyDevKeys::TearDown();
    }
    // The return value tells whether the test could start. How the I/Os went is stored by
    // phyDev_TestEnd in dev_.lastTestResultsArr, which can hold an error even when this returns
    // success. TestEnd is called just for a started test.
    Mos_RC Run(UINT32 pattern, UINT32 ioSizeLbs, UINT64 totalIoSizeLbs, UINT32 testNum = 1)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = phyDev_TestStart(&dev_, test_.get(), pattern, ioSizeLbs, totalIoSizeLbs, 0, testNum);
            if (rc == MOS_RC__SUCCESS) {
                phyDev_TestEnd(&dev_, test_.get(), pattern, ioSizeLbs);
            }
        });
        return rc;
    }
    // The issue hook is a plain function pointer without room for a fixture, hence the static
    // offsets_. The vector has no lock, so this hook belongs in tests that run a single job.
    static void Record(PhyDev_TestJob *, UINT64 offsetInLbs) { offsets_->push_back(offsetInLbs); }

    PhyDev dev_ = {};
    std::unique_ptr<KavTestPhyDevFile> file_;
    std::unique_ptr<PhyDev_Test> test_;
    static std::vector<UINT64> *offsets_;
    std::vector<UINT64> offsetsStore_;
};
std::vector<UINT64> *PhyDevDiskTest::offsets_ = nullptr;

TEST_F(PhyDevDiskTest, SequentialJobWalksTheDataAreaAndWraps)
{
    tgtInitParam_G.diskTestNumJobs = 1;
    test_->pIssueHook = Record;
    ASSERT_EQ(Run(DEV_TEST_PATTERN_TYPE__READ_SEQ, 2048, 2048 * 12), MOS_RC__SUCCESS);
    std::vector<UINT64> expected;
    for (int i = 0; i < 12; i++) {
        // Five I/Os fit, so the twelve go to teeth 0 to 4, again 0 to 4, and then 0 and 1. The 100
        // LBs at the end are not touched.
        expected.push_back(kTeeth + (UINT64)(i % 5) * 2048);
    }
    EXPECT_EQ(offsetsStore_, expected);
    const MultiDevTestResult &result = dev_.lastTestResultsArr[dev_.nextTest];
    EXPECT_EQ(result.results.rc, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(result.results.numOfIos, 12u);
    EXPECT_EQ(result.results.totalLbs, 12u * 2048);
    EXPECT_EQ(result.devId, kDev);
}

TEST_F(PhyDevDiskTest, EveryJobIssuesItsShareOfTheTotal)
{
    ASSERT_EQ(tgtInitParam_G.diskTestNumJobs, 32u);
    // 32 jobs share 2048 * 32 * 10 LBs, which is 10 I/Os of 2048 LBs for each and 320 in all.
    ASSERT_EQ(Run(DEV_TEST_PATTERN_TYPE__READ_RAND, 2048, 2048ull * 32 * 10, 7), MOS_RC__SUCCESS);
    const MultiDevTestResult &result = dev_.lastTestResultsArr[dev_.nextTest];
    EXPECT_EQ(result.results.numOfIos, 320u);
    EXPECT_EQ(result.results.testNum, 7u);
    EXPECT_EQ(result.results.pattern, (UINT32)DEV_TEST_PATTERN_TYPE__READ_RAND);
    // The other slot still holds what it held.
    EXPECT_EQ(dev_.lastTestResultsArr[1 - dev_.nextTest].results.numOfIos, 0u);
}

TEST_F(PhyDevDiskTest, RandomOffsetsReachTheWholeDevice)
{
    PhyDev_TestJob job = {};
    job.ioSizeLbs = 2048;
    job.offsetInLbs = 2097152;
    job.lastLB = 8704 * kLbsPerGiB;
    // Passes the random draw in directly, so both ends of the range can be checked without chance:
    // 0 must give the first LB of the area and the largest 31-bit value an offset close to its
    // end.
    UINT64 lowest = phyDev_TestNextOffset(&job, DEV_TEST_PATTERN_TYPE__WRITE_RAND, 0);
    UINT64 highest = phyDev_TestNextOffset(&job, DEV_TEST_PATTERN_TYPE__WRITE_RAND, 0x7FFFFFFF);
    EXPECT_EQ(lowest, job.offsetInLbs);
    // The device has 8704 * 2097152 = 18253611008 LBs, more than 32 bits can hold. An offset cut
    // to 32 bits would stay below this bound and leave most of the device untested.
    EXPECT_GT(highest, 1ull << 32);
    EXPECT_LE(highest + job.ioSizeLbs, job.lastLB);
    EXPECT_GT(highest + job.ioSizeLbs + 8704 * 2, job.lastLB); // within one draw step of the end
}

TEST_F(PhyDevDiskTest, ParametersOutOfRangeAreRefused)
{
    struct {
        const char *pWhat;
        UINT32 ioSizeLbs;
        UINT64 jobs;
        UINT32 testNum;
        UINT32 pattern;
    } cases[] = {
        {"no I/O size", 0, 32, 1, DEV_TEST_PATTERN_TYPE__READ_SEQ},
        {"I/O above one tooth", 2049, 32, 1, DEV_TEST_PATTERN_TYPE__READ_SEQ},
        {"no jobs", 8, 0, 1, DEV_TEST_PATTERN_TYPE__READ_SEQ},
        {"test number 0", 8, 32, 0, DEV_TEST_PATTERN_TYPE__READ_SEQ},
        {"unknown pattern", 8, 32, 1, 5},
    };
    for (const auto &c : cases) {
        tgtInitParam_G.diskTestNumJobs = c.jobs;
        UINT32 next = dev_.nextTest;
        EXPECT_EQ(Run(c.pattern, c.ioSizeLbs, 1 << 20, c.testNum), MOS_RC__PARAMETER_OUT_OF_RANGE) << c.pWhat;
        // A refused start must not move on to the other result slot, or the results of the last
        // real test would no longer be the current ones.
        EXPECT_EQ(dev_.nextTest, next) << c.pWhat;
    }
}

TEST_F(PhyDevDiskTest, AWriteTestNeverWritesWhereCombsLie)
{
    tgtInitParam_G.diskTestNumJobs = 1;
    // The marker fills the first LB of the teeth area, which is where a sequential write test
    // begins, so a single wrong write would destroy it.
    std::vector<UINT8> marker(512, 0xA5);
    file_->Write(kTeeth * 512, marker.data(), marker.size());

    // Combs present at the start: the write test reads instead.
    dev_.devComb.curNumOfCombs = 1;
    ASSERT_EQ(Run(DEV_TEST_PATTERN_TYPE__WRITE_SEQ, 8, 8 * 4), MOS_RC__SUCCESS);
    EXPECT_EQ(test_->pattern, (UINT32)DEV_TEST_PATTERN_TYPE__READ_SEQ);
    EXPECT_EQ(dev_.lastTestResultsArr[dev_.nextTest].results.rc, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(file_->Read(kTeeth, 1), marker);

    // A comb that arrives while the test runs stops it before its next
    // write, also the one about to be issued: the comb's tooth keeps its data.
    for (UINT32 arriveAt : {0u, 2u}) {
        SCOPED_TRACE(arriveAt);
        dev_.devComb.curNumOfCombs = 0;
        // The hook must convert to a plain function pointer and so cannot capture. Static locals
        // can be used without a capture, but they outlive a pass and are therefore set again at
        // the start of each one.
        static PhyDev *pDev;
        static UINT32 issues;
        static UINT32 arriveAtIssue;
        pDev = &dev_;
        issues = 0;
        arriveAtIssue = arriveAt;
        // The hook runs when an I/O has been chosen but not yet sent, so the comb appears at the
        // last possible moment. The job has to look at the number of combs after the hook to stop
        // this very write.
        test_->pIssueHook = [](PhyDev_TestJob *, UINT64) {
            if (issues++ == arriveAtIssue) {
                pDev->devComb.curNumOfCombs = 1;
            }
        };
        ASSERT_EQ(Run(DEV_TEST_PATTERN_TYPE__WRITE_SEQ, 8, 8 * 4), MOS_RC__SUCCESS);
        EXPECT_EQ(dev_.lastTestResultsArr[dev_.nextTest].results.rc, (UINT32)MOS_RC__ERROR);
        // The I/Os completed before the comb arrived are still counted: none when it arrives at
        // issue 0, and two when it arrives at issue 2, out of the four planned.
        EXPECT_EQ(dev_.lastTestResultsArr[dev_.nextTest].results.numOfIos, arriveAt);
        if (arriveAt == 0) {
            EXPECT_EQ(file_->Read(kTeeth, 1), marker);
        }
    }
    dev_.devComb.curNumOfCombs = 0;
}

} // namespace
