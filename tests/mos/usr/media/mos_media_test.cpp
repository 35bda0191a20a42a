/*
 * Checks the media queries from the outside: device path checks, SMART names, the metadata
 * records, controller lookups and locating a disk. The fixtures put a fake plug-in (smart_) and
 * fake vendor tools (lsi_, varn_, hp_) in place, and a test first registers disks and replies,
 * then runs a query, then compares both the result and the recorded calls. Call lists are compared
 * in order, so an extra, dropped or swapped query fails a test even when the record comes out
 * right. Records are often preset to 0xEE, which tells bytes the query cleared from bytes it left
 * alone.
 */
#include "usr/mos_media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media_env.h"
#include "media_tool_outputs.h"
#include "support/test_tmp.h"

namespace {

using Calls = std::vector<std::string>;

TEST(MosMediaRecordTest, RecordsKeepTheAgentLayout)
{
    // The sizes the agent link carries; the offsets are pinned where the
    // records are declared.
    EXPECT_EQ(sizeof(MosMedia_Metadata), 5552u);
    EXPECT_EQ(sizeof(MosMedia_RaidController), 298u);
    // The enum values are pinned as plain numbers because they travel inside the records;
    // inserting an enumerator in the middle would shift the later ones and fail here.
    EXPECT_EQ(DEVICE_TYPE__ATA, 2u);
    EXPECT_EQ(MEDIA_TYPE__NVRAM, 4u);
    EXPECT_EQ(SMART_ATTRIBUTE_STATE__FAILED_PAST, 2u);
    EXPECT_EQ(RAID_CTRL__NOT_SUPPORTED, 3u);
    EXPECT_EQ(MEDIA_FREQ__ALL, 2u);
}

// The vendor text is matched by its beginning, so "hpe" and "lsi logic" count while a text one
// letter short, such as "AVAG" or "VAR", does not. An empty vendor belongs to no family.
TEST(MosMediaTest, ControllerFamilyFollowsTheVendorsBeginningInAnyCase)
{
    const struct {
        const char *pVendor;
        MosMedia_SupportedRaidCtrls expected;
    } cases[] = {
        {"LSI", RAID_CTRL__LSI},        {"lsi logic", RAID_CTRL__LSI}, {"AVAGO", RAID_CTRL__LSI},
        {"avago tech", RAID_CTRL__LSI}, {"HP", RAID_CTRL__HP},         {"hpe", RAID_CTRL__HP},
        {"VARN", RAID_CTRL__VARN},      {"VaRnish", RAID_CTRL__VARN},  {"VAR", RAID_CTRL__NOT_SUPPORTED},
        {"ATA", RAID_CTRL__NOT_SUPPORTED}, {"", RAID_CTRL__NOT_SUPPORTED}, {"AVAG", RAID_CTRL__NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mosMedia_GetSupportedRaid(c.pVendor), c.expected) << c.pVendor;
    }
}

TEST(MosMediaTest, SmartAttributeNames)
{
    // The rows take both ends of the id range, a gap inside it (14) and a value beyond 255. Id 108
    // has an entry of its own, "Unknown (108)", which differs from the "UNKNOWN" given for ids
    // without one.
    const struct {
        UINT32 id;
        const char *pName;
    } cases[] = {
        {1, "Read Error Rate"},
        {194, "Temperature"},
        {108, "Unknown (108)"},
        {235, "Good Block Count AND System(Free) Block Count"},
        {254, "Free Fall Protection"},
        {0, "UNKNOWN"},
        {255, "UNKNOWN"},
        {14, "UNKNOWN"},
        {1000, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        CHAR_A name[MOS_MEDIA__SMART_NAMES_LEN];
        // The buffer is filled with 'x' first, so a name written without its terminator would show
        // up as trailing x characters in the comparison.
        memset(name, 'x', sizeof(name));
        mosMedia_GetSmartAttName(c.id, name);
        EXPECT_STREQ(name, c.pName) << c.id;
    }
    // Every id from 0 to 255 gives a terminated name, 85 of them known.
    UINT32 known = 0;
    for (UINT32 id = 0; id < 256; id++) {
        CHAR_A name[MOS_MEDIA__SMART_NAMES_LEN];
        mosMedia_GetSmartAttName(id, name);
        ASSERT_LT(strnlen(name, sizeof(name)), sizeof(name));
        // The comparison is case-sensitive and covers the whole text, so "Unknown (108)" counts
        // towards the 85. Adding or removing a name means changing that number too.
        known += strcmp(name, "UNKNOWN") != 0 ? 1 : 0;
    }
    EXPECT_EQ(known, 85u);
}

// The path is resolved before it is judged: "/dev/../dev/null" passes because it resolves to
// /dev/null, while "/dev/../etc/passwd" leaves /dev. A symbolic link is refused even though its
// target, /dev/null, would be accepted under its own name.
TEST(MosMediaTest, DevicePathMustBeCanonicallyBelowDevAndNoLink)
{
    const std::string dir = kavTest_TmpPath("mediapath");
    std::filesystem::create_directories(dir);
    const std::string link = dir + "/null-link";
    // A link left by an interrupted run would make symlink() fail with EEXIST, so it is removed
    // first; remove() on a missing name is no error.
    std::filesystem::remove(link);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const struct {
        std::string path;
        bool bAccepted;
    } cases[] = {
        {"/dev/null", true},
        {"/dev/../dev/null", true}, // canonically below /dev
        {"/dev/../etc/passwd", false},
        {"/dev/../x", false},
        {"/devfoo", false},
        {"/dev", false},
        {link, false},
        {"/dev/kav-no-such-device", false},
        {dir, false},
    };
    for (const auto &c : cases) {
        CHAR_A real[PATH_MAX];
        EXPECT_EQ(mosMedia_GetRealPath(c.path.c_str(), real, sizeof(real)) == TRUE, c.bAccepted) << c.path;
        if (c.bAccepted) {
            EXPECT_STREQ(real, "/dev/null");
        }
    }
    // The path has 9 characters and its terminator makes 10, so this buffer is one byte short. The
    // call has to fail here instead of returning a shortened path.
    CHAR_A small[9]; // "/dev/null" needs 10
    EXPECT_FALSE(mosMedia_GetRealPath("/dev/null", small, sizeof(small)));
    std::filesystem::remove_all(dir);
}

// The outputs the caller does not want are passed as null. The target is preset to 0xAA to show
// that a failed lookup leaves it as it was.
TEST(MosMediaTest, ScsiAddressOfAFileThatIsNoScsiDeviceIsAnError)
{
    const std::string path = kavTest_TmpPath("notscsi");
    kavTest_WriteFile(path, "x");
    UINT8 target = 0xAA;
    EXPECT_EQ(mosMedia_FindScsiID(path.c_str(), nullptr, nullptr, &target, nullptr), MOS_RC__ERROR);
    EXPECT_EQ(target, 0xAA);
    EXPECT_EQ(mosMedia_FindScsiID((path + ".missing").c_str(), nullptr, nullptr, nullptr, nullptr), MOS_RC__ERROR);
    unlink(path.c_str());
}

TEST(MosMediaPluginTest, PluginMissingOrIncompleteIs499)
{
    char oldCwd[PATH_MAX];
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    const std::string dir = kavTest_TmpPath("nosmart");
    std::filesystem::create_directories(dir);
    // The working directory moves to an empty one so that no smart.so lies there. It is
    // process-wide state, so it has to be restored before the directory is deleted; otherwise
    // later tests would run from a directory that no longer exists.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(mosMedia_Init(), MOS_RC__LDAP_UNINITIALIZED);
    // A library of that name without the three functions.
    std::filesystem::copy_file(KAV_STUB_SSL_DIR "/libssl.so.3", dir + "/smart.so");
    EXPECT_EQ(mosMedia_Init(), MOS_RC__LDAP_UNINITIALIZED);
    // Nothing stayed open: with no plug-in every part fails.
    MosMedia_Metadata metadata;
    EXPECT_EQ(mosMedia_FillMetadata("/dev/null", &metadata, nullptr, MEDIA_FREQ__ALL, TRUE), MOS_RC__ERROR);
    mosMedia_Destroy();
    ASSERT_EQ(chdir(oldCwd), 0);
    std::filesystem::remove_all(dir);
}

// The first call fails because the fixture has already opened the plug-in: a second open without a
// close in between is refused. After mosMedia_Destroy() the same call succeeds again.
TEST_F(KavMediaTest, PluginOpensOnceUntilClosed)
{
    EXPECT_EQ(mosMedia_Init(), MOS_RC__ERROR);
    mosMedia_Destroy();
    EXPECT_EQ(mosMedia_Init(), MOS_RC__SUCCESS);
}

// A plain disk answered as ATA after SCSI fails, with texts longer than the
// record's fields.
class KavMediaFillTest : public KavMediaTest {
protected:
    // The order of the AddDisk calls matters, since tests reach an entry by its index: disks[0] is
    // the "scsi" answer, which fails with code 5, and disks[1] is the "ata" answer. The base
    // set-up runs first because the lines after it write through smart_.
    void SetUp() override
    {
        KavMediaTest::SetUp();
        AddDisk("scsi", 5);
        AddDisk("ata", 0, std::string(100, 'V').c_str(), ("KV-SSD-480" + std::string(60, 'm')).c_str(),
                "SN-0001", 0, 1);
        // Twelve characters go in, and ExpectInfreq() looks for the first eight, "FW123456".
        snprintf(smart_->firmware, sizeof(smart_->firmware), "FW1234567890");
        // A value other than 0 and 1 shows that the flag is normalised: 7 has to arrive in the
        // record as TRUE.
        smart_->cacheLookAhead = 7;
        smart_->writeCache = 0;
        smart_->ataSecurity = 1;
        smart_->capacity = 480103981056ULL;
        smart_->logicalSectorSize = 512;
        smart_->physicalSectorSize = 4096;
        smart_->isMediaFailing = 1;
        smart_->bReportTemperature = 1;
        smart_->temperature = 36;
        smart_->worstTemperature = 51;
        smart_->temperatureThreshold = 0; // reported, though zero
        smart_->bReportSsdEndOfLife = 0;  // left at -1: not reported
        smart_->ssdEndOfLife = 99;
        // Each row holds id, value, worst value and threshold. Id 255 is the last slot of the
        // attribute table, and the zero thresholds of 9 and 194 show that 0 counts as reported,
        // unlike -1.
        const int reported[][4] = {{1, 100, 90, 6}, {9, 98, 98, 0}, {194, 64, 49, 0}, {255, 1, 2, 3}};
        for (const auto &r : reported) {
            smart_->bReported[r[0]] = 1;
            smart_->values[r[0]] = r[1];
            smart_->worst[r[0]] = r[2];
            smart_->thresholds[r[0]] = r[3];
        }
        // Written but with the "not reported" threshold: stays uninitialised.
        smart_->bReported[5] = 1;
        // With threshold -1 the 77 must not reach the record, so the 16 bytes at 880 + 16 * 5 =
        // 960 stay zero in ExpectFreq().
        smart_->values[5] = 77;
        smart_->thresholds[5] = -1;
    }

    // The three parts as the fake's answers fill them, by offset.
    void ExpectConst(KavRecordBytes &b) const
    {
        // The whole part is zeroed before the fields go in, so gaps are compared too: the two
        // texts end at 82 and the next number starts at 84, which leaves two bytes that must be
        // zero. The texts keep 40 characters plus a terminator, hence 10 + 30 for the model.
        b.Fill(0, 432, 0);
        b.Text(0, 41, "KV-SSD-480" + std::string(30, 'm'));
        b.Text(41, 41, "SN-0001");
        b.U32(84, DEVICE_TYPE__ATA);
        b.U32(88, MEDIA_TYPE__SSD);
        b.Text(92, 41, std::string(40, 'V'));
    }
    void ExpectInfreq(KavRecordBytes &b) const
    {
        // The part spans 432 to 880, where the frequent part begins. The SSD end of life is not
        // written here, since SetUp() switches its report off; its bytes have to stay zero
        // although the fake holds 99 for it.
        b.Fill(432, 448, 0);
        b.Text(432, 16, "FW123456");
        b.U64(432 + 16, 480103981056ULL);
        b.U64(432 + 24, 512);
        b.U64(432 + 32, 4096);
        b.U32(432 + 40, SMART_ATTRIBUTE_STATE__FAILED_NOW);
        b.Att(432 + 44, 36, 51, 0);
        b.U32(432 + 180, TRUE);
        b.U32(432 + 184, FALSE);
        b.U32(432 + 188, TRUE);
    }
    void ExpectFreq(KavRecordBytes &b) const
    {
        // The part runs from 880 to 5040, while the record is 5552 bytes long. The last 512 bytes
        // are therefore expected to keep the caller's content. An attribute's place is its id
        // times 16, so id 194 lies at 880 + 3104 = 3984.
        b.Fill(880, 4160, 0);
        b.Att(880 + 16 * 1, 100, 90, 6);
        b.Att(880 + 16 * 9, 98, 98, 0);
        b.Att(880 + 16 * 194, 64, 49, 0);
        b.Att(880 + 16 * 255, 1, 2, 3);
    }
};

// The constant part is filled whatever frequency is asked for, because the device type found there
// is needed for the later plug-in calls. The value 7 lies outside the enum: the call still
// succeeds and fills the constant part alone.
TEST_F(KavMediaFillTest, EachFrequencyFillsItsPartsByteForByte)
{
    const struct {
        MosMedia_MetadataFrequency freq;
        bool bInfreq;
        bool bFreq;
        Calls pluginCalls;
    } cases[] = {
        {MEDIA_FREQ__ALL, true, true, {"const:scsi", "const:ata", "smart:ata", "infreq:ata"}},
        {MEDIA_FREQ__FREQ, false, true, {"const:scsi", "const:ata", "smart:ata"}},
        {MEDIA_FREQ__INFREQ, true, false, {"const:scsi", "const:ata", "infreq:ata"}},
        {(MosMedia_MetadataFrequency)7, false, false, {"const:scsi", "const:ata"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freq);
        // The fake keeps its call log across the rows, so it is reset to leave only this row's
        // calls for the comparison.
        smart_->numCalls = 0;
        MosMedia_Metadata metadata;
        memset(&metadata, 0xEE, sizeof(metadata));
        MosMedia_RaidController raid;
        memset(&raid, 0xEE, sizeof(raid));
        EXPECT_EQ(mosMedia_FillMetadata("/dev/null", &metadata, &raid, c.freq, TRUE), MOS_RC__SUCCESS);

        // The expected bytes start as 0xEE like the record itself, so a part that was not asked
        // for must come back untouched, not zeroed.
        KavRecordBytes expected(sizeof(MosMedia_Metadata), 0xEE);
        ExpectConst(expected);
        if (c.bInfreq) {
            ExpectInfreq(expected);
        }
        if (c.bFreq) {
            ExpectFreq(expected);
        }
        EXPECT_EQ(kavMediaTest_BytesOf(metadata), expected.Bytes());
        // The vendor is a run of V characters, which does not begin with "VARN", so no controller
        // family matches and the caller's controller record is left as it was.
        EXPECT_EQ(kavMediaTest_BytesOf(raid), std::vector<uint8_t>(sizeof(raid), 0xEE)) << "no controller";
        EXPECT_EQ(SmartCalls(), c.pluginCalls);
    }
    EXPECT_STREQ(smart_->lastPath, "/dev/null");
    EXPECT_TRUE(smart_->bInputsAsExpected) << "buffers zeroed over 256 bytes, thresholds preset to -1";
    EXPECT_EQ(lsi_->Calls(), Calls()) << "a vendor without a controller runs no tool";
}

// A failure of the attribute query does not stop the infrequent query that follows it; the result
// is an error, yet the constant and infrequent parts are valid. The frequent part is zeroed before
// it is filled, so after the failure it holds zeros and not the old 0xEE.
TEST_F(KavMediaFillTest, FailingPartIsAnErrorButTheOthersAreFilled)
{
    smart_->smartRc = 3;
    MosMedia_Metadata metadata;
    memset(&metadata, 0xEE, sizeof(metadata));
    EXPECT_EQ(mosMedia_FillMetadata("/dev/null", &metadata, nullptr, MEDIA_FREQ__ALL, TRUE), MOS_RC__ERROR);
    KavRecordBytes expected(sizeof(MosMedia_Metadata), 0xEE);
    ExpectConst(expected);
    ExpectInfreq(expected);
    expected.Fill(880, 4160, 0); // cleared, nothing filled
    EXPECT_EQ(kavMediaTest_BytesOf(metadata), expected.Bytes());

    // Neither SCSI nor ATA: the plug-in's failure, and nothing more is asked.
    smart_->disks[1].rc = 4;
    smart_->numCalls = 0;
    EXPECT_EQ(mosMedia_FillMetadata("/dev/null", &metadata, nullptr, MEDIA_FREQ__ALL, TRUE), MOS_RC__ERROR);
    EXPECT_EQ(SmartCalls(), (Calls{"const:scsi", "const:ata"}));
}

// The two entry points report the same refusal differently: filling gives the general error,
// locating gives MOS_RC__INVALID_DEVICE_PATH. The path is checked before the plug-in is touched,
// hence no calls.
TEST_F(KavMediaFillTest, RefusedPathAsksNothing)
{
    MosMedia_Metadata metadata;
    for (const char *pPath : {"/dev/../x", "/devfoo", "/dev/kav-no-such-device"}) {
        EXPECT_EQ(mosMedia_FillMetadata(pPath, &metadata, nullptr, MEDIA_FREQ__ALL, TRUE), MOS_RC__ERROR) << pPath;
        EXPECT_EQ(mosMedia_locateDisk(pPath, FALSE), MOS_RC__INVALID_DEVICE_PATH) << pPath;
    }
    EXPECT_EQ(smart_->numCalls, 0u);
}

// Traced: "scsi" fails, "ata" answers with vendor LSI, and the tool lists device id 17 behind
// virtual drive 3. "megaraid,17" then fails, "sat+megaraid,17" answers, and that type is kept for
// the infrequent query. The identity in the record comes from this last answer, not from the
// controller's own one.
TEST_F(KavMediaTest, LsiDiskIsRequeriedAsMegaraidThenSatAndGetsItsRaidRecords)
{
    AddDisk("scsi", 2);
    AddDisk("ata", 0, "LSI", "MR9361-8i", "", 0, 0);
    AddDisk("megaraid,17", 6);
    AddDisk("sat+megaraid,17", 0, "KAVDISK", "KV-SSD-480", "KV0001", 0, 1);
    lsi_->Reply("/c|0|/v|3|show all|J|", kavMedia_LsiPdOfVd);
    lsi_->Reply("/c|0|show|all|J|", kavMedia_LsiController);
    lsi_->Reply("/c|0|/v|3|show|J|", kavMedia_LsiVdisk);
    // Both switches are needed: without the virtual-disk one the device id 17 could not be looked
    // up, and without the general one the controller record would not be filled.
    MosMedia_InitParams params = {};
    params.bEnableLsiGeneralInfoQuery = TRUE;
    params.bEnableLsiVirtualDiskQuery = TRUE;
    SetSwitches(params);

    MosMedia_Metadata metadata;
    memset(&metadata, 0xEE, sizeof(metadata));
    MosMedia_RaidController raid;
    memset(&raid, 0xEE, sizeof(raid));
    EXPECT_EQ(mosMedia_FillMetadata("/dev/null", &metadata, &raid, MEDIA_FREQ__INFREQ, TRUE), MOS_RC__SUCCESS);

    EXPECT_EQ(SmartCalls(), (Calls{"const:scsi", "const:ata", "const:megaraid,17", "const:sat+megaraid,17",
                                   "infreq:sat+megaraid,17"}));
    EXPECT_EQ(lsi_->Calls(), (Calls{"/c|0|/v|3|show all|J|", "/c|0|show|all|J|", "/c|0|/v|3|show|J|"}));
    const MosMedia_ConstMetadata &k = metadata.constMetadata;
    EXPECT_STREQ(k.vendor, "KAVDISK");
    EXPECT_STREQ(k.model, "KV-SSD-480");
    EXPECT_STREQ(k.serialNumber, "KV0001");
    EXPECT_EQ(k.mediaType, MEDIA_TYPE__SSD);
    EXPECT_STREQ(k.raidControllerSerialNumber, "SK12345678");

    KavRecordBytes expectedRaid(sizeof(MosMedia_RaidController), 0);
    expectedRaid.Text(0, 41, "KAV RAID 9361-8i");
    expectedRaid.Text(41, 41, "LSI");
    expectedRaid.Text(82, 41, "SK12345678");
    expectedRaid.Text(123, 16, "24.21.0-0097");
    expectedRaid.Text(139, 16, "07.714.04.00-rc");
    expectedRaid.Text(155, 41, "megaraid_sas");
    expectedRaid.Text(196, 14, "00:02:00:00");
    expectedRaid.Text(210, 12, "Optimal");
    // The tool prints this value without quotes; it is still stored as text. The field ends at
    // 234, and the remaining 64 of the 298 bytes are expected to be zero.
    expectedRaid.Text(222, 12, "0");
    EXPECT_EQ(kavMediaTest_BytesOf(raid), expectedRaid.Bytes());

    KavRecordBytes expectedVdisk(sizeof(MosMedia_InfrequentRaidVdiskMetadata), 0);
    expectedVdisk.Text(0, 12, "Optl");
    expectedVdisk.Text(12, 8, "RAID1");
    expectedVdisk.Text(20, 20, "RWBD");
    EXPECT_EQ(kavMediaTest_BytesOf(metadata.infrequentMetadata.raidVdiskMetadata), expectedVdisk.Bytes());
}

// The physical disk's serial number from the array listing, KVHP0002, is compared with what the
// plug-in reports for cciss,0, then 1, then 2. The match at 2 gives the device type, which is then
// queried again in full; that is why "const:cciss,2" appears twice.
TEST_F(KavMediaTest, HpDiskIsFoundByItsArraySerialAmongCcissIndexes)
{
    AddDisk("scsi", 0, "HP", "LOGICAL VOLUME", "PDNLH0BRH8V1D3", 1, 0);
    AddDisk("cciss,2", 0, "ATA", "KV-SSD-480", "KVHP0002", 0, 1);
    AddDisk("", 0, "ATA", "KV-SSD-480", "KVHP9999", 0, 1); // any other index
    hp_->Reply("ctrl|all|show|", kavMedia_HpControllers);
    hp_->Reply("ctrl|slot=0|ld|all|show|detail|", kavMedia_HpLdSlot0);
    hp_->Reply("ctrl|slot=3|ld|all|show|detail|", kavMedia_HpLdSlot3);
    hp_->Reply("ctrl|slot=3|array|B|pd|all|show|detail|", kavMedia_HpArrayB);
    hp_->Reply("ctrl|slot=0|show|detail|", kavMedia_HpController);
    hp_->Reply("ctrl|slot=3|ld|2|show|detail|", kavMedia_HpVdisk);

    MosMedia_Metadata metadata;
    MosMedia_RaidController raid;
    EXPECT_EQ(mosMedia_FillMetadata("/dev/null", &metadata, &raid, MEDIA_FREQ__ALL, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(SmartCalls(), (Calls{"const:scsi", "const:cciss,0", "const:cciss,1", "const:cciss,2",
                                   "const:cciss,2", "smart:cciss,2", "infreq:cciss,2"}));
    // Nothing is remembered between the steps: the controller list is read three times, for the
    // index search, the controller record and the virtual-disk record. The first search goes
    // through slot 0 in vain before it finds /dev/null in slot 3.
    EXPECT_EQ(hp_->Calls(),
              (Calls{"ctrl|all|show|", "ctrl|slot=0|ld|all|show|detail|", "ctrl|slot=3|ld|all|show|detail|",
                     "ctrl|slot=3|array|B|pd|all|show|detail|", "ctrl|all|show|", "ctrl|slot=0|show|detail|",
                     "ctrl|all|show|", "ctrl|slot=0|ld|all|show|detail|", "ctrl|slot=3|ld|all|show|detail|",
                     "ctrl|slot=3|ld|2|show|detail|"}));
    EXPECT_STREQ(metadata.constMetadata.serialNumber, "KVHP0002");
    EXPECT_STREQ(metadata.constMetadata.raidControllerSerialNumber, "PDNLH0BRH8V1D2");

    KavRecordBytes expectedRaid(sizeof(MosMedia_RaidController), 0);
    // The name ends before " in Slot 0"; the rest of that line is not part of the model.
    expectedRaid.Text(0, 41, "Smart Array P440ar");
    expectedRaid.Text(41, 41, "HP");
    expectedRaid.Text(82, 41, "PDNLH0BRH8V1D2");
    expectedRaid.Text(123, 16, "4.52");
    expectedRaid.Text(139, 16, "3.4.20");
    expectedRaid.Text(155, 41, "hpsa");
    expectedRaid.Text(196, 14, "0000:03:00.0");
    expectedRaid.Text(210, 12, "OK");
    expectedRaid.Text(222, 12, "OK");
    EXPECT_EQ(kavMediaTest_BytesOf(raid), expectedRaid.Bytes());
    const MosMedia_InfrequentRaidVdiskMetadata &v = metadata.infrequentMetadata.raidVdiskMetadata;
    EXPECT_STREQ(v.status, "OK");
    EXPECT_STREQ(v.type, "1");
    EXPECT_STREQ(v.cache, "Enabled");
}

// With its switch off a family gives an error, and the type buffer stays empty. The call counts at
// the end prove that a switched-off family does not even start its tool: LSI and VARN have two
// rows each but one call.
TEST_F(KavMediaTest, DevTypeFollowsTheFamilysVirtualDiskSwitch)
{
    lsi_->Reply("/c|0|/v|3|show all|J|", kavMedia_LsiPdOfVd);
    varn_->Reply("/c|0|/v|3|show all|J|", kavMedia_LsiPdOfVd);
    const struct {
        MosMedia_SupportedRaidCtrls raid;
        BOOL bSwitch;
        Mos_RC expectedRc;
        const char *pExpectedType;
    } cases[] = {
        {RAID_CTRL__LSI, TRUE, MOS_RC__SUCCESS, "megaraid,17"},
        {RAID_CTRL__VARN, TRUE, MOS_RC__SUCCESS, "megaraid,17"},
        {RAID_CTRL__LSI, FALSE, MOS_RC__ERROR, ""},
        {RAID_CTRL__VARN, FALSE, MOS_RC__ERROR, ""},
        {RAID_CTRL__HP, FALSE, MOS_RC__ERROR, ""},
        {RAID_CTRL__NOT_SUPPORTED, TRUE, MOS_RC__ERROR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raid);
        MosMedia_InitParams params = {};
        params.bEnableLsiVirtualDiskQuery = c.bSwitch;
        params.bEnableVarnVirtualDiskQuery = c.bSwitch;
        params.bEnableHpVirtualDiskQuery = c.bSwitch;
        SetSwitches(params);
        CHAR_A type[MOS_MEDIA__DEV_TYPE_LEN] = "";
        EXPECT_EQ(mosMedia_GetDevType("/dev/null", c.raid, type, TRUE), c.expectedRc);
        EXPECT_STREQ(type, c.pExpectedType);
    }
    EXPECT_EQ(lsi_->Calls().size(), 1u);
    EXPECT_EQ(varn_->Calls().size(), 1u);
    EXPECT_EQ(hp_->Calls().size(), 0u);
}

// Each switch governs one query, and a null virtual-disk record drops the second query as well.
// One permitted query is enough for success; with both switches off there is nothing to ask, which
// is an error.
TEST_F(KavMediaTest, RaidInfoFollowsGeneralAndVirtualDiskSwitches)
{
    varn_->Reply("/c|0|show|all|J|", kavMedia_LsiController);
    varn_->Reply("/c|0|/v|3|show|J|", kavMedia_LsiVdisk);
    const struct {
        BOOL bGeneral;
        BOOL bVdisk;
        bool bAskVdisk;
        Mos_RC expectedRc;
        Calls calls;
    } cases[] = {
        {TRUE, TRUE, true, MOS_RC__SUCCESS, {"/c|0|show|all|J|", "/c|0|/v|3|show|J|"}},
        {TRUE, TRUE, false, MOS_RC__SUCCESS, {"/c|0|show|all|J|"}},
        {FALSE, TRUE, true, MOS_RC__SUCCESS, {"/c|0|/v|3|show|J|"}},
        {TRUE, FALSE, true, MOS_RC__SUCCESS, {"/c|0|show|all|J|"}},
        {FALSE, FALSE, true, MOS_RC__ERROR, {}},
    };
    size_t numBefore = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bGeneral << c.bVdisk << c.bAskVdisk);
        MosMedia_InitParams params = {};
        params.bEnableVarnGeneralInfoQuery = c.bGeneral;
        params.bEnableVarnVirtualDiskQuery = c.bVdisk;
        SetSwitches(params);
        MosMedia_RaidController raid;
        MosMedia_InfrequentRaidVdiskMetadata vdisk;
        EXPECT_EQ(mosMedia_GetRaidInfo("/dev/null", RAID_CTRL__VARN, &raid, c.bAskVdisk ? &vdisk : nullptr, TRUE),
                  c.expectedRc);
        // The tool's log grows over the rows, so a row compares only what was added since
        // numBefore. After the first row has logged two calls, the second starts at index 2. The
        // local copy makes sure both iterators belong to the same list.
        const Calls all = varn_->Calls();
        EXPECT_EQ(Calls(all.begin() + numBefore, all.end()), c.calls);
        numBefore = all.size();
    }
    MosMedia_RaidController raid;
    EXPECT_EQ(mosMedia_GetRaidInfo("/dev/null", RAID_CTRL__NOT_SUPPORTED, &raid, nullptr, TRUE), MOS_RC__ERROR);
    EXPECT_EQ(lsi_->Calls().size(), 0u);
}

// The LED is addressed through the physical place: "252:5" in the listing becomes /e 252 and /s 5.
// The second argument selects off, so FALSE sends "start" and TRUE sends "stop". The place is
// looked up anew for each request.
TEST_F(KavMediaTest, LocateLightsTheLedOfTheVendorsFamily)
{
    lsi_->Reply("/c|0|/v|3|show all|J|", kavMedia_LsiPdOfVd);
    lsi_->Reply("/c|0|/e|252|/s|5|start|locate|J|", kavMedia_LsiLocate);
    lsi_->Reply("/c|0|/e|252|/s|5|stop|locate|J|", kavMedia_LsiLocate);
    AddDisk("scsi", 0, "AVAGO", "MR9361", "", 1, 0);
    EXPECT_EQ(mosMedia_locateDisk("/dev/null", FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(mosMedia_locateDisk("/dev/null", TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(lsi_->Calls(), (Calls{"/c|0|/v|3|show all|J|", "/c|0|/e|252|/s|5|start|locate|J|",
                                    "/c|0|/v|3|show all|J|", "/c|0|/e|252|/s|5|stop|locate|J|"}));

    hp_->Reply("ctrl|all|show|", kavMedia_HpControllers);
    hp_->Reply("ctrl|slot=0|ld|all|show|detail|", kavMedia_HpLdSlot0);
    hp_->Reply("ctrl|slot=3|ld|all|show|detail|", kavMedia_HpLdSlot3);
    // The HP tool's answer is empty and still counts as success, whereas an LSI locate has to
    // contain the success marker.
    hp_->Reply("ctrl|slot=3|ld|2|modify|led=on|", "");
    hp_->Reply("ctrl|slot=3|ld|2|modify|led=off|", "");
    // Changing the vendor of the one registered disk moves it to another family without a new
    // fixture; the LSI replies stay registered but are no longer used.
    snprintf(smart_->disks[0].vendor, sizeof(smart_->disks[0].vendor), "HP");
    EXPECT_EQ(mosMedia_locateDisk("/dev/null", FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(hp_->Calls().back(), "ctrl|slot=3|ld|2|modify|led=on|");
    EXPECT_EQ(mosMedia_locateDisk("/dev/null", TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(hp_->Calls().back(), "ctrl|slot=3|ld|2|modify|led=off|");

    snprintf(smart_->disks[0].vendor, sizeof(smart_->disks[0].vendor), "KAVDISK");
    EXPECT_EQ(mosMedia_locateDisk("/dev/null", FALSE), MOS_RC__ERROR);
    EXPECT_EQ(varn_->Calls().size(), 0u);
}

} // namespace
