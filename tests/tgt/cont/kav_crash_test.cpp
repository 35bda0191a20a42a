// Crash safety of a mirror pair: kills with SIGKILL at random moments while
// a client writes at queue depth 8 and the manager takes snapshots of the
// volume (later writes copy the teeth they share), the degrade permit's
// three answers, and device write and read faults on the real binary.
// After each case the manager's recovery (restart, re-add, promotion,
// rebuild) runs and every LB, on both copies, holds the last acknowledged
// write or one that was still unanswered, every snapshot what the volume
// held when it was taken, and a compare pass of the primary's scan finds
// the copies alike. With KAV_CRASH_DUMP=PREFIX a failed case leaves both
// servers' traces in PREFIX_a and PREFIX_b.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "support/file_env.h"
#include "tgt/cont/kav_crash.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;

// The byte offset of the first tooth of a device file of kav's size: the
// layout devformat gives a new file of that size.
UINT64 FirstToothByte()
{
    const std::string path = kavTest_TmpPath("crash_layout");
    kavTest_WriteDevFile(path, KAV_RUN__DEV_BYTES, 0, 0);
    const KavTestRunResult r =
        kavTest_Run({std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", path, "0x1", "0x2", "new"});
    unlink(path.c_str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t at = r.out.find("teethOffset ");
    return at == std::string::npos ? 0 : strtoull(r.out.c_str() + at + strlen("teethOffset "), nullptr, 10) * 512;
}

// kav's file size limit (soft only: an unprivileged user cannot raise the
// hard one again); "unlimited" lifts it.
void SetFileSizeLimit(const KavRun &kav, const std::string &limit)
{
    const KavTestRunResult r =
        kavTest_Run({"prlimit", "--pid", std::to_string(kav.proc.pid), "--fsize=" + limit + ":"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

bool Alive(const KavRun &kav)
{
    return kav.proc.pid > 0 && kill(kav.proc.pid, 0) == 0;
}

class KavCrashFixture : public testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
            env_G->manager.permitAnswers.clear();
            env_G->manager.devReports.clear();
        }
        // Teeth given up by a kill are taken again: a new tooth's unwritten
        // LBs must read as zeros, not as what the slot held.
        pair.bZeroPad = true;
        // The kills, restarts and rebuilds of a case outlast the default
        // lease on a loaded machine.
        pair.a.leaseMs = pair.b.leaseMs = 24u * 3600 * 1000;
        ASSERT_TRUE(pair.Start());
    }
    void TearDown() override
    {
        if (HasFailure() && getenv("KAV_CRASH_DUMP") != nullptr) {
            kavTest_WriteFile(std::string(getenv("KAV_CRASH_DUMP")) + "_a", pair.a.Trace());
            kavTest_WriteFile(std::string(getenv("KAV_CRASH_DUMP")) + "_b", pair.b.Trace());
        }
        pair.a.Kill();
        pair.b.Kill();
    }
    // Both stopped, devformat brings every device file up as a known
    // device.
    void CheckDevicesFormatKnown()
    {
        pair.a.Kill();
        pair.b.Kill();
        for (const KavRun *pKav : {&pair.a, &pair.b}) {
            const std::string path = KavRun::FileOf(pKav == &pair.a ? pair.devA : pair.devB);
            char tgt[32], dev[32];
            snprintf(tgt, sizeof(tgt), "0x%lx", (unsigned long)pKav->tgtId);
            snprintf(dev, sizeof(dev), "0x%lx", (unsigned long)pair.DevOf(*pKav));
            const KavTestRunResult r =
                kavTest_Run({std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", path, tgt, dev, "known"});
            EXPECT_EQ(r.status, 0) << path << ": " << r.out << r.err;
        }
    }
    size_t Permits() { return env_G->manager.DevReports(M::DEGRADE_COMB_PERMIT).size(); }

    KavPair pair{env_G, "kcrash"};
};

// ---- Kills at random moments -------------------------------------------------------------

uint32_t EnvNumber(const char *pName, uint32_t byDefault)
{
    const char *pValue = getenv(pName);
    return pValue != nullptr && *pValue != '\0' ? (uint32_t)strtoul(pValue, nullptr, 0) : byDefault;
}

class KavKillCrashTest : public KavCrashFixture {
protected:
    // Rounds that each kill, at a random moment of the write stream, one
    // of kinds (0: the secondary, 1: the primary, 2: both); KAV_CRASH_KILLS
    // rounds, else KAV_CRASH_DEFAULT_KILLS, else 10. The first stream takes
    // a snapshot, and so do rounds, at a random moment before their kill,
    // spread over the run up to the harness's bound. The seed printed first
    // replays the run (KAV_CRASH_SEED).
    void RandomKills(const std::vector<uint32_t> &kinds)
    {
        const uint32_t kills = EnvNumber("KAV_CRASH_KILLS", EnvNumber("KAV_CRASH_DEFAULT_KILLS", 10));
        const uint32_t seed = EnvNumber("KAV_CRASH_SEED", (uint32_t)time(nullptr) ^ (uint32_t)getpid());
        printf("crash seed %u (KAV_CRASH_SEED=%u replays it), %u kills\n", seed, seed, kills);
        std::mt19937 rng(seed);
        KavCrash crash(env_G, &pair, seed);
        crash.Stream(1000, -1, {}, 500);
        for (uint32_t round = 0; round < kills; round++) {
            const uint32_t kind = kinds[rng() % kinds.size()];
            const int killAtMs = 50 + (int)(rng() % 1500);
            const bool bSnap = crash.snaps.size() < KavCrash::kMaxSnaps && rng() % kills < KavCrash::kMaxSnaps;
            const int snapAtMs = bSnap ? (int)(rng() % (uint32_t)killAtMs) : -1;
            const char *pNames[] = {"the secondary", "the primary", "both"};
            printf("round %u: kill %s (%s) at %d ms", round, pNames[kind], pair.bBPrimary ? "B primary" : "A primary",
                   killAtMs);
            if (bSnap) {
                printf(", snapshot %zu at %d ms", crash.snaps.size(), snapAtMs);
            }
            printf("\n");
            fflush(stdout);
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            KavRun &pri = pair.Primary();
            KavRun &sec = pair.Secondary();
            crash.unacked.clear();
            const auto roundStart = std::chrono::steady_clock::now();
            if (kind == 0) {
                crash.Stream(killAtMs + 800, killAtMs, {&sec}, snapAtMs);
                ASSERT_TRUE(Alive(pri));
                ASSERT_TRUE(pair.Restart(sec));
                crash.Rebuild();
            } else if (kind == 1) {
                crash.Stream(killAtMs + 800, killAtMs, {&pri}, snapAtMs);
                pri.Kill();
                crash.FailOver();
            } else {
                crash.Stream(killAtMs + 800, killAtMs, {&pri, &sec}, snapAtMs);
                crash.RestartBoth();
                ASSERT_FALSE(HasFatalFailure());
                crash.Rebuild();
            }
            ASSERT_FALSE(HasFatalFailure());
            printf("round %u: written and recovered in %d ms\n", round,
                   (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              roundStart)
                       .count());
            crash.CheckCopies();
            ASSERT_FALSE(HasFailure()) << "replay with KAV_CRASH_SEED=" << seed;
        }
        crash.CheckScanFindsNoDifference();
        CheckDevicesFormatKnown();
    }
};

TEST_F(KavKillCrashTest, RandomKillsLoseNoAcknowledgedWrite)
{
    RandomKills({0, 1, 2});
}

// Both killed: the primary finds its dirty logs and comes back with its
// partner NORMAL_NEED_REBUILD; the rebuild brings the secondary in step.
TEST_F(KavKillCrashTest, BothKilledThePrimaryComesBackNeedingARebuild)
{
    KavCrash crash(env_G, &pair, 41);
    crash.Stream(1500, 700, {&pair.a, &pair.b}, 300);
    crash.RestartBoth();
    ASSERT_FALSE(HasFatalFailure());
    // A comb looks at its dirty logs at its first access; the manager's
    // COPY then names the state it must find. A comb that had no write in
    // flight may have cleared its logs and stays NORMAL.
    crash.Touch();
    UINT32 rebuilt = 0;
    crash.Rebuild(KavCrash::kNeedRebuild, &rebuilt);
    EXPECT_GT(rebuilt, 0u) << "no comb came back NORMAL_NEED_REBUILD";
    ASSERT_FALSE(HasFatalFailure());
    crash.CheckCopies();
    crash.CheckScanFindsNoDifference();
    CheckDevicesFormatKnown();
}

// ---- The degrade permit --------------------------------------------------------------------

struct PermitCase {
    const char *pName;
    UINT32 permit;
    UINT32 writeCode; // of the writes once B is gone
    UINT32 state;     // A's report of B
};

class KavPermitCrashTest : public KavCrashFixture, public testing::WithParamInterface<PermitCase> {};

// B killed: A's writes ask the manager, whose answer decides them and A's
// report of B. A kept partner (ABORTED) fences A: B is promoted and A,
// restarted as its secondary, rebuilt; otherwise B comes back and is
// rebuilt from A.
TEST_P(KavPermitCrashTest, TheSecondaryKilledTheWritesFollowThePermit)
{
    KavCrash crash(env_G, &pair, 7);
    {
        std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
        env_G->manager.permitAnswers.assign(256, GetParam().permit);
    }
    // Killed with writes in flight to it: those fail on the partner's side
    // after they were sent, the later ones find it unreachable at once.
    crash.Stream(1500, 500, {&pair.b}, 250);
    for (const auto &c : crash.codes) {
        printf("%u writes answered %u\n", c.second, c.first);
    }
    ASSERT_GT(Permits(), 0u) << "no permit was asked";
    EXPECT_GT(crash.codes[GetParam().writeCode], 0u);
    for (const auto &c : crash.codes) {
        EXPECT_TRUE(c.first == MOS_RC__SUCCESS || c.first == GetParam().writeCode) << "a reply of " << c.first;
    }
    EXPECT_TRUE(crash.WaitReport(KavPair::kTgtA, GetParam().state)) << "no report of state " << GetParam().state << "; reports:" << crash.StatesSeen(KavPair::kTgtA);
    {
        std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
        env_G->manager.permitAnswers.clear();
    }
    ASSERT_TRUE(pair.Restart(pair.b));
    if (GetParam().permit == MOS_RC__ABORTED) {
        KavClient client;
        ASSERT_TRUE(client.Open(pair.a.port, 0x7501));
        KavClientIo io;
        io.combId = KavPair::CombIdOf(1);
        io.sizeInLbs = 8;
        io.combGenNum = pair.combGen;
        io.volId = KavPair::kVol;
        io.volGenNum = 1;
        EXPECT_EQ(client.Read(io).code, (uint32_t)MOS_RC__IO_HARD_ERROR) << "A is not fenced";
        client.Close();
        crash.FailOver();
    } else {
        crash.Rebuild();
    }
    ASSERT_FALSE(HasFatalFailure());
    crash.CheckCopies();
    crash.CheckScanFindsNoDifference();
    CheckDevicesFormatKnown();
}

INSTANTIATE_TEST_SUITE_P(Permits, KavPermitCrashTest,
                         testing::Values(PermitCase{"Granted", MOS_RC__SUCCESS, MOS_RC__SUCCESS,
                                                    KavCrash::kDegradedRemote},
                                         PermitCase{"Undecided", MOS_RC__RETRY, MOS_RC__IO_HARD_ERROR,
                                                    KavCrash::kNeedRebuild},
                                         PermitCase{"PartnerKept", MOS_RC__ABORTED, MOS_RC__IO_HARD_ERROR,
                                                    KavCrash::kDegradedLocal}),
                         [](const testing::TestParamInfo<PermitCase> &info) { return info.param.pName; });

// ---- Device faults -------------------------------------------------------------------------

class KavFaultCrashTest : public KavCrashFixture {};

// B's tooth writes fail (EFBIG past its file size limit) while its header
// and maps still work: A takes B as degraded without asking the manager,
// and its writes still succeed; B lives on with SIGXFSZ blocked.
TEST_F(KavFaultCrashTest, WriteFaultsOnTheSecondaryDegradeItWithoutAPermit)
{
    const UINT64 firstTooth = FirstToothByte();
    ASSERT_GT(firstTooth, 0u);
    KavCrash crash(env_G, &pair, 11);
    crash.Stream(800);
    SetFileSizeLimit(pair.b, std::to_string(firstTooth));
    crash.codes.clear();
    crash.Stream(800, -1, {}, 300);
    ASSERT_EQ(crash.codes.size(), 1u) << "replies of more than one code";
    EXPECT_EQ(crash.codes.begin()->first, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_TRUE(crash.WaitReport(KavPair::kTgtA, KavCrash::kDegradedRemote));
    EXPECT_EQ(Permits(), 0u) << "a permit was asked for a device fault";
    EXPECT_TRUE(Alive(pair.b)) << "SIGXFSZ ended B";
    SetFileSizeLimit(pair.b, "unlimited");
    ASSERT_TRUE(pair.Restart(pair.b));
    crash.Rebuild();
    ASSERT_FALSE(HasFatalFailure());
    crash.CheckCopies();
    crash.CheckScanFindsNoDifference();
    CheckDevicesFormatKnown();
}

// A's own tooth writes fail: the writes answer IO_HARD_ERROR, A reports its
// device (1003) and its copy as the bad one; B is promoted, takes the
// unacknowledged writes, and A, with the fault lifted, comes back as its
// secondary and is rebuilt.
TEST_F(KavFaultCrashTest, WriteFaultsOnThePrimaryFenceItAndTheSecondaryTakesOver)
{
    const UINT64 firstTooth = FirstToothByte();
    ASSERT_GT(firstTooth, 0u);
    KavCrash crash(env_G, &pair, 13);
    crash.Stream(800);
    SetFileSizeLimit(pair.a, std::to_string(firstTooth));
    crash.codes.clear();
    crash.Stream(800, -1, {}, 300);
    EXPECT_GT(crash.codes[MOS_RC__IO_HARD_ERROR], 0u);
    EXPECT_TRUE(crash.WaitReport(KavPair::kTgtA, KavCrash::kDegradedLocal));
    ASSERT_TRUE(env_G->manager.WaitDevReports(M::UPDATE_DEV_STATE, 1, 15000)) << "no device report";
    UINT64 devId = 0;
    UINT32 readBit = 0, writeBit = 0;
    ASSERT_TRUE(M::DecodeDevState(env_G->manager.DevReports(M::UPDATE_DEV_STATE)[0].body, &devId, &readBit, &writeBit));
    EXPECT_EQ(devId, KavPair::kDevA);
    EXPECT_NE(writeBit, 0u);
    EXPECT_TRUE(Alive(pair.a)) << "SIGXFSZ ended A";
    SetFileSizeLimit(pair.a, "unlimited");
    crash.FailOver();
    ASSERT_FALSE(HasFatalFailure());
    crash.CheckCopies();
    crash.CheckScanFindsNoDifference();
    CheckDevicesFormatKnown();
}

// A's device file shrinks under it to its first tooth: reads of the teeth
// come back short. A read is answered with B's data (repaired) or refused
// with the device in error, A reports its device's read error (1003) and
// lives; B's copy is whole. The size is restored before A stops.
TEST_F(KavFaultCrashTest, ReadFaultsOnThePrimaryMarkItsDeviceAndKeepItRunning)
{
    const UINT64 firstTooth = FirstToothByte();
    ASSERT_GT(firstTooth, 0u);
    KavCrash crash(env_G, &pair, 17);
    crash.Stream(1500);
    const std::string file = KavRun::FileOf(pair.devA);
    struct stat st = {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_EQ(truncate(file.c_str(), (off_t)firstTooth), 0);
    KavClient client;
    ASSERT_TRUE(client.Open(pair.a.port, 0x7601));
    for (uint32_t comb = 1; comb <= pair.numCombs; comb++) {
        KavClientIo io;
        io.combId = KavPair::CombIdOf(comb);
        io.sizeInLbs = KAV_CRASH__TOOTH_LBS;
        io.combGenNum = pair.combGen;
        io.volId = KavPair::kVol;
        io.volGenNum = 1;
        const KavClientReply r = client.Read(io);
        if (r.code == MOS_RC__SUCCESS) {
            std::string what;
            EXPECT_EQ(crash.model.FirstWrongLb(comb, 0, r.payload, &what), -1) << what;
        } else {
            EXPECT_EQ(r.code, (uint32_t)MOS_RC__IO_FAULT_DEVICE_ERROR) << "comb " << comb;
        }
    }
    client.Close();
    ASSERT_TRUE(kavTest_WaitFor(
        [&] {
            for (const M::DevReport &d : env_G->manager.DevReports(M::UPDATE_DEV_STATE)) {
                UINT64 devId = 0;
                UINT32 readBit = 0, writeBit = 0;
                if (M::DecodeDevState(d.body, &devId, &readBit, &writeBit) && devId == KavPair::kDevA &&
                    readBit != 0) {
                    return true;
                }
            }
            return false;
        },
        15000))
        << "no report of A's read error";
    EXPECT_TRUE(Alive(pair.a));
    // B's copy, as A reads it, is what the writes left.
    KavClient sec;
    ASSERT_TRUE(sec.Open(pair.b.port, 0x7602, 0x01280000u, NET_OWNER_TYPE__TGT));
    for (uint32_t comb = 1; comb <= pair.numCombs; comb++) {
        for (uint32_t tooth = 0; tooth < KAV_CRASH__TEETH; tooth++) {
            const KavClientReply rb = sec.Call(
                TGT_MSG_TYPE__IO_READ_SEC, CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                KavClient::ReadSecRecord(KavPair::CombIdOf(comb), tooth * KAV_CRASH__TOOTH_LBS, KAV_CRASH__TOOTH_LBS,
                                         pair.combGen, (uint32_t)KavPair::kTree, 1, 0));
            ASSERT_TRUE(rb.code == MOS_RC__SUCCESS || rb.code == MOS_RC__IO_ZERO_BUF) << rb.code;
            std::string what;
            EXPECT_EQ(crash.model.FirstWrongLb(comb, tooth,
                                               rb.code == MOS_RC__IO_ZERO_BUF ? std::vector<uint8_t>() : rb.payload,
                                               &what),
                      -1)
                << "on B: " << what;
        }
    }
    sec.Close();
    ASSERT_EQ(truncate(file.c_str(), st.st_size), 0);
    CheckDevicesFormatKnown();
}

} // namespace

