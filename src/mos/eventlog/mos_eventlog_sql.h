// The event log's database side: the writer thread, which alone uses the
// SQLite connection, the set-up of the database, and setting a broken
// database aside.
#pragma once

#include <sqlite3.h>

#include "eventlog/mos_eventlog.h"
#include "mos_rc.h"

// How long a statement waits for a lock another process holds on the
// database (the rotation script, an operator's reader) before it answers
// SQLITE_BUSY; a busy database is tried again on the next pass, never set
// aside.
#define MOS_EVENTLOG__BUSY_TIMEOUT_MS 1000

// The writer's database handle.
typedef struct _EventLogSql {
    EventLog *pEventLog;
    sqlite3 *pDB;             // NULL in simulation mode
    sqlite3_stmt *pPrepStmt;  // the insert of one myEvents row
    BOOL bSimulation;         // set for good after the second failed set-up
} EventLogSql;

// The writer's handle; read by tests once the writer has set it up.
extern EventLogSql g_eventLogSql;

// The writer OS thread: sets up the database, then writes posted events in
// batches of at most eventsPerBurst, one transaction each, until the process
// ends. pArg is the EventLog.
void mosEventLog_WriterThreadFunc(void *pArg);
