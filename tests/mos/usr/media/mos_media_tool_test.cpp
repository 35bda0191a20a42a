/*
 * Covers the layer under the media queries: cutting values out of tool output, reading bounded
 * numbers and lines, running a tool with a time limit, and the LSI, VARN and HP lookups built on
 * that. The first tests feed text straight to the parsers; the later ones register replies on fake
 * tools, keyed by their arguments joined with '|', and run a lookup against them. Most of these
 * expect a failure, and the logged calls show at which step the lookup stopped.
 */
#include "usr/linux/mos_media_tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "media_env.h"
#include "media_tool_outputs.h"
#include "usr/linux/mos_hp.h"
#include "usr/linux/mos_lsi.h"

namespace {

using Calls = std::vector<std::string>;

// A value starts after a colon followed by a space, so "\"Model\":\"x\"" has none and the
// destination keeps its old text. The JSON style removes the surrounding quotes and a trailing
// comma; the text style takes the rest of the line as it is. The size includes the terminator:
// with 12, eleven characters of the serial number remain, and the cut value still counts as found.
TEST(MosMediaToolTest, ValueOfALine)
{
    const struct {
        const char *pLine;
        MosMediaTool_ValueStyle style;
        size_t destSize;
        bool bFound;
        const char *pExpected;
    } cases[] = {
        {"\"Model\" : \"KAV RAID\",", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, "KAV RAID"},
        {"\"DID\" : 17,", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, "17"},
        {"\"BBU Status\" : 0", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, "0"},
        {"\"Name\" : \"\",", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, ""},
        {"\"Model\" : \"a, b\" , x", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, "a, b"},
        // The last quote lies before the value's start: the rest of the line.
        {"\"Driver Name\" : megaraid_sas", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, "megaraid_sas"},
        {"a,\"b\" : c", MOS_MEDIA_TOOL__VALUE_JSON, 41, true, "c"},
        {"\"Serial Number\" : \"0123456789ABCDEF\",", MOS_MEDIA_TOOL__VALUE_JSON, 12, true, "0123456789A"},
        {"\"Model\":\"x\"", MOS_MEDIA_TOOL__VALUE_JSON, 41, false, "unchanged"},
        {"   Serial Number: KV 0002 \"x\",", MOS_MEDIA_TOOL__VALUE_TEXT, 41, true, "KV 0002 \"x\","},
        {"   Caching: Enabled", MOS_MEDIA_TOOL__VALUE_TEXT, 4, true, "Ena"},
        {"   Slot: ", MOS_MEDIA_TOOL__VALUE_TEXT, 41, true, ""},
        {"   Slot:0", MOS_MEDIA_TOOL__VALUE_TEXT, 41, false, "unchanged"},
    };
    for (const auto &c : cases) {
        char dest[64] = "unchanged";
        EXPECT_EQ(mosMediaTool_GetValue(c.pLine, c.style, dest, c.destSize) == TRUE, c.bFound) << c.pLine;
        EXPECT_STREQ(dest, c.pExpected) << c.pLine;
    }
}

// The upper limit is 65535, the largest 16-bit value, and a number beyond it is refused, not
// clipped. The 20-digit row would not fit into 64 bits either. Leading spaces are skipped, a sign
// is not accepted, and the end pointer is left at the first character after the digits so that a
// caller can go on with ":5".
TEST(MosMediaToolTest, NumbersAreBounded)
{
    const struct {
        const char *pText;
        bool bParsed;
        UINT32 value;
        const char *pRest;
    } cases[] = {
        {"17,", true, 17, ","},   {"  252:5", true, 252, ":5"}, {"65535", true, 65535, ""},
        {"65536", false, 0, ""}, {"99999999999999999999", false, 0, ""}, {"-1", false, 0, ""},
        {"", false, 0, ""},      {"x1", false, 0, ""},
    };
    for (const auto &c : cases) {
        UINT32 value = 0;
        const CHAR_A *pEnd = nullptr;
        EXPECT_EQ(mosMediaTool_ParseNumber(c.pText, &value, &pEnd) == TRUE, c.bParsed) << c.pText;
        if (c.bParsed) {
            EXPECT_EQ(value, c.value);
            EXPECT_STREQ(pEnd, c.pRest);
        }
    }
}

// The 300 characters come back as 249 and 51, so a long line appears to the caller as two. Line
// ends are removed and not counted, including the "\r\n" after "short".
TEST(MosMediaToolTest, LongLinesAreReadInPiecesOf249)
{
    const std::string path = kavTest_TmpPath("lines");
    kavTest_WriteFile(path, std::string(300, 'a') + "\nshort\r\n");
    FILE *pFile = fopen(path.c_str(), "r");
    ASSERT_NE(pFile, nullptr);
    MosMediaTool_Line line;
    std::vector<size_t> lengths;
    while (mosMediaTool_ReadLine(pFile, line)) {
        lengths.push_back(strlen(line));
    }
    fclose(pFile);
    EXPECT_EQ(lengths, (std::vector<size_t>{249, 51, 5}));
    unlink(path.c_str());
}

TEST_F(KavMediaTest, DefaultSeamNamesTheVendorsTools)
{
    // Passing null drops the seam set up by the fixture and brings back the built-in one, which is
    // what is examined here.
    mosMedia_SetTestSeam(nullptr);
    const MosMedia_TestSeam *pSeam = mosMedia_GetSeam();
    EXPECT_STREQ(pSeam->pLsiToolPath, "/opt/MegaRAID/storcli/storcli64");
    EXPECT_STREQ(pSeam->pVarnToolPath, "/opt/MegaRAID/voskcli/voskcli64");
    EXPECT_STREQ(pSeam->pHpToolPath, "/opt/hp/hpssacli/bld/hpssacli");
    EXPECT_EQ(pSeam->toolTimeoutSec, 60u);
    EXPECT_EQ(pSeam->findScsiId, &mosMedia_FindScsiID);
}

TEST_F(KavMediaTest, HangingToolIsKilledAfterTheTimeOut)
{
    // The limit is lowered to one second. The bound of ten below leaves room for a slow machine
    // and still fails if the tool is waited for without limit.
    SetSeam(1);
    lsi_->Hang();
    MosMedia_RaidController raid;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mosLsi_getRaidInfo(MOS_LSI__STORCLI, 0, &raid, TRUE), MOS_RC__TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::ifstream in(lsi_->PidFile());
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
    // reaped would still exist as a zombie, so ESRCH shows that it was both killed and waited for.
    EXPECT_EQ(kill(pid, 0), -1) << "the tool is gone";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(KavMediaTest, ToolFailuresAreErrors)
{
    // The output is complete and reports success; the exit code 3 alone has to make the lookup
    // fail.
    lsi_->Reply("/c|0|/v|3|show all|J|", kavMedia_LsiPdOfVd, 3); // non-zero exit
    UINT32 id = 0;
    EXPECT_EQ(mosLsi_GetDiskId(MOS_LSI__STORCLI, "/dev/null", &id, TRUE), MOS_RC__ERROR);

    // Success never reported, though the values are there.
    varn_->Reply("/c|0|/v|3|show all|J|", kavMedia_LsiPdOfVdFailed);
    EXPECT_EQ(mosVarn_GetDiskId("/dev/null", &id, TRUE), MOS_RC__ERROR);
    // The same listing is now given for drive 4 although its text speaks of "VD 3": the drive
    // number inside the output is not compared with the one asked for.
    varn_->Reply("/c|0|/v|4|show all|J|", kavMedia_LsiPdOfVd);
    UINT32 enclosure = 0;
    UINT32 slot = 0;
    EXPECT_EQ(mosVarn_GetPDfromVD(0, 4, &enclosure, &slot, &id, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(enclosure, 252u);
    EXPECT_EQ(slot, 5u);
    EXPECT_EQ(id, 17u);

    // A locate answer needs the quoted marker.
    varn_->Reply("/c|0|/e|252|/s|5|start|locate|J|", "\"Status\" : Success\n");
    // This makes the fake address lookup return target 4, the drive with a good reply. The last
    // logged call is the locate request, so the error comes from its answer and not from the
    // lookup before it.
    kavMediaTest_ScsiTarget_G = 4;
    EXPECT_EQ(mosVarn_locateDisk("/dev/null", FALSE, TRUE), MOS_RC__ERROR);
    EXPECT_EQ(varn_->Calls().back(), "/c|0|/e|252|/s|5|start|locate|J|");
}

// The null arguments select what is parsed: enclosure and slot for the "EID:Slt" rows, the device
// id for the others. 70000 exceeds the 65535 limit, and 4294967297 is 2^32 + 1, which would turn
// into a valid-looking 1 if it were cut to 32 bits.
TEST_F(KavMediaTest, UnparsableEnclosureSlotOrDeviceIdIsAnError)
{
    const struct {
        const char *pLine;
        bool bAskEnclosure;
    } cases[] = {
        {"\"EID:Slt\" : \"252\",", true},     {"\"EID:Slt\" : \"252:x\",", true},
        {"\"EID:Slt\" : \"252:5x\",", true},  {"\"EID:Slt\" : \"70000:5\",", true},
        {"\"EID:Slt\" : \":5\",", true},      {"\"DID\" : ,", false},
        {"\"DID\" : 4294967297,", false},     {"\"DID\" : \"abc\",", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pLine);
        // The success marker comes first, so that the malformed value is the only reason left for
        // the error.
        const std::string output = std::string("\"Status\" : \"Success\",\n") + c.pLine + "\n";
        lsi_->ClearReplies();
        lsi_->Reply("/c|0|/v|3|show all|J|", output);
        UINT32 a = 0, b = 0;
        EXPECT_EQ(mosLsi_GetPDfromVD(MOS_LSI__STORCLI, 0, 3, c.bAskEnclosure ? &a : nullptr, &b,
                                     c.bAskEnclosure ? nullptr : &a, TRUE),
                  MOS_RC__ERROR);
    }
}

TEST_F(KavMediaTest, HpDiskInNoArrayIsAnError)
{
    hp_->Reply("ctrl|all|show|", kavMedia_HpControllers);
    hp_->Reply("ctrl|slot=0|ld|all|show|detail|", kavMedia_HpLdSlot0);
    // Slot 3 repeats the listing of slot 0, which names only /dev/sda. Both controllers are
    // searched, and without an array there is no serial number to compare, so the plug-in is not
    // asked.
    hp_->Reply("ctrl|slot=3|ld|all|show|detail|", kavMedia_HpLdSlot0);
    UINT32 index = 0;
    EXPECT_EQ(mosHp_searchDeviceCcissIndex("/dev/null", &index, TRUE), MOS_RC__ERROR);
    EXPECT_EQ(hp_->Calls(), (Calls{"ctrl|all|show|", "ctrl|slot=0|ld|all|show|detail|",
                                   "ctrl|slot=3|ld|all|show|detail|"}));
    EXPECT_EQ(smart_->numCalls, 0u);

    // No controller listed at all.
    hp_->ClearReplies();
    hp_->Reply("ctrl|all|show|", "\nno controllers\n");
    EXPECT_EQ(mosHp_searchDeviceCcissIndex("/dev/null", &index, TRUE), MOS_RC__ERROR);
}

// With two serial numbers in the array it cannot be told which disk is meant. This has its own
// code, MOS_RC__INVALID, and the index search does not begin.
TEST_F(KavMediaTest, HpArrayWithTwoDisksIsInvalid)
{
    hp_->Reply("ctrl|all|show|", kavMedia_HpControllers);
    hp_->Reply("ctrl|slot=0|ld|all|show|detail|", kavMedia_HpLdSlot0);
    hp_->Reply("ctrl|slot=3|ld|all|show|detail|", kavMedia_HpLdSlot3);
    hp_->Reply("ctrl|slot=3|array|B|pd|all|show|detail|", kavMedia_HpArrayBTwoDisks);
    UINT32 index = 0;
    EXPECT_EQ(mosHp_searchDeviceCcissIndex("/dev/null", &index, TRUE), MOS_RC__INVALID);
    EXPECT_EQ(smart_->numCalls, 0u);
}

// The indexes 0 to 127 are tried in turn while the serial number differs from KVHP0002. The limit
// ends a search that would otherwise have no match to stop at.
TEST_F(KavMediaTest, CcissIndexSearchEndsAfter128Tries)
{
    hp_->Reply("ctrl|all|show|", kavMedia_HpControllers);
    hp_->Reply("ctrl|slot=0|ld|all|show|detail|", kavMedia_HpLdSlot0);
    hp_->Reply("ctrl|slot=3|ld|all|show|detail|", kavMedia_HpLdSlot3);
    hp_->Reply("ctrl|slot=3|array|B|pd|all|show|detail|", kavMedia_HpArrayB);
    AddDisk("", 0, "ATA", "KV-SSD-480", "never the same", 0, 1);
    UINT32 index = 0;
    EXPECT_EQ(mosHp_searchDeviceCcissIndex("/dev/null", &index, TRUE), MOS_RC__ERROR);
    ASSERT_EQ(smart_->numCalls, 128u);
    EXPECT_STREQ(smart_->calls[0], "const:cciss,0");
    EXPECT_STREQ(smart_->calls[127], "const:cciss,127");

    // A plug-in failure on the way ends the search.
    smart_->numCalls = 0;
    // The same entry now fails instead of giving a different serial number; that is not treated as
    // "try the next index", so one call is made and not 128.
    smart_->disks[0].rc = 9;
    EXPECT_EQ(mosHp_searchDeviceCcissIndex("/dev/null", &index, TRUE), MOS_RC__ERROR);
    EXPECT_EQ(smart_->numCalls, 1u);
}

TEST_F(KavMediaTest, UnparsableHpSlotIsAnError)
{
    hp_->Reply("ctrl|all|show|", "Smart Array P840 in Slot x\n");
    UINT32 slots[MOS_HP_NUM_CONTROLLERS];
    UINT32 num = 0;
    EXPECT_EQ(mosHp_GetControllers(slots, &num, TRUE), MOS_RC__ERROR);
    // More than two controllers: the first two.
    hp_->ClearReplies();
    // The output array has room for MOS_HP_NUM_CONTROLLERS slots, so the third line must not be
    // stored. Surplus controllers are no error, unlike a slot that is not a number.
    hp_->Reply("ctrl|all|show|", "A in Slot 1\nB in Slot 2\nC in Slot 3\n");
    EXPECT_EQ(mosHp_GetControllers(slots, &num, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(num, 2u);
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(slots[1], 2u);
}

} // namespace
