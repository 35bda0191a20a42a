// The background scan of a mirror pair, end to end: A (primary) scans its
// combs against B's copies. Copies are damaged in the device files while
// the server is stopped, or made unreadable by cutting the file short under
// the running server, and the test watches what the manager is told, what
// each copy holds afterwards (B's copy read as A reads it), the scan
// counters in LB 66 of A's file and the compare files.
//
// A device's scan begins 30 s after the device is added, so these suites run
// with the watchdog suites' time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/file_env.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kToothBytes = kToothLbs * KAV_CLIENT__LB;
constexpr uint32_t kPeerGroup = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
// The data client speaks, on every connection, a version older than guards,
// so that a device keeping guards takes its writes without guards of the
// client's own; one version for all, as a server keeps the version a path
// last announced.
constexpr uint32_t kClientVersion = 0x0127FFFFu;
constexpr UINT32 kFlavorOff = 1;
constexpr UINT32 kFlavorRead = 2;
constexpr UINT32 kFlavorCompare = 3;
constexpr uint32_t kSeed = 7;
// The scan's first round waits 30 s after the device is added.
constexpr int kFirstScanLimitMs = 90000;
constexpr int kPassLimitMs = 30000;

// The offset of the first 512-byte block of a sparse file equal to want,
// -1 when none is.
off_t FindBlock(const std::string &path, const std::vector<uint8_t> &want)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    std::vector<uint8_t> buf(1 << 20);
    off_t found = -1;
    off_t at = 0;
    while (found < 0) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            break;
        }
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        for (off_t pos = data & ~(off_t)511; pos < hole && found < 0; pos += (off_t)buf.size()) {
            const ssize_t n = pread(fd, buf.data(), buf.size(), pos);
            for (ssize_t i = 0; i + (ssize_t)KAV_CLIENT__LB <= n; i += KAV_CLIENT__LB) {
                if (memcmp(&buf[(size_t)i], want.data(), KAV_CLIENT__LB) == 0) {
                    found = pos + i;
                    break;
                }
            }
        }
        at = hole;
    }
    close(fd);
    return found;
}

// LB 66 of a device file: compare errors, local fixes, MiB scanned.
struct ScanCounters {
    UINT32 compareErrors = 0;
    UINT32 localFixes = 0;
    UINT32 mbsScanned = 0;
};

ScanCounters ReadScanCounters(const std::string &path)
{
    ScanCounters c;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    void *p = nullptr;
    if (fd < 0 || posix_memalign(&p, 4096, 4096) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        if (fd >= 0) {
            close(fd);
        }
        return c;
    }
    if (pread(fd, p, 4096, 66 * 512) == 4096) {
        memcpy(&c, p, sizeof(c));
    } else {
        ADD_FAILURE() << "LB 66 of " << path << " not read";
    }
    free(p);
    close(fd);
    return c;
}

std::vector<uint8_t> ReadWhole(const std::string &path)
{
    const std::string s = kavTest_ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

class KavPairScanWatchdogTest : public testing::Test {
protected:
    typedef KavManager M;
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
            env_G->manager.devReports.clear();
            env_G->manager.devReportAnswer = MOS_RC__SUCCESS;
        }
        pair.a.conf = "tgt_print_compare_error_data 1\n";
        pair.b.conf = "tgt_print_compare_error_data 1\n";
        ASSERT_TRUE(pair.Start());
        LongLease(pair.a);
        LongLease(pair.b);
        ASSERT_TRUE(client.Open(pair.a.port, 0x7201, kClientVersion));
        ASSERT_TRUE(partner.Open(pair.b.port, 0x7202, 0x01280000u, NET_OWNER_TYPE__TGT));
    }
    void TearDown() override
    {
        client.Close();
        partner.Close();
        pair.a.Kill();
        pair.b.Kill();
        std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
        env_G->manager.devReportAnswer = MOS_RC__SUCCESS;
    }

    // The test echoes no keep-alives: a lease longer than the test keeps
    // the manager's link up.
    void LongLease(KavRun &kav, UINT32 leaseMs = 600000)
    {
        const UINT32 code =
            kav.Code(TGT_MSG_TYPE__ADD_RUD, kavManager_AddRudRecord(0xa1, kav.tgtId, kav.gen, false, false, leaseMs));
        EXPECT_TRUE(code == MOS_RC__SUCCESS || code == MOS_RC__ALREADY_EXISTS) << code;
    }
    bool Restart(KavRun &kav)
    {
        if (!pair.Restart(kav)) {
            return false;
        }
        LongLease(kav);
        if (&kav == &pair.a) {
            client.Close();
            return client.Open(pair.a.port, 0x7201, kClientVersion);
        }
        partner.Close();
        return partner.Open(pair.b.port, 0x7202, 0x01280000u, NET_OWNER_TYPE__TGT);
    }
    UINT32 SetScan(KavRun &kav, UINT32 flavor)
    {
        return kav.Code(TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF,
                        M::DevConfRecord(kav.gen, 24, {M::ScanConfElement(pair.DevOf(kav), flavor)}));
    }

    // The owner data client on A, connected again for the same reason.
    KavClient &Client()
    {
        client.Close();
        EXPECT_TRUE(client.Open(pair.a.port, 0x7201, kClientVersion));
        return client;
    }
    static KavClientIo Io(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs)
    {
        return KavPair::ClientIo(comb, offsetInComb, sizeInLbs);
    }
    static std::vector<uint8_t> ToothPattern(uint32_t comb)
    {
        return KavClient::Pattern(KavPair::CombIdOf(comb), 0, kToothLbs, kSeed);
    }
    // The first tooth of every comb written whole, on both copies.
    void WriteTeeth()
    {
        for (uint32_t comb = 1; comb <= pair.numCombs; comb++) {
            ASSERT_EQ(Client().Write(Io(comb, 0, kToothLbs), ToothPattern(comb)).code, (uint32_t)MOS_RC__SUCCESS);
        }
    }
    // B's copy of a comb's first tooth, read as A reads it, on a fresh
    // connection: B drops a peer connection that stays idle while the scan
    // runs.
    KavClientReply ReadSecondary(uint32_t comb)
    {
        partner.Close();
        EXPECT_TRUE(partner.Open(pair.b.port, 0x7202, 0x01280000u, NET_OWNER_TYPE__TGT));
        return partner.Call(TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup,
                            KavClient::ReadSecRecord(KavPair::CombIdOf(comb), 0, kToothLbs, 1,
                                                     (uint32_t)KavPair::kTree, 1, 0));
    }
    // Where a comb's first tooth lies in kav's device file.
    off_t ToothOffset(KavRun &kav, uint32_t comb)
    {
        return FindBlock(KavRun::FileOf(&kav == &pair.a ? pair.devA : pair.devB),
                         KavClient::Pattern(KavPair::CombIdOf(comb), 0, 1, kSeed));
    }
    std::string FileOf(KavRun &kav) { return KavRun::FileOf(&kav == &pair.a ? pair.devA : pair.devB); }
    // 4 KiB of the tooth, from LB lb on, inverted in the file.
    void Flip(KavRun &kav, uint32_t comb, uint32_t lb)
    {
        const off_t at = ToothOffset(kav, comb);
        ASSERT_GE(at, 0) << "tooth not found in " << FileOf(kav);
        const int fd = open(FileOf(kav).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> b(4096);
        ASSERT_EQ(pread(fd, b.data(), b.size(), at + (off_t)lb * KAV_CLIENT__LB), (ssize_t)b.size());
        for (uint8_t &x : b) {
            x ^= 0xFF;
        }
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), at + (off_t)lb * KAV_CLIENT__LB), (ssize_t)b.size());
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
    }
    std::vector<M::CompareError> CompareErrors()
    {
        std::vector<M::CompareError> out;
        for (const M::DevReport &r : env_G->manager.DevReports(M::UPDATE_COMPARE_ERROR)) {
            M::CompareError e;
            EXPECT_TRUE(M::DecodeCompareError(r.body, &e)) << r.body.size() << " bytes";
            out.push_back(e);
        }
        return out;
    }
    // MiB kav's device has scanned, as the counter query gives it.
    UINT32 MbsScanned(KavRun &kav)
    {
        const KavManagerReply r = kav.Cmd(M::GET_TGT_COUNTERS, {});
        std::vector<M::DevCounters> devs;
        if (r.code != MOS_RC__SUCCESS || !M::DecodeCounters(r.body, &devs)) {
            ADD_FAILURE() << "counters answered " << r.code;
            return 0;
        }
        for (const M::DevCounters &d : devs) {
            if (d.devId == pair.DevOf(kav)) {
                return d.mbsScanned;
            }
        }
        return 0;
    }
    // Every comb of kav scanned at least twice more from now: a whole pass
    // whatever comb the scan was at.
    bool WaitPass(KavRun &kav, int limitMs = kPassLimitMs)
    {
        const UINT32 from = MbsScanned(kav);
        return kavTest_WaitFor([&] { return MbsScanned(kav) >= from + 2 * pair.numCombs; }, limitMs);
    }
    // The dump directory of kav's current run.
    std::string DumpDir(KavRun &kav)
    {
        const std::string key = "Dump Manager Initialized: path=";
        const std::string trace = kav.Trace();
        const size_t at = trace.find(key);
        if (at == std::string::npos) {
            return kav.logDir + "/";
        }
        return trace.substr(at + key.size(), trace.find('\n', at) - at - key.size());
    }
    static std::string CompareName(uint32_t comb, const char *pSide)
    {
        char name[96];
        snprintf(name, sizeof(name), "compare_%lx_0_%s.log", (unsigned long)KavPair::CombIdOf(comb), pSide);
        return name;
    }
    static int FirstWrongLb(const std::vector<uint8_t> &data, uint32_t comb)
    {
        if (data.size() != kToothBytes) {
            return -2;
        }
        return KavClient::FirstWrongLb(data, KavPair::CombIdOf(comb), 0, kSeed);
    }

    KavPair pair{env_G, "kpscan"};
    KavClient client;  // the owner data client, on A
    KavClient partner; // as A, a data server, to B
};

// A copy damaged on B: the READ flavour reads both sides and reports
// nothing; the compare flavour reports it once, naming A's device, counts it
// in LB 66 for good, dumps both sides' data and repairs B; the pass after
// finds nothing.
TEST_F(KavPairScanWatchdogTest, ADamagedCopyIsReportedOnceCountedDumpedAndRepaired)
{
    WriteTeeth();
    pair.b.Kill();
    Flip(pair.b, 1, 100);
    ASSERT_TRUE(Restart(pair.b));
    KavClientReply rb = ReadSecondary(1);
    ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
    ASSERT_EQ(FirstWrongLb(rb.payload, 1), 100) << "B's copy was not damaged";
    ASSERT_EQ(ReadScanCounters(FileOf(pair.a)).compareErrors, 0u);

    ASSERT_EQ(SetScan(pair.a, kFlavorRead), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(kavTest_WaitFor([&] { return MbsScanned(pair.a) >= 2 * pair.numCombs; }, kFirstScanLimitMs))
        << "the scan did not run";
    EXPECT_TRUE(CompareErrors().empty()) << "the READ flavour compared";
    rb = ReadSecondary(1);
    EXPECT_EQ(FirstWrongLb(rb.payload, 1), 100) << "the READ flavour repaired a copy it cannot tell apart";

    ASSERT_EQ(SetScan(pair.a, kFlavorCompare), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(env_G->manager.WaitDevReports(M::UPDATE_COMPARE_ERROR, 1, kPassLimitMs));
    ASSERT_TRUE(pair.a.WaitLogged("compare error - succeeded to fix the secondary by the primary", kPassLimitMs));
    std::vector<M::CompareError> errors = CompareErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].combId, KavPair::CombIdOf(1));
    EXPECT_EQ(errors[0].offsetInComb, 0u);
    EXPECT_EQ(errors[0].devId, KavPair::kDevA);
    rb = ReadSecondary(1);
    ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(FirstWrongLb(rb.payload, 1), -1) << "B not repaired";
    EXPECT_EQ(ReadScanCounters(FileOf(pair.a)).compareErrors, 1u);

    // Each side's data as it was when the difference was found, its owner's
    // alone.
    const struct {
        KavRun *pKav;
        const char *pSide;
        int wrongLb;
    } dumps[] = {{&pair.a, "pri", -1}, {&pair.b, "sec", 100}};
    for (const auto &d : dumps) {
        const std::string path = DumpDir(*d.pKav) + CompareName(1, d.pSide);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(FirstWrongLb(ReadWhole(path), 1), d.wrongLb) << path;
    }

    ASSERT_TRUE(WaitPass(pair.a));
    EXPECT_EQ(CompareErrors().size(), 1u) << "the pass after the repair found a difference";

    ASSERT_TRUE(Restart(pair.a));
    EXPECT_EQ(ReadScanCounters(FileOf(pair.a)).compareErrors, 1u);
    const KavManagerReply r = pair.a.Cmd(M::GET_TGT_COUNTERS, {});
    std::vector<M::DevCounters> devs;
    ASSERT_TRUE(M::DecodeCounters(r.body, &devs));
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].compareErrors, 1u) << "the count did not survive the restart";
}

// A tooth A cannot read is read from B and written back, and the fix is
// counted; when neither side can read it the comb's scan stops and both
// servers live on. Reads fail by cutting the file short under the server.
TEST_F(KavPairScanWatchdogTest, AnUnreadableToothIsRepairedFromThePartnerOrLeftWhenBothFail)
{
    // One tooth on each file: a repair written past the cut would make the
    // file whole again, and a tooth cut off with it read back as zeros.
    ASSERT_EQ(Client().Write(Io(1, 0, kToothLbs), ToothPattern(1)).code, (uint32_t)MOS_RC__SUCCESS);
    const off_t atA = ToothOffset(pair.a, 1);
    const off_t atB = ToothOffset(pair.b, 1);
    ASSERT_GT(atA, 0);
    ASSERT_GT(atB, 0);
    struct stat st;
    ASSERT_EQ(stat(FileOf(pair.a).c_str(), &st), 0);
    const off_t sizeA = st.st_size;
    ASSERT_EQ(stat(FileOf(pair.b).c_str(), &st), 0);
    const off_t sizeB = st.st_size;

    ASSERT_EQ(truncate(FileOf(pair.a).c_str(), atA), 0);
    ASSERT_EQ(SetScan(pair.a, kFlavorRead), (UINT32)MOS_RC__SUCCESS);
    // Repaired by the scan before the client reads: a client read of a
    // tooth A cannot read takes another road.
    ASSERT_TRUE(pair.a.WaitLogged("succeeded to fix the primary by the secondary", kFirstScanLimitMs));
    EXPECT_EQ(ReadScanCounters(FileOf(pair.a)).localFixes, 1u);
    const KavClientReply ra = Client().Read(Io(1, 0, kToothLbs));
    ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(FirstWrongLb(ra.payload, 1), -1) << "A's tooth not repaired";

    // Both copies cut off now: the repaired tooth too.
    ASSERT_EQ(truncate(FileOf(pair.a).c_str(), atA), 0);
    ASSERT_EQ(truncate(FileOf(pair.b).c_str(), atB), 0);
    ASSERT_TRUE(pair.a.WaitLogged("primary and secondary reads failed", kPassLimitMs));
    EXPECT_TRUE(CompareErrors().empty());
    // Both still serve and answer their manager.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (KavRun *pKav : {&pair.a, &pair.b}) {
        EXPECT_EQ(pKav->Cmd(M::GET_TGT_COUNTERS, {}).code, (UINT32)MOS_RC__SUCCESS) << pKav->tgtId;
        EXPECT_EQ(kill(pKav->proc.pid, 0), 0) << pKav->tgtId;
    }
    EXPECT_EQ(SetScan(pair.a, kFlavorOff), (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(truncate(FileOf(pair.a).c_str(), sizeA), 0);
    EXPECT_EQ(truncate(FileOf(pair.b).c_str(), sizeB), 0);
}

// A's device keeps guards, B's none: a tooth A cannot read comes back from
// B without guards, so A is not repaired and its scan of the comb stops;
// both servers live on.
TEST_F(KavPairScanWatchdogTest, APartnerWithoutGuardsRepairsNothing)
{
    ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM, M::DevIdValueRecord(pair.a.gen, 1, {KavPair::kDevA})),
              (UINT32)MOS_RC__SUCCESS);
    WriteTeeth();
    const off_t atA = ToothOffset(pair.a, 1);
    ASSERT_GT(atA, 0);
    struct stat st;
    ASSERT_EQ(stat(FileOf(pair.a).c_str(), &st), 0);
    ASSERT_EQ(truncate(FileOf(pair.a).c_str(), atA), 0);
    ASSERT_EQ(SetScan(pair.a, kFlavorRead), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(pair.a.WaitLogged("Read from Sec with no DIF in response", kFirstScanLimitMs));
    EXPECT_TRUE(pair.a.WaitLogged("failed to fix the primary by the secondary (read from the secondary failed)",
                                  kPassLimitMs));
    EXPECT_FALSE(pair.a.Logged("succeeded to fix the primary by the secondary"));
    EXPECT_EQ(ReadScanCounters(FileOf(pair.a)).localFixes, 0u);
    for (KavRun *pKav : {&pair.a, &pair.b}) {
        EXPECT_EQ(pKav->Cmd(M::GET_TGT_COUNTERS, {}).code, (UINT32)MOS_RC__SUCCESS) << pKav->tgtId;
        EXPECT_EQ(kill(pKav->proc.pid, 0), 0) << pKav->tgtId;
    }
    EXPECT_EQ(SetScan(pair.a, kFlavorOff), (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(truncate(FileOf(pair.a).c_str(), st.st_size), 0);
}

// A compare error found while the manager does not take the report: the
// scan keeps the tooth's read lock while it retries, and stops retrying once
// the manager's link is blocked, so a client write to the tooth completes
// long before the retries would have run out. The error stays counted.
TEST_F(KavPairScanWatchdogTest, AWriteToTheToothCompletesWhileTheManagerIsAway)
{
    WriteTeeth();
    pair.b.Kill();
    Flip(pair.b, 1, 0);
    ASSERT_TRUE(Restart(pair.b));
    {
        std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
        env_G->manager.devReportAnswer = MOS_RC__TIMEOUT;
    }
    ASSERT_EQ(SetScan(pair.a, kFlavorCompare), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(env_G->manager.WaitDevReports(M::UPDATE_COMPARE_ERROR, 1, kFirstScanLimitMs));
    // From here the manager echoes nothing for 2 s: its link is then blocked.
    LongLease(pair.a, 2000);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> data = KavClient::Pattern(KavPair::CombIdOf(1), 0, 8, kSeed + 1);
    const KavClientReply w = Client().Write(Io(1, 0, 8), data);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(tookMs, 15000) << "the write waited for the report's retries";
    EXPECT_NE(w.msgId, 0u) << "no reply";
    EXPECT_TRUE(pair.a.WaitLogged("the scan of the comb stops", 5000));
    EXPECT_EQ(ReadScanCounters(FileOf(pair.a)).compareErrors, 1u);
    const size_t reports = CompareErrors().size();
    EXPECT_LT(reports, 15u) << "the report was retried past the blocked link";
}

} // namespace
