// Combs of a running kav on device files, driven as its manager drives
// them: ADD_COMB elements outside a reconfiguration and the three phases of
// the group inside one (its sweep, its worker count), combs kept across
// RECONF_DONE and a restart, the state and migration commands with the
// comb's view on a refused state change, GET_DIRTY_INFO, refused records,
// the clean-up that removes every comb; and two kav processes as mirror
// partners, PRIMARY on one and SECONDARY on the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cont/cont_cmd_comb.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "support/file_env.h"
#include "tgt/cont/kav_pair.h"
#include "tgt/cont/kav_run.h"

namespace {

// Each test builds binary records with the KavManager helpers, sends them to real server processes
// and judges by reply code, reply body, log lines or the device file. The single-server fixture
// adds one device before every test, since a comb whose device is not registered is refused.
// Whether combs exist is read back through GET_DIRTY_INFO, so a refusal is checked by its code and
// also by what it left behind. The pair fixture runs two servers that know each other and share
// one fake manager, which collects their reports. The worker count rule is also tested as a plain
// function call, without a server.
KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;

constexpr UINT64 kOwn = 0x39;
constexpr UINT64 kPartner = 0x3a;
constexpr UINT64 kDevId = 0xC0B1;
constexpr UINT32 kHead = 0x21;
// The pair test asks the primary for this raid state and the secondary for kLocalDegraded.
constexpr UINT32 kRemoteDegraded = 16;
constexpr UINT32 kLocalDegraded = 32;

// The head sits above bit 15 and the index fills the low 15 bits: i = 1 gives 0x108000 | 1 =
// 0x108001. An index of 0x8000 or more would run into the head and collide with other ids.
constexpr UINT64 CombIdOf(UINT32 i)
{
    return ((UINT64)kHead << 15) | i;
}

// Leaves state and bNew at the defaults of M::Comb, which the tests rely on to mean a new primary.
// Tests that need a demoted or an already known comb overwrite just that field.
M::Comb Primary(UINT32 i, UINT64 devId = kDevId)
{
    M::Comb c;
    c.devId = devId;
    c.combId = CombIdOf(i);
    c.prots = {{kPartner, M::RAID_NORMAL, M::PROT_SECONDARY}};
    return c;
}

class KavCombTest : public testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, so a process
    // that did start is killed in either case.
    void SetUp() override
    {
        kav.conf = "tgt_dit__enabled 1\n";
        ASSERT_TRUE(kav.StartAndRegister());
        dev_ = kav.DevFile("kcomb");
        ASSERT_EQ(AddDev(true, false), (UINT32)MOS_RC__SUCCESS);
    }
    void TearDown() override { kav.Kill(); }

    // Returns the device's own result code, not the code of the whole reply. 0xBAD stands for a
    // refused command, an undecodable body or a result count other than one. The device path is
    // sent only for a new device; a known one is named by its id alone.
    UINT32 AddDev(bool bNew, bool bReconf)
    {
        const KavManagerReply r =
            kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, bReconf, {{kDevId, bNew ? dev_ : "", bNew}}));
        std::vector<M::DevResult> res;
        if (r.code != MOS_RC__SUCCESS || !M::DecodeAddDev(r.body, &res) || res.size() != 1) {
            return 0xBAD;
        }
        return res[0].specRc;
    }
    UINT32 AddCombs(const std::vector<M::Comb> &combs, bool bReconf)
    {
        // This is one code for the whole list; unlike ADD_DEV, no result per element is decoded,
        // so callers find out through Present which combs were taken.
        return kav.Code(TGT_MSG_TYPE__ADD_COMB, M::AddCombRecord(kav.gen, bReconf, combs));
    }
    UINT32 Reconf(UINT32 type) { return kav.Code(type, M::GenRecord(kav.gen)); }
    // One reconfiguration listing the device and combs.
    UINT32 ReconfWith(const std::vector<M::Comb> &combs)
    {
        // 0xBAD0, 0xBAD1 and 0xBAD2 tell which step failed (start, device, done), so a failed
        // comparison in a test is not mistaken for an answer to ADD_COMB.
        if (Reconf(TGT_MSG_TYPE__RECONF_START) != MOS_RC__SUCCESS) {
            return 0xBAD0;
        }
        // The device has to be listed in every reconfiguration along with its combs.
        // ALREADY_EXISTS is as good as success here, because the helper serves both a server that
        // still holds the device and one that was just restarted.
        const UINT32 devRc = AddDev(false, true);
        if (devRc != MOS_RC__SUCCESS && devRc != MOS_RC__ALREADY_EXISTS) {
            return 0xBAD1;
        }
        // RECONF_DONE is sent even when the combs were refused, so that the reconfiguration is
        // closed before the code of ADD_COMB is returned.
        const UINT32 rc = AddCombs(combs, true);
        return Reconf(TGT_MSG_TYPE__RECONF_DONE) == MOS_RC__SUCCESS ? rc : 0xBAD2;
    }
    // The registered combs among ids, as GET_DIRTY_INFO finds them.
    std::vector<UINT64> Present(const std::vector<UINT64> &ids)
    {
        // The same 0x99 goes into the request and to the decoder. The result keeps the order of
        // the reply, so tests that compare it with a list also check that order. The checks are
        // EXPECT because a function that returns a value cannot use ASSERT.
        const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__GET_DIRTY_INFO, M::DirtyInfoRecord(kav.gen, 0x99, ids));
        std::vector<M::DirtyInfo> info;
        EXPECT_EQ(r.code, MOS_RC__SUCCESS);
        EXPECT_TRUE(M::DecodeDirtyInfo(r.body, 0x99, &info));
        std::vector<UINT64> out;
        for (const M::DirtyInfo &d : info) {
            out.push_back(d.combId);
        }
        return out;
    }
    bool IsPresent(UINT64 combId) { return Present({combId}).size() == 1; }

    KavRun kav{env_G, kOwn, "kcomb"};
    std::string dev_;
};

// ---- ADD_COMB ---------------------------------------------------------------------

TEST_F(KavCombTest, ElementsOutsideAReconfigurationAddOrRefuse)
{
    struct Case {
        const char *pName;
        M::Comb comb;
        UINT32 code;
        bool bPresent;
    };
    // Has a valid secondary entry besides the migration entry, so the refusal must come from the
    // latter.
    M::Comb migrate = Primary(2);
    migrate.prots.push_back({0x77, M::RAID_COPY, M::PROT_MIGRATE});
    M::Comb unknownType = Primary(3);
    unknownType.prots = {{kPartner, M::RAID_NORMAL, 7}};
    M::Comb noDev = Primary(4, 0xD0D0);
    M::Comb idZero = Primary(0);
    idZero.combId = 0;
    M::Comb badState = Primary(5);
    badState.prots[0].raidState = M::RAID_COPY_DONE; // no state a new primary's partner takes
    const Case cases[] = {
        {"new primary", Primary(1), MOS_RC__SUCCESS, true},
        {"the same again", Primary(1), MOS_RC__SUCCESS, true},
        {"migration entry", migrate, MOS_RC__ERROR, false},
        {"entry of an unknown type", unknownType, MOS_RC__ERROR, false},
        {"device not registered", noDev, MOS_RC__ERROR, false},
        {"comb id 0", idZero, MOS_RC__ERROR, false},
        // The new comb stays; its state step failed.
        {"state refused for a new comb", badState, MOS_RC__ERROR, true},
    };
    // The cases run in order on one server: "the same again" needs the comb left by the case
    // before it. The others use ids of their own, so what one leaves cannot decide the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(AddCombs({c.comb}, false), c.code);
        EXPECT_EQ(IsPresent(c.comb.combId), c.bPresent);
    }
    // Comb 9 was never added. Comb 1 was added twice, yet a single removal makes it disappear, so
    // the repeated element did not register it a second time.
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__REM_COMB, M::IdGenRecord(CombIdOf(9), kav.gen)), (UINT32)MOS_RC__NOT_FOUND);
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__REM_COMB, M::IdGenRecord(CombIdOf(1), kav.gen)), (UINT32)MOS_RC__SUCCESS);
    EXPECT_FALSE(IsPresent(CombIdOf(1)));
}

TEST_F(KavCombTest, ReconfigurationAddsReadOnlyWhatNeedsNoChangeAndSweepsTheUnlisted)
{
    // One command per comb, because ADD_COMB outside a reconfiguration answers INVALID to a list
    // of two.
    ASSERT_EQ(AddCombs({Primary(1)}, false), (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(AddCombs({Primary(2)}, false), (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(AddCombs({Primary(3)}, false), (UINT32)MOS_RC__SUCCESS);
    M::Comb demoted = Primary(2);
    demoted.state = M::COMB_SECONDARY;
    // 1 unchanged (read-only), 2 demoted and 4 new (both need write access),
    // 3 not listed.
    ASSERT_EQ(ReconfWith({Primary(1), demoted, Primary(4)}), (UINT32)MOS_RC__SUCCESS);
    // The 3 done are the listed combs: comb 1 under Ro, combs 2 and 4 under Rw. Comb 3 is in none
    // of these counts; its removal shows only in the query that follows.
    EXPECT_TRUE(kav.WaitLogged("Add Comb group - done 3. Old 0, Ro 1(2), Rw 2 (dit)"));
    EXPECT_EQ(Present({CombIdOf(1), CombIdOf(2), CombIdOf(3), CombIdOf(4)}),
              (std::vector<UINT64>{CombIdOf(1), CombIdOf(2), CombIdOf(4)}));
    // Comb 2 took its new role: a secondary's state change is the manager's.
    M::CombState again = {CombIdOf(2), M::COMB_SECONDARY, M::COMB_SECONDARY, M::RAID_NORMAL, M::RAID_NORMAL};
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(kav.gen, again)), (UINT32)MOS_RC__SUCCESS);
}

TEST_F(KavCombTest, WorkerCountFollowsTheListLength)
{
    // The default scheduler has four OS threads: at most three workers, one
    // unless every slice of the list would hold a comb.
    struct Case {
        UINT32 numOfCombs;
        size_t workers;
    };
    // 9 and 10 sit on the two sides of the switch from one worker to three. An empty list starts
    // no worker but must still produce the group's closing trace. The final 2 follows 10, so the
    // list also shrinks between rounds.
    const Case cases[] = {{0, 0}, {3, 1}, {9, 1}, {10, 3}, {2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.numOfCombs);
        std::vector<M::Comb> combs;
        for (UINT32 i = 1; i <= c.numOfCombs; i++) {
            combs.push_back(Primary(i));
        }
        // The rounds share one server and its log keeps growing, so both counts are taken before
        // the reconfiguration and only the increase is judged.
        const size_t before = kav.Count("Add Comb part - start");
        const size_t groups = kav.Count("Add Comb group - done");
        ASSERT_EQ(ReconfWith(combs), (UINT32)MOS_RC__SUCCESS);
        // The group's own trace comes after its workers'.
        ASSERT_TRUE(kavTest_WaitFor([&] { return kav.Count("Add Comb group - done") > groups; }, 8000));
        EXPECT_EQ(kav.Count("Add Comb part - start") - before, c.workers);
        std::vector<UINT64> ids;
        for (const M::Comb &comb : combs) {
            ids.push_back(comb.combId);
        }
        EXPECT_EQ(Present(ids), ids);
    }
}

TEST_F(KavCombTest, CombSurvivesReconfDoneAndARestart)
{
    ASSERT_EQ(ReconfWith({Primary(1), Primary(2)}), (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(Present({CombIdOf(1), CombIdOf(2)}), (std::vector<UINT64>{CombIdOf(1), CombIdOf(2)}));
    kav.Kill();
    ASSERT_TRUE(kav.StartAndRegister());
    // With bNew false the comb is announced as one that exists already, so the restarted server
    // has to find it on its device instead of creating it.
    M::Comb known = Primary(1);
    known.bNew = false;
    ASSERT_EQ(ReconfWith({known}), (UINT32)MOS_RC__SUCCESS);
    // Comb 2 was configured before the restart too, but this reconfiguration does not list it, so
    // being on the device is not enough to bring it back.
    EXPECT_EQ(Present({CombIdOf(1), CombIdOf(2)}), (std::vector<UINT64>{CombIdOf(1)}));
    // Taken back in its role.
    M::CombState same = {CombIdOf(1), M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_NORMAL, M::RAID_NORMAL};
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(kav.gen, same)), (UINT32)MOS_RC__SUCCESS);
}

// ---- State and migration commands -----------------------------------------------------------

TEST_F(KavCombTest, StateAndMigrationCommandsAnswerForTheCombAsItStands)
{
    ASSERT_EQ(AddCombs({Primary(1)}, false), (UINT32)MOS_RC__SUCCESS);
    const UINT64 comb = CombIdOf(1);
    const UINT64 absent = CombIdOf(7);
    // A state change the comb cannot follow: its view comes back.
    M::CombState wrongCur = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, kRemoteDegraded, M::RAID_COPY_DONE, 1, 5};
    KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(kav.gen, wrongCur));
    EXPECT_EQ(r.code, (UINT32)MOS_RC__WRONG_STATE_TRANS);
    M::CombView view = {};
    ASSERT_TRUE(M::DecodeCombView(r.body, &view));
    EXPECT_EQ(view.state, M::COMB_PRIMARY);
    EXPECT_EQ(view.raidState, M::RAID_NORMAL);
    EXPECT_EQ(view.primaryGen, 1u);
    // The refused command carried 5 and the comb still shows 1: a refused change must not move the
    // command generation on.
    EXPECT_EQ(view.cmdGen, 1);
    EXPECT_EQ(view.raidType, M::PROT_SECONDARY);
    // Nothing to change: success, no body.
    M::CombState same = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_NORMAL, M::RAID_NORMAL, 1, 6};
    r = kav.Cmd(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(kav.gen, same));
    EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(r.body.empty());

    struct Case {
        const char *pName;
        UINT32 type;
        std::vector<UINT8> rec;
        UINT32 code;
        bool bBody;
    };
    const UINT16 g = kav.gen;
    // Differs from the accepted command only in the comb id, so NOT_FOUND can come only from the
    // lookup.
    M::CombState absentState = same;
    absentState.combId = absent;
    // END_MIGRATE takes the new server before the old one. With the partner as new the comb
    // already looks as it would after the migration, hence MIGRATE_COMPLETED; with the partner as
    // old nothing was moved yet, hence MIGRATE_NOT_FOUND. No case may start a migration, since
    // later ones count on there being none.
    const Case cases[] = {
        {"state of an absent comb", TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(g, absentState),
         MOS_RC__NOT_FOUND, false},
        {"start on an absent comb", TGT_MSG_TYPE__START_MIGRATE, M::StartMigrateRecord(g, absent, 0x55, 1, 7, 1),
         MOS_RC__NOT_FOUND, false},
        {"abort on an absent comb", TGT_MSG_TYPE__ABORT_MIGRATE, M::AbortMigrateRecord(g, absent, 7), MOS_RC__NOT_FOUND,
         false},
        {"end on an absent comb", TGT_MSG_TYPE__END_MIGRATE, M::EndMigrateRecord(g, absent, 0x55, kPartner, 7, 1),
         MOS_RC__NOT_FOUND, false},
        {"start toward a peer not connected", TGT_MSG_TYPE__START_MIGRATE, M::StartMigrateRecord(g, comb, 0x55, 1, 7, 1),
         MOS_RC__REMOTE_NOT_CONNECTED, false},
        {"start with the scan's reason", TGT_MSG_TYPE__START_MIGRATE, M::StartMigrateRecord(g, comb, 0x55, 4, 7, 1),
         MOS_RC__ERROR, false},
        {"start toward this server", TGT_MSG_TYPE__START_MIGRATE, M::StartMigrateRecord(g, comb, kOwn, 1, 7, 1),
         MOS_RC__ERROR, false},
        {"abort without a migration", TGT_MSG_TYPE__ABORT_MIGRATE, M::AbortMigrateRecord(g, comb, 7),
         MOS_RC__MIGRATE_NOT_FOUND, false},
        {"end naming the partner as old", TGT_MSG_TYPE__END_MIGRATE, M::EndMigrateRecord(g, comb, 0x55, kPartner, 7, 1),
         MOS_RC__MIGRATE_NOT_FOUND, false},
        {"end naming the partner as new", TGT_MSG_TYPE__END_MIGRATE, M::EndMigrateRecord(g, comb, kPartner, 0x55, 7, 1),
         MOS_RC__MIGRATE_COMPLETED, false},
        {"end naming neither", TGT_MSG_TYPE__END_MIGRATE, M::EndMigrateRecord(g, comb, 0x55, 0x56, 7, 1),
         MOS_RC__ERROR, false},
        {"command generation gone back", TGT_MSG_TYPE__ABORT_MIGRATE, M::AbortMigrateRecord(g, comb, 3),
         MOS_RC__WRONG_COMB_CMD_GEN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        r = kav.Cmd(c.type, c.rec);
        EXPECT_EQ(r.code, c.code);
        // Every case expects an empty body: these refusals give the code alone, while the wrong
        // state transition above also returned the comb's view.
        EXPECT_EQ(!r.body.empty(), c.bBody);
    }
    EXPECT_TRUE(IsPresent(comb));
}

TEST_F(KavCombTest, DirtyInfoListsOnlyRegisteredCombs)
{
    ASSERT_EQ(AddCombs({Primary(1)}, false), (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(AddCombs({Primary(3)}, false), (UINT32)MOS_RC__SUCCESS);
    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__GET_DIRTY_INFO,
                                      M::DirtyInfoRecord(kav.gen, 0x99, {CombIdOf(1), CombIdOf(2), CombIdOf(3)}));
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::DirtyInfo> info;
    ASSERT_TRUE(M::DecodeDirtyInfo(r.body, 0x99, &info));
    // Comb 2 was asked for but does not exist. It is left out of the answer without an error or a
    // placeholder, so a caller must match entries by comb id and not by position.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].combId, CombIdOf(1));
    EXPECT_EQ(info[1].combId, CombIdOf(3));
    for (const M::DirtyInfo &d : info) {
        EXPECT_EQ(d.dirtyLbs, 0u) << "a primary with a NORMAL partner has nothing to copy";
    }
}

TEST_F(KavCombTest, TruncatedAndBadRecordsAreRefusedBeforeAnyChange)
{
    ASSERT_EQ(AddCombs({Primary(1)}, false), (UINT32)MOS_RC__SUCCESS);
    const UINT16 g = kav.gen;
    // Works on its own copy of the record and drops bytes from the end, leaving any announced
    // count as it was. drop must not exceed the record's size, or the subtraction wraps.
    auto cut = [](std::vector<UINT8> rec, size_t drop) {
        rec.resize(rec.size() - drop);
        return rec;
    };
    M::CombState same = {CombIdOf(1), M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_NORMAL, M::RAID_NORMAL};
    struct Case {
        const char *pName;
        UINT32 type;
        std::vector<UINT8> rec;
        UINT32 code;
    };
    // INTERFACE_ERROR is for records whose length does not fit their content, INVALID for
    // well-formed ones with the wrong number of elements. With a count of 2^32-1, the count times
    // the element size no longer fits in 32 bits, so a length check done in 32 bits could be
    // passed by wrapping.
    const Case cases[] = {
        {"ADD_COMB announcing two, holding one", TGT_MSG_TYPE__ADD_COMB,
         M::AddCombRecord(g, false, {Primary(2)}, false, 2), MOS_RC__INTERFACE_ERROR},
        {"ADD_COMB announcing 2^32-1", TGT_MSG_TYPE__ADD_COMB,
         M::AddCombRecord(g, false, {Primary(2)}, false, 0xFFFFFFFF), MOS_RC__INTERFACE_ERROR},
        {"ADD_COMB element cut", TGT_MSG_TYPE__ADD_COMB, cut(M::AddCombRecord(g, false, {Primary(2)}), 1),
         MOS_RC__INTERFACE_ERROR},
        {"ADD_COMB outside with two elements", TGT_MSG_TYPE__ADD_COMB,
         M::AddCombRecord(g, false, {Primary(2), Primary(3)}), MOS_RC__INVALID},
        {"ADD_COMB outside with none", TGT_MSG_TYPE__ADD_COMB, M::AddCombRecord(g, false, {}), MOS_RC__INVALID},
        {"SET_COMB_STATE cut", TGT_MSG_TYPE__SET_COMB_STATE, cut(M::SetCombStateRecord(g, same), 1),
         MOS_RC__INTERFACE_ERROR},
        {"REM_COMB cut", TGT_MSG_TYPE__REM_COMB, cut(M::IdGenRecord(CombIdOf(1), g), 1), MOS_RC__INTERFACE_ERROR},
        {"START_MIGRATE cut", TGT_MSG_TYPE__START_MIGRATE,
         cut(M::StartMigrateRecord(g, CombIdOf(1), 0x55, 1, 7, 1), 1), MOS_RC__INTERFACE_ERROR},
        {"ABORT_MIGRATE cut", TGT_MSG_TYPE__ABORT_MIGRATE, cut(M::AbortMigrateRecord(g, CombIdOf(1), 7), 1),
         MOS_RC__INTERFACE_ERROR},
        {"END_MIGRATE cut", TGT_MSG_TYPE__END_MIGRATE,
         cut(M::EndMigrateRecord(g, CombIdOf(1), 0x55, kPartner, 7, 1), 1), MOS_RC__INTERFACE_ERROR},
        {"GET_DIRTY_INFO announcing more ids", TGT_MSG_TYPE__GET_DIRTY_INFO,
         M::DirtyInfoRecord(g, 0x99, {CombIdOf(1)}, 2), MOS_RC__INTERFACE_ERROR},
        {"GET_DIRTY_INFO announcing 2^32-1", TGT_MSG_TYPE__GET_DIRTY_INFO,
         M::DirtyInfoRecord(g, 0x99, {CombIdOf(1)}, 0xFFFFFFFF), MOS_RC__INTERFACE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(kav.Code(c.type, c.rec), c.code);
    }
    // One query covers both directions: comb 1 outlived the cut REM_COMB, and combs 2 and 3 were
    // not created by the refused ADD_COMB records.
    EXPECT_EQ(Present({CombIdOf(1), CombIdOf(2), CombIdOf(3)}), std::vector<UINT64>{CombIdOf(1)});
}

TEST_F(KavCombTest, CleanUpRemovesEveryCombAndThenTheDevice)
{
    ASSERT_EQ(ReconfWith({Primary(1), Primary(2)}), (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__CLEAN_UP, M::GenRecord(kav.gen)), (UINT32)MOS_RC__SUCCESS);
    PhyDevHeader h = {};
    const int fd = open(KavRun::FileOf(dev_).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The header was zeroed beforehand, so a failed or short read would also leave sigStart at 0.
    // Checking the length makes the next check mean that the zero came from the file. The offset
    // constant counts units of 512 bytes.
    EXPECT_EQ(pread(fd, &h, sizeof(h), PHY_DEV__HEADER_OFFSET * 512), (ssize_t)sizeof(h));
    close(fd);
    EXPECT_EQ(h.sigStart, 0u) << "the device left with its combs";
    // The server is registered again without being killed, so the empty answer shows that CLEAN_UP
    // removed the combs, not that a fresh process never had them.
    ASSERT_TRUE(kav.Register());
    EXPECT_EQ(Present({CombIdOf(1), CombIdOf(2)}), std::vector<UINT64>{});
}

TEST(KavCombWorkersTest, EverySliceHoldsACombOrOneWorkerTakesAll)
{
    struct Case {
        UINT32 numOfCombs;
        UINT32 osThreads;
        bool bOk;
        UINT32 workers;
    };
    // With a single thread an empty list is fine, as it needs no worker, but one comb already
    // fails. 9 and 10 combs on four threads, and 73 and 74 on eight, pin the point where the count
    // jumps from one worker to all threads but one.
    const Case cases[] = {
        {0, 1, true, 0},   {0, 4, true, 0},    {1, 1, false, 0}, // a single thread cannot run a group
        {3, 4, true, 1},   {10, 4, true, 3},   {9, 4, true, 1},   {1, 8, true, 1},
        {100, 8, true, 7}, {74, 8, true, 7},   {73, 8, true, 1},  {5, 2, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.numOfCombs) + " combs, " + std::to_string(c.osThreads) + " threads");
        // Preset to a value no case expects, so the function has to write the count even when it
        // fails: one comb on one thread must give 0.
        UINT32 workers = 0xBAD;
        EXPECT_EQ(contCmd_AddCombWorkers(c.numOfCombs, c.osThreads, &workers) != 0, c.bOk);
        EXPECT_EQ(workers, c.workers);
        if (c.workers > 1) {
            // Slices are rounded up, so the last one takes what is left. For 10 combs and 3
            // workers the length is 12 / 3 = 4; the first two slices cover 8 and the last holds 2.
            const UINT32 sliceLen = (c.numOfCombs + c.workers - 1) / c.workers;
            EXPECT_LT((c.workers - 1) * sliceLen, c.numOfCombs) << "the last slice is empty";
        }
    }
}

// ---- Two servers ------------------------------------------------------------------------------

class KavCombPairTest : public testing::Test {
protected:
    // Both are killed here whatever the test reached, including a pair.Start that failed halfway.
    void TearDown() override
    {
        pair.a.Kill();
        pair.b.Kill();
    }
    KavPair pair{env_G, "kcpair"};
};

TEST_F(KavCombPairTest, PrimaryAndSecondaryAnswerAWrongCurrentStateWithTheirView)
{
    ASSERT_TRUE(pair.Start());
    const UINT64 comb = KavPair::CombIdOf(1);
    struct Side {
        KavRun *pKav;
        UINT32 state;
    };
    for (const Side &s : {Side{&pair.a, M::COMB_PRIMARY}, Side{&pair.b, M::COMB_SECONDARY}}) {
        SCOPED_TRACE(s.pKav->tgtId);
        // A change asked from a state the comb is not in.
        const UINT32 asked = s.state == M::COMB_PRIMARY ? kRemoteDegraded : kLocalDegraded;
        M::CombState wrong = {comb, s.state, s.state, asked, M::RAID_COPY, 1, 9};
        const KavManagerReply r = s.pKav->Cmd(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(s.pKav->gen, wrong));
        EXPECT_EQ(r.code, (UINT32)MOS_RC__WRONG_STATE_TRANS);
        M::CombView view = {};
        ASSERT_TRUE(M::DecodeCombView(r.body, &view));
        EXPECT_EQ(view.state, s.state);
        EXPECT_EQ(view.raidState, M::RAID_NORMAL);
        EXPECT_EQ(view.cmdGen, 1);
        // The same request with only the claimed current state corrected and the command
        // generation raised from 9 to 10. Its success shows that the refusal left the comb usable.
        M::CombState right = wrong;
        right.curRaidState = M::RAID_NORMAL;
        right.cmdGen = 10;
        EXPECT_EQ(s.pKav->Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(s.pKav->gen, right)),
                  (UINT32)MOS_RC__SUCCESS);
    }
    // The secondary restarted and configured again takes its combs back
    // from its device, in their role.
    ASSERT_TRUE(pair.Restart(pair.b));
    // Command generation 2 is lower than the 10 this server accepted before its restart and must
    // still be taken. The claimed NORMAL also differs from the degraded state it was put in
    // before.
    M::CombState same = {comb, M::COMB_SECONDARY, M::COMB_SECONDARY, M::RAID_NORMAL, M::RAID_NORMAL, 1, 2};
    EXPECT_EQ(pair.b.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(pair.b.gen, same)),
              (UINT32)MOS_RC__SUCCESS);
}

TEST_F(KavCombPairTest, CopyAskedOnThePrimaryRunsAsAJobAndEndsWithAReport)
{
    ASSERT_TRUE(pair.Start());
    KavRun &a = pair.a;
    const UINT64 comb = KavPair::CombIdOf(1);
    // The partner is degraded first because the copy starts from that state. Each later command
    // claims the state before it as current and raises the command generation: NORMAL to degraded
    // with 2, to COPY with 3, and from COPY_DONE back to NORMAL with 4.
    M::CombState degraded = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, kRemoteDegraded, M::RAID_NORMAL, 1, 2};
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, degraded)), (UINT32)MOS_RC__SUCCESS);
    // Reports pile up in the shared manager, so they are counted before the copy is asked for.
    // Counting afterwards could include the report of a fast job and then wait for one that never
    // comes.
    const size_t reportsBefore = env_G->manager.DevReports(M::UPDATE_COMB_STATE).size();
    M::CombState copy = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_COPY, kRemoteDegraded, 1, 3};
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, copy)), (UINT32)MOS_RC__SUCCESS);
    // The copy job ran on the server's pool and reported how it ended.
    ASSERT_TRUE(env_G->manager.WaitDevReports(M::UPDATE_COMB_STATE, reportsBefore + 1, 30000));
    M::CombReport report = {};
    ASSERT_TRUE(M::DecodeCombReport(env_G->manager.DevReports(M::UPDATE_COMB_STATE).back().body, &report));
    EXPECT_EQ(report.combId, comb);
    EXPECT_EQ(report.raidTgtId, KavPair::kTgtB);
    // The partner took every copy write: the job ends in COPY_DONE, and the
    // manager's NORMAL that follows is accepted.
    EXPECT_EQ(report.raidState, M::RAID_COPY_DONE);
    M::CombState normal = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_NORMAL, M::RAID_COPY_DONE, 1, 4};
    EXPECT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, normal)), (UINT32)MOS_RC__SUCCESS);
    // The comb's copy tokens came back: its removal does not wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.Code(TGT_MSG_TYPE__REM_COMB, M::IdGenRecord(comb, a.gen)), (UINT32)MOS_RC__SUCCESS);
    // A bound on time and not just on the code: a removal held up by tokens still out could
    // succeed in the end and would go unnoticed otherwise.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
