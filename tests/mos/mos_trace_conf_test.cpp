/*
 * Checks the trace level kept for each component and the forms it travels in: an array of levels,
 * a byte map with two bits per component, and a string with two letters per byte. The levels are
 * shared by the whole process, so the fixture resets them before and after each test. Most tests
 * take a snapshot, apply a change and compare. Input of the wrong size is refused and changes
 * nothing when it is applied as a configuration, while the conversion functions themselves end the
 * process on it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mos_trace_conf.h"
#include "usr/mos_trace.h"

namespace {

std::vector<MosTraceFrequency> CurrentLevels()
{
    std::vector<MosTraceFrequency> levels;
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        levels.push_back(mosTraceConf_GetComponentFreq(comp));
    }
    return levels;
}

std::string ConfString()
{
    // The size is 41: forty letters and the terminator that the conversion to std::string relies
    // on.
    CHAR_A str[MOS_TRACE_CONF__STRING_SIZE];
    mosTraceConf_GetConfString(str, sizeof(str));
    return str;
}

class TraceConfTest : public testing::Test {
protected:
    void SetUp() override { mosTraceConf_Reset(); }
    void TearDown() override
    {
        // Runs after every test, also after those that did not create the trace layer.
        mosTrcLayer_Destroy();
        mosTraceConf_Reset();
    }

    // Trace lines reach standard output only; no file is written.
    static void TraceToStdout()
    {
        MosTrc_InitParams params = {};
        params.bToStdout = TRUE;
        ASSERT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    }
};

TEST_F(TraceConfTest, ComponentsStartAtMediumButTheListedOnesAtLow)
{
    const std::set<UINT32> lowAtStart = {MOS_COMP_NET,     MOS_COMP_VOG_IOCTL, MOS_COMP_VOG_CONF,     MOS_COMP_VOG_INIT,
                                         MOS_COMP_VOG_BLK, MOS_COMP_VOG_NET,   MOS_COMP_VOG_MAP,      MOS_COMP_NET_RPC,
                                         MOS_COMP_NET_PATH_MNGR, MOS_COMP_MOS_PROFILING};
    // A set drops duplicates, so a component listed twice would show up as a smaller count.
    EXPECT_EQ(lowAtStart.size(), 10u);
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        EXPECT_EQ(mosTraceConf_GetComponentFreq(comp), lowAtStart.count(comp) ? MOS_FREQ_LOW : MOS_FREQ_MED)
            << mosTraceConf_GetCompName(comp);
    }
}

TEST_F(TraceConfTest, NamesAndNumbersFollowTheSharedTable)
{
    struct Case {
        UINT32 number;
        const char *pName;
    } cases[] = {
        {0, "MOS"},          {1, "NET"},           {29, "RUD_UPD_TRCK"}, {30, "TGT_GENERAL"},
        {43, "THROTTLE"},    {45, "RUD_AUTH_MGR"}, {46, "DEV_CONT"},     {55, "T10DIF"},
        {58, "TGT_CON_MONITOR"}, {63, "CONTENTION"}, {64, "MOS_PROFILING"}, {65, "SYNCER"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(mosTraceConf_GetCompName(c.number), c.pName);
        std::string lower = c.pName;
        for (char &ch : lower) {
            // The cast matters because tolower is undefined for a negative char other than EOF.
            ch = (char)tolower((unsigned char)ch);
        }
        // The lower-case spelling must find the same number, so the lookup ignores case.
        EXPECT_EQ(mosTraceConf_GetCompEnum(lower.c_str()), c.number) << lower;
    }
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        EXPECT_EQ(mosTraceConf_GetCompEnum(mosTraceConf_GetCompName(comp)), comp);
    }
    // A lookup takes whole names: neither the beginning of a name nor a longer word matches.
    // MOS_COMP_LAST stands for not found, and "UNKNOWN", the text given for a number out of range,
    // does not lead back to a component.
    for (const char *pUnknown : {"", "MOS_COMP_MOS", "NETX", "NE", "UNKNOWN"}) {
        EXPECT_EQ(mosTraceConf_GetCompEnum(pUnknown), MOS_COMP_LAST) << pUnknown;
    }
    EXPECT_STREQ(mosTraceConf_GetCompName(MOS_COMP_LAST), "UNKNOWN");
}

TEST_F(TraceConfTest, LevelNamesMatchAsWholeWordsInAnyCase)
{
    struct Case {
        const char *pName;
        MosTraceFrequency freq;
    } cases[] = {
        {"None", MOS_FREQ_NONE},   {"LOW", MOS_FREQ_LOW},    {"medium", MOS_FREQ_MED}, {"Medium", MOS_FREQ_MED},
        {"hIgH", MOS_FREQ_HIGH},   {"Med", MOS_FREQ_LAST},   {"Mediums", MOS_FREQ_LAST}, {"High ", MOS_FREQ_LAST},
        {"", MOS_FREQ_LAST},
    };
    // MOS_FREQ_LAST stands for no such level. "Med" fails because the full word is Medium, and
    // "High " because a trailing blank is not trimmed.
    for (const Case &c : cases) {
        EXPECT_EQ(mosTraceConf_GetFreqEnum(c.pName), c.freq) << "'" << c.pName << "'";
    }
    for (UINT32 freq = 0; freq < MOS_FREQ_LAST; freq++) {
        EXPECT_EQ(mosTraceConf_GetFreqEnum(mosTraceConf_GetFreqName(freq)), freq);
    }
}

// Built by hand from the layout: component c in byte c / 4 at bit 2 * (c % 4);
// each byte as two letters, low nibble first.
TEST_F(TraceConfTest, ZippedAndStringFormsFollowTheLayout)
{
    MosTraceFrequency levels[MOS_COMP_LAST] = {};
    levels[0] = MOS_FREQ_HIGH;  // byte 0, bits 0-1
    levels[1] = MOS_FREQ_LOW;   // byte 0, bits 2-3
    levels[6] = MOS_FREQ_MED;   // byte 1, bits 4-5
    levels[65] = MOS_FREQ_HIGH; // byte 16, bits 2-3
    UINT8 expectedMap[MOS_TRACE_CONF__ZIPPED_SIZE] = {};
    // High is 3 in bits 0-1 and Low is 1 in bits 2-3, so 3 + 4 gives 0x07.
    expectedMap[0] = 0x07;
    expectedMap[1] = 0x20;
    // Component 65 falls into byte 16, as 65 / 4 is 16, with remainder 1: High shifted left by two
    // bits is 0x0C.
    expectedMap[16] = 0x0C;
    // A stands for 0 and P for 15. 0x07 becomes HA and 0x20 becomes AC, low nibble first. Bytes 2
    // to 15 are zero and give 28 letters, 0x0C gives MA, and the last three bytes give six more,
    // 40 letters in all.
    const std::string expectedString = "HA" "AC" + std::string(28, 'A') + "MA" + std::string(6, 'A');

    UINT8 zipped[MOS_TRACE_CONF__ZIPPED_SIZE];
    mosTraceConf_Zip(zipped, levels, sizeof(zipped), MOS_COMP_LAST);
    EXPECT_EQ(std::vector<UINT8>(zipped, zipped + sizeof(zipped)),
              std::vector<UINT8>(expectedMap, expectedMap + sizeof(expectedMap)));

    CHAR_A str[MOS_TRACE_CONF__STRING_SIZE];
    mosTraceConf_MapToString(str, sizeof(str), zipped, sizeof(zipped));
    EXPECT_EQ(std::string(str), expectedString);

    // Left uninitialised, so the comparison also shows that the zero bytes are written and not
    // just the others.
    UINT8 back[MOS_TRACE_CONF__ZIPPED_SIZE];
    mosTraceConf_StringToMap(expectedString.c_str(), MOS_TRACE_CONF__STRING_LEN, back, sizeof(back));
    EXPECT_EQ(memcmp(back, expectedMap, sizeof(back)), 0);
    MosTraceFrequency unzipped[MOS_COMP_LAST];
    mosTraceConf_Unzip(back, unzipped, sizeof(back), MOS_COMP_LAST);
    EXPECT_EQ(std::vector<MosTraceFrequency>(unzipped, unzipped + MOS_COMP_LAST),
              std::vector<MosTraceFrequency>(levels, levels + MOS_COMP_LAST));
}

// 66 components fill 16 bytes and half of the 17th; the unused bits are 0.
TEST_F(TraceConfTest, EveryComponentAtMediumIsThirtyThreeLettersK)
{
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        mosTraceConf_SetComponentFrequency(comp, MOS_FREQ_MED);
    }
    // Medium is 2, so a full byte is 0xAA and each of its nibbles is 10, the letter K. Sixteen
    // bytes give 32 of them. Byte 16 holds components 64 and 65 only, so it is 0x0A and adds one K
    // and one A; the three bytes left over add six more A.
    EXPECT_EQ(ConfString(), std::string(33, 'K') + std::string(7, 'A'));
}

TEST_F(TraceConfTest, StartLevelsComeBackFromTheirStringForm)
{
    const std::vector<MosTraceFrequency> start = CurrentLevels();
    const std::string startString = ConfString();
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        // Moves every level away from its start value first. Without this the test would pass even
        // if the string were ignored.
        mosTraceConf_SetComponentFrequency(comp, MOS_FREQ_HIGH);
    }
    mosTraceConf_SetFromdString(startString.c_str(), MOS_TRACE_CONF__STRING_LEN);
    EXPECT_EQ(CurrentLevels(), start);
}

TEST_F(TraceConfTest, AllZeroMapsAreIgnored)
{
    const std::vector<MosTraceFrequency> start = CurrentLevels();
    // Taken literally, this map would set every component to None. The forty letters A below are
    // the same map as a string.
    const UINT8 zeros[MOS_TRACE_CONF__ZIPPED_SIZE] = {};
    mosTraceConf_SetFromdZipped(zeros, sizeof(zeros));
    EXPECT_EQ(CurrentLevels(), start);
    const std::string allA(MOS_TRACE_CONF__STRING_LEN, 'A');
    mosTraceConf_SetFromdString(allA.c_str(), MOS_TRACE_CONF__STRING_LEN);
    EXPECT_EQ(CurrentLevels(), start);
}

// A size that does not match is refused with an error line, also when it
// comes with a manager's command: unzipping it would end the process.
TEST_F(TraceConfTest, ASizeThatDoesNotMatchIsRefusedWithAnErrorLine)
{
    // The trace layer has to be up before the cases run, since the refusal is checked through the
    // line it prints to standard output.
    TraceToStdout();
    const std::vector<MosTraceFrequency> start = CurrentLevels();
    const std::string highs(MOS_TRACE_CONF__STRING_LEN, 'P');
    // One byte longer than a map, so that the case passing size 21 still points at that many
    // bytes.
    UINT8 map[MOS_TRACE_CONF__ZIPPED_SIZE + 1];
    // All bits set is High in every slot, and P is the letter for it. Were a refused input applied
    // after all, the levels would visibly change.
    memset(map, 0xFF, sizeof(map));
    // The expected 41 in the string message includes the terminator, while the argument counts
    // letters alone. That is why 41 is refused too, with the same number on both sides of the
    // message.
    struct Case {
        std::function<void()> apply;
        std::string errorText;
    } cases[] = {
        {[&] { mosTraceConf_SetFromdString(highs.c_str(), 39); }, "ERROR: Expected 41 sized string, got 39"},
        {[&] { mosTraceConf_SetFromdString(highs.c_str(), 41); }, "ERROR: Expected 41 sized string, got 41"},
        {[&] { mosTraceConf_SetFromdZipped(map, 19); }, "ERROR: Expected 20 sized map, got 19"},
        {[&] { mosTraceConf_SetFromdZipped(map, 21); }, "ERROR: Expected 20 sized map, got 21"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        c.apply();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.errorText + "\n"), std::string::npos) << out;
        EXPECT_EQ(CurrentLevels(), start) << c.errorText;
    }
}

TEST_F(TraceConfTest, WhileModificationIsForbiddenNoLevelChanges)
{
    const std::vector<MosTraceFrequency> start = CurrentLevels();
    const std::string highs(MOS_TRACE_CONF__STRING_LEN, 'P');
    UINT8 map[MOS_TRACE_CONF__ZIPPED_SIZE];
    memset(map, 0xFF, sizeof(map));
    // The mode holds back all three ways in: the map, the string and the single component. The
    // refused calls return quietly and do not end the process.
    mosTraceConf_SetModifyMode(FALSE);
    EXPECT_FALSE(mosTraceConf_GetModifyMode());
    mosTraceConf_SetFromdZipped(map, sizeof(map));
    mosTraceConf_SetFromdString(highs.c_str(), MOS_TRACE_CONF__STRING_LEN);
    mosTraceConf_SetComponentFrequency(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH);
    EXPECT_EQ(CurrentLevels(), start);

    mosTraceConf_SetModifyMode(TRUE);
    // The same call as above now takes effect, which shows that it was the mode that stopped it
    // and not its arguments.
    mosTraceConf_SetComponentFrequency(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH);
    EXPECT_EQ(mosTraceConf_GetComponentFreq(MOS_COMP_TGT_IOH), MOS_FREQ_HIGH);
    mosTraceConf_SetFromdZipped(map, sizeof(map));
    EXPECT_EQ(CurrentLevels(), std::vector<MosTraceFrequency>(MOS_COMP_LAST, MOS_FREQ_HIGH));
}

TEST_F(TraceConfTest, OutOfRangeComponentsLevelsAndLettersEndTheProcess)
{
    // In this style each death test runs the test program afresh for its child instead of going on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UINT8 map[MOS_TRACE_CONF__ZIPPED_SIZE];
    MosTraceFrequency levels[MOS_COMP_LAST] = {};
    // @ is the character just before A, and Q the one just after P. One bad letter stands first
    // and the other last, so both ends of the string are checked.
    const std::string belowA = "@" + std::string(39, 'K');
    const std::string pastP = std::string(39, 'K') + "Q";
    EXPECT_EXIT(mosTraceConf_GetComponentFreq(MOS_COMP_LAST), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosTraceConf_SetComponentFrequency(MOS_COMP_LAST, MOS_FREQ_LOW), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosTraceConf_SetComponentFrequency(MOS_COMP_MOS, MOS_FREQ_LAST), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosTraceConf_StringToMap(belowA.c_str(), 40, map, sizeof(map)), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosTraceConf_StringToMap(pastP.c_str(), 40, map, sizeof(map)), testing::ExitedWithCode(255), "");
    // 19 bytes is one short of a map, and the 65 components below are one short of the full 66. A
    // size that does not match ends the process here, where the SetFromd functions only print an
    // error.
    EXPECT_EXIT(mosTraceConf_Zip(map, levels, 19, MOS_COMP_LAST), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosTraceConf_Unzip(map, levels, sizeof(map), 65), testing::ExitedWithCode(255), "");
}

// Copies the text without its colour sequences. On an escape character it jumps to the closing m,
// and the loop step then moves past it, so each escape must have an m after it.
std::string WithoutColours(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\033') {
            i = text.find('m', i);
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// Builds one table line of 74 characters, as wide as the rule: 2 + 28 + 2 + 41 + 1. The left text
// may have at most 28 characters and the right at most 41, because the padding is an unsigned
// difference that would wrap.
std::string Row(const std::string &left, const std::string &right)
{
    return "| " + left + std::string(28 - left.size(), ' ') + "| " + right + std::string(41 - right.size(), ' ') + "|";
}

TEST_F(TraceConfTest, PrintOutHasOneRowPerComponentAndTheStringForm)
{
    // High and Low in the first two slots make byte 0 equal 0x07, printed as HA. None adds no
    // bits, and the components not passed in count as zero, which gives the 38 letters A that
    // follow.
    const MosTraceFrequency levels[] = {MOS_FREQ_HIGH, MOS_FREQ_LOW, MOS_FREQ_NONE};
    testing::internal::CaptureStdout();
    mosTraceConf_PrintConfiguration(levels, 3);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string rule(74, '=');
    EXPECT_EQ(WithoutColours(out), "Trace Configuration:\n" + rule + "\n" + Row("Component", "Frequency") + "\n" +
                                       rule + "\n" + Row("MOS", "High") + "\n" + Row("NET", "Low") + "\n" +
                                       Row("IO", "None") + "\n" + rule + "\n\n" +
                                       Row("Configuration map:", "HA" + std::string(38, 'A')) + "\n" + rule + "\n");
    // Each level has a colour of its own.
    std::set<std::string> colours;
    size_t pos = 0;
    while ((pos = out.find("\033[", pos)) != std::string::npos) {
        size_t end = out.find('m', pos);
        colours.insert(out.substr(pos, end - pos + 1));
        // The search goes on from the closing m, so each sequence is taken once. The set then
        // keeps one entry per distinct colour, however often it is printed.
        pos = end;
    }
    EXPECT_EQ(colours.size(), 4u) << "three level colours and the reset";
}

} // namespace
