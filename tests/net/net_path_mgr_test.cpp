#include <gtest/gtest.h>

#include <vector>

#include "net/net_path_mgr.h"

namespace {

NetPathMgr_KaThresh defaults()
{
    NetConfParam conf{};
    NetPathMgr_KaThresh t;
    netPathMgr_KaThreshInit(&t, &conf);
    return t;
}

struct SilentRun {
    std::vector<UINT32> kaAt;    // iterations at which a keep-alive is due
    UINT32 closedAt = 0;         // iteration of the first close, 0 when none
    NetPath_KaVerdict closeVerdict = NET_PATH_KA_VERDICT__NONE;
    UINT32 graceAt = 0;
};

// Iterations of a path whose peer is silent and whose own keep-alives are not
// counted as sent bytes (the kernel never takes them), until it is closed.
SilentRun runSilent(const NetPathMgr_KaThresh &t, NetPath_KaInput in, UINT32 maxItr)
{
    NetPath_KA ka[2] = {};
    SilentRun run;
    for (UINT32 i = 1; i <= maxItr && run.closedAt == 0; i++) {
        const NetPath_KaDecision d = netPath_KaDecide(&t, ka, &in);
        if (d.verdict == NET_PATH_KA_VERDICT__SEND_KA) {
            run.kaAt.push_back(i);
        } else if (d.verdict != NET_PATH_KA_VERDICT__NONE) {
            run.closedAt = i;
            run.closeVerdict = d.verdict;
        }
        if (d.bGraceStarted) {
            EXPECT_EQ(run.graceAt, 0u) << "grace is noticed once per idle stretch";
            run.graceAt = i;
        }
    }
    return run;
}

TEST(NetPathMgrKa, DefaultsGiveTwentySixtyAndFive)
{
    const NetPathMgr_KaThresh t = defaults();
    EXPECT_EQ(t.kaRcvIdleThresh, 20);
    EXPECT_EQ(t.kaSndIdleThresh, 60);
    EXPECT_EQ(t.kaSndFreq, 5);
}

TEST(NetPathMgrKa, SilentPeerGetsKeepAlivesAtFiveTenFifteenAndIsClosedAtTwenty)
{
    const SilentRun run = runSilent(defaults(), NetPath_KaInput{}, 100);
    EXPECT_EQ(run.kaAt, (std::vector<UINT32>{5, 10, 15}));
    EXPECT_EQ(run.closedAt, 20u);
    EXPECT_EQ(run.closeVerdict, NET_PATH_KA_VERDICT__CLOSE_RCV);
    EXPECT_EQ(run.graceAt, 0u);
}

TEST(NetPathMgrKa, GraceDefersTheCloseToFortyIterations)
{
    NetPath_KaInput in{};
    in.bGrace = TRUE;
    const SilentRun run = runSilent(defaults(), in, 100);
    EXPECT_EQ(run.graceAt, 20u);
    EXPECT_EQ(run.closedAt, 40u);
    EXPECT_EQ(run.closeVerdict, NET_PATH_KA_VERDICT__CLOSE_RCV);
    EXPECT_EQ(run.kaAt, (std::vector<UINT32>{5, 10, 15, 20, 25, 30, 35}));
}

TEST(NetPathMgrKa, CommandLinePeerUsesTwentyWhateverIsConfigured)
{
    NetPathMgr_KaThresh t = defaults();
    netPathMgr_SetKaRcvParams(&t, 5000, 4);
    NetPath_KaInput in{};
    in.bCliOwner = TRUE;
    EXPECT_EQ(runSilent(t, in, 100).closedAt, 20u);
    in.bCliOwner = FALSE;
    EXPECT_EQ(runSilent(t, in, 100).closedAt, 50u);
}

TEST(NetPathMgrKa, BusyPeerAndSendsInFlight)
{
    const NetPathMgr_KaThresh t = defaults();
    NetPath_KA ka[2] = {};
    NetPath_KaInput in{};
    // A peer that keeps sending is never closed; a send in flight holds the
    // keep-alive back.
    in.inflightSends = 1;
    for (UINT32 i = 1; i <= 59; i++) {
        in.rcvTotalBytes += 128;
        EXPECT_EQ(netPath_KaDecide(&t, ka, &in).verdict, NET_PATH_KA_VERDICT__NONE) << i;
    }
    // Nothing left our side for 60 iterations: the sender is stuck.
    in.rcvTotalBytes += 128;
    const NetPath_KaDecision d = netPath_KaDecide(&t, ka, &in);
    EXPECT_EQ(d.verdict, NET_PATH_KA_VERDICT__CLOSE_SND);
    EXPECT_EQ(d.oscType, NET_OSC_TYPE__SND_KA_DISCONNECT);
}

TEST(NetPathMgrKa, SentBytesResetTheSendCount)
{
    const NetPathMgr_KaThresh t = defaults();
    NetPath_KA ka[2] = {};
    NetPath_KaInput in{};
    std::vector<UINT32> kaAt;
    for (UINT32 i = 1; i <= 19; i++) {
        if (netPath_KaDecide(&t, ka, &in).verdict == NET_PATH_KA_VERDICT__SEND_KA) {
            kaAt.push_back(i);
            in.sndTotalBytes += 128; // the keep-alive left
        }
    }
    // After each keep-alive the next idle stretch starts from 0: 5, then 6 later.
    EXPECT_EQ(kaAt, (std::vector<UINT32>{5, 11, 17}));
}

TEST(NetPathMgrKa, SettersTable)
{
    struct Case {
        UINT64 ms, freq;
        UINT16 rcv, snd;
    };
    const Case cases[] = {{150, 4, 1, 1}, {0, 4, 0, 0}, {2000, 4, 20, 5}, {2000, 0, 20, 0}, {50, 4, 1, 1}};
    for (const Case &c : cases) {
        NetPathMgr_KaThresh t = defaults();
        netPathMgr_SetKaRcvParams(&t, c.ms, c.freq);
        EXPECT_EQ(t.kaRcvIdleThresh, c.rcv) << c.ms;
        EXPECT_EQ(t.kaSndFreq, c.snd) << c.ms;
    }
    NetPathMgr_KaThresh t = defaults();
    netPathMgr_SetKaSndIdleThreshInMIlli(&t, 6050);
    EXPECT_EQ(t.kaSndIdleThresh, 60);
    netPathMgr_SetKaSndIdleThreshInMIlli(&t, 0);
    EXPECT_EQ(t.kaSndIdleThresh, 0);
}

TEST(NetPathMgrKa, DeadlockTraceFromFifteenTimesTheThreshold)
{
    NetPathMgr_KaThresh t = defaults();
    t.kaSndIdleThresh = 0;
    t.kaSndFreq = 0;
    NetPath_KA ka[2] = {};
    NetPath_KaInput in{};
    in.bGrace = TRUE; // grace keeps nothing open past 40, so look at the count only
    ka[NET_PATH_KA__RCV].idleItr = 298;
    EXPECT_FALSE(netPath_KaDecide(&t, ka, &in).bDeadlocked);
    EXPECT_TRUE(netPath_KaDecide(&t, ka, &in).bDeadlocked);
}

} // namespace
