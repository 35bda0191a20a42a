// One kav process given device files as its manager would: new devices
// formatted, known devices taken back after a restart, elements refused,
// devices missing from a reconfiguration's list removed at its end, single
// removals, the per-device setting lists, and the clean-ups that empty the
// server. Every device is a sparse file in the build tree named by the
// process's own partition list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "support/file_env.h"
#include "support/tgt_dev_env.h"
#include "tgt/cont/kav_run.h"

namespace {

// Drives a kav process through its device commands and checks each outcome three ways: by the code
// in the reply, by whether a later REM_DEV still finds the device, and by the signature and ids
// read straight from the backing file. Every test begins with a server that SetUp has started and
// registered as kOwn, adds sparse files through AddDevs, and then changes, restarts or empties
// that server. Records come from the builders in KavManager and carry the current kav.gen. Header
// checks come before RemDev in these tests, because a successful removal zeroes the header.
KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

// The id the server registers under, and so the one its devices' headers must carry.
constexpr UINT64 kOwn = 0x38;
// Stands for some other server. It also differs from kOwn + 1 (0x39), the identity the forced
// ADD_RUD moves to.
constexpr UINT64 kOtherTgt = 0x77;

typedef KavManager M;

// A command and the answer it must get.
struct CmdCase {
    const char *pName;
    UINT32 type;
    std::vector<UINT8> rec;
    // This is the code of the whole command. Codes given per device inside a reply body are not
    // looked at through this table. The records are built together with the table, so they carry
    // kav.gen as it stood at that moment.
    UINT32 code;
};

class KavDevTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A device whose header names another server is taken only when the
        // command forces it.
        kav.conf = "tgt_dev__always_force_device_takeover 0\n";
        // A fatal failure here makes gtest skip the test body, so the tests may assume a
        // registered server.
        ASSERT_TRUE(kav.StartAndRegister());
    }
    // Runs also after a failed ASSERT, so the process does not outlive its test.
    void TearDown() override { kav.Kill(); }

    // With both ids left at 0 the file begins as a blank device, for which HeaderZero holds.
    // Non-zero ids give it a header that already names an owner.
    std::string Device(const std::string &name, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        return kav.DevFile(name, KAV_RUN__DEV_BYTES, tgtId, devId);
    }
    static PhyDevHeader Header(const std::string &devName)
    {
        PhyDevHeader h = {};
        // Device names carry the prefix "/dev/..", which is cut off to get the file's real path:
        // "/dev/../tmp/x" is opened as "/tmp/x". A name shorter than the prefix would make substr
        // throw.
        const int fd = open(devName.substr(strlen("/dev/..")).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        // The header offset is counted in units of 512 bytes. When the read fails, h stays zero
        // and HeaderZero would hold, but the failed EXPECT still fails the test.
        EXPECT_EQ(pread(fd, &h, sizeof(h), PHY_DEV__HEADER_OFFSET * 512), (ssize_t)sizeof(h));
        close(fd);
        return h;
    }
    static bool HeaderNames(const std::string &devName, UINT64 tgtId, UINT64 devId)
    {
        const PhyDevHeader h = Header(devName);
        return h.sigStart == PHY_DEV__SIGNATURE && h.tgtId == tgtId && h.devId == devId;
    }
    // Looks at the signature and the two ids only; other header bytes may hold anything.
    static bool HeaderZero(const std::string &devName)
    {
        const PhyDevHeader h = Header(devName);
        return h.sigStart == 0 && h.tgtId == 0 && h.devId == 0;
    }
    // Expects the command itself to succeed even when devices are refused, since each refusal is
    // reported in that element's specRc. The results stand in the order of the devices given. The
    // checks here do not stop the test, so a caller that indexes the result relies on one entry
    // for each device.
    std::vector<M::DevResult> AddDevs(const std::vector<M::Dev> &devs, bool bReconf = false)
    {
        const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, bReconf, devs));
        EXPECT_EQ(r.code, MOS_RC__SUCCESS);
        std::vector<M::DevResult> res;
        EXPECT_TRUE(M::DecodeAddDev(r.body, &res));
        EXPECT_EQ(res.size(), devs.size());
        return res;
    }
    // Also serves as a probe: NOT_FOUND proves that the server holds no such device. On a device
    // that is held it is no mere question, as it removes the device and zeroes its header.
    UINT32 RemDev(UINT64 devId) { return kav.Code(TGT_MSG_TYPE__REM_DEV, M::IdGenRecord(devId, kav.gen)); }
    UINT32 Code(UINT32 type, const std::vector<UINT8> &rec) { return kav.Code(type, rec); }

    KavRun kav{env_G, kOwn, "kdev"};
};

TEST_F(KavDevTest, NewDeviceFormattedThenTakenBackAfterRestart)
{
    const std::string a = Device("kda");
    const std::string b = Device("kdb");
    std::vector<M::DevResult> res = AddDevs({{0xA1, a}, {0xB2, b}});
    ASSERT_EQ(res.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(res[i].specRc, (UINT32)MOS_RC__SUCCESS) << i;
        // The room for the path in a result element: 24 bytes of fields and 64 of path make its 88
        // bytes.
        EXPECT_EQ(res[i].pathMaxLen, 64u);
        EXPECT_GT(res[i].numOfTeeth, 0u);
    }
    EXPECT_EQ(res[0].devId, 0xA1u);
    EXPECT_EQ(res[0].path, a);
    EXPECT_EQ(res[1].path, b);
    EXPECT_TRUE(HeaderNames(a, kOwn, 0xA1));
    EXPECT_TRUE(HeaderNames(b, kOwn, 0xB2));
    // Kept to show that the size stays the same when the device is named again and when it is
    // taken back after the restart.
    const UINT64 teeth = res[0].numOfTeeth;

    // Named again: already held, with the path in use.
    res = AddDevs({{0xA1, a, false}});
    // The third member of the element is bNew, here false. The device is held already, so the code
    // says so, yet path and size are still filled in.
    EXPECT_EQ(res[0].specRc, (UINT32)MOS_RC__ALREADY_EXISTS);
    EXPECT_EQ(res[0].path, a);
    EXPECT_EQ(res[0].numOfTeeth, teeth);

    kav.Kill();
    // The backing files outlive the process, so the new server meets the headers that the first
    // one wrote.
    ASSERT_TRUE(kav.StartAndRegister());
    // Known devices come first; the path map finds them by their header.
    res = AddDevs({{0xA1, "", false}, {0xB2, "", false}});
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(res[i].specRc, (UINT32)MOS_RC__SUCCESS) << i;
    }
    EXPECT_EQ(res[0].numOfTeeth, teeth);
    // The request carried empty paths, so these names can only come from the server's own search.
    EXPECT_EQ(res[0].path, a);
    EXPECT_EQ(res[1].path, b);
}

// Runs the refusals one after another on the same server. Several of them share the blank file, so
// a refusal that wrote a header would show up in a later case or in the HeaderZero check after the
// loop.
TEST_F(KavDevTest, RefusedElementsLeaveNoDevice)
{
    const std::string plain = Device("kdp");
    const std::string foreign = Device("kdf", kOtherTgt, 0xF0);
    const std::string ours = Device("kdo", kOwn, 0xC7);
    struct Case {
        const char *pName;
        M::Dev dev;
        UINT32 specRc;
        // Set for the two cases refused over ownership: their reply repeats the path, the other
        // replies leave it empty.
        bool bPathInReply;
    };
    M::Dev fullPath = {0xC1, plain};
    // Makes DevElement fill the 64 path bytes with 'x', so the name in the path member is not
    // sent.
    fullPath.bPathFull = true;
    M::Dev badThrottle = {0xC2, plain};
    badThrottle.rebuildBWLimitKB = 100; // a bandwidth limit without a concurrency limit
    M::Dev badFlavor = {0xC3, plain};
    // The default of 1 is accepted, and SettingLists shows 2 accepted and 4 refused; 0 is the
    // value below that range.
    badFlavor.scanFlavor = 0;
    M::Dev badMode = {0xC4, plain};
    // One above the highest mode that SettingLists gets accepted, which is 2.
    badMode.ramcacheWriteMode = 3;
    const Case cases[] = {
        {"path without terminator", fullPath, MOS_RC__INVALID_DEVICE_PATH, false},
        {"broken throttling", badThrottle, MOS_RC__INVALID_THROTTLE_INFO, false},
        {"scan flavor", badFlavor, MOS_RC__INVALID, false},
        {"write mode", badMode, MOS_RC__INVALID, false},
        {"taken by another server", {0xC5, foreign}, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER, true},
        {"known device without a header", {0xC6, plain, false}, MOS_RC__NOT_FOUND, false},
        // The header already names this server and device: 589, reported as 515.
        {"taken by this server before", {0xC7, ours}, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const std::vector<M::DevResult> res = AddDevs({c.dev});
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].specRc, c.specRc);
        EXPECT_EQ(res[0].devId, c.dev.devId);
        EXPECT_EQ(res[0].path, c.bPathInReply ? c.dev.path : "");
        // Shows that the refused element left nothing behind in the server, not just that its code
        // was right.
        EXPECT_EQ(RemDev(c.dev.devId), (UINT32)MOS_RC__NOT_FOUND);
    }
    EXPECT_TRUE(HeaderNames(foreign, kOtherTgt, 0xF0));
    EXPECT_TRUE(HeaderZero(plain));
    // Forced, the foreign device is taken.
    M::Dev forced = {0xC5, foreign};
    forced.bForce = true;
    EXPECT_EQ(AddDevs({forced})[0].specRc, (UINT32)MOS_RC__SUCCESS);
    // The header changed from 0x77 and 0xF0 to this server's id and the device id of the forced
    // command.
    EXPECT_TRUE(HeaderNames(foreign, kOwn, 0xC5));
}

// Each record is malformed in its length or its count, and the answer must be one code for the
// whole command. INTERFACE_ERROR stands for a record shorter than it announces, INVALID for a
// well-formed one with too many devices.
TEST_F(KavDevTest, TruncatedAndOversizedRecords)
{
    const std::string a = Device("kdt");
    // Announces two elements but holds one: 18 + 280 = 298 bytes where two would need 578.
    std::vector<UINT8> twoAnnounced = M::AddDevRecord(kav.gen, false, {{0xD1, a}}, true, 2);
    std::vector<M::Dev> many;
    // One device above the limit. The ids differ and the record has its full length, so the count
    // is what gets refused.
    for (UINT64 i = 0; i < MAX_NUM_DEV_PER_TGT + 1; i++) {
        many.push_back({0xE000 + i, a});
    }
    std::vector<UINT8> shortSnap = M::SnapCapRecord(kav.gen, {{0xD1, 5}, {0xD2, 5}});
    // From 42 bytes to 41, so the second pair lacks its last byte.
    shortSnap.resize(shortSnap.size() - 1);
    std::vector<UINT8> shortIds = M::DevIdValueRecord(kav.gen, 1, {0xD1, 0xD2});
    // From 26 bytes to 18: two ids are announced and one is present.
    shortIds.resize(shortIds.size() - 8);
    std::vector<UINT8> shortRem = M::IdGenRecord(0xD1, kav.gen);
    // Cuts into the 8-byte id, so the generation behind it is missing altogether.
    shortRem.resize(6);
    const CmdCase cases[] = {
        {"ADD_DEV count past the record", TGT_MSG_TYPE__ADD_DEV, twoAnnounced, MOS_RC__INTERFACE_ERROR},
        {"ADD_DEV header only", TGT_MSG_TYPE__ADD_DEV, std::vector<UINT8>(twoAnnounced.begin(), twoAnnounced.begin() + 12),
         MOS_RC__INTERFACE_ERROR},
        {"ADD_DEV over 64 devices", TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, many), MOS_RC__INVALID},
        {"snapshot reserve list short", TGT_MSG_TYPE__UPDATE_DEV_SNAP_CAP_LIMIT, shortSnap, MOS_RC__INTERFACE_ERROR},
        {"id list short", TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM, shortIds, MOS_RC__INTERFACE_ERROR},
        {"REM_DEV short", TGT_MSG_TYPE__REM_DEV, shortRem, MOS_RC__INTERFACE_ERROR},
    };
    for (const CmdCase &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(Code(c.type, c.rec), c.code);
    }
    // The first element of twoAnnounced was whole. That it was not taken either shows that the
    // record is refused as a unit.
    EXPECT_EQ(RemDev(0xD1), (UINT32)MOS_RC__NOT_FOUND);
    EXPECT_TRUE(HeaderZero(a));
}

// Being left out of a list does not remove a device by itself. The removal waits for RECONF_DONE,
// so the header of 0xB2 is checked on both sides of that command.
TEST_F(KavDevTest, UnlistedDevicesStayUntilReconfigurationDone)
{
    const std::string a = Device("kra");
    const std::string b = Device("krb");
    std::vector<M::DevResult> res = AddDevs({{0xA1, a}, {0xB2, b}});
    ASSERT_EQ(res[1].specRc, (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(Code(TGT_MSG_TYPE__RECONF_START, M::GenRecord(kav.gen)), (UINT32)MOS_RC__SUCCESS);
    // Sent as part of the reconfiguration and naming 0xA1 alone, which leaves 0xB2 unlisted.
    res = AddDevs({{0xA1, a, false}}, true);
    EXPECT_EQ(res[0].specRc, (UINT32)MOS_RC__ALREADY_EXISTS);
    // Still held after the group: its header is intact.
    EXPECT_TRUE(HeaderNames(b, kOwn, 0xB2));
    ASSERT_EQ(Code(TGT_MSG_TYPE__RECONF_DONE, M::GenRecord(kav.gen)), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(HeaderZero(b));
    EXPECT_TRUE(HeaderNames(a, kOwn, 0xA1));
    EXPECT_EQ(RemDev(0xB2), (UINT32)MOS_RC__NOT_FOUND);
    // A single removal zeroes the header too.
    EXPECT_EQ(RemDev(0xA1), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(HeaderZero(a));
    EXPECT_EQ(RemDev(0xA1), (UINT32)MOS_RC__NOT_FOUND);
}

TEST_F(KavDevTest, SettingLists)
{
    const std::string a = Device("ksa");
    ASSERT_EQ(AddDevs({{0xA1, a}})[0].specRc, (UINT32)MOS_RC__SUCCESS);

    // This command answers per device: it succeeds as a whole although 0xEE is unknown, and the
    // body holds one code for each pair in the order sent.
    const KavManagerReply snap =
        kav.Cmd(TGT_MSG_TYPE__UPDATE_DEV_SNAP_CAP_LIMIT, M::SnapCapRecord(kav.gen, {{0xA1, 10}, {0xEE, 10}}));
    EXPECT_EQ(snap.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::DevRc> rcs;
    ASSERT_TRUE(M::DecodeDevRcs(snap.body, &rcs));
    ASSERT_EQ(rcs.size(), 2u);
    EXPECT_EQ(rcs[0].devId, 0xA1u);
    EXPECT_EQ(rcs[0].rc, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(rcs[1].devId, 0xEEu);
    EXPECT_EQ(rcs[1].rc, (UINT32)MOS_RC__NOT_FOUND);

    // A 48-byte element with the device at 0, the concurrency limit at 8 and the bandwidth limit
    // at 16; the rest stays zero. A bandwidth limit with a concurrency limit of 0 breaks the same
    // rule as badThrottle in the test of refused elements.
    auto throttle = [](UINT64 devId, UINT32 concurrent, UINT32 bw) {
        std::vector<UINT8> e(48, 0);
        memcpy(e.data(), &devId, 8);
        memcpy(e.data() + 8, &concurrent, 4);
        memcpy(e.data() + 16, &bw, 4);
        return e;
    };
    auto scan = [](UINT64 devId, UINT32 flavor) { return M::ScanConfElement(devId, flavor, 1000, true, true); };
    // These commands are judged by one code each, and they treat an unknown device differently:
    // throttling gives NOT_FOUND, scan gives TGT_DEVICE_NOT_FOUND, and cache use succeeds although
    // 0xEE is not held.
    const CmdCase cases[] = {
        {"throttling applied", TGT_MSG_TYPE__UPDATE_DEV_THROTTLING_CONF,
         M::DevConfRecord(kav.gen, 48, {throttle(0xA1, 4, 1000)}), MOS_RC__SUCCESS},
        {"throttling, second device unknown", TGT_MSG_TYPE__UPDATE_DEV_THROTTLING_CONF,
         M::DevConfRecord(kav.gen, 48, {throttle(0xA1, 4, 1000), throttle(0xEE, 4, 1000)}), MOS_RC__NOT_FOUND},
        {"throttling rules broken", TGT_MSG_TYPE__UPDATE_DEV_THROTTLING_CONF,
         M::DevConfRecord(kav.gen, 48, {throttle(0xA1, 0, 1000)}), MOS_RC__INVALID_THROTTLE_INFO},
        {"scan applied", TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF, M::DevConfRecord(kav.gen, 24, {scan(0xA1, 2)}),
         MOS_RC__SUCCESS},
        {"scan, unknown device", TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF, M::DevConfRecord(kav.gen, 24, {scan(0xEE, 2)}),
         MOS_RC__TGT_DEVICE_NOT_FOUND},
        {"scan flavor out of range", TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF,
         M::DevConfRecord(kav.gen, 24, {scan(0xA1, 4)}), MOS_RC__INVALID},
        {"cache use", TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_USE, M::DevIdValueRecord(kav.gen, 1, {0xA1, 0xEE}),
         MOS_RC__SUCCESS},
        {"write mode", TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_WRITE_MODE, M::DevIdValueRecord(kav.gen, 2, {0xA1}),
         MOS_RC__SUCCESS},
        {"write mode out of range", TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_WRITE_MODE,
         M::DevIdValueRecord(kav.gen, 3, {0xA1}), MOS_RC__INVALID},
        {"checksum", TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM, M::DevIdValueRecord(kav.gen, 1, {0xA1}), MOS_RC__SUCCESS},
        {"old destination limits", TGT_MSG_TYPE__SET_REBUILD_REBALANCE_DEST_LIMITS_1_30,
         M::DevIdValueRecord(kav.gen, 1, {}), MOS_RC__SUCCESS},
    };
    for (const CmdCase &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(Code(c.type, c.rec), c.code);
    }
}

TEST_F(KavDevTest, CleanUpsRemoveEveryDevice)
{
    struct Case {
        const char *pName;
        bool bForcedAddRud;
    };
    const Case cases[] = {{"CLEAN_UP", false}, {"forced ADD_RUD", true}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // The round number gives each case new blank files (kca0, then kca1), so the second case
        // cannot meet leftovers of the first.
        const std::string a = Device("kca" + std::to_string(round));
        const std::string b = Device("kcb" + std::to_string(round));
        round++;
        const std::vector<M::DevResult> res = AddDevs({{0xA1, a}, {0xB2, b}});
        ASSERT_EQ(res[1].specRc, (UINT32)MOS_RC__SUCCESS);
        if (c.bForcedAddRud) {
            // The manager moves the server to another identity once the
            // registration's lease (shortened here) has lapsed, emptying it
            // first.
            KavManager &m = kav.pEnv->manager;
            // A registration is refused (1) while a scheduler thread is
            // busy, as under a sanitizer while the new devices settle: asked
            // again.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Sends at least once, then repeats every 200 ms while the answer is ERROR or retryOn.
            // Both calls below share the one deadline of 10 seconds. Passing MOS_RC__ERROR as
            // retryOn adds no further code to wait for.
            auto addRud = [&](const std::vector<UINT8> &rec, UINT32 retryOn) {
                KavManagerReply r;
                while (((r = m.Command(kav.hCon, TGT_MSG_TYPE__ADD_RUD, rec, 0, 20, MOS_TIMER_QUEUE_ID__15SEC)).code ==
                            MOS_RC__ERROR ||
                        r.code == retryOn) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                return r;
            };
            // Registering again under the same id changes nothing but the lease, now 1000 ms,
            // hence ALREADY_EXISTS.
            ASSERT_EQ(addRud(kavManager_AddRudRecord(0xa1, kOwn, kav.gen, false, false, 1000), MOS_RC__ERROR).code,
                      (UINT32)MOS_RC__ALREADY_EXISTS);
            // While the old lease runs the server answers that it is still attached, which is the
            // code retried here. Once the lease has lapsed, the forced registration empties the
            // server and succeeds.
            const KavManagerReply r = addRud(kavManager_AddRudRecord(0xa1, kOwn + 1, kav.gen, false, true, 1000),
                                             MOS_RC__TGT_ACTIVE_ATTACH_TO_THIS_RUD);
            EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
            EXPECT_TRUE(HeaderZero(a));
            EXPECT_TRUE(HeaderZero(b));
            EXPECT_EQ(RemDev(0xA1), (UINT32)MOS_RC__NOT_FOUND);
        } else {
            EXPECT_EQ(Code(TGT_MSG_TYPE__CLEAN_UP, M::GenRecord(kav.gen)), (UINT32)MOS_RC__SUCCESS);
            EXPECT_TRUE(HeaderZero(a));
            EXPECT_TRUE(HeaderZero(b));
            // After CLEAN_UP the server takes no device commands until it is registered again.
            // Only then can NOT_FOUND show that the device is gone. The forced ADD_RUD is itself a
            // registration, so that branch can ask at once.
            EXPECT_EQ(RemDev(0xA1), (UINT32)MOS_RC__WRONG_RECONF_MODE);
            ASSERT_TRUE(kav.Register());
            EXPECT_EQ(RemDev(0xA1), (UINT32)MOS_RC__NOT_FOUND);
        }
    }
}

} // namespace
