// Epoll registration and event dispatch of the poll object.
#include "net/net_poll.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_sock.h"
#include "usr/mos_trace.h"

// Stands in for a callback the caller left out, so dispatch can call through the pointers without
// testing them for null.
void netPollEvt_Nop(PNetPoll_RegFd pRegFd)
{
    (void)pRegFd;
}

static void netPollEvt_ReadReady(PNetPoll_RegFd pRegFd)
{
    // evtReg is embedded in NetPoll, so the poll object is recovered from the block's own address
    // and needs no back pointer.
    PNetPoll pPoll = MOS_START_OF_STRUCT(pRegFd, NetPoll, os.evtReg);
    // Consumes the wake-up; epoll would otherwise keep reporting the descriptor readable if it is
    // level-triggered.
    mosNet_IoEvtRecv(&pPoll->os.epollEvt);
}

static void netPollEvt_ErrorCK(PNetPoll_RegFd pRegFd)
{
    MOS_PANIC("error event on the poll wake-up object");
    (void)pRegFd;
}

// Zeroing leaves magic at 0, which netPoll_AddSocket requires, and the list node unlinked. Must
// not be run on a block that is still registered, as that would wipe its magic and its place in
// the removal list.
void netPollRegFD_Init(PNetPoll_RegFd pRegFD, SOCKET sock, PNetPoll_EventCK pUnregDoneCK,
                       PNetPoll_EventCK pReadReadyCK, PNetPoll_EventCK pWriteReadyCK, PNetPoll_EventCK pErrorCK)
{
    memset(static_cast<void *>(pRegFD), 0, sizeof(*pRegFD));
    pRegFD->sock = sock;
    pRegFD->pUnregDoneCK = pUnregDoneCK != nullptr ? pUnregDoneCK : netPollEvt_Nop;
    pRegFD->pReadReadyCK = pReadReadyCK != nullptr ? pReadReadyCK : netPollEvt_Nop;
    pRegFD->pWriteReadyCK = pWriteReadyCK != nullptr ? pWriteReadyCK : netPollEvt_Nop;
    pRegFD->pErrorCK = pErrorCK != nullptr ? pErrorCK : netPollEvt_Nop;
}

// Builds the epoll set and then registers the poll object's own wake-up descriptor in it, so that
// netPoll_Wakeup can end a wait from another thread.
void netPoll_InitIntrn(PNetPoll pPoll)
{
    mosFastlock_Create(&pPoll->os.pollFastlock, 0);
    mosNet_EpollInit(&pPoll->os.epollSet.epollFd);
    pPoll->os.epollSet.pEvents =
        static_cast<struct epoll_event *>(calloc(NET_POLL__SOCKET_ARRAY__SIZE, sizeof(struct epoll_event)));
    MOS_ASSERT(pPoll->os.epollSet.pEvents != nullptr);
    MOS_ASSERT(mosNet_IoEvtCreate(&pPoll->os.epollEvt) == MOS_RC__SUCCESS);
    netPollRegFD_Init(&pPoll->os.evtReg, pPoll->os.epollEvt.readFD, nullptr, netPollEvt_ReadReady, nullptr,
                      netPollEvt_ErrorCK);
    // The wake-up block is registered by hand instead of through netPoll_AddSocket, which keeps it
    // out of numOfSocketsInArray: that counter covers callers' sockets.
    pPoll->os.evtReg.magic = NET_POLL__MAGIC;
    mosNet_EpollAddSocket(&pPoll->os.epollSet, pPoll->os.evtReg.sock, &pPoll->os.evtReg);
    // Read and error events on, write off: a writable wake-up descriptor would be reported without
    // pause.
    mosNet_EpollModSocket(&pPoll->os.epollSet, pPoll->os.evtReg.sock, &pPoll->os.evtReg, TRUE, FALSE, TRUE);
}

void netPoll_DestroyIntrn(PNetPoll pPoll)
{
    // Deregistration comes first, while both the wake-up descriptor and the epoll descriptor are
    // still open.
    mosNet_EpollRemSocket(&pPoll->os.epollSet, pPoll->os.evtReg.sock);
    pPoll->os.evtReg.magic = 0;
    // The wake-up object is either one eventfd or a pair of descriptors, and the flag tells which
    // fields to close.
    if (pPoll->os.epollEvt.bEventFd) {
        close(pPoll->os.epollEvt.eventFD);
    } else {
        close(pPoll->os.epollEvt.readFD);
        close(pPoll->os.epollEvt.writeFD);
    }
    close(pPoll->os.epollSet.epollFd);
    free(pPoll->os.epollSet.pEvents);
    pPoll->os.epollSet.pEvents = nullptr;
    mosFastlock_Destroy(&pPoll->os.pollFastlock);
}

void netPoll_Wakeup(PNetPoll pPoll)
{
    mosNet_IoEvtSend(&pPoll->os.epollEvt);
}

void netPoll_AddSocket(PNetPoll pPoll, PNetPoll_RegFd pReg)
{
    // Catches a block that is already registered; a removed one is back at 0 and may be added
    // again.
    MOS_ASSERT(pReg->magic == 0);
    // Set before the epoll call, because a polling thread may receive an event for the block at
    // once and asserts the magic.
    pReg->magic = NET_POLL__MAGIC;
    mosNet_EpollAddSocket(&pPoll->os.epollSet, pReg->sock, pReg);
    __atomic_add_fetch(&pPoll->dbgQuery.numOfSocketsInArray, 1, __ATOMIC_RELAXED);
}

void netPollRegFd_SetTriggers(PNetPoll pPoll, PNetPoll_RegFd pReg, BOOL bReadEvt, BOOL bWriteEvt, BOOL bErrorEvt)
{
    mosNet_EpollModSocket(&pPoll->os.epollSet, pReg->sock, pReg, bReadEvt, bWriteEvt, bErrorEvt);
}

void netPollRegFd_ModWriteCK(PNetPoll_RegFd pReg, PNetPoll_EventCK pWriteCK)
{
    // The release store pairs with the acquire load in netPoll_ExecuteEvents, so the handler may
    // be swapped while another thread polls.
    __atomic_store_n(&pReg->pWriteReadyCK, pWriteCK != nullptr ? pWriteCK : netPollEvt_Nop, __ATOMIC_RELEASE);
}

// Queues the removal; netPoll_ProcessToRemSockets carries it out on the polling side. The block
// must stay valid until its pUnregDoneCK runs, which is why the result is pending and not success.
Mos_RC netPoll_RemSocket(PNetPoll pPoll, PNetPoll_RegFd pReg)
{
    MOS_ASSERT(__atomic_load_n(&pPoll->dbgQuery.numOfSocketsInArray, __ATOMIC_RELAXED) != 0);
    MOS_ASSERT(pReg->magic == NET_POLL__MAGIC);
    __atomic_sub_fetch(&pPoll->dbgQuery.numOfSocketsInArray, 1, __ATOMIC_RELAXED);
    mosFastlock_Acquire(&pPoll->os.pollFastlock);
    // A second removal request for the same block would corrupt the list.
    MOS_ASSERT(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pReg->node));
    MOS_DLIST__ADD_NODE_AT_TAIL(&pPoll->os.remSocketList, &pReg->node);
    mosFastlock_Release(&pPoll->os.pollFastlock);
    // Without this the removal would wait until the current epoll wait ended by itself.
    netPoll_Wakeup(pPoll);
    return MOS_RC__PENDING;
}

void netPoll_ProcessToRemSockets(PNetPoll pPoll)
{
    // Spares the lock on the usual empty pass. An entry added just after this read is not lost,
    // since its netPoll_RemSocket call also sends a wake-up.
    if (__atomic_load_n(&pPoll->os.remSocketList.counter, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    NetPollRegFd_Anchor toRemove = {};
    mosFastlock_Acquire(&pPoll->os.pollFastlock);
    // The whole list is moved out under the lock, so the callbacks below run without it and may
    // themselves call netPoll_RemSocket.
    MOS_DLIST__APPEND_LIST_AT_TAIL(&toRemove, &pPoll->os.remSocketList);
    mosFastlock_Release(&pPoll->os.pollFastlock);
    for (;;) {
        NetPollRegFd_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&toRemove);
        if (pNode == nullptr) {
            break;
        }
        PNetPoll_RegFd pReg = MOS_START_OF_STRUCT(pNode, NetPoll_RegFd, node);
        mosNet_EpollRemSocket(&pPoll->os.epollSet, pReg->sock);
        MOS_ASSERT(pReg->magic == NET_POLL__MAGIC);
        pReg->magic = 0;
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "socket %d with registration block %p successfully removed from poll",
                  pReg->sock, pReg);
        MOS_ASSERT(pReg->pUnregDoneCK != nullptr);
        // Comes last, with the block unlinked and its magic cleared: the callback may reuse or
        // release it, so nothing here touches pReg afterwards.
        pReg->pUnregDoneCK(pReg);
    }
}

// numEvents is the count from the preceding netPoll_Poll and must not exceed
// NET_POLL__SOCKET_ARRAY__SIZE, the length of pEvents.
void netPoll_ExecuteEvents(PNetPoll pPoll, UINT32 numEvents)
{
    for (UINT32 i = 0; i < numEvents; i++) {
        struct epoll_event *pEvent = &pPoll->os.epollSet.pEvents[i];
        PNetPoll_RegFd pRegFD = static_cast<PNetPoll_RegFd>(pEvent->data.ptr);
        // The literal has to equal NET_POLL__MAGIC, which registration stores in the block.
        MOS_ASSERT(pRegFD->magic == 0x123410cafa104321LL);
        // The three tests are independent: EPOLLHUP with EPOLLIN runs pErrorCK and then
        // pReadReadyCK on the same block. An error handler can still call netPoll_RemSocket, as
        // that merely queues the block.
        if (pEvent->events & (EPOLLERR | EPOLLHUP)) {
            pRegFD->pErrorCK(pRegFD);
        }
        if (pEvent->events & EPOLLOUT) {
            __atomic_load_n(&pRegFD->pWriteReadyCK, __ATOMIC_ACQUIRE)(pRegFD);
        }
        if (pEvent->events & EPOLLIN) {
            pRegFD->pReadReadyCK(pRegFD);
        }
    }
}

int netPoll_Poll(PNetPoll pPoll, int timeoutMilli)
{
    // Removals are finished before the wait refills pEvents, so a new batch holds no pointer to a
    // block already handed back. The previous batch must have been dispatched by then.
    netPoll_ProcessToRemSockets(pPoll);
    return mosNet_Epoll(&pPoll->os.epollSet, NET_POLL__SOCKET_ARRAY__SIZE, timeoutMilli);
}
