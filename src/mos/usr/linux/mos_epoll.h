// Epoll sets and wake-up objects for a thread that waits on many sockets.
// The set, its event array and the wake-up object belong to the caller;
// nothing here closes or frees them.
#pragma once

#include <sys/epoll.h>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_net_addr.h"

// Size hint for the kernel, which ignores it since Linux 2.6.8.
#define MOS_NET__EPOLL_SIZE_HINT 1024

typedef struct _OsNet_EpollFdArr {
    SOCKET epollFd;
    struct epoll_event *pEvents; // the caller's array, sized for mosNet_Epoll
} OsNet_EpollFdArr;

// Wakes a thread out of epoll from any thread. An event descriptor, or a
// pipe where the kernel has none.
typedef struct _MosNet_IoEvt {
    BOOL bEventFd;
    union {
        struct {
            int readFD; // what the owner waits on
            int writeFD;
        };
        int eventFD; // shares its place with readFD
    };
} MosNet_IoEvt;

// A new epoll set into *pFd.
void mosNet_EpollInit(SOCKET *pFd);
// Adds fd edge-triggered with no events yet; pCtxt comes back in the event's
// data word.
void mosNet_EpollAddSocket(OsNet_EpollFdArr *pArr, SOCKET fd, void *pCtxt);
// The events fd is to report (edge-triggered): readable, writable, and error
// or hang-up.
void mosNet_EpollModSocket(OsNet_EpollFdArr *pArr, SOCKET fd, void *pCtxt, BOOL bRcvEvt, BOOL bSendEvt,
                           BOOL bErrEvt);
void mosNet_EpollRemSocket(OsNet_EpollFdArr *pArr, SOCKET fd);
// Waits up to timeoutInMilis ms (-1: for ever) for at most numOfFd events
// into pArr->pEvents, waiting again after a signal; the number ready.
int mosNet_Epoll(OsNet_EpollFdArr *pArr, UINT32 numOfFd, int timeoutInMilis);

// A non-blocking wake-up object: MOS_RC__SUCCESS, or MOS_RC__ERROR when
// neither an event descriptor nor a pipe can be had.
Mos_RC mosNet_IoEvtCreate(MosNet_IoEvt *pIoEvt);
// Makes the object readable; callable from any thread.
void mosNet_IoEvtSend(MosNet_IoEvt *pIoEvt);
// Drains every wake-up sent so far; only the owner calls it.
void mosNet_IoEvtRecv(MosNet_IoEvt *pIoEvt);
