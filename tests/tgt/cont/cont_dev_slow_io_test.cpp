// The slow-I/O check of the data devices on a real file: an I/O held in the
// handle's seam stays in flight while a tick source the test moves (one tick
// a millisecond) makes it as old as the case asks, and the check runs against
// it. Reports to the manager go through the link's send seam; the reboot and
// power-off go through the host-action seam, so no test ever reaches the
// host. Cases that end the process run in a child.
#include "cont/cont.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_ticks.h"
#include "tgt/cont/cont_dev_sent.h"
#include "support/tgt_dev_env.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/mos_debug.h"

namespace {

// Uthreads over a tick source that stands still unless a test moves it.
class SlowIoEnv : public testing::Environment {
public:
    void SetUp() override
    {
        kavTest_FakeTicksInstall(1000, kStartTick);
        kavUmt_Start(4, tgt_UmtClassInit);
    }
    void TearDown() override
    {
        kavUmt_Stop();
        kavTest_FakeTicksUninstall();
    }
    static constexpr MosTicks_Cnt kStartTick = 1000000;
};

KAV_TEST_FILE_ENV(slowIoEnv_G, new SlowIoEnv);

constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kDevId = 0xD00;

Cont cont_t;
PhyDev phyDev_t; // the device layer's object as the check reads it: its header

// The host's reboot and power-off, as the seam sees them: told on standard
// error, where a child's expectation finds them.
std::atomic<int> hostActions_g{0};
Mos_RC HostAction(ContDevHostAction action)
{
    hostActions_g++;
    fprintf(stderr, "host action %u\n", (unsigned)action);
    return MOS_RC__SUCCESS;
}

// The device I/O seam: holds the next I/O while bHold_g is set until
// Release (the test thread clears it), and fails I/Os while failRc_g is not success.
std::mutex seamLock_g;
std::condition_variable seamCv_g;
bool bHold_g = false;
bool bHeld_g = false;
std::atomic<Mos_RC> failRc_g{MOS_RC__SUCCESS};

Mos_RC Seam(void *, File *, UINT64, UINT64, BOOL)
{
    std::unique_lock<std::mutex> lock(seamLock_g);
    if (bHold_g) {
        bHeld_g = true;
        seamCv_g.notify_all();
        // Yielding, not blocking: the check may be queued on this very
        // scheduler thread.
        while (bHold_g) {
            lock.unlock();
            mosUmt_Yield();
            lock.lock();
        }
        bHeld_g = false;
    }
    return failRc_g.load();
}

class ContDevSlowIoTest : public testing::Test {
protected:
    void SetUp() override
    {
        kavTest_FakeTicksSet(SlowIoEnv::kStartTick);
        layers_ = std::make_unique<KavTestDevLayers>();
        devFile_ = std::make_unique<KavTestDevFile>("slowio", 4ull << 20);
        failRc_g = MOS_RC__SUCCESS;
        hostActions_g = 0;
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        memset(static_cast<void *>(&phyDev_t), 0, sizeof(phyDev_t));
        phyDev_t.header.flags = PHY_DEV_HDR_FLAG__MD_ZEROED;
        phyDev_t.header.type = DEV_TYPE__DATA_SPINDLE;
        cont_t.rud.tgtId = kTgt;
        contDevTest_RecordSends(&cont_t);
        kalive_Init(&cont_t.rud.kalive, nullptr);
        cont_t.rud.kalive.bStop = FALSE; // sending, as after a registration
        // What the messaging layer's pause takes: the path manager's lock.
        mosFastlock_Create(&cont_t.contNet.net.pathMgr.lock, 0);
        contDev_SetHostActionSeam(HostAction);
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
        MosOscCnt_CounterParams osc[2];
        for (UINT32 i = 0; i < 2; i++) {
            mosOscCnt_InitOscParamsWithDefaults(
                (MosOscCnt_CounterType)(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS + i), &osc[i]);
        }
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] {
            contDevMngr_Init(&cont_t.devMngr, &cont_t);
            rc = contDevMngr_DevInit(&cont_t.devMngr, &dev_, kDevId, TGT_SCAN_FLAVOR__READ, osc);
            if (rc == MOS_RC__SUCCESS) {
                rc = file_Open(&dev_.file, devFile_->path().c_str(), devFile_->aio());
            }
        });
        ASSERT_EQ(rc, MOS_RC__SUCCESS);
        dev_.pPhyDev = &phyDev_t;
        file_SetIoSeam(Seam, nullptr);
    }
    void TearDown() override
    {
        Release();
        if (reader_.joinable()) {
            reader_.join();
        }
        file_SetIoSeam(nullptr, nullptr);
        dev_.pPhyDev = nullptr;
        kavUmt_Run([&] {
            file_Close(&dev_.file);
            contDevMngr_DevDestroy(&cont_t.devMngr, &dev_, TRUE);
            contDevMngr_Destroy(&cont_t.devMngr);
        });
        kalive_Destroy(&cont_t.rud.kalive);
        contDev_SetHostActionSeam(nullptr);
        mosOscCntLayer_Destroy();
        mosHashLayer_Destroy();
        devFile_.reset();
        layers_.reset();
        tgtInitParam_G.devInflightLongIosErrorAction = 100;
    }

    // A read of the device that the seam holds in flight for ageMs of ticks.
    void HoldIo(UINT64 ageMs)
    {
        {
            std::lock_guard<std::mutex> guard(seamLock_g);
            bHold_g = true;
        }
        reader_ = std::thread([this] {
            kavUmt_Run([this] {
                RdIoFlags flags = {};
                (void)file_Read(&dev_.file, buf_.data(), nullptr, 0, 1, FILE_IO_TYPE__GENERAL, FALSE, 0, 0, flags);
            });
        });
        std::unique_lock<std::mutex> lock(seamLock_g);
        ASSERT_TRUE(seamCv_g.wait_for(lock, std::chrono::seconds(5), [] { return bHeld_g; }));
        lock.unlock();
        kavTest_FakeTicksAdvance(ageMs);
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(seamLock_g);
            bHold_g = false;
        }
        seamCv_g.notify_all();
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    void Check(BOOL bForce = TRUE)
    {
        kavUmt_Run([&] { contDevMngr_CheckLongInflightIos(&cont_t.devMngr, bForce); });
    }
    static bool NetPaused() { return cont_t.contNet.net.pathMgr.bFreeze != FALSE; }
    static bool KeepAlivePaused() { return cont_t.rud.kalive.bStop != FALSE; }
    static bool MonitorPaused() { return cont_t.rud.conMonitor.bPaused != FALSE; }

    std::unique_ptr<KavTestDevLayers> layers_;
    std::unique_ptr<KavTestDevFile> devFile_;
    ContDev dev_ = {};
    std::thread reader_;
    alignas(4096) std::array<UINT8, 4096> buf_{};
};

RudTgtReq_UpdateDevStateExt DecodeState(const ContDevTestSent &s)
{
    EXPECT_EQ(s.body.size(), sizeof(RudTgtReq_UpdateDevStateExt));
    RudTgtReq_UpdateDevStateExt rec = {};
    memcpy(&rec, s.body.data(), std::min(s.body.size(), sizeof(rec)));
    return rec;
}

TEST_F(ContDevSlowIoTest, ThresholdsAreCrossedOnlyAboveTheirValue)
{
    struct Case {
        UINT64 ageMs;
        bool bSlow;   // keep-alives stopped, 1010 sent
        bool bLow;    // network and connectivity monitor paused
    };
    const Case cases[] = {
        {7000, false, false},
        {7001, true, false},
        {10000, true, false},
        {10001, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ageMs);
        contDevTest_ClearSent();
        cont_t.rud.kalive.bStop = FALSE;
        cont_t.contNet.net.pathMgr.bFreeze = FALSE;
        cont_t.rud.conMonitor.bPaused = FALSE;
        kavUmt_Run([&] { file_ClearDeviceStateGapCounters(&dev_.file, 0, TRUE); });
        cont_t.devMngr.bIsLowThresh = FALSE;
        HoldIo(c.ageMs);
        Check();
        EXPECT_EQ(KeepAlivePaused(), c.bSlow);
        EXPECT_EQ(NetPaused(), c.bLow);
        EXPECT_EQ(MonitorPaused(), c.bLow);
        EXPECT_EQ(cont_t.devMngr.bIsLowThresh != FALSE, c.bLow);
        const std::vector<ContDevTestSent> states = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE_EXT);
        ASSERT_EQ(states.size(), 1u);
        const RudTgtReq_UpdateDevStateExt st = DecodeState(states[0]);
        EXPECT_EQ(st.devId, kDevId);
        EXPECT_EQ(st.devType, (UINT32)DEV_TYPE__DATA_SPINDLE);
        EXPECT_EQ(st.fileState.pendingGapInMillis, c.ageMs);
        EXPECT_EQ(st.fileState.inprogressIosCount, 0u);
        const std::vector<ContDevTestSent> delays = contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG);
        ASSERT_EQ(delays.size(), c.bSlow ? 1u : 0u);
        if (c.bSlow) {
            ASSERT_EQ(delays[0].body.size(), sizeof(RudTgtReq_DelayTgtReconfig));
            RudTgtReq_DelayTgtReconfig d = {};
            memcpy(&d, delays[0].body.data(), sizeof(d));
            EXPECT_EQ(d.tgtId, kTgt);
            EXPECT_EQ(d.timeToDelayInSec, 2u);
            for (UINT8 b : d.zeroPad) {
                EXPECT_EQ(b, 0);
            }
        }
        Release();
    }
}

TEST_F(ContDevSlowIoTest, UnzeroedDeviceAndDiskTestAreNotWatched)
{
    // Far beyond the high threshold: a reaction would end the process.
    struct Case {
        const char *pName;
        bool bZeroed;
        BOOL bDiskTest;
    };
    const Case cases[] = {{"zeroing not done", false, FALSE}, {"disk test", true, TRUE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        phyDev_t.header.flags = c.bZeroed ? PHY_DEV_HDR_FLAG__MD_ZEROED : 0;
        cont_t.devMngr.bDiskTestInProg = c.bDiskTest;
        HoldIo(60000);
        Check();
        EXPECT_TRUE(contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE_EXT).empty());
        EXPECT_TRUE(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).empty());
        EXPECT_FALSE(KeepAlivePaused());
        EXPECT_FALSE(NetPaused());
        Release();
    }
    cont_t.devMngr.bDiskTestInProg = FALSE;
}

// A 1009 the manager did not take leaves the gap for the next check.
TEST_F(ContDevSlowIoTest, UndeliveredStateIsReportedAgain)
{
    HoldIo(9000);
    Release(); // a completed gap of 9000 ms stays to be reported
    contDevTest_Rc = MOS_RC__TIMEOUT;
    Check();
    contDevTest_Rc = MOS_RC__SUCCESS;
    Check();
    Check();
    const std::vector<ContDevTestSent> states = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE_EXT);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(DecodeState(states[0]).fileState.longestGapInMillis, 9000u);
    EXPECT_EQ(DecodeState(states[1]).fileState.longestGapInMillis, 9000u);
    EXPECT_EQ(DecodeState(states[1]).fileState.pendingGapInMillis, 0u);
    EXPECT_TRUE(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).empty()) << "a completed gap is not in flight";
}

TEST_F(ContDevSlowIoTest, UnforcedChecksKeepTheNotifySpacing)
{
    HoldIo(8000);
    Check(TRUE);
    ASSERT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).size(), 1u);
    Check(FALSE);
    kavTest_FakeTicksAdvance(6999);
    Check(FALSE);
    EXPECT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).size(), 1u) << "closer than 7000 ms";
    kavTest_FakeTicksAdvance(1);
    Check(FALSE);
    EXPECT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).size(), 2u);
    Check(TRUE);
    EXPECT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).size(), 3u) << "forced checks are not spaced";
    tgtInitParam_G.bInflightLongIosCheck = FALSE;
    Check(TRUE);
    tgtInitParam_G.bInflightLongIosCheck = TRUE;
    EXPECT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).size(), 3u) << "the check switched off";
}

TEST_F(ContDevSlowIoTest, HighThresholdWithActionNoneMarksTheDeviceAndGoesOn)
{
    tgtInitParam_G.devInflightLongIosErrorAction = CONT_DEV__LONG_IO_ACTION_NONE;
    HoldIo(45001);
    Check();
    Check();
    EXPECT_TRUE(NetPaused());
    EXPECT_EQ(contDev_GetErrorState(&dev_) & (CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR), 3u);
    const std::vector<ContDevTestSent> errors = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE);
    ASSERT_EQ(errors.size(), 1u) << "the bits are sticky: one report";
    RudTgtReq_UpdateDevState rec = {};
    memcpy(&rec, errors[0].body.data(), sizeof(rec));
    EXPECT_EQ(rec.devId, kDevId);
    EXPECT_EQ(rec.bReadError, 1u);
    EXPECT_EQ(rec.bWriteError, 1u);
    EXPECT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__DELAY_TGT_RECONFIG).size(), 2u);
    EXPECT_EQ(hostActions_g.load(), 0);
}

// Device errors reported through real I/O: one 1003 per newly set bit.
TEST_F(ContDevSlowIoTest, IoErrorsSendOneReportPerNewBit)
{
    struct Step {
        BOOL bWrite;
        size_t reports;
        UINT32 bRead;
        UINT32 bWriteErr;
    };
    const Step steps[] = {{FALSE, 1, 1, 0}, {FALSE, 1, 1, 0}, {TRUE, 2, 1, 1}};
    failRc_g = MOS_RC__IO_HARD_ERROR;
    for (const Step &s : steps) {
        kavUmt_Run([&] {
            if (s.bWrite) {
                EXPECT_NE(file_Write(&dev_.file, buf_.data(), 8, 1, FILE_IO_TYPE__GENERAL, 0, 0), MOS_RC__SUCCESS);
            } else {
                RdIoFlags flags = {};
                EXPECT_NE(file_Read(&dev_.file, buf_.data(), nullptr, 8, 1, FILE_IO_TYPE__GENERAL, TRUE, 0, 0, flags),
                          MOS_RC__SUCCESS);
            }
        });
        const std::vector<ContDevTestSent> errors = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE);
        ASSERT_EQ(errors.size(), s.reports);
        RudTgtReq_UpdateDevState rec = {};
        memcpy(&rec, errors.back().body.data(), sizeof(rec));
        EXPECT_EQ(rec.bReadError, s.bRead);
        EXPECT_EQ(rec.bWriteError, s.bWriteErr);
    }
}

// ---- Cases that end the process, each in a child ------------------------------------

class ContDevSlowIoCrashTest : public ContDevSlowIoTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ContDevSlowIoTest::SetUp();
    }
    // The crash sleeps a second on the timer queues before it ends the
    // process: the ticks keep moving in the child.
    static void MoveTicks()
    {
        std::thread([] {
            for (;;) {
                kavTest_FakeTicksAdvance(10);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }).detach();
    }
};

TEST_F(ContDevSlowIoCrashTest, HighThresholdEndsTheProcessByItsAction)
{
    struct Case {
        UINT64 action;
        const char *pStderr;
    };
    const Case cases[] = {
        {100, ""},
        {CONT_DEV__LONG_IO_ACTION_REBOOT, "host action 1"},
        {CONT_DEV__LONG_IO_ACTION_POWER_OFF, "host action 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EXIT(
            {
                tgtInitParam_G.devInflightLongIosErrorAction = c.action;
                HoldIo(45001);
                MoveTicks();
                Check();
                _exit(0);
            },
            testing::ExitedWithCode(MOS_DBG__EXIT_PLANNED_CRASH), c.pStderr);
    }
}

// Once the network is paused, a check that finds no slow device any more
// restarts the node through a planned crash.
TEST_F(ContDevSlowIoCrashTest, ClearedSlowIoAfterTheLowThresholdEndsTheProcess)
{
    HoldIo(10001);
    Check();
    ASSERT_TRUE(NetPaused());
    Release();
    EXPECT_EXIT(
        {
            Check();
            _exit(0);
        },
        testing::ExitedWithCode(MOS_DBG__EXIT_PLANNED_CRASH), "");
}

} // namespace
