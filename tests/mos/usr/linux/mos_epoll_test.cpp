/*
 * Tests the epoll wrappers and the wake-up event used to interrupt a wait from another thread.
 * EpollSet owns the epoll descriptor and the event array; a descriptor is first added without
 * events and then modified to choose what it reports. The wake-up tests run once with an event
 * descriptor and once with a pipe, and the remaining ones cover a signal during the wait and the
 * events of a connected socket. The pointer given at registration comes back in the event, which
 * is how the tests tell whose event it is.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "support/net_loopback.h"
#include "usr/linux/mos_epoll.h"
#include "usr/linux/mos_sock.h"

namespace {

const int kWaitMs = 5000; // bounds a broken run; a working one never waits it out

// An epoll set with room for a few events, closed at the end.
class EpollSet {
public:
    // arr_.pEvents points into this same object, so an EpollSet must stay where it was built and
    // not be copied.
    EpollSet()
    {
        mosNet_EpollInit(&arr_.epollFd);
        arr_.pEvents = events_;
    }
    ~EpollSet() { close(arr_.epollFd); }
    OsNet_EpollFdArr *Arr() { return &arr_; }
    // The 4 must match the length of events_, since the kernel may fill that many entries.
    int Wait(int timeoutMs) { return mosNet_Epoll(&arr_, 4, timeoutMs); }
    const epoll_event &Event(int i) const { return events_[i]; }

private:
    OsNet_EpollFdArr arr_;
    epoll_event events_[4];
};

// An event descriptor serves as both ends and is closed once; a pipe has two descriptors to close.
void CloseIoEvt(const MosNet_IoEvt &evt)
{
    close(evt.readFD);
    if (!evt.bEventFd) {
        close(evt.writeFD);
    }
}

// The kernel's event descriptor, and the pipe that stands in where there is
// none (built by hand: the kernel here always has event descriptors).
MosNet_IoEvt MakeIoEvt(bool bPipe)
{
    MosNet_IoEvt evt;
    if (!bPipe) {
        EXPECT_EQ(mosNet_IoEvtCreate(&evt), MOS_RC__SUCCESS);
        EXPECT_TRUE(evt.bEventFd);
        return evt;
    }
    int ends[2];
    // Non-blocking, because the drain test reads an empty descriptor and expects -1 at once; a
    // blocking read would hang there.
    EXPECT_EQ(pipe2(ends, O_NONBLOCK), 0);
    evt.bEventFd = FALSE;
    evt.readFD = ends[0];
    evt.writeFD = ends[1];
    return evt;
}

class IoEvtTest : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Kinds, IoEvtTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Pipe" : "EventFd");
                         });

TEST_P(IoEvtTest, WakeUpFromAnotherThreadIsSeenOnceAndDrained)
{
    MosNet_IoEvt evt = MakeIoEvt(GetParam());
    EXPECT_NE(fcntl(evt.readFD, F_GETFL) & O_NONBLOCK, 0);
    EpollSet set;
    // Just the address matters: it is the tag expected back in data.ptr.
    int ctxt = 0;
    mosNet_EpollAddSocket(set.Arr(), evt.readFD, &ctxt);
    mosNet_EpollModSocket(set.Arr(), evt.readFD, &ctxt, TRUE, FALSE, TRUE);
    EXPECT_EQ(set.Wait(0), 0) << "nothing sent yet";

    std::thread sender([&evt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 3; i++) {
            mosNet_IoEvtSend(&evt);
        }
    });
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    EXPECT_EQ(set.Event(0).data.ptr, &ctxt);
    EXPECT_TRUE(set.Event(0).events & EPOLLIN);
    // The wait may return after the first of the three sends. Joining here puts all three in
    // before the drain; a late one would otherwise show up as an undrained wake-up.
    sender.join();

    mosNet_IoEvtRecv(&evt);
    // Eight bytes wide because an event descriptor rejects shorter reads, and the -1 below would
    // then prove nothing about draining.
    UINT64 left;
    EXPECT_EQ(read(evt.readFD, &left, sizeof(left)), -1) << "every wake-up drained";
    EXPECT_EQ(set.Wait(0), 0) << "edge-triggered: no new event without a new send";

    mosNet_IoEvtSend(&evt);
    ASSERT_EQ(set.Wait(0), 1);
    mosNet_IoEvtRecv(&evt);
    CloseIoEvt(evt);
}

TEST_P(IoEvtTest, RemovedDescriptorReportsNothing)
{
    MosNet_IoEvt evt = MakeIoEvt(GetParam());
    EpollSet set;
    mosNet_EpollAddSocket(set.Arr(), evt.readFD, nullptr);
    mosNet_EpollModSocket(set.Arr(), evt.readFD, nullptr, TRUE, FALSE, FALSE);
    mosNet_EpollRemSocket(set.Arr(), evt.readFD);
    mosNet_IoEvtSend(&evt);
    EXPECT_EQ(set.Wait(0), 0);
    CloseIoEvt(evt);
}

void NoOpHandler(int) {}

// A signal that lands in the wait does not end it early.
TEST(EpollTest, WaitGoesOnAfterASignal)
{
    struct sigaction action = {};
    action.sa_handler = NoOpHandler; // no SA_RESTART: epoll_wait returns EINTR
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    MosNet_IoEvt evt;
    ASSERT_EQ(mosNet_IoEvtCreate(&evt), MOS_RC__SUCCESS);
    EpollSet set;
    mosNet_EpollAddSocket(set.Arr(), evt.eventFD, &evt);
    mosNet_EpollModSocket(set.Arr(), evt.eventFD, &evt, TRUE, FALSE, FALSE);

    // The signal is aimed at this very thread; one sent to the process could be delivered to
    // another thread and leave the wait untouched.
    pthread_t waiter = pthread_self();
    std::thread other([&evt, waiter] {
        // The first pause lets the main thread get into its wait before the signal. The second
        // keeps signal and event apart, so a wait ended by the signal would return without the one
        // event expected.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(waiter, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mosNet_IoEvtSend(&evt);
    });
    EXPECT_EQ(set.Wait(kWaitMs), 1);
    EXPECT_EQ(set.Event(0).data.ptr, &evt);
    other.join();
    // Signal handlers belong to the whole process, so the old one is put back for later tests.
    sigaction(SIGUSR2, &previous, nullptr);
    CloseIoEvt(evt);
}

// The three event choices of a socket: readable, writable, hang-up.
TEST(EpollTest, SocketReportsTheEventsItWasModifiedFor)
{
    int client;
    int server;
    ASSERT_TRUE(kavTest_ConnectedPair(AF_INET, &client, &server));
    osNet_ChangeBlockMode(server, TRUE);
    EpollSet set;
    int ctxt = 0;
    mosNet_EpollAddSocket(set.Arr(), server, &ctxt);
    EXPECT_EQ(set.Wait(0), 0) << "added without events";

    // A fresh connection has room in its send buffer, so it is writable at once and a wait of 0 is
    // enough.
    mosNet_EpollModSocket(set.Arr(), server, &ctxt, FALSE, TRUE, FALSE);
    ASSERT_EQ(set.Wait(0), 1);
    EXPECT_EQ(set.Event(0).events, (UINT32)EPOLLOUT);

    mosNet_EpollModSocket(set.Arr(), server, &ctxt, TRUE, FALSE, FALSE);
    EXPECT_EQ(set.Wait(0), 0) << "nothing to read yet";
    ASSERT_EQ(osNet_SendFull(client, "ping", 4), MOS_RC__SUCCESS);
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    EXPECT_EQ(set.Event(0).events, (UINT32)EPOLLIN);
    EXPECT_EQ(set.Event(0).data.ptr, &ctxt);

    mosNet_EpollModSocket(set.Arr(), server, &ctxt, FALSE, FALSE, TRUE);
    // The check below relies on the close resetting the connection: an orderly close by the peer
    // shuts one direction and raises neither EPOLLERR nor EPOLLHUP on the server.
    osNet_SetSockOpt_Linger(client);
    osNet_Close(client);
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    EXPECT_TRUE(set.Event(0).events & (EPOLLERR | EPOLLHUP));
    EXPECT_FALSE(set.Event(0).events & EPOLLOUT);
    close(server);
}

} // namespace
