// The device layer's bring-up as real processes (the devformat probe) killed
// with SIGKILL at each step of formatting and inside a change of the
// bitmaps' mode, on sparse files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "phy/phy_dev.h"
#include "support/run_program.h"
#include "support/test_tmp.h"

namespace {

constexpr UINT64 kDevBytes = 100ull * 1024 * 1024 * 1024;
constexpr const char *kTgt = "0x5a";

class DevFormat : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = kavTest_TmpPath("devformat");
        std::filesystem::remove(path_);
        int fd = open(path_.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)kDevBytes), 0);
        close(fd);
        // One device id per test program run and test, so that shared-memory
        // bitmaps of parallel runs never meet.
        devId_ = ((UINT64)getpid() << 8) | (UINT64)(testing::UnitTest::GetInstance()->random_seed() & 0xFF);
        RemoveShm();
    }
    void TearDown() override
    {
        RemoveShm();
        std::filesystem::remove(path_);
    }
    void RemoveShm() const
    {
        char prefix[64];
        snprintf(prefix, sizeof(prefix), "qor_%016lx_", devId_);
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                std::filesystem::remove(entry.path(), ec);
            }
        }
    }
    std::vector<std::string> Argv(const std::vector<std::string> &args) const
    {
        char devId[32];
        snprintf(devId, sizeof(devId), "0x%lx", devId_);
        std::vector<std::string> argv = {std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", path_, kTgt, devId};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    KavTestRunResult Run(std::vector<std::string> args, UINT32 killAtStep = 0) const
    {
        const std::vector<std::string> argv = Argv(args);
        KavTestRunOptions opt;
        if (killAtStep != 0) {
            opt.env.emplace_back("KAV_DEVFORMAT_KILL_AT_STEP", std::to_string(killAtStep));
        }
        return kavTest_Run(argv, opt);
    }
    void PokeHeader(size_t offset, const void *pData, size_t size) const
    {
        int fd = open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, pData, size, (off_t)(PHY_DEV__HEADER_OFFSET * 512 + offset)), (ssize_t)size);
        close(fd);
    }
    std::vector<UINT8> HeaderBytes() const
    {
        std::vector<UINT8> bytes(1024);
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), (off_t)PHY_DEV__HEADER_OFFSET * 512), 1024);
        close(fd);
        return bytes;
    }
    // A run of the device array, which may take longer than a plain run.
    KavTestRunResult RunArray(std::vector<std::string> args, bool bKillAfterHarden = false) const
    {
        const std::vector<std::string> argv = Argv(args);
        KavTestRunOptions opt;
        if (bKillAfterHarden) {
            opt.env.emplace_back("KAV_DEVFORMAT_KILL_AFTER_HARDEN", "1");
        }
        KavTestProcess proc = kavTest_Start(argv, opt);
        return kavTest_Wait(proc, 60000);
    }
    // The comb a tooth record on the file names (0: free).
    UINT64 ToothRecordComb(UINT32 tooth) const
    {
        UINT64 combTId = 0;
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &combTId, 8, (off_t)(PHY_DEV__TEETH_MAP_OFFSET * 512 + 16ull * tooth)), 8);
        close(fd);
        return combTId & COMBTID__COMBID_MASK;
    }
    void ExpectOk(const KavTestRunResult &r) const { EXPECT_EQ(r.status, 0) << r.out << r.err; }
    void ExpectKilled(const KavTestRunResult &r) const
    {
        EXPECT_EQ(r.status, -1) << r.out << r.err;
        EXPECT_FALSE(r.timedOut);
    }

    std::string path_;
    UINT64 devId_ = 0;
};

// A formatting killed after each step, with or without the key that has
// every bring-up rewrite the header: a new device's header is written only
// as the last step either way.
struct KilledCase {
    UINT32 step;
    bool bFixHeader;
};

class DevFormatKilled : public DevFormat, public testing::WithParamInterface<KilledCase> {};

TEST_P(DevFormatKilled, LeavesAValidHeaderOrNoneAndFormatsAgain)
{
    const UINT32 step = GetParam().step;
    std::vector<std::string> newArgs = {"new"};
    if (GetParam().bFixHeader) {
        newArgs.push_back("--fix-header");
    }
    ExpectKilled(Run(newArgs, step));
    KavTestRunResult known = Run({"known"});
    if (step == PHY_DEV_FORMAT_STEP__HEADER) {
        ExpectOk(known);
        EXPECT_NE(known.out.find("numOfTeeth 101375"), std::string::npos) << known.out;
    } else {
        EXPECT_EQ(known.status, 1);
        EXPECT_EQ(known.out, "TGT_ADD_DEVICE_VALIDATION_FAILED\n");
        EXPECT_EQ(HeaderBytes(), std::vector<UINT8>(1024, 0));
    }
    ExpectOk(Run({"new"}));
    KavTestRunResult again = Run({"known"});
    ExpectOk(again);
    EXPECT_NE(again.out.find("teethOffset 2097152\n"), std::string::npos) << again.out;
}

std::vector<KilledCase> KilledCases()
{
    std::vector<KilledCase> cases;
    for (bool bFix : {false, true}) {
        for (UINT32 step = PHY_DEV_FORMAT_STEP__ZERO_MD; step <= PHY_DEV_FORMAT_STEP__COUNT; step++) {
            cases.push_back({step, bFix});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStep, DevFormatKilled, testing::ValuesIn(KilledCases()),
                         [](const testing::TestParamInfo<KilledCase> &info) {
                             return std::string(info.param.bFixHeader ? "FixHeader" : "") + "AfterStep" +
                                    std::to_string(info.param.step);
                         });

// The header a known device gets from the key keeps where its bitmaps live
// and its type: a memory-mode device asked up in disk mode still comes up
// from its shared-memory bits, then moves them to the device.
TEST_F(DevFormat, FixedHeaderOfAKnownDeviceKeepsItsBitmapModeAndType)
{
    ExpectOk(Run({"new", "--mem"}));
    ExpectOk(Run({"known", "--mem", "--set-dirty", "5"}));
    const UINT32 flash = DEV_TYPE__DATA_FLASH;
    PokeHeader(124, &flash, sizeof(flash));
    KavTestRunResult fixed = Run({"known", "--fix-header", "--check-dirty", "5"});
    ExpectOk(fixed);
    EXPECT_NE(fixed.out.find("dirty 5 1\n"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("flags 0\ntype 3\n"), std::string::npos) << fixed.out;
    for (const char *pTooth : {"5", "6"}) {
        KavTestRunResult r = Run({"known", "--check-dirty", pTooth});
        ExpectOk(r);
        EXPECT_NE(r.out.find(std::string("dirty ") + pTooth + (pTooth[0] == '5' ? " 1\n" : " 0\n")),
                  std::string::npos)
            << r.out;
    }
}

// A known memory-mode device whose bring-up fails after its bitmaps were
// opened keeps them for the retry: the retry does not start all dirty.
TEST_F(DevFormat, FailedBringUpInMemoryModeKeepsTheBitsForTheRetry)
{
    ExpectOk(Run({"new", "--mem"}));
    ExpectOk(Run({"known", "--mem", "--set-dirty", "5"}));
    const UINT32 none = DEV_TYPE__NONE; // the bring-up then rewrites the header as its last step
    PokeHeader(124, &none, sizeof(none));
    KavTestRunResult failed = Run({"known", "--mem", "--fail-header-write"});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_EQ(failed.out, "TGT_ADD_DEV_IO_ERROR\n");
    for (const char *pTooth : {"5", "6"}) {
        KavTestRunResult r = Run({"known", "--mem", "--check-dirty", pTooth});
        ExpectOk(r);
        EXPECT_NE(r.out.find(std::string("dirty ") + pTooth + (pTooth[0] == '5' ? " 1\n" : " 0\n")),
                  std::string::npos)
            << r.out;
    }
}

// A reformatting killed half-way: the old header is gone before anything
// of the new layout is written.
TEST_F(DevFormat, AReformatKilledHalfWayLeavesNoHeader)
{
    ExpectOk(Run({"new"}));
    ExpectKilled(Run({"new"}, PHY_DEV_FORMAT_STEP__TOOTH_MAP));
    EXPECT_EQ(HeaderBytes(), std::vector<UINT8>(1024, 0));
}

TEST_F(DevFormat, SmallerMinimumAdmitsSmallerDevices)
{
    ASSERT_EQ(truncate(path_.c_str(), (off_t)(3ull << 30)), 0);
    KavTestRunResult refused = Run({"new"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "DEV_SIZE_TOO_SMALL\n");
    KavTestRunResult r = Run({"new", "--min-lbs", "4194304"});
    ExpectOk(r);
    EXPECT_NE(r.out.find("devSizeInLbs 6291456\n"), std::string::npos) << r.out;
}

// A change of the bitmaps' mode killed after both logs moved (step 8) or
// after the header recorded the new mode (step 9) keeps every dirty bit,
// whichever mode the next bring-up asks for.
struct ModeChangeCase {
    bool bToMemory;
    UINT32 killAt;
};

class DevFormatModeChange : public DevFormat, public testing::WithParamInterface<ModeChangeCase> {};

TEST_P(DevFormatModeChange, KilledHalfWayLosesNoDirtyBit)
{
    const ModeChangeCase c = GetParam();
    std::vector<std::string> from = c.bToMemory ? std::vector<std::string>{} : std::vector<std::string>{"--mem"};
    std::vector<std::string> to = c.bToMemory ? std::vector<std::string>{"--mem"} : std::vector<std::string>{};
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    ExpectOk(Run(with({"new"}, from)));
    ExpectOk(Run(with({"known", "--set-dirty", "5"}, from)));
    ExpectKilled(Run(with({"known"}, to), c.killAt));
    for (const auto &mode : {from, to, from}) {
        KavTestRunResult r = Run(with({"known", "--check-dirty", "5"}, mode));
        ExpectOk(r);
        EXPECT_NE(r.out.find("dirty 5 1\n"), std::string::npos) << r.out;
    }
    // The bits came through the crash as they were, not as a log that
    // starts all dirty: a clean tooth is still clean.
    KavTestRunResult clean = Run(with({"known", "--check-dirty", "6"}, to));
    ExpectOk(clean);
    EXPECT_NE(clean.out.find("dirty 6 0\n"), std::string::npos) << clean.out;
}

INSTANTIATE_TEST_SUITE_P(BothDirections, DevFormatModeChange,
                         testing::Values(ModeChangeCase{true, PHY_DEV_FORMAT_STEP__BM_MOVED},
                                         ModeChangeCase{true, PHY_DEV_FORMAT_STEP__BM_MODE_HEADER},
                                         ModeChangeCase{false, PHY_DEV_FORMAT_STEP__BM_MOVED},
                                         ModeChangeCase{false, PHY_DEV_FORMAT_STEP__BM_MODE_HEADER}),
                         [](const testing::TestParamInfo<ModeChangeCase> &info) {
                             return std::string(info.param.bToMemory ? "ToMemory" : "ToDisk") +
                                    (info.param.killAt == PHY_DEV_FORMAT_STEP__BM_MOVED ? "KilledAfterTheMove"
                                                                                        : "KilledAfterTheHeader");
                         });

// ---- Device array ------------------------------------------------------------------------------

bool Has(const std::string &out, const std::string &line)
{
    return out.find(line + "\n") != std::string::npos;
}

// Combs A and B placed with teeth, and teeth of a comb X the device never
// held, hardened and killed: brought back, A and B wait in the restart map
// with their teeth and X's teeth are freed; A placed again keeps its slot and
// teeth and cannot be placed twice; the sweep frees B; a device holding A is
// not removed and keeps its header; without placed combs it is removed.
TEST_F(DevFormat, ArrayRestartKeepsPlacedCombsAndSweepsTheRest)
{
    KavTestRunResult first = RunArray({"new", "--array", "--place", "0x8001", "--place", "0x8002", "--tooth",
                                       "0x8001:0", "--tooth", "0x8002:3", "--tooth", "0x9009:0", "--tooth",
                                       "0x9009:1"},
                                      true);
    ExpectKilled(first);
    EXPECT_TRUE(Has(first.out, "place 8001 slot 127 ondev 0")) << first.out;
    EXPECT_TRUE(Has(first.out, "place 8002 slot 127 ondev 0")) << first.out;
    // Teeth went out from index 0 in the order asked; all four are on the file.
    const UINT64 before[] = {0x8001, 0x8002, 0x9009, 0x9009};
    for (UINT32 t = 0; t < 4; t++) {
        EXPECT_EQ(ToothRecordComb(t), before[t]) << t;
    }

    KavTestRunResult back = RunArray({"known", "--array", "--list"});
    ExpectOk(back);
    EXPECT_TRUE(Has(back.out, "slot 127")) << back.out;
    EXPECT_TRUE(Has(back.out, "restart 8001 teeth 1")) << back.out;
    EXPECT_TRUE(Has(back.out, "restart 8002 teeth 1")) << back.out;
    EXPECT_EQ(back.out.find("9009"), std::string::npos) << back.out;
    EXPECT_EQ(back.out.find("placed"), std::string::npos) << back.out;
    // The forced hardens of the addition wrote X's teeth free.
    EXPECT_EQ(ToothRecordComb(2), 0u);
    EXPECT_EQ(ToothRecordComb(3), 0u);
    EXPECT_EQ(ToothRecordComb(0), 0x8001u);

    KavTestRunResult placed =
        RunArray({"known", "--array", "--place", "0x8001", "--place", "0x8001", "--sweep", "--list", "--rem"});
    ExpectOk(placed);
    EXPECT_TRUE(Has(placed.out, "place 8001 slot 127 ondev 1")) << placed.out;
    EXPECT_TRUE(Has(placed.out, "place 8001 refused")) << placed.out;
    EXPECT_TRUE(Has(placed.out, "placed 8001 slot 127 teeth 1")) << placed.out;
    EXPECT_EQ(placed.out.find("restart"), std::string::npos) << placed.out;
    EXPECT_TRUE(Has(placed.out, "remdev 0")) << placed.out;
    EXPECT_EQ(ToothRecordComb(1), 0u);

    // The refused removal left the device as it was: A is found again, B is gone.
    KavTestRunResult again = RunArray({"known", "--array", "--list"});
    ExpectOk(again);
    EXPECT_TRUE(Has(again.out, "restart 8001 teeth 1")) << again.out;
    EXPECT_EQ(again.out.find("8002"), std::string::npos) << again.out;

    KavTestRunResult removed = RunArray({"known", "--array", "--sweep", "--rem"});
    ExpectOk(removed);
    EXPECT_TRUE(Has(removed.out, "remdev 1")) << removed.out;
    KavTestRunResult gone = RunArray({"known", "--array"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "TGT_ADD_DEVICE_VALIDATION_FAILED\n");
}

// With 128 devices in the array the 129th is refused before anything of it
// is touched: a formatted file keeps its header even when asked to format.
TEST_F(DevFormat, ArrayHasNoSlotForThe129thDevice)
{
    ExpectOk(Run({"new"}));
    const std::vector<UINT8> header = HeaderBytes();
    KavTestRunResult full = RunArray({"new", "--array", "--min-lbs", "2097152", "--sim-devs", "128"});
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_EQ(full.out, "ERROR\n");
    EXPECT_EQ(HeaderBytes(), header);
    KavTestRunResult last = RunArray({"new", "--array", "--min-lbs", "2097152", "--sim-devs", "127", "--list"});
    ExpectOk(last);
    EXPECT_TRUE(Has(last.out, "slot 0")) << last.out;
}

} // namespace
