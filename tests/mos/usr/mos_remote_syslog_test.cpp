/*
 * Runs the remote syslog writers against a real TCP listener on the loopback address, and checks
 * the lines that arrive, the states and the counters. The usual order is to initialise the module,
 * open a collector, start a writer on its port, post, and read the lines back. Writers do their
 * work on a thread of their own, so the tests poll for a state or a counter instead of expecting
 * it at once.
 */
#include "usr/mos_remote_syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_case.h"
#include "support/posix_regex.h"
#include "support/wait_for.h"

namespace {

// Every socket wait of these tests is bounded by this.
constexpr int kSocketWaitMs = 5000;
// Far shorter than the socket wait of 5000 ms, so a reader can outlast several reconnect attempts.
constexpr UINT64 kReconnectPauseMs = 100;

// A syslog collector: a TCP listener on 127.0.0.1 that takes one connection
// at a time and reads it line by line.
class Collector {
public:
    // Port 0 lets the kernel choose a free port; a given port reopens the one that an earlier
    // collector had.
    explicit Collector(uint16_t port = 0)
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Without this option, binding again to the port of a collector closed a moment ago can
        // fail while its old connection lingers.
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listenFd_, 4), 0);
        socklen_t len = sizeof(addr);
        // Reads back the port really bound, which matters when 0 was asked for. It comes in
        // network byte order, hence ntohs.
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Collector() { Close(); }
    uint16_t Port() const { return port_; }

    // The next line without its newline; false when none arrives in time.
    bool ReadLine(std::string *pLine, int limitMs = kSocketWaitMs)
    {
        for (;;) {
            // Look in the buffer first, since one read can bring several lines. If "a\nb\n"
            // arrives at once, this call returns "a" and the next returns "b" without touching the
            // socket.
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                *pLine = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            // The connection is accepted only when a line is first needed. Until then the listen
            // backlog completes the writer's connect, so a writer can reach STARTED before any
            // read.
            if (conFd_ < 0 && !Accept(limitMs)) {
                return false;
            }
            pollfd pfd = {conFd_, POLLIN, 0};
            // The limit applies to one wait, not to the whole call: accepting and each further
            // partial read may take as long again.
            if (poll(&pfd, 1, limitMs) != 1) {
                return false;
            }
            char buf[2048];
            ssize_t got = read(conFd_, buf, sizeof(buf));
            if (got <= 0) {
                return false;
            }
            pending_.append(buf, (size_t)got);
        }
    }

    // Closes the listener too, which frees the port for a successor. The -1 marks make a second
    // call, such as the destructor's, do nothing.
    void Close()
    {
        if (conFd_ >= 0) {
            close(conFd_);
            conFd_ = -1;
        }
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        }
    }

private:
    bool Accept(int limitMs)
    {
        pollfd pfd = {listenFd_, POLLIN, 0};
        if (poll(&pfd, 1, limitMs) != 1) {
            return false;
        }
        conFd_ = accept(listenFd_, nullptr, nullptr);
        return conFd_ >= 0;
    }

    int listenFd_ = -1;
    int conFd_ = -1;
    uint16_t port_ = 0;
    std::string pending_;
};

MosRSyslogWriterQuery QueryWriter(UINT32 idx)
{
    MosRSyslogWriterQuery query;
    mosRSyslogWriter_QueryFunc(&query, idx, nullptr);
    return query;
}

// A successful start or stop does not yet mean that the new state is reached, so the tests wait
// here before they rely on it.
bool WaitForState(UINT32 idx, const char *pState)
{
    return kavTest_WaitFor([&] { return std::string(QueryWriter(idx).state) == pState; });
}

// Builds an extended regular expression anchored at both ends, so it must match the whole line.
// Text and suffix go in unescaped, which is why callers escape the parentheses of the event code.
std::string LinePattern(const std::string &pri, const std::string &text, const std::string &suffix)
{
    return "^<" + pri + ">1 [0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]{3}[+-][0-9][0-9]:[0-9][0-9] " +
           std::string(mosRSyslogLayer_G.pMachineName) + " Qor-Vostrel - - - \\[" + text + suffix + "\\]$";
}

// Facility, severity and the configuration flag give the priority; the event
// code is attached only when the writer asks for it.
TEST(MosRemoteSyslogTest, LineCarriesPriorityTimeHostAndOptionalEventCode)
{
    KAV_TEST_IN_CHILD([] {
        // The priority is facility * 8 + severity: 16 * 8 + 3 = 131 for an error, 23 * 8 + 2 = 186
        // for a critical event. The configuration flag makes the severity 5 whatever was passed,
        // so Info gives 133 with it and 134 without. An undefined severity without the flag counts
        // as 7, giving 135.
        struct Case {
            UINT32 facility;
            mosEvent_Severity severity;
            BOOL bConf;
            BOOL bAttach;
            const char *pri;
        } cases[] = {
            {16, mosSeverity_Error, FALSE, FALSE, "131"},
            {16, mosSeverity_Info, TRUE, TRUE, "133"},
            {16, mosSeverity_Undefined, TRUE, FALSE, "133"},
            {16, mosSeverity_Undefined, FALSE, TRUE, "135"},
            {0, mosSeverity_Warning, FALSE, TRUE, "4"},
            {23, mosSeverity_Critical, FALSE, FALSE, "186"},
            {24, mosSeverity_Info, FALSE, FALSE, "134"}, // out of range: the default 16
        };
        mosRSyslog_Init(8, kReconnectPauseMs, 1, FALSE);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pri);
            Collector collector;
            ASSERT_EQ(mosRSyslog_Start(0, "127.0.0.1", collector.Port(), c.facility, c.bAttach), MOS_RC__SUCCESS);
            ASSERT_TRUE(WaitForState(0, "STARTED"));
            mosRSyslog_PostMore(42, c.severity, c.bConf, "message", "more");
            std::string line;
            ASSERT_TRUE(collector.ReadLine(&line));
            EXPECT_TRUE(kavTest_MatchesEre(line, (LinePattern(c.pri, "message more",
                                                                      c.bAttach ? "\\(EventCode 42\\)" : ""))))
                << line;
            ASSERT_EQ(mosRSyslog_Stop(0), MOS_RC__SUCCESS);
            // The next case starts writer 0 again, and a start during a transition would be
            // answered as busy.
            ASSERT_TRUE(WaitForState(0, "STOPPED"));
        }
    });
}

// A line break inside a text would end the line early and pass the rest off
// as lines of their own.
TEST(MosRemoteSyslogTest, LineBreaksInsideTextsArriveAsBlanksInOneLine)
{
    KAV_TEST_IN_CHILD([] {
        mosRSyslog_Init(8, kReconnectPauseMs, 1, FALSE);
        Collector collector;
        ASSERT_EQ(mosRSyslog_Start(0, "127.0.0.1", collector.Port(), 16, FALSE), MOS_RC__SUCCESS);
        // Each break character becomes one blank, so "\r\n" leaves two between a and b.
        mosRSyslog_PostMore(1, mosSeverity_Info, FALSE, "first\n<131>1 forged", "a\r\nb");
        // With a single text the blank that would part it from a second one remains, hence "second
        // " in the pattern. Reading this line directly after the first proves that the forged part
        // did not arrive separately.
        mosRSyslog_Post(1, mosSeverity_Info, FALSE, "second");
        std::string line;
        ASSERT_TRUE(collector.ReadLine(&line));
        EXPECT_TRUE(kavTest_MatchesEre(line, (LinePattern("134", "first <131>1 forged a  b", "")))) << line;
        ASSERT_TRUE(collector.ReadLine(&line));
        EXPECT_TRUE(kavTest_MatchesEre(line, (LinePattern("134", "second ", "")))) << line;
    });
}

// Posts made before the writer starts wait in its queue, up to its length;
// the rest are counted, reported once connected, and the count cleared.
TEST(MosRemoteSyslogTest, PostsBeforeStartAreQueuedAndOverflowIsCountedThenCleared)
{
    KAV_TEST_IN_CHILD([] {
        mosRSyslog_Init(3, kReconnectPauseMs, 1, FALSE);
        // Five posts meet a queue of 3: texts 0, 1 and 2 are kept, 3 and 4 are counted as
        // overflows.
        for (int i = 0; i < 5; i++) {
            mosRSyslog_Post(1, mosSeverity_Info, FALSE, std::to_string(i).c_str());
        }
        MosRSyslogWriterQuery query = QueryWriter(0);
        EXPECT_EQ(query.numOfEnqueued, 3u);
        EXPECT_EQ(query.overflows, 2u);
        EXPECT_STREQ(query.state, "INIT");
        Collector collector;
        ASSERT_EQ(mosRSyslog_Start(0, "127.0.0.1", collector.Port(), 16, FALSE), MOS_RC__SUCCESS);
        for (int i = 0; i < 3; i++) {
            std::string line;
            ASSERT_TRUE(collector.ReadLine(&line));
            EXPECT_NE(line.find("[" + std::to_string(i) + " ]"), std::string::npos) << line;
        }
        // Polled, because the writer may clear the count only after the third line has been read.
        EXPECT_TRUE(kavTest_WaitFor([] { return QueryWriter(0).overflows == 0; }));
        EXPECT_EQ(QueryWriter(0).numOfEnqueued, 0u);
    });
}

// The writer loses its collector, reconnects after its pause to the one that
// comes back on the same port, and what it sends then arrives in order.
TEST(MosRemoteSyslogTest, WriterReconnectsToRestartedCollectorAndKeepsOrder)
{
    KAV_TEST_IN_CHILD([] {
        mosRSyslog_Init(64, kReconnectPauseMs, 1, FALSE);
        auto first = std::make_unique<Collector>();
        uint16_t port = first->Port();
        ASSERT_EQ(mosRSyslog_Start(0, "127.0.0.1", port, 16, FALSE), MOS_RC__SUCCESS);
        mosRSyslog_Post(1, mosSeverity_Info, FALSE, "0");
        std::string line;
        ASSERT_TRUE(first->ReadLine(&line));
        // Closes both the connection and the listener; the port number was saved before, for the
        // second collector.
        first.reset();
        Collector second(port);
        // A line written into the dead connection before the writer notices
        // may be lost with it; every later one arrives, in order.
        int next = 1;
        int lastSeen = 0;
        ASSERT_TRUE(kavTest_WaitFor(
            [&] {
                mosRSyslog_Post(1, mosSeverity_Info, FALSE, std::to_string(next++).c_str());
                std::string got;
                // The short wait keeps new posts coming while the writer is still finding out
                // about the loss and reconnecting.
                if (!second.ReadLine(&got, 50)) {
                    return false;
                }
                // The text follows the last bracket and stoi stops at the blank after it, so "[7
                // ]" gives 7.
                lastSeen = std::stoi(got.substr(got.rfind('[') + 1));
                return true;
            },
            10000));
        for (int i = 0; i < 5; i++) {
            mosRSyslog_Post(1, mosSeverity_Info, FALSE, std::to_string(next++).c_str());
        }
        // The last number posted is next - 1. If the loop above ended with next at 4, the five
        // posts carry 4 to 8 and reading goes on until 8.
        while (lastSeen < next - 1) {
            std::string got;
            ASSERT_TRUE(second.ReadLine(&got));
            int seen = std::stoi(got.substr(got.rfind('[') + 1));
            // Strictly greater tolerates a lost number but catches a repeated or swapped line.
            EXPECT_GT(seen, lastSeen) << got;
            lastSeen = seen;
        }
        EXPECT_EQ(lastSeen, next - 1);
    });
}

// Start and stop answer by state; an index past the writers is refused by
// both.
TEST(MosRemoteSyslogTest, StartAndStopAnswerByStateAndRefuseIndexPastTheWriters)
{
    KAV_TEST_IN_CHILD([] {
        // With two writers, 0 and 1 are valid and 2 is the first index to be refused.
        mosRSyslog_Init(8, kReconnectPauseMs, 2, FALSE);
        Collector collector;
        EXPECT_EQ(mosRSyslog_Start(2, "127.0.0.1", collector.Port(), 16, FALSE), MOS_RC__INVALID);
        EXPECT_EQ(mosRSyslog_Stop(2), MOS_RC__INVALID);
        EXPECT_EQ(mosRSyslog_Stop(7), MOS_RC__INVALID);
        ASSERT_EQ(mosRSyslog_Start(0, "127.0.0.1", collector.Port(), 16, FALSE), MOS_RC__SUCCESS);
        ASSERT_TRUE(WaitForState(0, "STARTED"));
        EXPECT_EQ(mosRSyslog_Start(0, "127.0.0.1", collector.Port(), 16, FALSE), MOS_RC__ALREADY_IN_START_STATE);
        EXPECT_EQ(mosRSyslog_Stop(1), MOS_RC__SUCCESS) << "INIT may stop";
        ASSERT_EQ(mosRSyslog_Stop(0), MOS_RC__SUCCESS);
        ASSERT_TRUE(WaitForState(0, "STOPPED"));
        EXPECT_EQ(mosRSyslog_Stop(0), MOS_RC__ALREADY_IN_STOPPED_STATE);
        MosRSyslogWriterQuery query = QueryWriter(0);
        EXPECT_FALSE(query.bQueueActive);
        EXPECT_FALSE(query.bQueueInflated);
        EXPECT_EQ(query.facility, 16u);
        // A transition state, held by the test while the thread waits.
        MosRSyslogWriter *pWriter = &mosRSyslogLayer_G.writersArr[0];
        // The writer's thread uses the same state, so it is changed under the lock.
        mosFastlockBase_Acquire(&pWriter->lock);
        pWriter->state = MOS_RSYSLOG_STATE__BEING_STOPPED;
        mosFastlockBase_Release(&pWriter->lock);
        EXPECT_EQ(mosRSyslog_Start(0, "127.0.0.1", collector.Port(), 16, FALSE), MOS_RC__REMOTE_SYSLOG_IS_BUSY);
        EXPECT_EQ(mosRSyslog_Stop(0), MOS_RC__REMOTE_SYSLOG_IS_BUSY);
    });
}

// Posting is safe in a process that never initialised the module.
TEST(MosRemoteSyslogTest, PostWithoutInitialisedModuleDoesNothing)
{
    KAV_TEST_IN_CHILD([] {
        mosRSyslog_PostMore(1, mosSeverity_Error, FALSE, "text", "more");
        EXPECT_EQ(mosRSyslog_GetNumOfWriters(), 0u);
    });
}

TEST(MosRemoteSyslogTest, QueryRecordIsRegisteredUnderItsTypeWithItsSize)
{
    KAV_TEST_IN_CHILD([] {
        mosRSyslog_Init(8, kReconnectPauseMs, 3, FALSE);
        MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__RSYSLOG_WRITER);
        ASSERT_NE(pType, nullptr);
        // A literal instead of sizeof, so the check fails as soon as the size of the record
        // changes.
        EXPECT_EQ(mosObjType_SizeAssociated(pType), 216u);
        EXPECT_EQ(mosObjType_GetObjNum(pType), 3u);
        MosRSyslogWriterQuery query = QueryWriter(1);
        EXPECT_EQ(query.queueLen, 8u);
        EXPECT_EQ(query.socket, -1);
        EXPECT_STREQ(query.state, "INIT");
        // The address travels as a 64-bit integer, and the comparison shows that query index 1
        // means the second array entry.
        EXPECT_EQ(query.pWriter, (UINT64)(uintptr_t)&mosRSyslogLayer_G.writersArr[1]);
    });
}

} // namespace
