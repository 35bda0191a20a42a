/*
 * Wraps an epoll set whose sockets are all edge-triggered, and gives other threads a way to wake
 * its waiter. Add, modify and remove go through one helper that asserts success, so a set must be
 * initialised before use. A wake-up object is an eventfd, or a pipe as fallback; the send side
 * writes 8 bytes and the owner reads until nothing is left.
 */
#include "usr/linux/mos_epoll.h"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"
#include "usr/linux/mos_sock.h"

void mosNet_EpollInit(SOCKET *pFd)
{
    *pFd = epoll_create(MOS_NET__EPOLL_SIZE_HINT);
    MOS_ASSERT(*pFd != INVALID_SOCKET);
}

static void mosNet_EpollCtl(OsNet_EpollFdArr *pArr, int op, SOCKET fd, void *pCtxt, UINT32 events)
{
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = events;
    event.data.ptr = pCtxt;
    int ret = epoll_ctl(pArr->epollFd, op, fd, &event);
    // Adding an fd twice, or changing or removing one that was not added, fails in the kernel and
    // stops here.
    MOS_ASSERT(ret == 0);
}

void mosNet_EpollAddSocket(OsNet_EpollFdArr *pArr, SOCKET fd, void *pCtxt)
{
    mosNet_EpollCtl(pArr, EPOLL_CTL_ADD, fd, pCtxt, EPOLLET);
}

void mosNet_EpollModSocket(OsNet_EpollFdArr *pArr, SOCKET fd, void *pCtxt, BOOL bRcvEvt, BOOL bSendEvt,
                           BOOL bErrEvt)
{
    // The mask replaces the previous one, and pCtxt replaces the stored pointer, so callers pass
    // the complete wanted state each time.
    UINT32 events = EPOLLET;
    if (bRcvEvt) {
        events |= EPOLLIN;
    }
    if (bSendEvt) {
        events |= EPOLLOUT;
    }
    if (bErrEvt) {
        events |= EPOLLERR | EPOLLHUP;
    }
    mosNet_EpollCtl(pArr, EPOLL_CTL_MOD, fd, pCtxt, events);
}

void mosNet_EpollRemSocket(OsNet_EpollFdArr *pArr, SOCKET fd)
{
    mosNet_EpollCtl(pArr, EPOLL_CTL_DEL, fd, nullptr, 0);
}

int mosNet_Epoll(OsNet_EpollFdArr *pArr, UINT32 numOfFd, int timeoutInMilis)
{
    for (;;) {
        int ready = epoll_wait(pArr->epollFd, pArr->pEvents, (int)numOfFd, timeoutInMilis);
        // Zero means the timeout passed without an event.
        if (ready >= 0) {
            return ready;
        }
        if (errno != EINTR) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Epoll error %u", (UINT32)errno);
            MOS_PANIC("Epoll error");
        }
    }
}

Mos_RC mosNet_IoEvtCreate(MosNet_IoEvt *pIoEvt)
{
    memset(pIoEvt, 0, sizeof(*pIoEvt));
    int fd = eventfd(0, 0);
    if (fd != -1) {
        // mosNet_IoEvtRecv ends its loop on EAGAIN; on a blocking descriptor it would hang once
        // drained.
        osNet_ChangeBlockMode(fd, TRUE);
        pIoEvt->bEventFd = TRUE;
        pIoEvt->eventFD = fd;
        return MOS_RC__SUCCESS;
    }
    int ends[2];
    if (pipe(ends) != 0) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Failed to create pipe with error %u", (UINT32)errno);
        return MOS_RC__ERROR;
    }
    osNet_ChangeBlockMode(ends[0], TRUE);
    osNet_ChangeBlockMode(ends[1], TRUE);
    pIoEvt->bEventFd = FALSE;
    pIoEvt->readFD = ends[0];
    pIoEvt->writeFD = ends[1];
    return MOS_RC__SUCCESS;
}

void mosNet_IoEvtSend(MosNet_IoEvt *pIoEvt)
{
    const UINT64 one = 1;
    int fd = pIoEvt->bEventFd ? pIoEvt->eventFD : pIoEvt->writeFD;
    for (;;) {
        ssize_t written = write(fd, &one, sizeof(one));
        // Eight bytes are below the pipe's atomic write size, so a wake-up is written whole or not
        // at all.
        if (written == (ssize_t)sizeof(one)) {
            return;
        }
        // A full pipe empties as soon as its owner drains it.
        if (written == -1 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "eventFD send error %u", written == -1 ? (UINT32)errno : 0U);
        MOS_PANIC("eventFD send error");
    }
}

void mosNet_IoEvtRecv(MosNet_IoEvt *pIoEvt)
{
    int fd = pIoEvt->bEventFd ? pIoEvt->eventFD : pIoEvt->readFD;
    for (;;) {
        UINT64 value;
        ssize_t got = read(fd, &value, sizeof(value));
        // After three sends an eventfd yields their sum in one read, while a pipe needs three
        // reads; looping until EAGAIN covers both.
        if (got == (ssize_t)sizeof(value)) {
            continue;
        }
        if (got == -1 && errno == EAGAIN) {
            return;
        }
        MOS_ASSERT_DESC(got == -1 && errno == EINTR, "eventFD receive error");
    }
}
