// Timer queues: every time-out of the process is a request on one of ten
// queues of fixed period. A request fires one period after it was armed;
// since all requests of a queue share the period, appending at the tail keeps
// each queue in expiry order, and arming, aborting and firing are constant
// time. A caller with an arbitrary delay takes the queue of closest period.
//
// The queues are fired either by a loop that already runs (poll mode: the
// messaging poll loop calls mosTimer_PollQRange) or by one OS thread per
// queue (thread mode, usr/mos_timer_thrd.h). All times are read from the
// tick source (mos_ticks.h).
//
// Aborting and callbacks: firing marks a request idle under the queue's lock
// and then calls its callback without the lock, so mosTimerReq_Abort answers
// MOS_RC__NOT_FOUND both after the callback and while it runs. An owner that
// frees or reuses the request's memory after an abort uses
// mosTimerReq_AbortAndWait, which returns only once no callback of the
// request runs. The firing code never touches a request after its callback
// has returned, so a callback may free its own request.
#pragma once

#include "mos_async_obj.h"
#include "mos_contention.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_timer_thrd.h"

// (id, period in milliseconds)
#define MOS_TIMER_QUEUE_ID__ENUM(X)          \
    X(MOS_TIMER_QUEUE_ID__100MILLI, 100)    \
    X(MOS_TIMER_QUEUE_ID__500MILLI, 500)    \
    X(MOS_TIMER_QUEUE_ID__1SEC, 1000)       \
    X(MOS_TIMER_QUEUE_ID__2SEC, 2000)       \
    X(MOS_TIMER_QUEUE_ID__4SEC, 4000)       \
    X(MOS_TIMER_QUEUE_ID__5SEC, 5000)       \
    X(MOS_TIMER_QUEUE_ID__10SEC, 10000)     \
    X(MOS_TIMER_QUEUE_ID__15SEC, 15000)     \
    X(MOS_TIMER_QUEUE_ID__1MIN, 60000)      \
    X(MOS_TIMER_QUEUE_ID__5MIN, 300000)

typedef enum MosTimerQ_ID : UINT32 {
#define MOS_TIMER_QUEUE_ID__ENUMERATOR(id, millis) id,
    MOS_TIMER_QUEUE_ID__ENUM(MOS_TIMER_QUEUE_ID__ENUMERATOR)
#undef MOS_TIMER_QUEUE_ID__ENUMERATOR
    MOS_TIMER_QUEUE_ID__LAST,
    MOS_TIMER_QUEUE_ID__INVALID = MOS_TIMER_QUEUE_ID__LAST,
    MOS_TIMER_QUEUE_ID__FIRST = MOS_TIMER_QUEUE_ID__100MILLI,
    MOS_TIMER_QUEUE_ID__FIRST_POLL = MOS_TIMER_QUEUE_ID__1SEC,
} MosTimerQ_ID;

static_assert(MOS_TIMER_QUEUE_ID__LAST == 10, "ten timer queues");

// Queue names ("MOS_TIMER_QUEUE_ID__100MILLI", ...) and periods, by id.
extern const char *const mosTimerQStr_G[MOS_TIMER_QUEUE_ID__LAST];
extern const UINT32 mosTimerQMillis_G[MOS_TIMER_QUEUE_ID__LAST];

#define MOS_TIMER_QUEUE_ID__TO_STR(id) \
    ((UINT32)(id) < MOS_TIMER_QUEUE_ID__LAST ? mosTimerQStr_G[(UINT32)(id)] : "INVALID")

// The state words are bit patterns that a never initialised or destroyed
// request is unlikely to hold by chance.
typedef enum MosTimerReq_State : UINT32 {
    MOS_TIMER_REQ_STATE__IDLE = 0x11223344,
    MOS_TIMER_REQ_STATE__ACTIVE = 0x7FADACEB,
    MOS_TIMER_REQ_STATE__DESTROY = 0x44332211,
} MosTimerReq_State;

// Embedded by its user, who owns the memory. asyncObj.pCK is the expiry
// callback; it receives &asyncObj.
typedef struct _MosTimer_Req {
    MosAsyncObj asyncObj;
    MosTicks_Cnt expiration; // tick at which the request is due
    MosTimerReq_State state; // guarded by the lock of queue qID
    MosTimerQ_ID qID;        // queue last armed on; INVALID before the first arming
} MosTimer_Req, *PMosTimer_Req;

typedef struct _MosTimer_Q {
    MosTimerQ_Intrn intrn;
    MosObj obj; // debug-query registration under the queue's name
    MosTicks_Cnt timeoutInTicks;
    UINT32 numExpirations; // requests fired so far
    MosFastlock_Base lock; // guards the list, the request states and the fields below
    MosAsyncObj_Anchor reqAnchor; // active requests in expiry order
    // Expiry of the head as last seen. Never later than the real head, so a
    // poller may skip the queue on it without taking the lock.
    MosTicks_Cnt expirationTicks;
    MosTicks_Cnt maxDiffTicks; // largest lateness seen, in ticks
    // The request whose callback runs now; NULL when none. Only one callback
    // of a queue runs at a time.
    MosTimer_Req *pFiringReq;
} MosTimer_Q, *PMosTimer_Q;

typedef struct _MosTimer {
    MosObj_Type timerQObjType;
    MosTimer_Q timerQs[MOS_TIMER_QUEUE_ID__LAST];
    UINT32 activeQs; // queues created
    BOOL bThrdsUsed;
} MosTimer;

extern MosTimer mosTimer_G;

typedef struct _MosTimer_InitParam {
    BOOL bDontUseThrds; // poll mode
} MosTimer_InitParam;

// Debug-query record of one queue.
typedef struct _MosTimerQ_Query {
    CHAR_A name[32];
    UINT64 ticks;  // period in ticks
    UINT64 millis; // period in milliseconds
    UINT32 numWaiters;
    UINT32 numExpirations;
    INT64 ticksToExpiration; // from now to the next due time; negative when overdue
    UINT64 maxDiffTicks;
    BOOL bPoll;
    UINT32 reserved; // keeps the record at 80 bytes
} MOS_PACKED MosTimerQ_Query;
static_assert(sizeof(MosTimerQ_Query) == 80);
static_assert(offsetof(MosTimerQ_Query, ticks) == 32);
static_assert(offsetof(MosTimerQ_Query, numWaiters) == 48);
static_assert(offsetof(MosTimerQ_Query, ticksToExpiration) == 56);
static_assert(offsetof(MosTimerQ_Query, bPoll) == 72);

// Lock class and rank of the queues' locks.
#define MOS_TIMER__LOCK_CLASS ((MosContentionId)66)
#define MOS_TIMER__LOCK_RANK 240

// ---- Layer --------------------------------------------------------------

// Creates the ten queues and registers them as debug-query objects; thread
// mode unless pParams sets bDontUseThrds. The tick layer and the object
// registry must be up. MOS_RC__NO_RESOURCES when a queue's thread cannot be
// started (everything created is removed again), else MOS_RC__SUCCESS.
Mos_RC mosTimer_Init(const MosTimer_InitParam *pParams);
// Stops, unregisters and removes the queues; a queue that still holds a
// request is a broken invariant.
void mosTimer_Delete(void);

// ---- Requests -----------------------------------------------------------

// IDLE, unlinked, callback set.
void mosTimerReq_Init(MosTimer_Req *pReq, PMosAsyncObj_CK pCK);
// DESTROY; the request must not be armed.
void mosTimerReq_Destroy(MosTimer_Req *pReq);
// Arms an IDLE request on queue qID to fire one period from now. Always
// MOS_RC__PENDING: the callback reports the expiry.
Mos_RC mosTimerReq_AddByQ(MosTimer_Req *pReq, MosTimerQ_ID qID);
// Arms on the queue closest to millis. Always MOS_RC__PENDING.
Mos_RC mosTimerReq_Add(MosTimer_Req *pReq, UINT64 millis);
// MOS_RC__SUCCESS when the request was armed and is removed (its callback
// will not run); MOS_RC__NOT_FOUND when it was not armed: it fired, its
// callback runs now, or it was never armed. Any other state word is a broken
// invariant.
Mos_RC mosTimerReq_Abort(MosTimer_Req *pReq);
// As mosTimerReq_Abort, but when the callback runs now, waits until it has
// returned; on return the request is not armed and no callback of it runs,
// so its memory may be freed. MOS_RC__SUCCESS when the callback did not run,
// MOS_RC__NOT_FOUND when it ran or the request was not armed (a re-arming by
// the callback is aborted too). The caller must hold no lock the callback
// takes. Called from the request's own callback it does not wait.
Mos_RC mosTimerReq_AbortAndWait(MosTimer_Req *pReq);

// ---- Queue choice -------------------------------------------------------

// The queue whose period is closest to millis; a tie goes to the shorter one.
MosTimerQ_ID mosTimer_GetClosestQ(UINT64 millis);
// The closest queue whose period is not above millis; MOS_TIMER_QUEUE_ID__LAST
// below 100 ms.
MosTimerQ_ID mosTimer_GetClosestQBelow(UINT64 millis);
// The closest queue whose period is not below millis; MOS_TIMER_QUEUE_ID__LAST
// above 5 minutes.
MosTimerQ_ID mosTimer_GetClosestQAbove(UINT64 millis);

// Timed waits take one 32-bit time argument that is either milliseconds or a
// queue id marked with bit 28. Only the ten real ids are marked values: any
// other value, 0x10000000 to 0x7FFFFFFF included, is milliseconds.
#define MOS_TIMER__Q_IN_MILLIS_FLAG 0x10000000u

// The time argument that names queue qID (which must be a real id).
UINT32 mosTimer_QToTimeArg(MosTimerQ_ID qID);
// TRUE, with *pQID set, when timeArg names a queue; FALSE for milliseconds.
BOOL mosTimer_TimeArgIsQ(UINT32 timeArg, MosTimerQ_ID *pQID);
// The queue a timed wait with timeArg arms: the named queue, or the queue
// closest to the milliseconds.
MosTimerQ_ID mosTimer_TimeArgToQ(UINT32 timeArg);

// ---- Queues -------------------------------------------------------------

// A queue's period; an id of 10 or more is a broken invariant.
UINT32 mosTimerQ_GetSleepTimeMillis(MosTimerQ_ID qID);
UINT32 mosTimerQ_GetSleepTimeMillisByQ(const MosTimer_Q *pQ);
MosTicks_Cnt mosTimerQ_GetSleepTimeTicks(MosTimerQ_ID qID);
// The queue record (owned by the layer); an id of 10 or more is a broken
// invariant.
MosTimer_Q *mosTimerQ_GetPtr(MosTimerQ_ID qID);

// Poll mode only: fires every due request of queues startQ to endQ inclusive.
void mosTimer_PollQRange(MosTimerQ_ID startQ, MosTimerQ_ID endQ);
// All ten queues.
void mosTimer_Poll(void);
// Fires the due requests of one queue; entered and left with its lock held.
// Returns at once while another thread fires the same queue: that thread
// goes on until no due request is left.
void mosTimerQ_PollUnlocked(MosTimer_Q *pQ);

// Query callback of the queues' object type: fills the MosTimerQ_Query at
// pData for the queue that embeds pObj.
void mosTimerQ_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
