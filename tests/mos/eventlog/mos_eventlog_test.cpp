#include "eventlog/mos_eventlog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/mos_eventlog_sql.h"
#include "support/child_case.h"
#include "support/posix_regex.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Local time with six digits of microseconds.
const std::string stampPattern = R"(^[0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{6}$)";

// A log folder of the test's own, beside which the script and configuration
// folders lie.
std::string MakeLogDir(const std::string &root)
{
    fs::remove_all(root);
    fs::create_directories(root + "/log");
    return root + "/log";
}

// What the sqlite3 tool prints for a query of the database.
std::string SqliteTool(const std::string &db, const std::string &sql)
{
    // A reader waits for the writer's transaction instead of failing.
    KavTestRunResult result = kavTest_Run({"sqlite3", "-cmd", ".timeout 5000", db, sql});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

std::string DbPath(const std::string &logDir)
{
    return logDir + "/" MOS_EVENTLOG__DEFAULT_FILE_NAME;
}

// The writer creates the database and its tables first, each step synced:
// on a machine busy with other tests' disk I/O that can take seconds.
bool WaitForWriterReady()
{
    return kavTest_WaitFor([] { return __atomic_load_n(&g_eventLogSql.pPrepStmt, __ATOMIC_ACQUIRE) != nullptr; },
                           30000);
}

// The table appears with the writer's first transaction: a query before it
// fails, which is part of the waiting, not a fault.
bool WaitForRows(const std::string &db, int rows)
{
    return kavTest_WaitFor(
        [&] {
            KavTestRunResult result =
                kavTest_Run({"sqlite3", "-cmd", ".timeout 5000", db, "SELECT COUNT(*) FROM myEvents"});
            return result.status == 0 && result.out == std::to_string(rows) + "\n";
        },
        20000);
}

UINT32 NumFree()
{
    MosFastlockGuard guard(&g_eventLog.queueLock);
    return MOS_DLIST__GET_COUNT(&g_eventLog.freeEventsQueue);
}

// Names beside the database that a recovery would have set aside.
std::vector<std::string> SetAsideFiles(const std::string &logDir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(logDir)) {
        std::string name = entry.path().filename();
        if (name.rfind(MOS_EVENTLOG__DEFAULT_FILE_NAME "_", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// Rows of each transaction the writer commits, counted on its connection.
std::vector<int> commitSizes_G;
int totalChangesAtLastCommit_G;

int CountCommit(void *pDb)
{
    int total = sqlite3_total_changes(static_cast<sqlite3 *>(pDb));
    commitSizes_G.push_back(total - totalChangesAtLastCommit_G);
    totalChangesAtLastCommit_G = total;
    return 0;
}

TEST(MosEventLogTest, EventsAreWrittenInBurstsAndReadBackByTheTool)
{
    KAV_TEST_IN_CHILD([] {
        std::string logDir = MakeLogDir(kavTest_TmpPath("evlog"));
        std::string db = DbPath(logDir);
        g_eventlogConfig.queueSize = 3000;
        g_eventlogConfig.eventsPerBurst = 1000;
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), nullptr, nullptr), MOS_RC__SUCCESS);
        ASSERT_TRUE(WaitForWriterReady());
        sqlite3 *pWriterDb = g_eventLogSql.pDB;
        totalChangesAtLastCommit_G = sqlite3_total_changes(pWriterDb);
        sqlite3_commit_hook(pWriterDb, CountCommit, pWriterDb);
        // Held by another connection, the database keeps the writer out
        // until every event is queued, so that the bursts are whole.
        sqlite3 *pHolder = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &pHolder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(pHolder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < 2500; i++) {
            ASSERT_EQ(mosEvent_Post(EVENT__TEST_EVENT, i, "burst"), MOS_RC__SUCCESS);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(sqlite3_exec(pHolder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(pHolder);
        ASSERT_TRUE(WaitForRows(db, 2500));
        EXPECT_TRUE(kavTest_WaitFor([] { return NumFree() == 3000; }));
        EXPECT_EQ(commitSizes_G, (std::vector<int>{1000, 1000, 500}));
        EXPECT_EQ(SqliteTool(db, "SELECT COUNT(*) FROM eventTypes"), "103\n");
        EXPECT_EQ(SqliteTool(db, "SELECT EventTypeCode, Severity, EventScope FROM eventTypes WHERE EventTypeID IN "
                                 "(1, 51, 103) ORDER BY EventTypeID"),
                  "EVENT__TEST_EVENT|1|1\nEVENT__RUD_CLI_CONF_COMMAND_RECEIVED|1|2\n"
                  "EVENT__RUD_CLUSTER_FAILED_CREATE_VIRT_IP|3|2\n");
        EXPECT_EQ(SqliteTool(db, "SELECT Message, EventTypeID, Severity, MoreInfo FROM myEvents WHERE EventID = "
                                 "(SELECT MIN(EventID) FROM myEvents)"),
                  "This is a test event number 0, with text: burst|1|1|\n");
        std::istringstream stamps(SqliteTool(db, "SELECT TimeStamp FROM myEvents"));
        int numStamps = 0;
        for (std::string stamp; std::getline(stamps, stamp); numStamps++) {
            ASSERT_TRUE(kavTest_MatchesEre(stamp, stampPattern)) << stamp;
        }
        EXPECT_EQ(numStamps, 2500);
    });
}

// Microseconds are six digits: 5 ms must not read as half a second.
TEST(MosEventLogTest, TimestampHasSixDigitsOfMicroseconds)
{
    for (int i = 0; i < 2000; i++) {
        char stamp[TIMESTAMP_SIZE];
        ASSERT_EQ(mosEventLog_GetTimestampNow(stamp), MOS_RC__SUCCESS);
        ASSERT_TRUE(kavTest_MatchesEre(stamp, stampPattern)) << stamp;
    }
}

TEST(MosEventLogTest, PostMoreStoresMessageAndAdditionalTextApart)
{
    KAV_TEST_IN_CHILD([] {
        std::string logDir = MakeLogDir(kavTest_TmpPath("evlog"));
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), nullptr, nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosEvent_PostMore(EVENT__CLI_COMMAND_FAILED, "at %s", "add_volume", "E12", 7u, "node 3"),
                  MOS_RC__SUCCESS);
        ASSERT_TRUE(WaitForRows(DbPath(logDir), 1));
        EXPECT_EQ(SqliteTool(DbPath(logDir), "SELECT Message, MoreInfo, Severity, EventTypeID FROM myEvents"),
                  "Command add_volume was not successful. Error code: E12 [7]|at node 3|2|13\n");
    });
}

TEST(MosEventLogTest, PostBeforeStartIsOnlyTracedAndFullQueueAnswersNoResources)
{
    KAV_TEST_IN_CHILD([] {
        EXPECT_EQ(mosEvent_Post(EVENT__CUSTOM_INFO, "early"), MOS_RC__SUCCESS);
        std::string logDir = MakeLogDir(kavTest_TmpPath("evlog"));
        g_eventlogConfig.queueSize = 1;
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), nullptr, nullptr), MOS_RC__SUCCESS);
        // Held by another connection, the database keeps the first record
        // queued while the second post comes.
        sqlite3 *pHolder = nullptr;
        ASSERT_TRUE(WaitForWriterReady());
        ASSERT_EQ(sqlite3_open(DbPath(logDir).c_str(), &pHolder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(pHolder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(mosEvent_Post(EVENT__CUSTOM_INFO, "first"), MOS_RC__SUCCESS);
        EXPECT_EQ(mosEvent_Post(EVENT__CUSTOM_INFO, "second"), MOS_RC__NO_RESOURCES);
        ASSERT_EQ(sqlite3_exec(pHolder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(pHolder);
        ASSERT_TRUE(WaitForRows(DbPath(logDir), 1));
        EXPECT_EQ(SqliteTool(DbPath(logDir), "SELECT Message FROM myEvents"), "Info: first\n");
    });
}

// Nothing at the database path can be a database: the folder is left where
// it is, the log runs without a database and drops what is posted.
TEST(MosEventLogTest, DatabasePathThatIsAFolderLeadsToSimulationMode)
{
    KAV_TEST_IN_CHILD([] {
        std::string logDir = MakeLogDir(kavTest_TmpPath("evlog"));
        std::string db = DbPath(logDir);
        fs::create_directories(db + "/inside");
        g_eventlogConfig.queueSize = 10;
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), nullptr, nullptr), MOS_RC__SUCCESS);
        ASSERT_TRUE(kavTest_WaitFor([] { return __atomic_load_n(&g_eventLogSql.bSimulation, __ATOMIC_ACQUIRE); }));
        for (int i = 0; i < 10; i++) {
            ASSERT_EQ(mosEvent_Post(EVENT__CUSTOM_ERROR, "dropped"), MOS_RC__SUCCESS);
        }
        EXPECT_TRUE(kavTest_WaitFor([] { return NumFree() == 10; }));
        EXPECT_EQ(mosEvent_Post(EVENT__CUSTOM_ERROR, "still taken"), MOS_RC__SUCCESS);
        EXPECT_TRUE(fs::is_directory(db + "/inside"));
        EXPECT_TRUE(SetAsideFiles(logDir).empty());
        EXPECT_EQ(g_eventLogSql.pDB, nullptr);
    });
}

// Another process holding the database (the rotation script, a reader) is
// waited for, never taken for a broken database.
TEST(MosEventLogTest, DatabaseHeldByAnotherProcessIsRetriedNotSetAside)
{
    KAV_TEST_IN_CHILD([] {
        std::string logDir = MakeLogDir(kavTest_TmpPath("evlog"));
        std::string db = DbPath(logDir);
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), nullptr, nullptr), MOS_RC__SUCCESS);
        ASSERT_TRUE(WaitForWriterReady());
        KavTestProcess holder = kavTest_Start({"sqlite3", db, ".timeout 5000", "BEGIN EXCLUSIVE;", ".shell sleep 2", "COMMIT;"});
        // Held once a connection of ours cannot take the write lock.
        ASSERT_TRUE(kavTest_WaitFor([&] {
            sqlite3 *pProbe = nullptr;
            sqlite3_open(db.c_str(), &pProbe);
            int rc = sqlite3_exec(pProbe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_exec(pProbe, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            sqlite3_close(pProbe);
            return rc == SQLITE_BUSY;
        }));
        for (int i = 0; i < 50; i++) {
            ASSERT_EQ(mosEvent_Post(EVENT__CUSTOM_WARNING, std::to_string(i).c_str()), MOS_RC__SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        KavTestRunResult result = kavTest_Wait(holder, 10000);
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_TRUE(WaitForRows(db, 50));
        EXPECT_TRUE(SetAsideFiles(logDir).empty());
        EXPECT_FALSE(g_eventLogSql.bSimulation);
        EXPECT_EQ(SqliteTool(db, "SELECT COUNT(DISTINCT Message) FROM myEvents"), "50\n");
    });
}

// The script gets each argument as one word: a configuration folder with a
// blank and a shell character reaches it unchanged.
TEST(MosEventLogTest, RotationScriptRunsWithoutShellWithOneWordPerArgument)
{
    KAV_TEST_IN_CHILD([] {
        std::string root = kavTest_TmpPath("evrot");
        std::string logDir = MakeLogDir(root);
        std::string binDir = root + "/bin";
        std::string cfgDir = root + "/my conf;touch " + root + "/injected";
        fs::create_directories(binDir);
        fs::create_directories(cfgDir);
        std::string argsFile = root + "/args";
        {
            std::ofstream script(binDir + "/eventLogger.py");
            script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsFile
                   << ".tmp'\nmv '" << argsFile << ".tmp' '" << argsFile << "'\n";
        }
        chmod((binDir + "/eventLogger.py").c_str(), 0755);
        mosEventLog_SetRotatePeriod(100);
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), binDir.c_str(), cfgDir.c_str()), MOS_RC__SUCCESS);
        ASSERT_TRUE(kavTest_WaitFor([&] { return fs::exists(argsFile); }));
        std::ifstream in(argsFile);
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) {
            args.push_back(line);
        }
        EXPECT_EQ(args, (std::vector<std::string>{binDir + "/eventLogger.py", "--conf_dir=" + cfgDir,
                                                  "--event_db_file_name=eventlog.db"}));
        EXPECT_FALSE(fs::exists(root + "/injected"));
    });
}

// A process may keep an event log without forwarding to syslog.
TEST(MosEventLogTest, LogStartedWithoutSyslogModuleTakesEvents)
{
    KAV_TEST_IN_CHILD([] {
        std::string logDir = MakeLogDir(kavTest_TmpPath("evlog"));
        ASSERT_EQ(mosEventLog_Init(logDir.c_str(), nullptr, nullptr), MOS_RC__SUCCESS);
        EXPECT_EQ(mosEvent_Post(EVENT__CUSTOM_CRITICAL, "alone"), MOS_RC__SUCCESS);
        mosEventlog_DumpNow();
        ASSERT_TRUE(WaitForRows(DbPath(logDir), 1));
    });
}

TEST(MosEventLogTest, KeyTableHoldsTheSevenKeys)
{
    const MosConfEntry *pVec = nullptr;
    UINT32 size = 0;
    mosEventlog_GetConfVec(&pVec, &size);
    ASSERT_EQ(size, 7u);
    const char *names[] = {"eventlog_filename",         "eventlog_queue_size",  "eventlog_writer_sleep_sec",
                           "eventlog_events_per_burst", "eventlog_dump_events", "eventlog_dump_events_wait_milli",
                           "eventlog_rotate_with_python"};
    for (UINT32 i = 0; i < size; i++) {
        EXPECT_STREQ(pVec[i].pName, names[i]);
    }
}

} // namespace
