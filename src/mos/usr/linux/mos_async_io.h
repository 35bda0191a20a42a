// Linux side of asynchronous disk I/O: the kernel's native AIO (libaio)
// behind a replaceable table of its four calls, submission to the kernel,
// the per-file submitter threads of a non-native context and the reaper
// threads that collect completions.
//
// The table lets tests put a wrapper around the kernel that refuses with
// EAGAIN, accepts only part of a batch or fails, which the real kernel does
// only under load.
#pragma once

#include <libaio.h>

#include "mos_async_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"

struct _MosAsyncIO;
struct _MosAsyncIO_File;
struct _MosAsyncIO_Req;

// The kernel control block of one request; its data field points back at
// the request.
typedef struct iocb MosAsyncIO_OsReq;
// Requests are linked through their MosAsyncObj node.
typedef MosAsyncObj_Anchor MosAsyncIOReq_Anchor;

// The kernel calls, with libaio's conventions: a negative errno on failure.
typedef struct _MosAsyncIO_KernelOps {
    int (*pSetup)(int maxEvents, io_context_t *pCtx);
    int (*pSubmit)(io_context_t ctx, long nr, struct iocb **ppIocbs);
    int (*pGetEvents)(io_context_t ctx, long minNr, long nr, struct io_event *pEvents, struct timespec *pTimeout);
    int (*pDestroy)(io_context_t ctx);
} MosAsyncIO_KernelOps;

// The first member of the context.
typedef struct _MosAsyncIO_OS {
    MosFastlock_Base lock;        // guards waiters and the context's counters
    MosAsyncIOReq_Anchor waiters; // requests holding a file slot, waiting for a context slot
    io_context_t osPort;
    BOOL bNativeAsync;
    const MosAsyncIO_KernelOps *pOps; // fixed at creation
} MosAsyncIO_OS;

// The submitter thread of one file of a non-native context.
typedef struct _MosAsyncIO_Submitter {
    MosOsThrd submitterThrd;
    MosOsw_CondVar cond; // waited on under the file's lock
    BOOL bDie;
} MosAsyncIO_Submitter;

typedef struct _MosAsyncIO_FileOS {
    // Guards both lists, the file's inflights and the submitter's wake-up;
    // an adaptive mutex, since the submitter waits on it.
    MosFastlock_Base lock;
    MosAsyncIOReq_Anchor waiters;   // waiting for a file slot
    MosAsyncIOReq_Anchor submitted; // in the kernel, oldest first
    MosAsyncIO_Submitter *pSubmitter; // NULL in a native context
} MosAsyncIO_FileOS;

// Installs the kernel calls for contexts created from now on (NULL: libaio's).
void mosAsyncIOOS_SetKernelOps(const MosAsyncIO_KernelOps *pOps);
// libaio's calls, for wrappers that pass requests on to the kernel.
const MosAsyncIO_KernelOps *mosAsyncIOOS_GetNativeOps(void);

// The kernel context of maxReq requests and thrdNum reaper threads:
// MOS_RC__SUCCESS, MOS_RC__NO_RESOURCES, or the thread layer's code. On
// failure nothing is left running.
Mos_RC mosAsyncIOOS_Create(struct _MosAsyncIO *pAsyncIO, UINT32 maxReq, UINT32 thrdNum);
// Ends and joins the reapers (each within a second) and destroys the kernel
// context.
void mosAsyncIOOS_Destroy(struct _MosAsyncIO *pAsyncIO);

// The file's lock and empty lists.
void mosAsyncIOOS_FileInit(struct _MosAsyncIO_File *pFile);
// In a non-native context the file's submitter thread: MOS_RC__SUCCESS,
// MOS_RC__NO_RESOURCES or the thread layer's code.
Mos_RC mosAsyncIOOS_FileStart(struct _MosAsyncIO_File *pFile);
// Stops the submitter and destroys the lock; no request may wait.
void mosAsyncIOOS_FileDestroy(struct _MosAsyncIO_File *pFile);

// Runs the completions the kernel holds already (none when another thread
// takes them first), on the calling thread: for a thread about to wait for
// its own request. Only with libaio's calls installed.
void mosAsyncIOOS_ReapReady(struct _MosAsyncIO *pAsyncIO);

// The first part of [offset, end) of a file that may hold data, as
// [*pFirst, *pEnd): FALSE when the rest of the range is a hole of a regular
// file (it reads as zeros). Ranges of other files are taken whole, and so
// are all ranges unless libaio's calls are installed (a test's calls see
// every write).
BOOL mosAsyncIOOS_NextDataPart(struct _MosAsyncIO_File *pFile, UINT64 offset, UINT64 end, UINT64 *pFirst,
                               UINT64 *pEnd);

// Fills the control block of a read or write.
void mosAsyncIOOS_PrepReq(MosAsyncIO_OsReq *pOsReq, int fd, void *pBuf, UINT32 size, UINT64 offset, BOOL bWrite);
// The byte count and offset a control block asks for.
UINT32 mosAsyncIOOS_ReqSize(const MosAsyncIO_OsReq *pOsReq);
UINT64 mosAsyncIOOS_ReqOffset(const MosAsyncIO_OsReq *pOsReq);
BOOL mosAsyncIOOS_ReqIsWrite(const MosAsyncIO_OsReq *pOsReq);

// Admission of a request that holds a file slot to a context slot, and its
// submission on the calling thread when one is free; MOS_RC__PENDING.
Mos_RC mosAsyncIO_DoSubmit(struct _MosAsyncIO_Req *pReq);
