// The watchdogs of two registered kav processes, one of them with
// tgt_wd__abort_all_wd set, over the first minute and a half: the
// frequent loop's first flush makes the server quiet and flushed, and the
// rare loop sends a refused cache-state report again; with the abort key
// neither happens, though the device thread exists in both. On a mirror
// pair, a comb-state report the manager refuses is sent again by the rare
// loop.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_msg_types.h"
#include "support/file_env.h"
#include "tgt/cont/kav_pair.h"
#include "tgt/cont/kav_run.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr UINT64 kWorking = 0x57;
constexpr UINT64 kAborted = 0x58;
// The loops sleep a minute first; a loaded machine may add some.
constexpr int kFirstPassLimitMs = 100000;

typedef KavManager M;

bool QuietAndFlushed(KavRun &kav)
{
    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__QUERY_IS_QUIET_AND_FLUSHED, {});
    UINT32 flag = 0;
    EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(r.body.size(), 8u);
    if (r.body.size() == 8) {
        memcpy(&flag, r.body.data() + 4, 4);
    }
    return flag != 0;
}

size_t Reports(UINT64 tgtId)
{
    size_t n = 0;
    for (const M::CacheStateReport &r : env_G->manager.CacheStates()) {
        n += r.tgtId == tgtId ? 1 : 0;
    }
    return n;
}

// TRUE when one of the process's threads has a name that starts with prefix
// (a scheduler names its threads by the first 10 characters of its own name).
bool HasThread(pid_t pid, const std::string &prefix)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *pDir = opendir(dir.c_str());
    if (pDir == nullptr) {
        return false;
    }
    bool bFound = false;
    for (dirent *pEnt = readdir(pDir); pEnt != nullptr && !bFound; pEnt = readdir(pDir)) {
        const std::string comm = kavTest_ReadFile(dir + "/" + pEnt->d_name + "/comm");
        bFound = comm.rfind(prefix, 0) == 0;
    }
    closedir(pDir);
    return bFound;
}

TEST(KavWatchdogTest, FirstPassesFlushAndResendReportsUnlessAborted)
{
    {
        std::lock_guard<std::mutex> guard(env_G->manager.stateLock);
        env_G->manager.cacheStateAnswer = MOS_RC__ERROR; // every cache-state report is refused
    }
    KavRun working(env_G, kWorking, "kwd");
    KavRun aborted(env_G, kAborted, "kwdab");
    aborted.conf = "tgt_wd__abort_all_wd 1\n";
    ASSERT_TRUE(working.StartAndRegister());
    ASSERT_TRUE(aborted.StartAndRegister());
    // The registrations' reports, refused.
    ASSERT_TRUE(kavTest_WaitFor([] { return Reports(kWorking) >= 1 && Reports(kAborted) >= 1; }, 10000));
    const size_t abortedReports = Reports(kAborted);
    EXPECT_FALSE(QuietAndFlushed(working));
    EXPECT_FALSE(QuietAndFlushed(aborted));
    EXPECT_TRUE(HasThread(working.proc.pid, "device thr-"));
    EXPECT_TRUE(HasThread(aborted.proc.pid, "device thr-"));

    const size_t workingReports = Reports(kWorking);
    EXPECT_TRUE(working.WaitLogged("Watchdog: dirty-region logs flushed", kFirstPassLimitMs));
    EXPECT_TRUE(QuietAndFlushed(working));
    EXPECT_TRUE(kavTest_WaitFor([&] { return Reports(kWorking) > workingReports; }, 15000));

    EXPECT_FALSE(QuietAndFlushed(aborted));
    EXPECT_FALSE(aborted.Logged("Watchdog: dirty-region logs flushed"));
    EXPECT_EQ(Reports(kAborted), abortedReports);
}

// The rebuild of a write made while the partner was degraded ends in a
// COPY_DONE report (1002); the manager refuses it, the report's own attempts
// give up, and the rare loop's first pass sends it again.
TEST(KavPairWatchdogTest, RefusedCombStateReportIsSentAgain)
{
    constexpr UINT32 kRemoteDegraded = 16;
    KavPair pair(env_G, "kwdpair");
    ASSERT_TRUE(pair.Start());
    KavRun &a = pair.a;
    const UINT64 comb = KavPair::CombIdOf(1);
    auto copyDoneReports = [comb] {
        size_t n = 0;
        for (const M::DevReport &r : env_G->manager.DevReports(M::UPDATE_COMB_STATE)) {
            M::CombReport c = {};
            n += M::DecodeCombReport(r.body, &c) && c.combId == comb && c.raidState == M::RAID_COPY_DONE ? 1 : 0;
        }
        return n;
    };
    const M::CombState degraded = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, kRemoteDegraded, M::RAID_NORMAL, 1, 2};
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, degraded)), (UINT32)MOS_RC__SUCCESS);
    KavClient client;
    ASSERT_TRUE(client.Open(a.port, 0x7501));
    ASSERT_EQ(client.Write(KavPair::ClientIo(1, 8, 64), KavClient::Pattern(comb, 8, 64, 1)).code, (uint32_t)MOS_RC__SUCCESS);
    {
        std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
        env_G->manager.devReportAnswer = MOS_RC__ERROR;
    }
    const M::CombState copy = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_COPY, kRemoteDegraded, 1, 3};
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, copy)), (UINT32)MOS_RC__SUCCESS);

    ASSERT_TRUE(kavTest_WaitFor([&] { return copyDoneReports() >= 1; }, 30000));
    // The report's own attempts follow each other at once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t refused = copyDoneReports();
    EXPECT_TRUE(kavTest_WaitFor([&] { return copyDoneReports() > refused; }, kFirstPassLimitMs))
        << refused << " refused reports, none sent again";
    client.Close();
    pair.a.Kill();
    pair.b.Kill();
}

} // namespace
