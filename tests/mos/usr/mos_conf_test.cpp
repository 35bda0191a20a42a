/*
 * Checks a configuration reader that fills variables from a text file through tables of rows, each
 * row binding a key to a variable, a default and, for integers, limits. Most tests write a file
 * into a fresh directory, load it and compare the variables with what the content should give.
 * Complaints about bad values are read from captured standard output. Unknown keys, overlong lines
 * and printed settings come out as trace lines instead, which TraceOf collects by running a body
 * with the trace layer started. Trace settings outlive a single test, so the fixture resets them
 * before and after each one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mos_trace_conf.h"
#include "support/panic_expect.h"
#include "support/test_tmp.h"
#include "usr/mos_conf.h"
#include "usr/mos_trace.h"

namespace {

// Serves as an upper limit that shuts out no 64-bit value, and is also what "-1" reads as.
const UINT64 kMaxU64 = 0xFFFFFFFFFFFFFFFFULL;

class ConfTest : public testing::Test {
protected:
    void SetUp() override
    {
        mosTraceConf_Reset();
        dir_ = kavTest_TmpPath("conf");
        // Clears what an interrupted earlier run may have left behind; removing a directory that
        // does not exist is no error.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = dir_ + "/conf.txt";
    }
    void TearDown() override
    {
        // TraceOf starts the trace layer and leaves it running, so it is stopped here. This also
        // runs after tests that never started it.
        mosTrcLayer_Destroy();
        mosTraceConf_Reset();
        std::filesystem::remove_all(dir_);
    }

    void WriteConf(const std::string &content) const
    {
        // Binary mode keeps carriage returns and line feeds exactly as the case gives them, and
        // truncation drops the content of the case before.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good());
    }

    // Loads one table from the file; the load must succeed.
    void Load(const MosConfEntry *pTable, UINT32 numEntries) const
    {
        // The loader takes parallel arrays of tables and row counts. With a single table, the
        // address of numEntries serves as the array of counts.
        const MosConfEntry *tables[] = {pTable};
        ASSERT_EQ(mosConf_ProcessFile(path_.c_str(), tables, &numEntries, 1), MOS_RC__SUCCESS);
    }

    // The trace lines that body writes, each without its
    // "<uthread>:<function>:<line>: " head.
    static std::vector<std::string> TraceOf(const std::function<void()> &body)
    {
        MosTrc_InitParams params = {};
        params.bToStdout = TRUE;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
        testing::internal::CaptureStdout();
        body();
        // The dump must come before the capture is read, so that lines the trace layer still holds
        // are part of the output.
        mosTrcLayer_DumpToStdout(FALSE);
        std::istringstream out(testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(out, line)) {
            // The first colon followed by a blank ends the head, since the colons inside the head
            // have no blank after them. For example, "1:f:20: Conf: n = 5" becomes "Conf: n = 5".
            size_t head = line.find(": ");
            EXPECT_NE(head, std::string::npos) << line;
            lines.push_back(line.substr(head + 2));
        }
        return lines;
    }

    std::string dir_;
    std::string path_;
};

// How a line is split into key and value, which line of a key counts, and
// where a value ends, seen through an integer and a string row.
TEST_F(ConfTest, LinesAreSplitIntoKeyAndValue)
{
    const std::string fifoDefault = "./.mos.fifo";
    // With the leading "#" this makes 255 characters, the longest line that is kept whole.
    // Whatever a case appends starts at character 256, in the part that must be ignored.
    const std::string longFiller(254, 'x');
    // Each case gives the expected result of both rows; 1000 or the default fifo name means that
    // no line supplied a value. Note the difference between "tgt_port=", which is passed over so
    // that a later line counts, and "fifo_filename =", which supplies an empty value and wins over
    // the later line. In the last case the key and its blank take 14 characters of the longest
    // line, and the value gets the rest.
    struct Case {
        const char *pWhat;
        std::string content;
        UINT64 port;
        std::string fifo;
    } cases[] = {
        {"blank", "tgt_port 7072\n", 7072, fifoDefault},
        {"any case", "TGT_Port 7072\n", 7072, fifoDefault},
        {"equals", "tgt_port=7072\n", 7072, fifoDefault},
        {"equals in blanks", "tgt_port = 7072\n", 7072, fifoDefault},
        {"no final line feed", "tgt_port= 7072", 7072, fifoDefault},
        {"tab", "tgt_port\t7072\n", 7072, fifoDefault},
        {"blanks around, CRLF", " \t tgt_port   7072 \r\n", 7072, fifoDefault},
        {"comment", "#tgt_port 7072\n", 1000, fifoDefault},
        {"indented comment", "   # tgt_port 7072\n", 1000, fifoDefault},
        {"hash after value", "tgt_port 7072 # port\nfifo_filename /tmp/f # the fifo\n", 7072,
         "/tmp/f # the fifo"},
        {"tab ends value", "fifo_filename\t/tmp/a\tb\n", 1000, "/tmp/a"},
        {"blanks and equals inside value", "fifo_filename = /tmp/my fifo = x \n", 1000, "/tmp/my fifo = x"},
        {"first line wins", "tgt_port 5\ntgt_port 7072\n", 5, fifoDefault},
        {"key and equals only", "tgt_port=\ntgt_port 7072\n", 7072, fifoDefault},
        {"key only", "tgt_port\ntgt_port 7072\n", 7072, fifoDefault},
        {"key, blank and equals: empty value", "fifo_filename =\nfifo_filename /x\n", 1000, ""},
        {"other keys", "tgt_portx 7072\ntgt 7072\nport 7072\n", 1000, fifoDefault},
        {"blank lines", "\n\n  \t\n\r\ntgt_port 7072", 7072, fifoDefault},
        {"empty file", "", 1000, fifoDefault},
        {"tail of a long comment", "#" + longFiller + "tgt_port 7072\n", 1000, fifoDefault},
        {"line after a long comment", "#" + longFiller + "yyyy\ntgt_port 7072\n", 7072, fifoDefault},
        {"line after a longest line", "#" + longFiller + "\r\ntgt_port 7072\n", 7072, fifoDefault},
        {"long line with its key at the head", "tgt_port 7072" + std::string(300, ' ') + "9\n", 7072,
         fifoDefault},
        {"long value is cut", "fifo_filename " + std::string(300, 'a') + "\n", 1000,
         std::string(MOS_CONF__MAX_LINE_LEN - strlen("fifo_filename "), 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        WriteConf(c.content);
        // Zero is neither the default nor an expected port, so a variable the load did not write
        // fails the check.
        UINT64 port = 0;
        CHAR_A fifo[256];
        const MosConfEntry table[] = {
            mosConfEntry_Int("tgt_port", &port, 1, 65535, 1, 1000),
            mosConfEntry_String("fifo_filename", fifo, fifoDefault.c_str()),
        };
        Load(table, MOS_ARRAY_SIZE(table));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(std::string(fifo), c.fifo);
    }
}

// Every value a row cannot take keeps the default and is reported once, with
// the key, the value and the default; a value it can take is silent.
TEST_F(ConfTest, ValuesAreReadAsTheySayOrReportedWithTheDefaultKept)
{
    const std::string kNumber = "is not a decimal number";
    const std::string kBool = "is not 0/1, true/false, yes/no or on/off";
    // Some cases sit on a border. 1050624 is 513 times 2048, yet it is reported for its range, so
    // a valid multiple does not excuse a value above the maximum. "-1" reads as the largest 64-bit
    // number: it is accepted where the range reaches that far and is outside 1..20 otherwise.
    // 18446744073709551616 is one more than 64 bits hold and is refused as a number. 4294967297 is
    // 2 to the 32nd plus 1, which would turn into 1, and so TRUE, if it were cut to 32 bits.
    struct Case {
        MosConfEntry_Type type;
        UINT64 minValue, maxValue, multiple, defVal; // a boolean row uses defVal
        const char *pText;
        UINT64 expected;
        std::string why; // empty: no report
    } cases[] = {
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "15", 15, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "1", 1, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "20", 20, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "7 # seven", 7, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "25", 10, "is outside 1..20"},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "0", 10, "is outside 1..20"},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "-1", 10, "is outside 1..20"},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "abc", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "0x10", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "12abc", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 1, 20, 1, 10, "7 days", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 0, 20, 1, 10, "=", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 0, kMaxU64, 1, 10, "-", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 0, kMaxU64, 1, 10, "18446744073709551616", 10, kNumber},
        {MOS_CONF_ENTRY_TYPE__INT, 0, kMaxU64, 1, 10, "-1", kMaxU64, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 0, kMaxU64, 1, 10, "18446744073709551615", kMaxU64, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 0, 1 << 20, 2048, 4096, "6144", 6144, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 0, 1 << 20, 2048, 4096, "0", 0, ""},
        {MOS_CONF_ENTRY_TYPE__INT, 0, 1 << 20, 2048, 4096, "6145", 4096, "is not a multiple of 2048"},
        {MOS_CONF_ENTRY_TYPE__INT, 0, 1 << 20, 2048, 4096, "1050624", 4096, "is outside 0..1048576"},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "1", TRUE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "0", FALSE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "true", TRUE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "TRUE", TRUE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "Yes", TRUE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "on", TRUE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "On # the switch", TRUE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "false", FALSE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "No", FALSE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "OFF", FALSE, ""},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "2", FALSE, kBool},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "2", TRUE, kBool},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "-1", FALSE, kBool},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "=", TRUE, kBool},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, TRUE, "enabled", TRUE, kBool},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "truex", FALSE, kBool},
        {MOS_CONF_ENTRY_TYPE__BOOL, 0, 0, 0, FALSE, "4294967297", FALSE, kBool},
    };
    for (const Case &c : cases) {
        const bool bInt = c.type == MOS_CONF_ENTRY_TYPE__INT;
        SCOPED_TRACE(std::string(bInt ? "int " : "bool ") + c.pText + " range " + std::to_string(c.minValue) + ".." +
                     std::to_string(c.maxValue) + " step " + std::to_string(c.multiple));
        // The value is read where it stands in a file of other keys.
        WriteConf(std::string("other 3\nkey ") + c.pText + "\nkey 11\n");
        // No case expects 12345 or 7, so a variable left unwritten is noticed. Nor does any case
        // expect 11, the value on the second "key" line: a bad first value must lead to the
        // default, not to the next line.
        UINT64 intValue = 12345;
        BOOL boolValue = 7;
        const MosConfEntry row =
            bInt ? mosConfEntry_Int("key", &intValue, c.minValue, c.maxValue, c.multiple, c.defVal, "a test key")
                 : mosConfEntry_Bool("key", &boolValue, (BOOL)c.defVal, "a test key");
        // Only the load runs under the capture, so a good value must leave it completely empty.
        testing::internal::CaptureStdout();
        Load(&row, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bInt ? intValue : (UINT64)(INT64)boolValue, c.expected);
        if (c.why.empty()) {
            EXPECT_EQ(out, "");
        } else {
            // The report shows a boolean default as a word, although the row stores a number.
            const std::string def = bInt ? std::to_string(c.defVal) : (c.defVal ? "true" : "false");
            // "key =" gives the empty value.
            const std::string shown = strcmp(c.pText, "=") == 0 ? "" : c.pText;
            EXPECT_EQ(out, "WARNING: configuration key key (a test key): value \"" + shown + "\" " +
                               c.why + "; the default " + def + " is used\n");
        }
    }
}

TEST_F(ConfTest, StringMustBeShorterThanItsBufferAndTheRestOfTheBufferIsZeroed)
{
    // The buffer has 16 bytes, one of them for the terminator. The value of 15 characters just
    // fits; the one of 16 is refused whole rather than cut, and the default is stored.
    struct Case {
        const char *pLine;
        std::string expected;
        std::string report;
    } cases[] = {
        {"sval fifteen_chars_x\n", "fifteen_chars_x", ""},
        {"sval sixteen_chars_xy\n", "def",
         "WARNING: configuration key sval: value \"sixteen_chars_xy\" is longer than 15 characters; the default "
         "\"def\" is used\n"},
        {"sval\n", "def", ""},
        {"sval =\n", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pLine);
        WriteConf(c.pLine);
        CHAR_A buffer[16];
        // The filler makes each byte that the load leaves untouched show up in the comparison
        // below.
        memset(buffer, 'Z', sizeof(buffer));
        const MosConfEntry row = mosConfEntry_String("sval", buffer, "def");
        testing::internal::CaptureStdout();
        Load(&row, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.report);
        std::string expected = c.expected;
        // Pads the expectation with zero bytes to the buffer's size: "def" is followed by 13 of
        // them.
        expected.resize(sizeof(buffer), '\0');
        EXPECT_EQ(std::string(buffer, sizeof(buffer)), expected);
    }
}

TEST_F(ConfTest, WithoutAFileEveryRowTakesItsDefault)
{
    const std::string missing = dir_ + "/absent.txt";
    // No name, a name that does not exist and a directory all count as having no file, and the
    // load still reports success.
    for (const char *pName : {static_cast<const char *>(nullptr), missing.c_str(), dir_.c_str()}) {
        SCOPED_TRACE(pName != nullptr ? pName : "no name");
        // The three variables start with values other than their defaults, so the checks prove
        // that the defaults were really written.
        UINT64 number = 0;
        BOOL flag = FALSE;
        CHAR_A text[8] = "old";
        const MosConfEntry table[] = {
            mosConfEntry_Int("n", &number, 0, 100, 1, 42),
            mosConfEntry_Bool("b", &flag, TRUE),
            mosConfEntry_String("s", text, "new"),
        };
        const MosConfEntry *tables[] = {table};
        const UINT32 counts[] = {MOS_ARRAY_SIZE(table)};
        EXPECT_EQ(mosConf_ProcessFile(pName, tables, counts, 1), MOS_RC__SUCCESS);
        EXPECT_EQ(number, 42u);
        EXPECT_EQ(flag, TRUE);
        EXPECT_STREQ(text, "new");
    }
}

TEST_F(ConfTest, RowOfUnknownTypeStopsTheLoadWhereItStands)
{
    WriteConf("first 1\nsecond 2\nfourth 4\nfifth 5\n");
    // The last two start at 99, which is neither their default 0 nor their value in the file, so
    // the test can tell an untouched variable from one that was set.
    UINT64 first = 0, second = 0, fourth = 99, fifth = 99;
    const MosConfEntry table0[] = {mosConfEntry_Int("first", &first, 0, 10, 1, 0)};
    MosConfEntry bad = mosConfEntry_Int("third", nullptr, 0, 10, 1, 0);
    bad.type = static_cast<MosConfEntry_Type>(7);
    const MosConfEntry table1[] = {mosConfEntry_Int("second", &second, 0, 10, 1, 0), bad,
                                   mosConfEntry_Int("fourth", &fourth, 0, 10, 1, 0)};
    const MosConfEntry table2[] = {mosConfEntry_Int("fifth", &fifth, 0, 10, 1, 0)};
    const MosConfEntry *tables[] = {table0, table1, table2};
    const UINT32 counts[] = {1, 3, 1};
    // Tables and rows are handled in order. What comes before the bad row keeps its file value;
    // the row after it and the whole next table are not even given their defaults.
    EXPECT_EQ(mosConf_ProcessFile(path_.c_str(), tables, counts, 3), MOS_RC__INVALID);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(fourth, 99u);
    EXPECT_EQ(fifth, 99u);
}

TEST_F(ConfTest, KeysThatNoTableKnowsAreTracedOnceEach)
{
    // Only two of these lines hold an unknown key. TGT_PORT matches in spite of its case, "ival"
    // is known although it has no value, and the equals sign before another_bogus is skipped like
    // a blank.
    WriteConf("# a comment\nTGT_PORT 7072\nfifo_filename=/x\nbogus_key 1\n\n   =another_bogus\nival\n");
    UINT64 port = 0, ival = 0;
    CHAR_A fifo[32];
    const MosConfEntry table0[] = {mosConfEntry_Int("tgt_port", &port, 0, 65535, 1, 0)};
    const MosConfEntry table1[] = {mosConfEntry_String("fifo_filename", fifo, ""),
                                   mosConfEntry_Int("ival", &ival, 0, 10, 1, 0)};
    // A key counts as known if either table has it; fifo_filename and ival are found only in the
    // second.
    const MosConfEntry *tables[] = {table0, table1};
    const UINT32 counts[] = {1, 2};
    EXPECT_EQ(TraceOf([&] { mosConf_ValidateConfFile(path_.c_str(), tables, counts, 2); }),
              (std::vector<std::string>{"Unknown token bogus_key", "Unknown token another_bogus"}));

    // The report is a medium-level line.
    mosTraceConf_SetComponentFrequency(MOS_COMP_MOS, MOS_FREQ_LOW);
    EXPECT_TRUE(TraceOf([&] { mosConf_ValidateConfFile(path_.c_str(), tables, counts, 2); }).empty());
    // Raised again so that the empty result for the missing file cannot come from the level hiding
    // a line.
    mosTraceConf_SetComponentFrequency(MOS_COMP_MOS, MOS_FREQ_HIGH);
    const std::string missing = dir_ + "/absent.txt";
    EXPECT_TRUE(TraceOf([&] { mosConf_ValidateConfFile(missing.c_str(), tables, counts, 2); }).empty());
}

TEST_F(ConfTest, LongLineIsReportedAndItsTailIsNoLine)
{
    const std::string filler(254, 'x');
    // Line 2 is exactly as long as a line may be: its carriage return and
    // line feed are no tail.
    WriteConf("#" + filler + "bogus_tail 1\n#" + filler + "\r\ntgt_port 7072\n");
    UINT64 port = 0;
    const MosConfEntry table[] = {mosConfEntry_Int("tgt_port", &port, 0, 65535, 1, 0)};
    const MosConfEntry *tables[] = {table};
    const UINT32 counts[] = {1};
    EXPECT_EQ(TraceOf([&] { mosConf_ValidateConfFile(path_.c_str(), tables, counts, 1); }),
              std::vector<std::string>{"WARNING: Configuration file " + path_ +
                                       " line 1 is longer than 255 characters; the rest of it is ignored"});
}

TEST_F(ConfTest, TraceShowsChangedRowsOrAllRowsWithTheirDefaults)
{
    // No file is loaded here: the trace compares the variables as they stand with the defaults in
    // their rows.
    UINT64 intChanged = 5, intSame = 10;
    // The trace prints a boolean as an unsigned 32-bit number, so -1 appears as 4294967295.
    BOOL boolChanged = -1, boolSame = TRUE;
    CHAR_A strChanged[8] = "/new", strSame[8] = "/old";
    const MosConfEntry table[] = {
        mosConfEntry_Int("int_changed", &intChanged, 0, 100, 1, 10),
        mosConfEntry_Int("int_same", &intSame, 0, 100, 1, 10),
        mosConfEntry_Bool("bool_changed", &boolChanged, FALSE),
        mosConfEntry_Bool("bool_same", &boolSame, TRUE),
        mosConfEntry_String("str_changed", strChanged, "/old"),
        mosConfEntry_String("str_same", strSame, "/old"),
    };
    // With FALSE only rows that differ from their default are printed, as the value followed by
    // the default in parentheses.
    EXPECT_EQ(TraceOf([&] { mosConf_Trace(table, MOS_ARRAY_SIZE(table), FALSE); }),
              (std::vector<std::string>{"Conf: int_changed = 5 (10)", "Conf: bool_changed = 4294967295 (0)",
                                        "Conf: str_changed = /new (/old)"}));
    EXPECT_EQ(TraceOf([&] { mosConf_Trace(table, MOS_ARRAY_SIZE(table), TRUE); }),
              (std::vector<std::string>{"Conf: int_changed = 5 (10)", "Conf: int_same = 10 (10)",
                                        "Conf: bool_changed = 4294967295 (0)", "Conf: bool_same = 1 (1)",
                                        "Conf: str_changed = /new (/old)", "Conf: str_same = /old (/old)"}));
}

TEST_F(ConfTest, SecretRowsAreNeverPrintedWhateverTheCaseOfTheirName)
{
    UINT64 pin = 4242;
    BOOL bToken = TRUE;
    CHAR_A password[16] = "s3cr3t-pass", token[16] = "s3cr3t-token", plain[16] = "shown";
    // The first four names contain "password" or "token" at different places and in different
    // case, and cover integer, string and boolean rows. The last is an ordinary row that must
    // still be printed; its default is empty, hence the "()".
    const MosConfEntry table[] = {
        mosConfEntry_Int("db_password_pin", &pin, 0, 10000, 1, 1),
        mosConfEntry_String("Admin_PASSWORD", password, ""),
        mosConfEntry_Bool("use_Token", &bToken, FALSE),
        mosConfEntry_String("TOKEN_file", token, ""),
        mosConfEntry_String("plain", plain, ""),
    };
    // All four secret values differ from their defaults, so their rows are due in both modes. Each
    // time only the name may appear, in the line that says it was skipped.
    for (BOOL bPrintAll : {FALSE, TRUE}) {
        SCOPED_TRACE(bPrintAll);
        EXPECT_EQ(TraceOf([&] { mosConf_Trace(table, MOS_ARRAY_SIZE(table), bPrintAll); }),
                  (std::vector<std::string>{"Skipping printout of db_password_pin",
                                            "Skipping printout of Admin_PASSWORD", "Skipping printout of use_Token",
                                            "Skipping printout of TOKEN_file", "Conf: plain = shown ()"}));
    }
}

TEST_F(ConfTest, TraceOfRowOfUnknownTypeEndsTheProcess)
{
    UINT64 value = 0;
    MosConfEntry bad = mosConfEntry_Int("bad", &value, 0, 10, 1, 0);
    bad.type = static_cast<MosConfEntry_Type>(0);
    // Unlike the load, which returns MOS_RC__INVALID for a row of unknown type, the trace panics.
    KAV_EXPECT_PANIC("!(1)", mosConf_Trace(&bad, 1, TRUE));
}

} // namespace
