// The read cache's switches and memory-state reports with a running kav and
// a manager over the messaging protocol: ADD_RUD's cache settings, the
// answers of 2203 to 2206, and each 1004 the manager receives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cont/cont_cmd.h"
#include "net_msg_types.h"
#include "rcache/rcache.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/kav_run.h"

namespace {

constexpr UINT64 kRud = 0xa1;
constexpr UINT64 kTgt = 0x5eed0c;
constexpr UINT16 kGen = 3;

KAV_TEST_FILE_ENV(cacheEnv_G, new KavManagerEnv());

std::vector<UINT8> AddRudRecord(bool bNew, bool bCacheEnabled, bool bFrozen, UINT32 cacheSizeInMb)
{
    std::vector<UINT8> rec = kavManager_AddRudRecord(kRud, kTgt, kGen, bNew);
    RudTgtReq_AddRUD req;
    memcpy(&req, rec.data(), sizeof(req));
    req.bCacheEnabled = bCacheEnabled;
    req.bCacheFrozen = bFrozen;
    req.cacheSizeInMb = cacheSizeInMb;
    memcpy(rec.data(), &req, sizeof(req));
    return rec;
}

class KavRcacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        KavManager &m = cacheEnv_G->manager;
        {
            std::lock_guard<std::mutex> guard(m.stateLock);
            m.cacheStates.clear();
            m.cacheStateAnswer = MOS_RC__SUCCESS;
            m.cacheStateDelayMs = 0;
        }
        ASSERT_TRUE(kav.Start());
    }
    KavManagerReply AddRud(const std::vector<UINT8> &rec)
    {
        return cacheEnv_G->manager.Command(kav.hCon, TGT_MSG_TYPE__ADD_RUD, rec, 0, 20, MOS_TIMER_QUEUE_ID__1MIN);
    }
    std::vector<UINT32> States()
    {
        std::vector<UINT32> out;
        for (const KavManager::CacheStateReport &r : cacheEnv_G->manager.CacheStates()) {
            EXPECT_EQ(r.tgtId, kTgt);
            out.push_back(r.state);
        }
        return out;
    }

    KavRun kav{cacheEnv_G, kTgt, "kavrcache"};
};

// The switches 2203 to 2206 pass the reconfiguration gate only once a
// RECONF_START was seen, which this server does not serve yet; their answers
// are shown through the dispatcher in-process (ContCmdTest). Here every
// change comes from a registration, which always reports; the switch it
// applies may report the same state once more, so the tests wait for the
// state rather than count reports.
class KavRcacheReportTest : public KavRcacheTest {
protected:
    // The reports stop growing and the last one carries state.
    bool SettlesAt(UINT32 state, size_t atLeast)
    {
        KavManager &m = cacheEnv_G->manager;
        if (!m.WaitCacheStates(atLeast) ||
            !kavTest_WaitFor([&] { return States().back() == state; }, 5000)) {
            return false;
        }
        size_t count = 0;
        do {
            count = States().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (States().size() != count);
        return States().back() == state;
    }
};

TEST_F(KavRcacheReportTest, RegistrationReportsTheCacheStateItSets)
{
    ASSERT_EQ(AddRud(AddRudRecord(true, true, false, 128)).code, MOS_RC__SUCCESS);
    EXPECT_TRUE(SettlesAt(TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING, 1));
    size_t count = States().size();
    ASSERT_EQ(AddRud(AddRudRecord(false, false, false, 128)).code, MOS_RC__ALREADY_EXISTS);
    EXPECT_TRUE(SettlesAt(TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED, count + 1));
    count = States().size();
    ASSERT_EQ(AddRud(AddRudRecord(false, true, true, 256)).code, MOS_RC__ALREADY_EXISTS);
    EXPECT_TRUE(SettlesAt(TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING, count + 1));
}

TEST_F(KavRcacheReportTest, FailedReportIsResentAtTheNextChange)
{
    KavManager &m = cacheEnv_G->manager;
    m.cacheStateAnswer = MOS_RC__ERROR;
    ASSERT_EQ(AddRud(AddRudRecord(true, false, false, 128)).code, MOS_RC__SUCCESS);
    // Refused, and not sent again on its own.
    EXPECT_TRUE(SettlesAt(TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED, 1));
    const size_t count = States().size();
    m.cacheStateAnswer = MOS_RC__SUCCESS;
    ASSERT_EQ(AddRud(AddRudRecord(false, false, false, 128)).code, MOS_RC__ALREADY_EXISTS);
    EXPECT_TRUE(SettlesAt(TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED, count + 1));
}

} // namespace
