/*
 * Turns events into syslog lines on the posting thread and sends them over TCP from one thread per
 * writer. A post takes a slot from the writer's pool, formats the line into it, queues it and
 * signals the thread, which sends it and returns the slot. Start and stop requests only move a
 * writer into a BEING_ state and signal; its own thread does the work and moves it on. The writer
 * lock guards state and settings, the queue lock the list of lines. mosRSyslog_Init must come
 * before a start, a stop or a facility change, while a post before it does nothing.
 */
#include "usr/mos_remote_syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_sock.h"
#include "usr/mos_time.h"
#include "usr/mos_trace.h"

#define MOS_RSYSLOG__LOCK_CLASS ((MosContentionId)0)
#define MOS_RSYSLOG__MINUTES_PER_DAY 1440

MosRSyslogLayer mosRSyslogLayer_G;

// The names are laid down in list order, not by the listed value, so the list must stay sorted by
// value without gaps: STARTED has value 1 and its name sits at index 1.
const CHAR_A *const g_rsyslogStateNames[MOS_RSYSLOG_STATE__LAST] = {
#define MOS_RSYSLOG_STATE__NAME(name, value) #name,
    MOS_RSYSLOG_STATE_LIST(MOS_RSYSLOG_STATE__NAME)
#undef MOS_RSYSLOG_STATE__NAME
};

// Indexed by mosEvent_Severity.
static const UINT32 g_SyslogSeverity[mosSeverity_Last] = {7, 6, 4, 3, 2};
#define MOS_RSYSLOG__CONF_SEVERITY 5 // notice

static BOOL mosRSyslog_IsInitialized(void)
{
    // Pairs with the release store at the end of mosRSyslog_Init: a thread that reads TRUE here
    // also sees the writer count, locks and queues set up before it.
    return __atomic_load_n(&mosRSyslogLayer_G.bInitialized, __ATOMIC_ACQUIRE);
}

Port mosRSyslog_GetDefaultPort(void)
{
    return MOS_RSYSLOG__DEFAULT_PORT;
}

UINT32 mosRSyslog_GetDefaultFacility(void)
{
    return MOS_RSYSLOG__DEFAULT_FACILITY;
}

BOOL mosRSyslog_ValidateFacilityValue(UINT32 facility)
{
    return facility <= MOS_RSYSLOG__MAX_FACILITY;
}

IPV4 mosRSyslog_GetInitialIp(void)
{
    return 0;
}

BOOL mosRSyslog_IsValidIp(IPV4 ipv4)
{
    return ipv4 != 0;
}

UINT32 mosRSyslog_GetNumOfWriters(void)
{
    return mosRSyslogLayer_G.numOfWriters;
}

UINT32 mosRSyslog_SyslogSeverity(mosEvent_Severity severity, BOOL bConf)
{
    MOS_ASSERT(severity < mosSeverity_Last);
    // The configuration flag changes just these two severities; with a different one, a
    // configuration event gets the same table value as an ordinary event.
    if (bConf && (severity == mosSeverity_Undefined || severity == mosSeverity_Info)) {
        return MOS_RSYSLOG__CONF_SEVERITY;
    }
    return g_SyslogSeverity[severity];
}

// ---- Signalling the writer thread ---------------------------------------------

static void mosRSyslogWriter_SignalLocked(MosRSyslogWriter *pWriter)
{
    // The flag keeps a signal that comes while the thread is busy; the condition variable alone
    // would forget it.
    pWriter->bSignaled = TRUE;
    mosOSWCond_Signal(&pWriter->condVar);
}

static void mosRSyslogWriter_Signal(MosRSyslogWriter *pWriter)
{
    MosFastlockGuard guard(&pWriter->lock);
    mosRSyslogWriter_SignalLocked(pWriter);
}

// Waits until a signal has come since the last wait, and consumes it.
static void mosRSyslogWriter_WaitForSignal(MosRSyslogWriter *pWriter)
{
    MosFastlockGuard guard(&pWriter->lock);
    // The loop covers wake-ups without a signal. Several signals before a wait collapse into one,
    // so the thread has to look for all pending work before it waits again.
    while (!pWriter->bSignaled) {
        mosOSWCond_Wait(&pWriter->condVar, &pWriter->lock);
    }
    pWriter->bSignaled = FALSE;
}

static MosRSyslogState mosRSyslogWriter_GetState(MosRSyslogWriter *pWriter)
{
    MosFastlockGuard guard(&pWriter->lock);
    return pWriter->state;
}

// ---- Module start -------------------------------------------------------------

static void mosRSyslogWriter_ProboQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData);
static void mosRSyslogWriter_Main(void *pArg);

static void mosRSyslogCon_Reset(MosRemoteSyslogCon *pCon)
{
    // The socket and the keep-alive choice are left alone on purpose: mosRSyslogWriter_ExecStop
    // calls this too, and the keep-alive choice is made once, at initialisation.
    netAddress_Init(&pCon->addr);
    pCon->hostName[0] = '\0';
    pCon->port = MOS_RSYSLOG__DEFAULT_PORT;
}

static void mosRSyslogWriter_Init(MosRSyslogWriter *pWriter, UINT32 queueSize, BOOL bTcpKeepaliveEnabled)
{
    mosRSyslogCon_Reset(&pWriter->con);
    pWriter->con.socket = INVALID_SOCKET;
    pWriter->con.bTcpKeepaliveEnabled = bTcpKeepaliveEnabled;
    MosRSyslogEventsQueue *pQueue = &pWriter->queue;
    mosFastlock_Create(&pQueue->lock, MOS_RSYSLOG__LOCK_CLASS);
    pQueue->len = queueSize;
    mosMemPool_CreateEx(&pQueue->eventsPool, "rsyslog", nullptr, nullptr, sizeof(MosRemoteSyslogMsg), queueSize,
                        0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    // The pool is created at full size and the queue open, so lines posted before the first start
    // are kept, up to queueSize of them, and the first start needs no resize.
    pQueue->bInflated = TRUE;
    pQueue->bActive = TRUE;
    MOS_DLIST__RESET_LIST(&pQueue->postedQueue);
    mosFastlock_CreateAdaptive(&pWriter->lock, MOS_RSYSLOG__LOCK_CLASS);
    mosOSWCond_Init(&pWriter->condVar);
    pWriter->facility = MOS_RSYSLOG__DEFAULT_FACILITY;
    pWriter->state = MOS_RSYSLOG_STATE__INIT;
    // The new thread may run at once and reads state, lock, condVar and queue, so all of these
    // must be set before this call.
    Mos_RC rc = mosOsThrd_CreateNamed(&pWriter->writerThrd, mosRSyslogWriter_Main, pWriter, "rsyslog");
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "remote syslog writer thread");
    mosObjType_RegObj(&mosRSyslogLayer_G.dbgWriterObjType, &pWriter->dbgObj, "rsyslog writer");
}

void mosRSyslog_Init(UINT32 queueSize, UINT64 timeBetweenReconnectsInMillis, UINT32 numOfWriters,
                     BOOL bTcpKeepaliveEnabled)
{
    MOS_ASSERT(numOfWriters > 0);
    MOS_ASSERT(queueSize > 0);
    if (mosRSyslog_IsInitialized()) {
        MOS_WARNING(MOS_COMP_EVENTLOG, "Error: remote syslog module is already initialized");
        return;
    }
    if (numOfWriters > MOS_RSYSLOG__MAX_WRITERS) {
        MOS_WARNING(MOS_COMP_EVENTLOG, "given number of writers(%u)  exceeds limit(%u), overriding", numOfWriters,
                    MOS_RSYSLOG__MAX_WRITERS);
        numOfWriters = MOS_RSYSLOG__MAX_WRITERS;
    }
    MosRSyslogLayer *pLayer = &mosRSyslogLayer_G;
    mosFastlock_Create(&pLayer->lock, MOS_RSYSLOG__LOCK_CLASS);
    pLayer->numOfWriters = (UINT8)numOfWriters;
    // Milliseconds to nanoseconds: 5000 becomes 5,000,000,000, which needs the 64-bit type.
    pLayer->timeBetweenReconnectsInNanos = timeBetweenReconnectsInMillis * 1000000ULL;
    if (mosNet_GetHostName(pLayer->pMachineName, sizeof(pLayer->pMachineName)) != MOS_RC__SUCCESS) {
        snprintf(pLayer->pMachineName, sizeof(pLayer->pMachineName), "-");
    }
    // The type must be registered before the loop, because each writer registers its debug object
    // under it.
    mosObjType_RegObjType(&pLayer->dbgWriterObjType, mosRSyslogWriter_ProboQueryFunc, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__RSYSLOG_WRITER, sizeof(MosRSyslogWriterQuery));
    for (UINT32 i = 0; i < numOfWriters; i++) {
        mosRSyslogWriter_Init(&pLayer->writersArr[i], queueSize, bTcpKeepaliveEnabled);
    }
    // This store comes last: from here on posting threads go through the writers without taking
    // the layer's lock.
    __atomic_store_n(&pLayer->bInitialized, TRUE, __ATOMIC_RELEASE);
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW,
              "The module is now initialized with %d sized queue, %lu millis reconnect time-out and %u writers. "
              "TCP keep-alive is %s.",
              (int)queueSize, (unsigned long)timeBetweenReconnectsInMillis, numOfWriters,
              bTcpKeepaliveEnabled ? "enabled" : "disabled");
}

void mosRSyslog_FinitOnce(void)
{
}

// ---- Start, stop, settings ----------------------------------------------------

// The writer of a caller's index; NULL (reported) for one not below the
// number of writers: only those have a lock and a thread.
static MosRSyslogWriter *mosRSyslog_WriterByIndex(UINT32 instanceIdx)
{
    // Start, stop and facility changes all come through here, so this check covers the three of
    // them.
    MOS_ASSERT(mosRSyslog_IsInitialized());
    if (instanceIdx >= mosRSyslogLayer_G.numOfWriters) {
        MOS_ERROR(MOS_COMP_EVENTLOG, "instance index %u is out of bound, allowed %u", instanceIdx,
                  (UINT32)mosRSyslogLayer_G.numOfWriters);
        return nullptr;
    }
    return &mosRSyslogLayer_G.writersArr[instanceIdx];
}

static UINT8 mosRSyslog_ValidFacility(UINT32 facility)
{
    // The full 32-bit value is checked before it is narrowed. A cast first would turn 272 into 16
    // and let it pass as valid.
    if (!mosRSyslog_ValidateFacilityValue(facility)) {
        MOS_ERROR(MOS_COMP_EVENTLOG, "Facility %u is out of bounds. setting to default", facility);
        return MOS_RSYSLOG__DEFAULT_FACILITY;
    }
    return (UINT8)facility;
}

static Mos_RC mosRSyslogWriter_BusyRc(MosRSyslogWriter *pWriter)
{
    // Called with the writer lock held, so the state logged is the one that caused the refusal.
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed: writer %p is in transition state %d", (void *)pWriter,
              (int)pWriter->state);
    return MOS_RC__REMOTE_SYSLOG_IS_BUSY;
}

Mos_RC mosRSyslog_Start(UINT32 instanceIdx, const CHAR_A *hostName, Port port, UINT32 facility,
                        BOOL bAttachEventCode)
{
    // Success means only that the request was handed to the thread. Resolving the host and
    // connecting happen later in mosRSyslogWriter_Connect, and their failures show up in the
    // trace, not here.
    MosRSyslogWriter *pWriter = mosRSyslog_WriterByIndex(instanceIdx);
    if (pWriter == nullptr) {
        return MOS_RC__INVALID;
    }
    MosFastlockGuard guard(&pWriter->lock);
    switch (pWriter->state) {
    case MOS_RSYSLOG_STATE__INIT:
    case MOS_RSYSLOG_STATE__STOPPED:
        pWriter->state = MOS_RSYSLOG_STATE__BEING_STARTED;
        // A null host becomes an empty name and an overlong one is cut to the field.
        snprintf(pWriter->con.hostName, sizeof(pWriter->con.hostName), "%s", hostName != nullptr ? hostName : "");
        pWriter->con.port = port;
        pWriter->facility = mosRSyslog_ValidFacility(facility);
        pWriter->bAttachEventCode = bAttachEventCode;
        // In INIT and STOPPED the thread waits for a signal; this one makes it read the state
        // again and find BEING_STARTED.
        mosRSyslogWriter_SignalLocked(pWriter);
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p is being started asynchronously", (void *)pWriter);
        return MOS_RC__SUCCESS;
    case MOS_RSYSLOG_STATE__STARTED:
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p is already in started state", (void *)pWriter);
        return MOS_RC__ALREADY_IN_START_STATE;
    // In BEING_STARTED and BEING_STOPPED the thread has yet to finish the change, so the request
    // is refused, not queued, and the caller has to try again.
    default:
        return mosRSyslogWriter_BusyRc(pWriter);
    }
}

Mos_RC mosRSyslog_Stop(UINT32 instanceIdx)
{
    // An index past the writers is refused as Start refuses it.
    MosRSyslogWriter *pWriter = mosRSyslog_WriterByIndex(instanceIdx);
    if (pWriter == nullptr) {
        return MOS_RC__INVALID;
    }
    MosFastlockGuard guard(&pWriter->lock);
    switch (pWriter->state) {
    case MOS_RSYSLOG_STATE__INIT:
    case MOS_RSYSLOG_STATE__STARTED: {
        // From STARTED, the write loop sees the new state, sends what it can and disconnects. From
        // INIT there is no connection, so lines queued so far are dropped once the thread reaches
        // STOPPED.
        pWriter->state = MOS_RSYSLOG_STATE__BEING_STOPPED;
        MosFastlockGuard queueGuard(&pWriter->queue.lock);
        // Cleared under the queue lock, so a post that has already passed its first check still
        // finds the queue closed in mosRSyslogWriter_QueueOrFree and gives its slot back.
        pWriter->queue.bActive = FALSE;
        mosRSyslogWriter_SignalLocked(pWriter);
        return MOS_RC__SUCCESS;
    }
    case MOS_RSYSLOG_STATE__STOPPED:
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p is already in stopped state", (void *)pWriter);
        return MOS_RC__ALREADY_IN_STOPPED_STATE;
    default:
        return mosRSyslogWriter_BusyRc(pWriter);
    }
}

void mosRSyslog_SetFacility(UINT32 instanceIdx, UINT32 facility)
{
    MosRSyslogWriter *pWriter = mosRSyslog_WriterByIndex(instanceIdx);
    if (pWriter == nullptr) {
        return;
    }
    MosFastlockGuard guard(&pWriter->lock);
    // Lines already queued are affected too, since the facility is read when a line is sent. Both
    // a stop and the next start overwrite this value.
    pWriter->facility = mosRSyslog_ValidFacility(facility);
}

// ---- Posting ------------------------------------------------------------------

// Line breaks inside a text would end the syslog line early and let the
// rest pass for lines of its own: they travel as blanks.
static void mosRSyslog_BlankLineBreaks(CHAR_A *pText)
{
    for (; *pText != '\0'; pText++) {
        // One blank replaces one character, so the text keeps its length: "\r\n" becomes two
        // blanks.
        if (*pText == '\r' || *pText == '\n') {
            *pText = ' ';
        }
    }
}

typedef struct _MosRSyslogLineTime {
    struct tm local;
    UINT32 millis;
    CHAR_A sign;
    UINT32 offsetHours;
    UINT32 offsetMinutes;
} MosRSyslogLineTime;

// Reads the clock once and splits the offset from UTC into the parts the line prints.
static void mosRSyslog_GetLineTime(MosRSyslogLineTime *pTime)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    localtime_r(&secs, &pTime->local);
    pTime->millis = (UINT32)(now.tv_usec / 1000);
    // For an offset of -12600 seconds this gives -210 minutes: sign '-', then 210 / 60 = 3 hours
    // and 30 minutes, printed as -03:30. The sign is kept apart because an offset of -30 minutes
    // has 0 hours and would otherwise lose it.
    long offsetMinutes = pTime->local.tm_gmtoff / 60;
    pTime->sign = offsetMinutes < 0 ? '-' : '+';
    // The remainder keeps the hours within 0 to 23, so they fit the two digits of the format.
    UINT32 absMinutes = (UINT32)labs(offsetMinutes) % MOS_RSYSLOG__MINUTES_PER_DAY;
    pTime->offsetHours = absMinutes / 60;
    pTime->offsetMinutes = absMinutes % 60;
}

// Queues a slot at the tail (a new post) or the head (an unsent line, which
// goes first after reconnecting) while the queue accepts posts; otherwise the
// slot goes back to the pool.
static void mosRSyslogWriter_QueueOrFree(MosRSyslogEventsQueue *pQueue, MosRemoteSyslogMsg *pMsg, BOOL bAtHead)
{
    {
        MosFastlockGuard guard(&pQueue->lock);
        // The test and the insertion share one hold of the lock under which a stop clears bActive,
        // so no line can enter the queue after the stop.
        if (pQueue->bActive) {
            if (bAtHead) {
                MOS_DLIST__ADD_NODE_AT_HEAD(&pQueue->postedQueue, &pMsg->node);
            } else {
                MOS_DLIST__ADD_NODE_AT_TAIL(&pQueue->postedQueue, &pMsg->node);
            }
            return;
        }
    }
    // Reached only for a closed queue, and after the inner block has released the queue lock.
    mosMemPool_Free(&pQueue->eventsPool, pMsg);
}

static void mosRSyslogWriter_Enqueue(MosRSyslogWriter *pWriter, UINT32 syslogSeverity,
                                     const MosRSyslogLineTime *pTime, const CHAR_A *info, const CHAR_A *moreInfo,
                                     const CHAR_A *pCodeSuffix)
{
    MosRSyslogEventsQueue *pQueue = &pWriter->queue;
    void *pSlot = nullptr;
    // When all slots are in use the new line is the one lost, not an older one. It is only counted
    // here; the writer thread reports the count later.
    if (mosMemPool_AllocNoWait(&pQueue->eventsPool, &pSlot) != MOS_RC__SUCCESS) {
        MosFastlockGuard guard(&pQueue->lock);
        pQueue->overflowCounter++;
        return;
    }
    MosRemoteSyslogMsg *pMsg = static_cast<MosRemoteSyslogMsg *>(pSlot);
    memset(pMsg, 0, sizeof(*pMsg));
    pMsg->severity = syslogSeverity;
    const struct tm *pTm = &pTime->local;
    // The line starts behind the space for the priority prefix, which cannot be written yet
    // because the facility is looked up at sending time.
    CHAR_A *pLine = pMsg->buffer + MOS_RSYSLOG__EVENT_PRI_SIZE;
    // With info "Disk ok", no moreInfo and event code 12, the tail reads [Disk ok (EventCode 12)]
    // when codes are attached. The result is the length the whole line would have had, even if it
    // was cut.
    int len = snprintf(pLine, MOS_RSYSLOG__LINE_MAX_LEN + 1,
             "%s %.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%3.3d%c%.2d:%.2d %s Qor-Vostrel - - - [%s %s%s]\n",
             MOS_RSYSLOG__VERSION_STR, pTm->tm_year + 1900, pTm->tm_mon + 1, pTm->tm_mday, pTm->tm_hour,
             pTm->tm_min, pTm->tm_sec, (int)pTime->millis, pTime->sign, (int)pTime->offsetHours,
             (int)pTime->offsetMinutes, mosRSyslogLayer_G.pMachineName, info, moreInfo,
             pWriter->bAttachEventCode ? pCodeSuffix : "");
    // A line of 1054 characters just fits, its newline at index 1053. One of 1060 is cut to 1054
    // characters and loses its newline, so index 1053 is overwritten with one.
    if (len > MOS_RSYSLOG__LINE_MAX_LEN) {
        // A cut line still ends as a line, or the collector would join it
        // with the next one.
        pLine[MOS_RSYSLOG__LINE_MAX_LEN - 1] = '\n';
    }
    // After this call pMsg must not be touched: the writer thread may already have sent it and
    // freed the slot.
    mosRSyslogWriter_QueueOrFree(pQueue, pMsg, FALSE);
    // The signal follows the queueing, so the woken thread finds the line. If the slot was freed
    // instead, the thread just wakes to find nothing new.
    mosRSyslogWriter_Signal(pWriter);
}

void mosRSyslog_Post(UINT32 eventTypeId, mosEvent_Severity severity, BOOL bConf, const CHAR_A *message)
{
    mosRSyslog_PostMore(eventTypeId, severity, bConf, message, nullptr);
}

void mosRSyslog_PostMore(UINT32 eventTypeId, mosEvent_Severity severity, BOOL bConf, const CHAR_A *info,
                         const CHAR_A *moreInfo)
{
    // A process may run its event log without forwarding: then there is no
    // writer to hand the line to.
    if (!mosRSyslog_IsInitialized()) {
        return;
    }
    UINT32 syslogSeverity = mosRSyslog_SyslogSeverity(severity, bConf);
    CHAR_A infoText[EVENT_MESSAGE_LEN];
    CHAR_A moreText[EVENT_MESSAGE_LEN];
    // The copies let line breaks be replaced without changing the caller's strings. Each text is
    // cut to EVENT_MESSAGE_LEN - 1 characters, which is 511 by the buffer size asserted in the
    // header.
    snprintf(infoText, sizeof(infoText), "%s", info != nullptr ? info : "");
    snprintf(moreText, sizeof(moreText), "%s", moreInfo != nullptr ? moreInfo : "");
    mosRSyslog_BlankLineBreaks(infoText);
    mosRSyslog_BlankLineBreaks(moreText);
    MosRSyslogLineTime lineTime;
    // Taken once before the loop, so the same event carries the same time at each collector.
    mosRSyslog_GetLineTime(&lineTime);
    // 32 bytes are enough: the longest possible suffix, with a sign and ten digits, has 23
    // characters.
    CHAR_A codeSuffix[MOS_RSYSLOG__EVENT_BUFFER_PREFIX_SIZE];
    snprintf(codeSuffix, sizeof(codeSuffix), "(EventCode %d)", (int)eventTypeId);
    for (UINT32 i = 0; i < mosRSyslogLayer_G.numOfWriters; i++) {
        MosRSyslogWriter *pWriter = &mosRSyslogLayer_G.writersArr[i];
        BOOL bActive;
        {
            MosFastlockGuard guard(&pWriter->queue.lock);
            // This early look spares a closed writer the slot and the formatting, and keeps its
            // overflow count from rising. It is not final, as a stop may come right after;
            // mosRSyslogWriter_QueueOrFree decides.
            bActive = pWriter->queue.bActive;
        }
        if (bActive) {
            mosRSyslogWriter_Enqueue(pWriter, syslogSeverity, &lineTime, infoText, moreText, codeSuffix);
        }
    }
}

// ---- Writer thread ------------------------------------------------------------

static void mosRSyslogWriter_ExecStart(MosRSyslogWriter *pWriter)
{
    MosFastlockGuard guard(&pWriter->lock);
    // Still true although the lock was released since the state was read: start and stop requests
    // are refused in this state, and only this thread leaves it.
    MOS_ASSERT(pWriter->state == MOS_RSYSLOG_STATE__BEING_STARTED);
    MosRSyslogEventsQueue *pQueue = &pWriter->queue;
    // The pool is small only after an earlier stop has shrunk it; a first start skips the resize.
    if (!pQueue->bInflated) {
        Mos_RC rc = mosMemPool_Resize(&pQueue->eventsPool, pQueue->len);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_EVENTLOG, "Writer %p has failed to inflate it's queue with rc %u. stopping",
                      (void *)pWriter, (UINT32)rc);
            // The writer goes back to STOPPED with its queue still closed. Nothing retries on its
            // own; a new start request is needed.
            pWriter->state = MOS_RSYSLOG_STATE__STOPPED;
            return;
        }
        pQueue->bInflated = TRUE;
    }
    {
        MosFastlockGuard queueGuard(&pQueue->lock);
        // Posts are accepted before there is a connection, so they gather in the queue while the
        // thread connects.
        pQueue->bActive = TRUE;
    }
    pWriter->state = MOS_RSYSLOG_STATE__STARTED;
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p is now started", (void *)pWriter);
}

static void mosRSyslogWriter_ExecStop(MosRSyslogWriter *pWriter)
{
    MosFastlockGuard guard(&pWriter->lock);
    MosRSyslogEventsQueue *pQueue = &pWriter->queue;
    if (pQueue->bInflated) {
        // A stopped writer keeps a pool of one slot. If shrinking fails, bInflated stays TRUE and
        // the next start uses the pool as it is.
        if (mosMemPool_Resize(&pQueue->eventsPool, 1) == MOS_RC__SUCCESS) {
            pQueue->bInflated = FALSE;
        } else {
            MOS_WARNING(MOS_COMP_EVENTLOG, "Failed to resize the queue, will remain inflated");
        }
    }
    pWriter->state = MOS_RSYSLOG_STATE__STOPPED;
    // The socket is already closed here: the write loop disconnects before it returns, and a
    // writer stopped from INIT never opened one.
    mosRSyslogCon_Reset(&pWriter->con);
    pWriter->facility = MOS_RSYSLOG__DEFAULT_FACILITY;
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p is now stopped", (void *)pWriter);
}

static MosRemoteSyslogMsg *mosRSyslogWriter_TakeFirst(MosRSyslogWriter *pWriter)
{
    // The caller owns the returned slot and must free it or queue it again, or the pool loses it.
    // An empty queue gives null.
    MosFastlockGuard guard(&pWriter->queue.lock);
    GenericListNode *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pWriter->queue.postedQueue);
    return pNode != nullptr ? MOS_START_OF_STRUCT(pNode, MosRemoteSyslogMsg, node) : nullptr;
}

static void mosRSyslogWriter_DropQueued(MosRSyslogWriter *pWriter)
{
    MosRemoteSyslogMsg *pMsg;
    // Clears lines that were left when the connection was lost or never made. No line of a later
    // start can be caught, because the queue opens again only when this same thread runs
    // mosRSyslogWriter_ExecStart.
    while ((pMsg = mosRSyslogWriter_TakeFirst(pWriter)) != nullptr) {
        mosMemPool_Free(&pWriter->queue.eventsPool, pMsg);
    }
}

static void mosRSyslogWriter_Disconnect(MosRSyslogWriter *pWriter)
{
    osNet_Shutdown(pWriter->con.socket);
    osNet_Close(pWriter->con.socket);
    // INVALID_SOCKET is what tells the write loop to connect again, so the field must not keep the
    // closed descriptor.
    pWriter->con.socket = INVALID_SOCKET;
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Now disconnected from remote");
}

static void mosRSyslogWriter_SleepBeforeReconnect(void)
{
    UINT64 nanos = mosRSyslogLayer_G.timeBetweenReconnectsInNanos;
    // The nanosecond part must stay below one second: 2,500,000,000 ns become 2 s and 500,000,000
    // ns.
    struct timespec pause = {(time_t)(nanos / 1000000000ULL), (long)(nanos % 1000000000ULL)};
    // An interrupted nanosleep stores the time left in pause, so the next round sleeps only the
    // rest. The sleep does not watch the condition variable, so a stop request is noticed when it
    // ends.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// One connection attempt; TRUE when connected.
static BOOL mosRSyslogWriter_Connect(MosRSyslogWriter *pWriter)
{
    MosRemoteSyslogCon *pCon = &pWriter->con;
    CHAR_A hostName[NET_ADDRESS_STRING_LEN];
    Port port;
    {
        // The settings are copied so that the lock is free while the name is resolved and the
        // connection made; otherwise posts, which take this lock to signal, would wait for the
        // network.
        MosFastlockGuard guard(&pWriter->lock);
        memcpy(hostName, pCon->hostName, sizeof(hostName));
        port = pCon->port;
    }
    NetAddress addr;
    // The name is resolved anew on each attempt, so a changed address is picked up by
    // reconnecting.
    if (netAddress_BuildFromNameString(&addr, hostName, port) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to resolve host %s, port %d", hostName, (int)port);
        return FALSE;
    }
    SOCKET fd = INVALID_SOCKET;
    if (osNet_Socket(&fd, (NetSocketType)addr.type) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_EVENTLOG, "Failed to create a socket");
        return FALSE;
    }
    if (pCon->bTcpKeepaliveEnabled) {
        osNet_SetSockOpt_KeepAlive(fd);
    }
    if (!osNet_BlockConnect(fd, &addr, MOS_RSYSLOG__CONNECT_TIMEOUT_MS)) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to connect to host %s through port %d", hostName,
                  (int)port);
        // The descriptor is not in pCon yet, so nobody else would close it.
        osNet_Close(fd);
        return FALSE;
    }
    {
        MosFastlockGuard guard(&pWriter->lock);
        // Stored under the lock because the debug query reads the address from other threads.
        pCon->addr = addr;
    }
    // Set only after success: for the write loop, any value but INVALID_SOCKET means connected.
    pCon->socket = fd;
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Now connected to host %s through port %d (KA %s)", hostName,
              (int)port, pCon->bTcpKeepaliveEnabled ? "enabled" : "disabled");
    return TRUE;
}

// Sends every byte; a collector that went away must end in an error, never
// in a signal that ends the process.
static BOOL mosRSyslogWriter_SendAll(SOCKET fd, const CHAR_A *pData, size_t len)
{
    while (len > 0) {
        // One call may take only part of the data: if 150 of 200 bytes go out, the next round
        // sends the remaining 50.
        ssize_t sent = send(fd, pData, len, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            // Part of the line may already have gone out; the caller then sends the whole line
            // again on the next connection.
            return FALSE;
        }
        pData += sent;
        len -= (size_t)sent;
    }
    return TRUE;
}

static BOOL mosRSyslogWriter_SendMsg(MosRSyslogWriter *pWriter, MosRemoteSyslogMsg *pMsg)
{
    UINT32 facility;
    {
        MosFastlockGuard guard(&pWriter->lock);
        facility = pWriter->facility;
    }
    CHAR_A pri[MOS_RSYSLOG__EVENT_PRI_SIZE];
    // Facility 16 with severity 4 gives 16 * 8 + 4 = 132, so "<132>". The largest, 23 * 8 + 7 =
    // 191, also has five characters and leaves room for the NUL in pri.
    int priLen = snprintf(pri, sizeof(pri), "<%u>", pMsg->severity + facility * 8);
    MOS_ASSERT(priLen > 0 && priLen < MOS_RSYSLOG__EVENT_PRI_SIZE);
    // The prefix is set flush against the line: five characters start at offset 1, and "<6>" would
    // start at offset 3. A line sent again after a facility change therefore gets a fresh prefix,
    // and older bytes before pStart are not sent.
    CHAR_A *pStart = pMsg->buffer + MOS_RSYSLOG__EVENT_PRI_SIZE - priLen;
    // Copied without the NUL, which would land on the first character of the line and cut the
    // message off there.
    memcpy(pStart, pri, (size_t)priLen);
    return mosRSyslogWriter_SendAll(pWriter->con.socket, pStart, (size_t)priLen + strlen(pMsg->buffer +
                                                                                        MOS_RSYSLOG__EVENT_PRI_SIZE));
}

static void mosRSyslogWriter_ReportOverflows(MosRSyslogWriter *pWriter)
{
    UINT32 overflows;
    {
        MosFastlockGuard guard(&pWriter->queue.lock);
        overflows = pWriter->queue.overflowCounter;
        // Read and cleared under one hold of the lock, so a drop counted in between is not lost.
        pWriter->queue.overflowCounter = 0;
    }
    if (overflows != 0) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Remote syslog writer %p threw %d messages due to lack of resources",
                  (void *)pWriter, (int)overflows);
    }
}

// Sends one message; on failure the message goes back to the head of the
// queue (it is sent first after reconnecting) and the connection is closed.
static void mosRSyslogWriter_SendOrRequeue(MosRSyslogWriter *pWriter, MosRemoteSyslogMsg *pMsg)
{
    MosRSyslogEventsQueue *pQueue = &pWriter->queue;
    if (mosRSyslogWriter_SendMsg(pWriter, pMsg)) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p posted: %s", (void *)pWriter, pMsg->buffer);
        mosMemPool_Free(&pQueue->eventsPool, pMsg);
        return;
    }
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Writer %p failed to send a message, reconnecting", (void *)pWriter);
    // While stopping, the queue is closed, so a line that fails now is freed instead of kept.
    mosRSyslogWriter_QueueOrFree(pQueue, pMsg, TRUE);
    // Closing the socket makes the write loop reconnect, or ends its final sending when the writer
    // is stopping.
    mosRSyslogWriter_Disconnect(pWriter);
}

static void mosRSyslogWriter_WriteLoop(MosRSyslogWriter *pWriter)
{
    // Set on each entry, so a fresh start connects at once; each later attempt, also after a lost
    // connection, waits first.
    BOOL bFirstAttempt = TRUE;
    // The state is read again for each line, so a stop is noticed after the line in hand and the
    // rest is left to the loop below.
    while (mosRSyslogWriter_GetState(pWriter) == MOS_RSYSLOG_STATE__STARTED) {
        if (pWriter->con.socket == INVALID_SOCKET) {
            if (!bFirstAttempt) {
                mosRSyslogWriter_SleepBeforeReconnect();
            }
            bFirstAttempt = FALSE;
            if (!mosRSyslogWriter_Connect(pWriter)) {
                continue;
            }
        }
        // Reached only while connected, so drops during an outage add up and are reported together
        // after reconnecting.
        mosRSyslogWriter_ReportOverflows(pWriter);
        MosRemoteSyslogMsg *pMsg = mosRSyslogWriter_TakeFirst(pWriter);
        if (pMsg == nullptr) {
            // A line posted after the queue was found empty has set bSignaled, so this wait
            // returns at once instead of missing it. The socket is not watched meanwhile; a lost
            // connection shows at the next send.
            mosRSyslogWriter_WaitForSignal(pWriter);
            continue;
        }
        mosRSyslogWriter_SendOrRequeue(pWriter, pMsg);
    }
    // Stopping: what was queued before the stop still goes out while the
    // connection lasts.
    MosRemoteSyslogMsg *pMsg;
    // The socket is tested first, so no line is taken from the queue once there is no connection
    // to send it on.
    while (pWriter->con.socket != INVALID_SOCKET && (pMsg = mosRSyslogWriter_TakeFirst(pWriter)) != nullptr) {
        mosRSyslogWriter_SendOrRequeue(pWriter, pMsg);
    }
    if (pWriter->con.socket != INVALID_SOCKET) {
        mosRSyslogWriter_Disconnect(pWriter);
    }
}

static void mosRSyslogWriter_Main(void *pArg)
{
    MosRSyslogWriter *pWriter = static_cast<MosRSyslogWriter *>(pArg);
    // Each pass reads the state and does one step for it. The thread never returns, so a stopped
    // writer can be started again without a new thread.
    for (;;) {
        MosRSyslogState state = mosRSyslogWriter_GetState(pWriter);
        MOS_ASSERT(state < MOS_RSYSLOG_STATE__LAST);
        switch (state) {
        case MOS_RSYSLOG_STATE__INIT:
            // Posts signal here too; the state is then still INIT and the thread goes back to
            // waiting.
            mosRSyslogWriter_WaitForSignal(pWriter);
            break;
        case MOS_RSYSLOG_STATE__BEING_STARTED:
            mosRSyslogWriter_ExecStart(pWriter);
            break;
        case MOS_RSYSLOG_STATE__STARTED:
            mosRSyslogWriter_WriteLoop(pWriter);
            break;
        case MOS_RSYSLOG_STATE__BEING_STOPPED:
            mosRSyslogWriter_ExecStop(pWriter);
            break;
        case MOS_RSYSLOG_STATE__STOPPED:
            mosRSyslogWriter_DropQueued(pWriter);
            mosRSyslogWriter_WaitForSignal(pWriter);
            break;
        default:
            MOS_PANIC("remote syslog writer state");
        }
    }
}

// ---- Debug query ----------------------------------------------------------------

void mosRSyslogWriter_QueryFunc(MosRSyslogWriterQuery *pQuery, UINT32 writerIdx, BOOL *pbConfigured)
{
    MOS_ASSERT(writerIdx < MOS_RSYSLOG__MAX_WRITERS);
    MosRSyslogWriter *pWriter = &mosRSyslogLayer_G.writersArr[writerIdx];
    memset(pQuery, 0, sizeof(*pQuery));
    // Writer lock first, then queue lock, the same order as in mosRSyslog_Stop; the opposite order
    // could deadlock with it.
    MosFastlockGuard guard(&pWriter->lock);
    {
        MosFastlockGuard queueGuard(&pWriter->queue.lock);
        pQuery->bQueueActive = pWriter->queue.bActive;
        pQuery->overflows = pWriter->queue.overflowCounter;
        pQuery->numOfEnqueued = MOS_DLIST__GET_COUNT(&pWriter->queue.postedQueue);
    }
    // Read under the writer lock, which the thread holds while it resizes the pool.
    pQuery->bQueueInflated = pWriter->queue.bInflated;
    pQuery->queueLen = pWriter->queue.len;
    memcpy(pQuery->hostName, pWriter->con.hostName, sizeof(pQuery->hostName));
    // Without an address the name stays the empty string left by the memset.
    if (pWriter->con.addr.type != NET_ADDRESS_TYPE__NONE) {
        (void)netAddress_ToStrCopy(&pWriter->con.addr, pQuery->resolvedHostName);
    }
    // This is the port of the resolved address, not the one set by the start request, so it
    // reflects the last successful connection.
    pQuery->port = netAddress_GetPort(&pWriter->con.addr);
    pQuery->socket = pWriter->con.socket;
    pQuery->pWriter = (UINT64)(uintptr_t)pWriter;
    snprintf(pQuery->state, sizeof(pQuery->state), "%s",
             pWriter->state < MOS_RSYSLOG_STATE__LAST ? g_rsyslogStateNames[pWriter->state] : "UNKNOWN");
    pQuery->facility = pWriter->facility;
    pQuery->bSignaled = pWriter->bSignaled;
    pQuery->bAttachEventCode = pWriter->bAttachEventCode;
    if (pbConfigured != nullptr) {
        *pbConfigured = pWriter->state == MOS_RSYSLOG_STATE__STARTED;
    }
}

static void mosRSyslogWriter_ProboQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    MosRSyslogWriter *pWriter = MOS_START_OF_STRUCT(pObj, MosRSyslogWriter, dbgObj);
    // The query wants an index, which the pointer difference gives: the third writer's object
    // yields 2.
    mosRSyslogWriter_QueryFunc(static_cast<MosRSyslogWriterQuery *>(pData),
                               (UINT32)(pWriter - mosRSyslogLayer_G.writersArr), nullptr);
}
