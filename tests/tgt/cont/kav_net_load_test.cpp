// kav's receive side under load and against hostile peers, as a real
// process over real sockets on 127.0.0.1: plain peers that write frames
// byte by byte from the wire layout. Every case ends by stopping kav, whose
// last trace shows whether every received-message record and I/O context
// came back to its pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../net/net_raw_client.h"
#include "cont/cont_net.h"
#include "net_msg_types.h"
#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_run.h"

namespace {

// A peer waits this long for a reply or for room to send.
constexpr int kPeerTimeoutMs = 30000;
constexpr uint32_t kTypeRequest = 0x200;
constexpr uint32_t kTypeReply = 0x300;
constexpr uint32_t kTypeUnknown = 0x500;
constexpr uint32_t kVersion = 0x01000000;

// A peer of owner type manager on its own connection id.
struct Peer {
    rawnet::Client c;
    bool Open(uint16_t port, uint64_t conId)
    {
        return c.Connect("127.0.0.1", port, nullptr, kPeerTimeoutMs) &&
               c.Send(rawnet::newCon(conId, NET_OWNER_TYPE__RUD, kVersion, 0x5150, (uint32_t)conId | 1u));
    }
    // The next reply (keep-alives skipped), its payload read and discarded;
    // false on time-out, close or a frame that is no reply.
    bool RecvReply(uint32_t *pMsgId, uint32_t *pCode)
    {
        rawnet::Lead lead;
        if (!c.RecvSkippingKeepAlives(&lead) || (rawnet::get32(lead.data(), rawnet::kProp) & 0xF00u) != kTypeReply) {
            return false;
        }
        *pMsgId = rawnet::get32(lead.data(), rawnet::kMsgId);
        *pCode = rawnet::get32(lead.data(), rawnet::kContext);
        std::vector<uint8_t> rest(rawnet::get32(lead.data(), rawnet::kDataLen) -
                                  rawnet::get32(lead.data(), rawnet::kInExt));
        return rest.empty() || c.Recv(rest.data(), rest.size());
    }
};

// GET_VER: the 8-byte target id and an empty record, to the control group.
std::vector<uint8_t> GetVerFrame(uint32_t msgId)
{
    return rawnet::dataFrame(kTypeRequest, TGT_MSG_TYPE__GET_VER, CONT_NET__RECV_GROUP__CONTROL, msgId,
                             std::vector<uint8_t>(8, 0), true);
}

// A full-form lead block announcing dataLen payload bytes.
std::vector<uint8_t> Announce(uint32_t type, uint32_t context, uint32_t grp, uint32_t msgId, uint32_t dataLen)
{
    std::vector<uint8_t> lead = rawnet::dataFrame(type, context, grp, msgId, {}, false);
    rawnet::put32(lead.data(), rawnet::kDataLen, dataLen);
    return lead;
}

class KavNetLoadTest : public testing::Test {
protected:
    bool Start()
    {
        // Freed memory goes back at once, so that resident memory shows
        // what the server holds (an instrumented build keeps it otherwise).
        const char *pAsan = getenv("ASAN_OPTIONS");
        kav.env = {{"ASAN_OPTIONS", std::string(pAsan != nullptr ? pAsan : "") +
                                        ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
        return kav.Start();
    }

    void ExpectPoolsFull()
    {
        const KavRunPoolLine line = kav.StopAndReadPools();
        ASSERT_TRUE(line.bFound);
        EXPECT_EQ(line.recFree, line.recAll);
        EXPECT_EQ(line.ctxFree, line.ctxAll);
    }

    long RssKb()
    {
        std::ifstream in("/proc/" + std::to_string(kav.proc.pid) + "/status");
        std::string key;
        while (in >> key) {
            if (key == "VmRSS:") {
                long kb = 0;
                in >> kb;
                return kb;
            }
        }
        return -1;
    }

    KavRun kav{"kavload"};
};

// count GET_VER on a peer, at most window in flight (1: one at a time);
// every request must be answered once, with success (the control group's
// workers may answer them out of order).
bool RunGetVer(Peer &peer, uint32_t count, uint32_t window)
{
    std::atomic<bool> bOk{true};
    std::atomic<uint32_t> answered{0};
    std::thread reader([&] {
        std::vector<bool> seen(count, false);
        for (uint32_t i = 0; i < count; i++) {
            uint32_t msgId = 0;
            uint32_t code = 0;
            if (!peer.RecvReply(&msgId, &code) || msgId >= count || seen[msgId] || code != MOS_RC__SUCCESS) {
                bOk = false;
                return;
            }
            seen[msgId] = true;
            answered.store(i + 1, std::memory_order_release);
        }
    });
    // Frames go out in batches of up to 64, one write each.
    std::vector<uint8_t> batch;
    for (uint32_t next = 0; next < count && bOk;) {
        while (next - answered.load(std::memory_order_acquire) >= window && bOk) {
            std::this_thread::yield();
        }
        batch.clear();
        const uint32_t room = window - (next - answered.load(std::memory_order_acquire));
        for (uint32_t n = 0; n < std::min<uint32_t>(room, 64) && next < count; n++, next++) {
            const std::vector<uint8_t> frame = GetVerFrame(next);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        if (!batch.empty() && !peer.c.Send(batch)) {
            bOk = false;
        }
    }
    reader.join();
    return bOk && answered == count;
}

TEST_F(KavNetLoadTest, HundredThousandSequentialGetVerOnOneConnection)
{
    ASSERT_TRUE(Start());
    Peer peer;
    ASSERT_TRUE(peer.Open(kav.port, 0x1001));
    // Ten times as many as the server has records and contexts for.
    EXPECT_TRUE(RunGetVer(peer, 100000, 1));
    peer.c.Close();
    ExpectPoolsFull();
}

TEST_F(KavNetLoadTest, PipelinedGetVerFromEightConnectionsLeavesMemoryAsItWas)
{
    constexpr int kPeers = 8;
    ASSERT_TRUE(Start());
    std::vector<Peer> peers(kPeers);
    for (int i = 0; i < kPeers; i++) {
        ASSERT_TRUE(peers[i].Open(kav.port, 0x2000 + i));
    }
    auto runAll = [&](uint32_t count) {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (Peer &peer : peers) {
            // Far more in flight than the server has records: it must hold
            // the senders back, not fail.
            threads.emplace_back([&] { good += RunGetVer(peer, count, count) ? 1 : 0; });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        return good.load();
    };
    // Warm-up: every record and context has been used once.
    ASSERT_EQ(runAll(10000), kPeers);
    const long before = RssKb();
    ASSERT_GT(before, 0);
    EXPECT_EQ(runAll(100000), kPeers);
    const long after = RssKb();
    EXPECT_LE(after, before + before / 5) << "resident KiB before " << before << " after " << after;
    peers.clear();
    ExpectPoolsFull();
}

// What a frame that announces a group's largest payload does: it is taken
// and answered (whatever the code), or dropped without a reply.
struct MaxFrameCase {
    uint32_t grp;
    uint32_t bound;
    uint32_t context;
    bool bReply;
};

TEST_F(KavNetLoadTest, MaximalFramesOnEveryGroupKeepMemoryWithinTheGroupBounds)
{
    constexpr int kPeers = 12;
    const MaxFrameCase cases[] = {
        {CONT_NET__RECV_GROUP__CONTROL, CONT_NET__MAX_CONTROL_MSG_LEN, TGT_MSG_TYPE__GET_VER, true},
        {CONT_NET__RECV_GROUP__CONTROL_SEC, CONT_NET__MAX_CONTROL_MSG_LEN, TGT_MSG_TYPE__GET_VER, true},
        {CONT_NET__RECV_GROUP__INI_IO, CONT_NET__MAX_IO_MSG_LEN, TGT_MSG_TYPE__IO_READ_PRI, true},
        // A write whose length does not match its record is taken whole
        // and answered.
        {CONT_NET__RECV_GROUP__INI_IO, CONT_NET__MAX_IO_MSG_LEN, TGT_MSG_TYPE__IO_WRITE_PRI, true},
        {CONT_NET__RECV_GROUP__TGT_IO_MAIN, CONT_NET__MAX_IO_MSG_LEN, TGT_MSG_TYPE__IO_READ_SEC, true},
        {CONT_NET__RECV_GROUP__TGT_IO_COPY, CONT_NET__MAX_IO_MSG_LEN, TGT_MSG_TYPE__IO_WRITE_SEC, true},
        {CONT_NET__RECV_GROUP__KEEPALIVE, CONT_NET__MAX_KEEPALIVE_MSG_LEN, TGT_MSG_TYPE__IO_READ_PRI, true},
        {CONT_NET__RECV_GROUP__IXO, CONT_NET__MAX_CONTROL_MSG_LEN, TGT_MSG_TYPE__GET_VER, true},
        {CONT_NET__RECV_GROUP__WEX, CONT_NET__MAX_CONTROL_MSG_LEN, TGT_MSG_TYPE__GET_VER, true},
        // The manager's group on this side never has buffers.
        {CONT_NET__RECV_GROUP__RUD_CONTROL, CONT_NET__MAX_CONTROL_MSG_LEN, TGT_MSG_TYPE__GET_VER, false},
    };
    ASSERT_TRUE(Start());
    std::vector<Peer> peers(kPeers);
    for (int i = 0; i < kPeers; i++) {
        ASSERT_TRUE(peers[i].Open(kav.port, 0x3000 + i));
        ASSERT_TRUE(RunGetVer(peers[i], 100, 100));
    }
    const long before = RssKb();
    uint32_t msgId = 1000;
    for (const MaxFrameCase &tc : cases) {
        SCOPED_TRACE("group " + std::to_string(tc.grp) + " type " + std::to_string(tc.context));
        const std::vector<uint8_t> payload(tc.bound - 1, 0);
        // Every peer holds a frame with all but its last byte sent.
        for (Peer &peer : peers) {
            ASSERT_TRUE(peer.c.Send(Announce(kTypeRequest, tc.context, tc.grp, msgId, tc.bound)));
            ASSERT_TRUE(peer.c.Send(payload));
        }
        const long held = RssKb();
        EXPECT_LE(held, before + (long)kPeers * tc.bound / 1024 + 32 * 1024)
            << "resident KiB before " << before << " while held " << held;
        const uint8_t last = 0;
        for (Peer &peer : peers) {
            ASSERT_TRUE(peer.c.Send(&last, 1));
        }
        for (Peer &peer : peers) {
            uint32_t gotId = 0;
            uint32_t code = 0;
            if (tc.bReply) {
                ASSERT_TRUE(peer.RecvReply(&gotId, &code));
                EXPECT_EQ(gotId, msgId);
            }
            // The path goes on with the next frame.
            ASSERT_TRUE(peer.c.Send(GetVerFrame(msgId + 1)));
            ASSERT_TRUE(peer.RecvReply(&gotId, &code));
            EXPECT_EQ(gotId, msgId + 1);
        }
        msgId += 2;
    }
    peers.clear();
    ExpectPoolsFull();
}

// Frames beyond what may ever be received close the connection at their
// lead block; a small frame to no group is dropped and the path goes on.
// Replies nobody waits for and connections lost mid-frame give back their
// buffers and contexts.
TEST_F(KavNetLoadTest, FramesBeyondTheBoundsCloseTheConnection)
{
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t grp;
        uint32_t dataLen;
        bool bClosed;
    };
    const Case cases[] = {
        {"control group, one byte over", kTypeRequest, CONT_NET__RECV_GROUP__CONTROL, CONT_NET__MAX_CONTROL_MSG_LEN + 1,
         true},
        {"keep-alive group, one byte over", kTypeRequest, CONT_NET__RECV_GROUP__KEEPALIVE,
         CONT_NET__MAX_KEEPALIVE_MSG_LEN + 1, true},
        {"data group, one byte over", kTypeRequest, CONT_NET__RECV_GROUP__INI_IO, CONT_NET__MAX_IO_MSG_LEN + 1, true},
        {"no such group, over every bound", kTypeRequest, 5, CONT_NET__MAX_CONTROL_MSG_LEN + 1, true},
        {"unknown type, over every bound", kTypeUnknown, CONT_NET__RECV_GROUP__CONTROL,
         CONT_NET__MAX_CONTROL_MSG_LEN + 1, true},
        {"no such group, small", kTypeRequest, 5, 5000, false},
        {"unknown type, small", kTypeUnknown, CONT_NET__RECV_GROUP__CONTROL, 5000, false},
    };
    ASSERT_TRUE(Start());
    uint64_t conId = 0x4000;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Peer peer;
        ASSERT_TRUE(peer.Open(kav.port, conId++));
        ASSERT_TRUE(peer.c.Send(Announce(tc.type, TGT_MSG_TYPE__GET_VER, tc.grp, 7, tc.dataLen)));
        if (tc.bClosed) {
            EXPECT_TRUE(peer.c.ClosedWithin(5000));
            continue;
        }
        ASSERT_TRUE(peer.c.Send(std::vector<uint8_t>(tc.dataLen, 0)));
        ASSERT_TRUE(peer.c.Send(GetVerFrame(8)));
        uint32_t gotId = 0;
        uint32_t code = 0;
        ASSERT_TRUE(peer.RecvReply(&gotId, &code));
        EXPECT_EQ(gotId, 8u);
    }
    // A reply that no request waits for, then a request whose peer goes away
    // halfway through its payload: both give back what was taken for them.
    Peer peer;
    ASSERT_TRUE(peer.Open(kav.port, conId++));
    ASSERT_TRUE(peer.c.Send(rawnet::dataFrame(kTypeReply, MOS_RC__SUCCESS, CONT_NET__RECV_GROUP__CONTROL, 12345,
                                              std::vector<uint8_t>(300, 1), true)));
    ASSERT_TRUE(peer.c.Send(GetVerFrame(9)));
    uint32_t gotId = 0;
    uint32_t code = 0;
    ASSERT_TRUE(peer.RecvReply(&gotId, &code));
    EXPECT_EQ(gotId, 9u);
    auto loopsEnded = [&] {
        const std::string trace = kav.Trace();
        size_t n = 0;
        for (size_t at = trace.find("receive loop ended"); at != std::string::npos;
             at = trace.find("receive loop ended", at + 1)) {
            n++;
        }
        return n;
    };
    const size_t ended = loopsEnded();
    ASSERT_TRUE(peer.c.Send(Announce(kTypeRequest, TGT_MSG_TYPE__GET_VER, CONT_NET__RECV_GROUP__CONTROL, 10, 1000)));
    ASSERT_TRUE(peer.c.Send(std::vector<uint8_t>(500, 0)));
    peer.c.Close();
    EXPECT_TRUE(kavTest_WaitFor([&] { return loopsEnded() > ended; }));
    // The half-received request's record goes back as its path is torn
    // down, a little after the loop's last trace line; nothing shows it
    // from outside before the stop's pool balance.
    sleep(2);
    ExpectPoolsFull();
}

} // namespace
