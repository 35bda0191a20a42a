/*
 * Stores posted event records in an SQLite file from a single writer loop. The loop opens and
 * prepares the database, then moves records from the posted queue through a local batch into one
 * transaction and hands them back to the free queue. Queue access happens under queueLock, which
 * is not held while SQL runs. A busy database puts the batch back for a later pass; another write
 * error closes the file, renames it and sets up a fresh one. If that set-up fails too, the loop
 * only recycles records without storing them.
 */
#include "eventlog/mos_eventlog_sql.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_EVENTLOG__SQL_LEN 512
// Event types written into eventTypes: every named type but none and last.
#define MOS_EVENTLOG__LAST_STORED_TYPE 103
// Ties the literal to the enum: adding an event type stops the build until the number above is
// raised, so the loop that fills eventTypes cannot miss the new type.
static_assert(MOS_EVENTLOG__LAST_STORED_TYPE == EVENT__LAST - 1);

EventLogSql g_eventLogSql;

// ---- Set-up -------------------------------------------------------------------

static Mos_RC mosEventLog_Exec(sqlite3 *pDB, const char *pSql, const char *pFailFormat)
{
    char *pErr = nullptr;
    int rc = sqlite3_exec(pDB, pSql, nullptr, nullptr, &pErr);
    if (rc != SQLITE_OK) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "%s: %s\n", pFailFormat, pErr != nullptr ? pErr : "");
        // SQLite allocates the message, so it has to go back through sqlite3_free; that call
        // accepts null, which covers a failure without a message.
        sqlite3_free(pErr);
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// IF NOT EXISTS accepts an existing table whatever its columns are. One that lacks a column used
// by the insert passes here and fails later, when mosEventLog_InitDB prepares the statement.
static Mos_RC mosEventLog_CreateMyLogsTable(sqlite3 *pDB)
{
    return mosEventLog_Exec(pDB,
                            "CREATE TABLE IF NOT EXISTS myEvents (EventID INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "MachineName TEXT NOT NULL, TimeStamp DATETIME NOT NULL, EventTypeID INTEGER NOT NULL, "
                            "Severity INTEGER NOT NULL, Message TEXT NOT NULL, MoreInfo TEXT);",
                            "Failed to create table. SQL Error");
}

static Mos_RC mosEventLog_CreateEventTypesTable(sqlite3 *pDB)
{
    Mos_RC rc = mosEventLog_Exec(pDB,
                                 "CREATE TABLE IF NOT EXISTS eventTypes (EventTypeID INTEGER PRIMARY KEY, "
                                 "EventTypeCode TEXT NOT NULL, Severity INTEGER NOT NULL, EventScope INTEGER NOT NULL);",
                                 "Failed to create table. SQL Error");
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Rows already there stay: their inserts fail and are ignored.
    for (UINT32 type = 1; type <= MOS_EVENTLOG__LAST_STORED_TYPE; type++) {
        // EventTypeID is the primary key, so a type already stored keeps its old code name,
        // severity and scope even when the arrays here have changed. The name goes between single
        // quotes unescaped and so must not contain one.
        char sql[MOS_EVENTLOG__SQL_LEN];
        snprintf(sql, sizeof(sql), "INSERT INTO eventTypes VALUES(%d, '%s', %d, %d);", (int)type,
                 mosEvent_CodeNames[type], (int)mosEvent_Severities[type], (int)mosEvent_Scopes[type]);
        (void)sqlite3_exec(pDB, sql, nullptr, nullptr, nullptr);
    }
    return MOS_RC__SUCCESS;
}

// The statement is finalized first because sqlite3_close refuses to close a connection that still
// has one. Both calls accept null and both pointers are cleared, so closing a handle that is
// already closed does nothing.
static void mosEventLog_CloseDB(EventLogSql *pSql)
{
    sqlite3_finalize(pSql->pPrepStmt);
    pSql->pPrepStmt = nullptr;
    sqlite3_close(pSql->pDB);
    pSql->pDB = nullptr;
}

static Mos_RC mosEventLog_InitDB(EventLogSql *pSql)
{
    const char *pFileName = pSql->pEventLog->fileName;
    sqlite3 *pDB = nullptr;
    int rc = sqlite3_open(pFileName, &pDB);
    if (rc != SQLITE_OK) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to open DB file %s. Error: %s.\n", pFileName,
                  sqlite3_errmsg(pDB));
        // Even a failed open normally yields a handle, which carries the error text and must be
        // closed. pSql->pDB is assigned only after success, so it stays null on this path.
        sqlite3_close(pDB);
        return MOS_RC__ERROR;
    }
    pSql->pDB = pDB;
    // Set before the first statement so that the set-up statements below also wait for a lock.
    // Opening does not yet read the file, so a damaged one shows up only when these statements
    // run.
    sqlite3_busy_timeout(pDB, MOS_EVENTLOG__BUSY_TIMEOUT_MS);
    if (mosEventLog_Exec(pDB, "PRAGMA cache_size=200", "Failed to set cache_size. SQL Error") != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to configure the DB. Error=%d\n", (int)MOS_RC__ERROR);
        mosEventLog_CloseDB(pSql);
        return MOS_RC__ERROR;
    }
    if (mosEventLog_CreateMyLogsTable(pDB) != MOS_RC__SUCCESS ||
        mosEventLog_CreateEventTypesTable(pDB) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to create the EventLog table. Error=%d\n", (int)MOS_RC__ERROR);
        mosEventLog_CloseDB(pSql);
        return MOS_RC__ERROR;
    }
    // Preparing needs myEvents to exist, hence its place after the table creation. EventID is left
    // out of the column list, so SQLite assigns it.
    rc = sqlite3_prepare_v2(pDB,
                            "INSERT INTO myEvents (MachineName, TimeStamp, EventTypeID, Severity, Message, MoreInfo) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
                            -1, &pSql->pPrepStmt, nullptr);
    if (rc != SQLITE_OK) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to prepare the Insert statement. Error: %d\n", rc);
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to prepare insert statement. Error=%d\n", (int)MOS_RC__ERROR);
        mosEventLog_CloseDB(pSql);
        return MOS_RC__ERROR;
    }
    // The figure covers all SQLite memory in the process, not just this connection; 2048 bytes
    // print as 2.0.
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "After Eventlog DB initialized, sqlite uses %f KB\n",
              (double)sqlite3_memory_used() / 1024.0);
    return MOS_RC__SUCCESS;
}

// ---- Recovery -----------------------------------------------------------------

// Sets the database file aside as "<file>_<stamp>". Only a regular file is
// ours to move: anything else at the path (a folder) stays where it is.
static void mosEventLog_RenameDBFile(const char *pFileName)
{
    struct stat st;
    // lstat does not follow symbolic links, so a link at this path counts as not regular and
    // stays. If the path is missing, lstat fails, the code goes on, and rename fails without a
    // trace.
    if (lstat(pFileName, &st) == 0 && !S_ISREG(st.st_mode)) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Not renaming %s: not a regular file\n", pFileName);
        return;
    }
    char stamp[TIMESTAMP_SIZE];
    mosEventLog_GetTimestampNow(stamp);
    // Replaces separators in place, so the length stays the same: 10:20:30 turns into 10_20_30.
    for (char *p = stamp; *p != '\0'; p++) {
        if (*p == ' ' || *p == '-' || *p == '.' || *p == ':') {
            *p = '_';
        }
    }
    char newName[MOS_EVENTLOG__FILE_NAME_LEN + TIMESTAMP_SIZE + 1];
    snprintf(newName, sizeof(newName), "%s_%s", pFileName, stamp);
    if (rename(pFileName, newName) == 0) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_HIGH, "The Events DB renamed to %s\n", newName);
    }
}

static void mosEventLog_RenameDbAndReInit(EventLogSql *pSql)
{
    // Close before renaming: an open connection would follow the file to its new name.
    mosEventLog_CloseDB(pSql);
    mosEventLog_RenameDBFile(pSql->pEventLog->fileName);
    if (mosEventLog_InitDB(pSql) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW,
                  "Failed to initialize eventlog DB for the second time.Event log will work in simulation mode.\n");
        // Nothing in the writer clears this flag again. It is set only when the set-up after a
        // rename fails; if that set-up succeeds, a later write error gets a new attempt.
        pSql->bSimulation = TRUE;
    }
}

// ---- Writing ------------------------------------------------------------------

static BOOL mosEventLog_IsBusy(int rc)
{
    // Extended result codes keep the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xFF gives 5, SQLITE_BUSY.
    int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// SQLITE_STATIC makes SQLite keep the pointers instead of copying the text, so the record must
// stay unchanged until the bindings are cleared. All six binds run before the first failure is
// reported; paramNames must keep the same order.
static int mosEventLog_BindRecord(sqlite3_stmt *pStmt, const EventRecord *pRec)
{
    static const char *const paramNames[] = {"MachineName", "timestamp", "eventTypeId",
                                             "Severity",    "'message'", "'moreInfo'"};
    int rcs[] = {
        sqlite3_bind_text(pStmt, 1, pRec->machineName, -1, SQLITE_STATIC),
        sqlite3_bind_text(pStmt, 2, pRec->timestamp, -1, SQLITE_STATIC),
        sqlite3_bind_int(pStmt, 3, (int)pRec->eventTypeId),
        sqlite3_bind_int(pStmt, 4, (int)pRec->severity),
        sqlite3_bind_text(pStmt, 5, pRec->message, -1, SQLITE_STATIC),
        sqlite3_bind_text(pStmt, 6, pRec->moreInfo, -1, SQLITE_STATIC),
    };
    for (size_t i = 0; i < sizeof(rcs) / sizeof(rcs[0]); i++) {
        if (rcs[i] != SQLITE_OK) {
            MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to bind %s parameter. Error=%d\n", paramNames[i], rcs[i]);
            MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to bind parameters. Error: %d\n", rcs[i]);
            return rcs[i];
        }
    }
    return SQLITE_OK;
}

// New work is taken from the tail, where the oldest record sits. The node is embedded in its
// record, so an empty queue has to be caught before the address is converted.
static EventRecord *mosEventLog_TakeOldestPosted(EventLog *pLog)
{
    MosFastlockGuard guard(&pLog->queueLock);
    GenericQueueNode *pNode = MOS_DLIST__REMOVE_NODE_AT_TAIL(&pLog->postedEventsQueue);
    return pNode != nullptr ? MOS_START_OF_STRUCT(pNode, EventRecord, queueNode) : nullptr;
}

// Gives the batch's records back: to the free queue once written (or lost to
// an error), or to the oldest end of the posted queue, in their order, when
// the database was only busy.
static void mosEventLog_ReleaseBatch(EventLog *pLog, GenericQueueAnchor *pBatch, BOOL bRetry)
{
    MosFastlockGuard guard(&pLog->queueLock);
    GenericQueueNode *pNode;
    if (bRetry) {
        // The batch holds its oldest record at the head. Moving from its tail reverses the
        // transfer: for records 1, 2, 3 the order is 3, 2, 1, which leaves 1 at the posted tail,
        // next to be taken.
        while ((pNode = MOS_DLIST__REMOVE_NODE_AT_TAIL(pBatch)) != nullptr) {
            MOS_DLIST__ADD_NODE_AT_TAIL(&pLog->postedEventsQueue, pNode);
        }
        return;
    }
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(pBatch)) != nullptr) {
        MOS_DLIST__ADD_NODE_AT_HEAD(&pLog->freeEventsQueue, pNode);
    }
}

// Runs a transaction statement; its SQLite result.
static int mosEventLog_ExecTransaction(EventLogSql *pSql, const char *pStatement, const char *pStep)
{
    int rc = sqlite3_exec(pSql->pDB, pStatement, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to %s transaction. Error %d, message: %s\n", pStep, rc,
                  sqlite3_errmsg(pSql->pDB));
    }
    return rc;
}

// Inserts up to eventsPerBurst posted records in one transaction. A busy or
// locked database leaves the records queued for the next pass; any other
// failure sets the database aside.
static void mosEventLog_WriteBatch(EventLogSql *pSql)
{
    EventLog *pLog = pSql->pEventLog;
    // The lock on the database is taken before any record leaves the queue, so a failure here has
    // nothing to give back.
    int rc = mosEventLog_ExecTransaction(pSql, "BEGIN EXCLUSIVE TRANSACTION", "begin");
    if (rc != SQLITE_OK) {
        if (!mosEventLog_IsBusy(rc)) {
            mosEventLog_RenameDbAndReInit(pSql);
        }
        return;
    }
    GenericQueueAnchor batch;
    MOS_DLIST__RESET_LIST(&batch);
    int stepRc = SQLITE_DONE;
    EventRecord *pRec;
    // The queue lock is held per removal, not during the insert, so posting can go on meanwhile.
    // With eventsPerBurst at 10 and 25 records waiting, three passes write 10, 10 and 5.
    while (MOS_DLIST__GET_COUNT(&batch) < g_eventlogConfig.eventsPerBurst &&
           (pRec = mosEventLog_TakeOldestPosted(pLog)) != nullptr) {
        // The record joins the batch before it is bound, so one that fails is still handed back by
        // mosEventLog_ReleaseBatch.
        MOS_DLIST__ADD_NODE_AT_TAIL(&batch, &pRec->queueNode);
        stepRc = mosEventLog_BindRecord(pSql->pPrepStmt, pRec);
        if (stepRc == SQLITE_OK) {
            stepRc = sqlite3_step(pSql->pPrepStmt);
            if (stepRc != SQLITE_DONE) {
                MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to add an event. Error: %s\n",
                          sqlite3_errmsg(pSql->pDB));
            }
        }
        // Reset readies the statement for its next run but keeps the bindings; clearing them drops
        // the pointers into the record before it can be reused. The error text is read above,
        // before these calls can change it.
        sqlite3_reset(pSql->pPrepStmt);
        sqlite3_clear_bindings(pSql->pPrepStmt);
        if (stepRc != SQLITE_DONE) {
            break;
        }
    }
    // Rolling back removes the rows this batch already inserted, so the retry does not store them
    // twice.
    if (stepRc != SQLITE_DONE && mosEventLog_IsBusy(stepRc)) {
        (void)sqlite3_exec(pSql->pDB, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        mosEventLog_ReleaseBatch(pLog, &batch, TRUE);
        return;
    }
    // Also reached after an insert failed for another reason, to keep the rows before it. If the
    // third of five records fails, the first two are committed if possible, the third is lost, and
    // the last two stay posted for the next database.
    rc = mosEventLog_ExecTransaction(pSql, "COMMIT TRANSACTION", "commit");
    // A busy commit leaves the transaction open. Without the rollback the next BEGIN would fail
    // with an error that is not busy, and the database would be set aside.
    if (rc != SQLITE_OK && mosEventLog_IsBusy(rc)) {
        (void)sqlite3_exec(pSql->pDB, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        mosEventLog_ReleaseBatch(pLog, &batch, TRUE);
        return;
    }
    mosEventLog_ReleaseBatch(pLog, &batch, FALSE);
    if (stepRc != SQLITE_DONE || rc != SQLITE_OK) {
        mosEventLog_RenameDbAndReInit(pSql);
    }
}

// Recycling the records keeps the free queue supplied although nothing is stored.
static void mosEventLog_DropPosted(EventLog *pLog)
{
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Event Logger works in simulation mode, probably failed to initialize.\n");
    MosFastlockGuard guard(&pLog->queueLock);
    GenericQueueNode *pNode;
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_TAIL(&pLog->postedEventsQueue)) != nullptr) {
        MOS_DLIST__ADD_NODE_AT_HEAD(&pLog->freeEventsQueue, pNode);
    }
}

void mosEventLog_WriterThreadFunc(void *pArg)
{
    EventLogSql *pSql = &g_eventLogSql;
    // Must precede mosEventLog_InitDB, which reads the file name through this pointer.
    pSql->pEventLog = static_cast<EventLog *>(pArg);
    EventLog *pLog = pSql->pEventLog;
    if (mosEventLog_InitDB(pSql) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed to initialize eventlog DB. Will retry. Error: %d\n",
                  (int)MOS_RC__ERROR);
        mosEventLog_RenameDbAndReInit(pSql);
    }
    for (;;) {
        UINT32 numPosted;
        {
            // The inner scope releases the lock before the calls below, which take it themselves.
            MosFastlockGuard guard(&pLog->queueLock);
            numPosted = MOS_DLIST__GET_COUNT(&pLog->postedEventsQueue);
        }
        if (numPosted > 0) {
            if (pSql->bSimulation) {
                mosEventLog_DropPosted(pLog);
            } else {
                mosEventLog_WriteBatch(pSql);
            }
        }
        MosFastlockGuard guard(&pLog->queueLock);
        // Signalled on every pass, even if nothing was written, so a waiter has to check the queue
        // itself. The timed wait gives up queueLock while it sleeps; its timeout, 2000 ms for a
        // setting of 2, also brings the loop back to records left by a busy database or a full
        // burst.
        mosOSWCond_Signal(&pLog->dumpCondVar);
        (void)mosOSWCond_TimedWait(&pLog->postedCondVar, &pLog->queueLock,
                                   (UINT32)(g_eventlogConfig.writerSleepTimeSec * 1000));
    }
}
