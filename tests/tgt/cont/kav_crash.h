// Crash harness on a KavPair: a data client writes at queue depth 8 to the
// primary while a process of the pair is killed with SIGKILL or its device
// misbehaves; the harness then plays the manager's part (promotion, restart,
// re-add, rebuild) and checks that every LB, on both copies, holds the last
// write that was answered with success or one that was still unanswered.
//
// The model of a tooth keeps, per LB, the seed of the last acknowledged
// write (0: zeros) and the seeds of the writes that were not acknowledged
// since; the written data is KavClient's per-LB pattern, so a read names
// the write it returned.
//
// A stream can take a snapshot of the volume while it writes, as the
// manager does: CREATE_SNAP_START, a new node of the tree on both servers,
// CREATE_SNAP_END, then a volume that reads the snapshot. Later writes into
// the teeth it shares go through copy-on-write. Each snapshot keeps a copy
// of the model from before its bracket, with every write in flight during
// the bracket as one that may or may not be in it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

constexpr uint32_t KAV_CRASH__TOOTH_LBS = 2048;
constexpr uint32_t KAV_CRASH__QD = 8;
// The teeth of each comb the stream writes into: a few dozen, so that later
// writes find existing teeth as often as new ones.
constexpr uint32_t KAV_CRASH__TEETH = 12;
// A rebuild copies at most a few hundred MiB here; the bound is for a
// loaded machine.
constexpr int KAV_CRASH__REBUILD_LIMIT_MS = 60000;

struct KavCrashWrite {
    uint32_t comb = 0;
    uint32_t offsetInComb = 0;
    uint32_t sizeInLbs = 0;
    uint32_t seed = 0; // 0: a zero write
    int sentMs = -1;   // after the start of its stream
    int doneMs = -1;   // when its reply came
};

// What every LB of the written teeth may hold.
class KavCrashModel {
public:
    void Acked(const KavCrashWrite &w)
    {
        for (uint32_t lb = 0; lb < w.sizeInLbs; lb++) {
            Lb &s = At(w.comb, w.offsetInComb + lb);
            s.acked = w.seed;
            s.maybe.clear();
        }
    }
    void Unsure(const KavCrashWrite &w)
    {
        for (uint32_t lb = 0; lb < w.sizeInLbs; lb++) {
            At(w.comb, w.offsetInComb + lb).maybe.insert(w.seed);
        }
    }
    // The first LB of one tooth's data that holds none of what it may
    // hold, or -1; an absent tooth (empty data) reads as zeros.
    int FirstWrongLb(uint32_t comb, uint32_t tooth, const std::vector<uint8_t> &data, std::string *pWhat) const
    {
        const auto it = teeth_.find({comb, tooth});
        for (uint32_t lb = 0; lb < KAV_CRASH__TOOTH_LBS; lb++) {
            const uint32_t off = tooth * KAV_CRASH__TOOTH_LBS + lb;
            std::set<uint32_t> allowed = {0};
            if (it != teeth_.end()) {
                allowed = it->second[lb].maybe;
                allowed.insert(it->second[lb].acked);
            }
            const uint8_t *pGot = data.empty() ? nullptr : &data[(size_t)lb * KAV_CLIENT__LB];
            bool bOk = false;
            for (uint32_t seed : allowed) {
                bOk = bOk || Holds(comb, off, seed, pGot);
            }
            if (!bOk) {
                *pWhat = "LB " + std::to_string(off) + " of comb " + std::to_string(comb) + " holds none of {";
                for (uint32_t seed : allowed) {
                    *pWhat += " " + std::to_string(seed);
                }
                *pWhat += " } (it holds " + Name(comb, off, pGot) + (data.empty() ? ", the tooth is absent" : "") + ")";
                return (int)lb;
            }
        }
        return -1;
    }

private:
    struct Lb {
        uint32_t acked = 0;
        std::set<uint32_t> maybe;
    };
    Lb &At(uint32_t comb, uint32_t offsetInComb)
    {
        std::vector<Lb> &t = teeth_[{comb, offsetInComb / KAV_CRASH__TOOTH_LBS}];
        t.resize(KAV_CRASH__TOOTH_LBS);
        return t[offsetInComb % KAV_CRASH__TOOTH_LBS];
    }
    static bool Holds(uint32_t comb, uint32_t off, uint32_t seed, const uint8_t *pGot)
    {
        if (seed == 0) {
            static const std::vector<uint8_t> zeros(KAV_CLIENT__LB, 0);
            return pGot == nullptr || memcmp(pGot, zeros.data(), KAV_CLIENT__LB) == 0;
        }
        if (pGot == nullptr) {
            return false;
        }
        // KavClient::Pattern of one LB, word by word: a check reads many
        // thousands of LBs.
        const uint64_t base = (KavPair::CombIdOf(comb) * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)off << 20) ^
                              ((uint64_t)seed << 44);
        for (uint32_t w = 0; w < KAV_CLIENT__LB / 8; w++) {
            uint64_t v;
            memcpy(&v, pGot + (size_t)w * 8, 8);
            if (v != (base ^ w)) {
                return false;
            }
        }
        return true;
    }
    // The seed whose pattern an LB holds, for the failure message.
    static std::string Name(uint32_t comb, uint32_t off, const uint8_t *pGot)
    {
        if (Holds(comb, off, 0, pGot)) {
            return "zeros";
        }
        uint64_t w0 = 0;
        memcpy(&w0, pGot, 8);
        const uint64_t v = w0 ^ (KavPair::CombIdOf(comb) * 0x9E3779B97F4A7C15ull);
        const uint32_t seed = (uint32_t)(v >> 44);
        const uint32_t from = (uint32_t)((v >> 20) & 0xFFFFFFu);
        if (Holds(comb, off, seed, pGot)) {
            return "seed " + std::to_string(seed);
        }
        return "seed " + std::to_string(seed) + " of LB " + std::to_string(from) + "?";
    }

    std::map<std::pair<uint32_t, uint32_t>, std::vector<Lb>> teeth_;
};

// A snapshot of the volume: its node's VTO id and time, the volume that
// reads it, and what each of its LBs may hold.
struct KavCrashSnap {
    UINT32 vtoId = 0;
    UINT32 time = 0;
    UINT64 volId = 0;
    KavCrashModel model;
};

// The manager and the client of one KavPair under crashes.
class KavCrash {
public:
    typedef KavManager M;

    KavCrash(KavManagerEnv *pEnv, KavPair *pPair, uint32_t seed) : pEnv_(pEnv), pair_(*pPair), rng_(seed) {}

    // ---- The write stream ----------------------------------------------------------------
    // Writes at queue depth 8 to the primary for runMs; with snapAtMs >= 0
    // a snapshot is taken that long after the start; with killAtMs >= 0
    // the processes in victims get SIGKILL that long after the start, once
    // the snapshot is taken. A reply of success puts the write in the
    // model; any other reply, or none before the connection ends, leaves it
    // unacknowledged. Counts the replies by code.
    void Stream(int runMs, int killAtMs = -1, std::vector<KavRun *> victims = {}, int snapAtMs = -1)
    {
        HoldLeases();
        KavClient client;
        const uint64_t conId = nextConId_++;
        ASSERT_TRUE(client.Open(pair_.Primary().port, conId));
        std::map<uint32_t, KavCrashWrite> inFlight;
        // The models, inFlight and bSnapOpen, which the snapshot's thread
        // reads and sets.
        std::mutex lock;
        bool bSnapOpen = false;
        std::atomic<bool> bSnapDone{snapAtMs < 0};
        std::thread snapper;
        if (snapAtMs >= 0) {
            snapper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(snapAtMs));
                Snapshot(lock, inFlight, &bSnapOpen);
                bSnapDone = true;
            });
        }
        std::thread killer;
        std::vector<pid_t> pids;
        for (KavRun *pKav : victims) {
            pids.push_back(pKav->proc.pid);
        }
        // The writes go on runMs - killAtMs after the kill, however late a
        // slow snapshot makes it: the victims die with writes to them.
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int64_t> killedAtMs{-1};
        if (killAtMs >= 0) {
            killer = std::thread([killAtMs, pids, start, &bSnapDone, &killedAtMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(killAtMs));
                while (!bSnapDone) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                for (pid_t pid : pids) {
                    kill(pid, SIGKILL);
                }
                killedAtMs = MsSince(start);
            });
        }
        auto sending = [&] {
            if (killAtMs < 0) {
                return MsSince(start) < runMs;
            }
            const int64_t killed = killedAtMs;
            return killed < 0 || MsSince(start) < killed + (runMs - killAtMs);
        };
        bool bOpen = true;
        while (bOpen) {
            while (inFlight.size() < KAV_CRASH__QD && sending()) {
                KavCrashWrite w;
                if (!Pick(inFlight, &w)) {
                    break;
                }
                w.sentMs = MsSince(start);
                std::lock_guard<std::mutex> guard(lock);
                if (bSnapOpen) {
                    snaps.back().model.Unsure(w);
                }
                inFlight[Send(client, w)] = w;
            }
            if (inFlight.empty()) {
                break;
            }
            KavClientReply r;
            if (!client.Recv(&r)) {
                bOpen = false;
                break;
            }
            std::lock_guard<std::mutex> guard(lock);
            const auto it = inFlight.find(r.msgId);
            if (it == inFlight.end()) {
                ADD_FAILURE() << "a reply to no write in flight: " << r.msgId;
                continue;
            }
            codes[r.code]++;
            it->second.doneMs = MsSince(start);
            log.push_back({it->second, r.code});
            if (r.code == MOS_RC__SUCCESS) {
                model.Acked(it->second);
            } else {
                Unacked(it->second);
            }
            inFlight.erase(it);
        }
        if (snapper.joinable()) {
            snapper.join();
        }
        if (!bOpen) {
            printf("the connection to the primary ended with %zu writes in flight\n", inFlight.size());
        }
        for (const auto &w : inFlight) {
            log.push_back({w.second, kUnanswered});
            Unacked(w.second);
        }
        if (killer.joinable()) {
            killer.join();
        }
        client.Close();
    }
    // The manager's snapshot of the volume, on both servers: the next node
    // of the tree, one time on, taken from the volume's, and a volume that
    // reads it. Writes acknowledged before the bracket are in it; writes
    // sent after it ended are not; those between may be.
    void Snapshot(std::mutex &lock, const std::map<uint32_t, KavCrashWrite> &inFlight, bool *pbOpen)
    {
        const UINT32 k = (UINT32)snaps.size();
        const UINT32 vto = kSnapVto + k;
        {
            std::lock_guard<std::mutex> guard(lock);
            KavCrashSnap snap;
            snap.vtoId = vto;
            snap.time = k + 2;
            snap.volId = kSnapVol + k;
            snap.model = model;
            for (const auto &f : inFlight) {
                snap.model.Unsure(f.second);
            }
            snaps.push_back(std::move(snap));
            *pbOpen = true;
        }
        pair_.snapNodes.push_back({KavPair::kTree, 1, (UINT32)KavPair::kTree, vto, k + 2});
        std::vector<M::Node> nodes = {{KavPair::kTree, 1, 0, (UINT32)KavPair::kTree}};
        nodes.insert(nodes.end(), pair_.snapNodes.begin(), pair_.snapNodes.end());
        const M::Vol vol = {kSnapVol + k, KavPair::kTree, 1, vto};
        std::vector<KavRun *> both = {&pair_.Primary(), &pair_.Secondary()};
        for (KavRun *pKav : both) {
            EXPECT_EQ(pKav->Code(TGT_MSG_TYPE__CREATE_SNAP_START, M::IdListRecord(pKav->gen, {KavPair::kVol})),
                      (UINT32)MOS_RC__SUCCESS)
                << "CREATE_SNAP_START of snapshot " << k << " on " << std::hex << pKav->tgtId;
        }
        for (KavRun *pKav : both) {
            EXPECT_EQ(pKav->Code(TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(pKav->gen, false, nodes)),
                      (UINT32)MOS_RC__SUCCESS)
                << "the node of snapshot " << k << " on " << std::hex << pKav->tgtId;
        }
        for (KavRun *pKav : both) {
            EXPECT_EQ(pKav->Code(TGT_MSG_TYPE__CREATE_SNAP_END, M::IdListRecord(pKav->gen, {KavPair::kVol}, 42)),
                      (UINT32)MOS_RC__SUCCESS)
                << "CREATE_SNAP_END of snapshot " << k << " on " << std::hex << pKav->tgtId;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            *pbOpen = false;
        }
        for (KavRun *pKav : both) {
            EXPECT_EQ(pKav->Code(TGT_MSG_TYPE__ADD_VOL, M::AddVolRecord(pKav->gen, false, {vol})),
                      (UINT32)MOS_RC__SUCCESS)
                << "the volume of snapshot " << k << " on " << std::hex << pKav->tgtId;
        }
        pair_.snapVols.push_back(vol);
    }
    // Sends every unacknowledged write again, in the order of the first
    // tries, to the primary; each must succeed now.
    void Resubmit()
    {
        KavClient client;
        const uint64_t conId = nextConId_++;
        ASSERT_TRUE(client.Open(pair_.Primary().port, conId));
        for (const KavCrashWrite &w : unacked) {
            KavClientReply r;
            const uint32_t id = Send(client, w);
            ASSERT_TRUE(client.Recv(&r));
            ASSERT_EQ(r.msgId, id);
            ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS) << "resubmitted write of seed " << w.seed;
            log.push_back({w, r.code});
            model.Acked(w);
        }
        unacked.clear();
        client.Close();
    }

    // ---- The manager's part ------------------------------------------------------------
    // The manager here echoes no keep-alives, and a server whose lease
    // lapsed holds its I/O, copy jobs and scan back: every running server
    // gets a lease longer than the longest run (a restart registers it with
    // the default minute again).
    void HoldLeases()
    {
        for (KavRun *pKav : {&pair_.a, &pair_.b}) {
            if (pKav->proc.pid <= 0 || kill(pKav->proc.pid, 0) != 0) {
                continue;
            }
            const UINT32 lease =
                pKav->Code(TGT_MSG_TYPE__ADD_RUD,
                           kavManager_AddRudRecord(0xa1, pKav->tgtId, pKav->gen, false, false, 24u * 3600 * 1000));
            EXPECT_TRUE(lease == MOS_RC__SUCCESS || lease == MOS_RC__ALREADY_EXISTS)
                << "the lease of " << std::hex << pKav->tgtId << ": " << std::dec << lease;
        }
    }
    // SET_COMB_STATE of every comb on kav, each protection element of the
    // secondary kind; the current states are not claimed.
    void SetCombs(KavRun &kav, UINT32 newState, UINT32 newRaidState, UINT32 curRaidState = M::RAID_UNKNOWN)
    {
        pair_.combCmdGen++;
        for (UINT32 i = 1; i <= pair_.numCombs; i++) {
            const M::CombState s = {KavPair::CombIdOf(i), newState, newState, newRaidState, curRaidState,
                                    pair_.combGen, pair_.combCmdGen};
            ASSERT_EQ(kav.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(kav.gen, s)),
                      (UINT32)MOS_RC__SUCCESS)
                << "comb " << i << " on " << std::hex << kav.tgtId << " to " << newState << "/" << newRaidState;
        }
    }
    // The secondary becomes the primary of every comb, one generation on,
    // with its partner degraded.
    void Promote()
    {
        KavRun &n = pair_.Secondary();
        pair_.combGen++;
        pair_.bBPrimary = !pair_.bBPrimary;
        SetCombs(n, M::COMB_PRIMARY, kDegradedRemote);
    }
    // The manager's rebuild of every comb on the primary: COPY, the report
    // of COPY_DONE, NORMAL. curRaidState: the partner's state the manager
    // claims the primary holds (UNKNOWN: none); a comb that refuses the
    // claim because its partner is NORMAL needs no rebuild. *pRebuilt: the
    // combs rebuilt.
    void Rebuild(UINT32 curRaidState = M::RAID_UNKNOWN, UINT32 *pRebuilt = nullptr)
    {
        HoldLeases();
        KavRun &p = pair_.Primary();
        if (pRebuilt != nullptr) {
            *pRebuilt = 0;
        }
        for (UINT32 i = 1; i <= pair_.numCombs; i++) {
            const UINT64 combId = KavPair::CombIdOf(i);
            const size_t mark = Reports(p.tgtId, combId).size();
            pair_.combCmdGen++;
            const M::CombState copy = {combId, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_COPY, curRaidState,
                                       pair_.combGen, pair_.combCmdGen};
            const KavManagerReply copied = p.Cmd(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(p.gen, copy));
            M::CombView view = {};
            if (curRaidState != M::RAID_UNKNOWN && copied.code == MOS_RC__WRONG_STATE_TRANS &&
                M::DecodeCombView(copied.body, &view) && view.raidState == M::RAID_NORMAL) {
                continue;
            }
            ASSERT_EQ(copied.code, (UINT32)MOS_RC__SUCCESS)
                << "COPY of comb " << i << "; the comb holds its partner in state "
                << (M::DecodeCombView(copied.body, &view) ? std::to_string(view.raidState) : std::string("?"));
            UINT32 end = 0;
            ASSERT_TRUE(kavTest_WaitFor(
                [&] {
                    for (const M::CombReport &r : Reports(p.tgtId, combId, mark)) {
                        if (r.raidState == M::RAID_COPY_DONE || r.raidState == kCopyError) {
                            end = r.raidState;
                        }
                    }
                    return end != 0;
                },
                KAV_CRASH__REBUILD_LIMIT_MS))
                << "no end of the rebuild of comb " << i;
            ASSERT_EQ(end, M::RAID_COPY_DONE) << "the rebuild of comb " << i << " failed";
            pair_.combCmdGen++;
            const M::CombState normal = {combId, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_NORMAL,
                                         M::RAID_COPY_DONE, pair_.combGen, pair_.combCmdGen};
            ASSERT_EQ(p.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(p.gen, normal)),
                      (UINT32)MOS_RC__SUCCESS)
                << "NORMAL of comb " << i;
            if (pRebuilt != nullptr) {
                (*pRebuilt)++;
            }
        }
    }
    // The comb state reports (1002) of tgtId about combId, from the index-th on.
    std::vector<M::CombReport> Reports(UINT64 tgtId, UINT64 combId, size_t from = 0)
    {
        std::vector<M::CombReport> out;
        for (const M::DevReport &d : pEnv_->manager.DevReports(M::UPDATE_COMB_STATE)) {
            M::CombReport r = {};
            if (M::DecodeCombReport(d.body, &r) && r.primaryTgtId == tgtId && r.combId == combId) {
                out.push_back(r);
            }
        }
        out.erase(out.begin(), out.begin() + (long)std::min(from, out.size()));
        return out;
    }
    // Waits for a report of raidState about some comb from tgtId.
    bool WaitReport(UINT64 tgtId, UINT32 raidState, int limitMs = 15000)
    {
        return kavTest_WaitFor(
            [&] {
                for (UINT32 i = 1; i <= pair_.numCombs; i++) {
                    for (const M::CombReport &r : Reports(tgtId, KavPair::CombIdOf(i))) {
                        if (r.raidState == raidState) {
                            return true;
                        }
                    }
                }
                return false;
            },
            limitMs);
    }
    // Both killed, then started and configured again as they were.
    void RestartBoth()
    {
        pair_.a.Kill();
        pair_.b.Kill();
        ASSERT_TRUE(pair_.a.StartAndRegister() && pair_.b.StartAndRegister());
        ASSERT_TRUE(pair_.Configure(pair_.a, false) && pair_.Configure(pair_.b, false));
        ASSERT_TRUE(pair_.WaitPeered(pair_.a) && pair_.WaitPeered(pair_.b));
    }
    // The states tgtId reported, in order, for a failure message.
    std::string StatesSeen(UINT64 tgtId)
    {
        std::string out;
        for (UINT32 i = 1; i <= pair_.numCombs; i++) {
            out += " comb " + std::to_string(i) + ":";
            for (const M::CombReport &r : Reports(tgtId, KavPair::CombIdOf(i))) {
                out += " " + std::to_string(r.raidState);
            }
        }
        return out;
    }
    // The old primary, dead or fenced, comes back as the secondary of the
    // promoted one, which resends what was not acknowledged and rebuilds it.
    void FailOver()
    {
        KavRun &old = pair_.Primary();
        Promote();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        Resubmit();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        ASSERT_TRUE(pair_.Restart(old)) << "the old primary did not come back";
        Rebuild();
    }

    // A read of every comb on the primary: the combs' first access.
    void Touch()
    {
        KavClient pri;
        ASSERT_TRUE(pri.Open(pair_.Primary().port, nextConId_++));
        for (uint32_t comb = 1; comb <= pair_.numCombs; comb++) {
            KavClientIo io;
            io.combId = KavPair::CombIdOf(comb);
            io.sizeInLbs = 8;
            io.combGenNum = pair_.combGen;
            io.volId = KavPair::kVol;
            io.volGenNum = 1;
            const uint32_t code = pri.Read(io).code;
            EXPECT_TRUE(code == MOS_RC__SUCCESS || code == MOS_RC__IO_ZERO_BUF) << "comb " << comb << ": " << code;
        }
        pri.Close();
    }

    // ---- Checks -----------------------------------------------------------------------------
    // Every tooth the stream may write, read whole from the primary through
    // the volume and each snapshot's volume and, as its partner reads it,
    // from the secondary: each LB as the model of the volume or snapshot
    // allows, both copies alike. The secondary is asked for the tooth of
    // every time; a reader sees the newest one not after its time.
    void CheckCopies()
    {
        HoldLeases();
        KavClient pri;
        KavClient sec;
        const uint64_t priConId = nextConId_++;
        const uint64_t secConId = nextConId_++;
        ASSERT_TRUE(pri.Open(pair_.Primary().port, priConId));
        ASSERT_TRUE(sec.Open(pair_.Secondary().port, secConId, 0x01280000u, NET_OWNER_TYPE__TGT));
        const UINT32 now = (UINT32)snaps.size() + 1;
        const auto start = std::chrono::steady_clock::now();
        teethOnSecondary_ = 0;
        for (uint32_t comb = 1; comb <= pair_.numCombs; comb++) {
            for (uint32_t tooth = 0; tooth < KAV_CRASH__TEETH; tooth++) {
                SCOPED_TRACE("comb " + std::to_string(comb) + " tooth " + std::to_string(tooth));
                const uint64_t combId = KavPair::CombIdOf(comb);
                const uint32_t off = tooth * KAV_CRASH__TOOTH_LBS;
                // The times of the secondary's teeth at this place, by a
                // read of their first LBs.
                std::vector<bool> bOnB(now + 1, false);
                for (UINT32 t = 1; t <= now; t++) {
                    const KavClientReply rb =
                        CallAlive(sec, pri, TGT_MSG_TYPE__IO_READ_SEC, CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                                  KavClient::ReadSecRecord(combId, off, 8, pair_.combGen, (uint32_t)KavPair::kTree,
                                                           t, 0));
                    EXPECT_TRUE(rb.code == MOS_RC__SUCCESS || rb.code == MOS_RC__IO_ZERO_BUF)
                        << "reading time " << t << " from the secondary: " << rb.code;
                    bOnB[t] = rb.code == MOS_RC__SUCCESS;
                    teethOnSecondary_ += bOnB[t] ? 1 : 0;
                }
                std::map<UINT32, std::vector<uint8_t>> readOnB;
                const auto seenOnB = [&](UINT32 upTo) {
                    for (UINT32 t = upTo; t >= 1; t--) {
                        if (bOnB[t] && readOnB.count(t) == 0) {
                            readOnB[t] = Data(CallAlive(sec, pri, TGT_MSG_TYPE__IO_READ_SEC,
                                                        CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                                                        KavClient::ReadSecRecord(combId, off, KAV_CRASH__TOOTH_LBS,
                                                                                 pair_.combGen,
                                                                                 (uint32_t)KavPair::kTree, t, 0)),
                                              "the secondary");
                        }
                        if (bOnB[t]) {
                            return readOnB[t];
                        }
                    }
                    return std::vector<uint8_t>();
                };
                KavClientIo io;
                io.combId = combId;
                io.offsetInComb = off;
                io.sizeInLbs = KAV_CRASH__TOOTH_LBS;
                io.combGenNum = pair_.combGen;
                io.volId = KavPair::kVol;
                io.volGenNum = 1;
                const auto readOnA = [&] {
                    return Data(CallAlive(pri, sec, TGT_MSG_TYPE__IO_READ_PRI, CONT_NET__RECV_GROUP__INI_IO,
                                          KavClient::IoRecord(io)),
                                "the primary");
                };
                CheckView(model, comb, tooth, readOnA(), seenOnB(now), "the volume");
                for (const KavCrashSnap &snap : snaps) {
                    io.volId = snap.volId;
                    CheckView(snap.model, comb, tooth, readOnA(), seenOnB(snap.time - 1),
                              "the snapshot of time " + std::to_string(snap.time));
                }
            }
        }
        pri.Close();
        sec.Close();
        printf("the check of %zu snapshots took %d ms; the secondary holds %u teeth of %u times\n", snaps.size(),
               MsSince(start), teethOnSecondary_, now);
    }
    // One reader's view of a tooth on the primary (a) and the secondary (b).
    void CheckView(const KavCrashModel &m, uint32_t comb, uint32_t tooth, const std::vector<uint8_t> &a,
                   const std::vector<uint8_t> &b, const std::string &reader) const
    {
        const uint32_t off = tooth * KAV_CRASH__TOOTH_LBS;
        std::string what;
        const int wrongA = m.FirstWrongLb(comb, tooth, a, &what);
        EXPECT_EQ(wrongA, -1) << reader << " on the primary: " << what << "; writes:"
                              << History(comb, off + (uint32_t)wrongA);
        const int wrongB = a == b ? wrongA : m.FirstWrongLb(comb, tooth, b, &what);
        EXPECT_EQ(wrongB, -1) << reader << " on the secondary: " << what << "; writes:"
                              << History(comb, off + (uint32_t)wrongB);
        EXPECT_TRUE(a == b || (a.empty() && b == std::vector<uint8_t>(b.size(), 0)) ||
                    (b.empty() && a == std::vector<uint8_t>(a.size(), 0)))
            << reader << ": the copies differ";
    }

    // A READ_AND_COMPARE pass of the primary's scan, which compares both
    // copies of every tooth, teeth no write reached included: it must
    // report no difference (1005). The scan takes its first comb 30 s
    // after the device was added, then one comb a second; the flavour is
    // set back to OFF after.
    void CheckScanFindsNoDifference()
    {
        KavRun &p = pair_.Primary();
        HoldLeases();
        const size_t before = pEnv_->manager.DevReports(M::UPDATE_COMPARE_ERROR).size();
        const UINT32 from = MbsScanned(p);
        ASSERT_EQ(SetScan(p, kScanReadAndCompare), (UINT32)MOS_RC__SUCCESS);
        // A comb's teeth count one each; twice every tooth the combs can
        // hold, of every time, is a whole round after the comb in scan when
        // it began.
        const UINT32 pass = 2 * std::max(pair_.numCombs * KAV_CRASH__TEETH, teethOnSecondary_);
        const auto start = std::chrono::steady_clock::now();
        // The pace is the scan's own (its start, a comb a second, its
        // bandwidth limit), slowed by a loaded machine: up to about 1.5 s a
        // MiB has been seen.
        const int limitMs = kScanStartMs + (int)pass * 1500 + 20000;
        ASSERT_TRUE(kavTest_WaitFor([&] { return MbsScanned(p) >= from + pass; }, limitMs))
            << "the scan pass did not end: " << MbsScanned(p) - from << " of " << pass << " MiB scanned";
        printf("the compare pass took %d ms\n", MsSince(start));
        const std::vector<M::DevReport> reports = pEnv_->manager.DevReports(M::UPDATE_COMPARE_ERROR);
        for (size_t i = before; i < reports.size(); i++) {
            M::CompareError e = {};
            EXPECT_TRUE(M::DecodeCompareError(reports[i].body, &e));
            ADD_FAILURE() << "the scan found the copies different: comb " << std::hex << e.combId << std::dec
                          << " offset " << e.offsetInComb << "; writes:"
                          << History((uint32_t)(e.combId & 0x7FFF), e.offsetInComb);
        }
        EXPECT_EQ(SetScan(p, kScanOff), (UINT32)MOS_RC__SUCCESS);
    }

    // Every write's reply, in the order they came, the unanswered last; for
    // a failure message, the writes into the tooth of one LB.
    std::string History(uint32_t comb, uint32_t offsetInComb) const
    {
        std::string out;
        for (const auto &e : log) {
            const KavCrashWrite &w = e.first;
            if (w.comb == comb && w.offsetInComb / KAV_CRASH__TOOTH_LBS == offsetInComb / KAV_CRASH__TOOTH_LBS) {
                out += " seed " + std::to_string(w.seed) + " [" + std::to_string(w.offsetInComb) + "+" +
                       std::to_string(w.sizeInLbs) + "] sent at " + std::to_string(w.sentMs) + " ms, " +
                       (e.second == kUnanswered ? std::string("unanswered")
                                                : "answered " + std::to_string(e.second) + " at " +
                                                      std::to_string(w.doneMs) + " ms");
            }
        }
        return out;
    }

    KavCrashModel model;
    std::vector<std::pair<KavCrashWrite, uint32_t>> log;
    static constexpr uint32_t kUnanswered = 0xFFFFFFFFu;
    std::vector<KavCrashWrite> unacked; // in the order of their first tries
    std::map<uint32_t, uint32_t> codes; // replies by code
    std::vector<KavCrashSnap> snaps;    // oldest first
    // At most this many snapshots: every check reads each of them on both
    // copies, which on a slow machine costs more than a round's recovery.
    static constexpr UINT32 kMaxSnaps = 5;
    static constexpr UINT32 kDegradedRemote = 16;
    static constexpr UINT32 kDegradedLocal = 32;
    static constexpr UINT32 kNeedRebuild = 64;
    static constexpr UINT32 kCopyError = 128;

private:
    // A write within one tooth, 8 to 2048 LB in steps of 8, that overlaps
    // none in flight (their order would be the server's choice); one in
    // eight writes zeros.
    bool Pick(const std::map<uint32_t, KavCrashWrite> &inFlight, KavCrashWrite *pW)
    {
        for (int tries = 0; tries < 16; tries++) {
            KavCrashWrite w;
            w.comb = 1 + (uint32_t)(rng_() % pair_.numCombs);
            const uint32_t tooth = (uint32_t)(rng_() % KAV_CRASH__TEETH);
            w.sizeInLbs = 8 * (1 + (uint32_t)(rng_() % (KAV_CRASH__TOOTH_LBS / 8)));
            w.offsetInComb =
                tooth * KAV_CRASH__TOOTH_LBS + 8 * (uint32_t)(rng_() % ((KAV_CRASH__TOOTH_LBS - w.sizeInLbs) / 8 + 1));
            w.seed = rng_() % 8 == 0 ? 0 : nextSeed_++;
            bool bOverlaps = false;
            for (const auto &f : inFlight) {
                const KavCrashWrite &o = f.second;
                bOverlaps = bOverlaps || (o.comb == w.comb && o.offsetInComb < w.offsetInComb + w.sizeInLbs &&
                                          w.offsetInComb < o.offsetInComb + o.sizeInLbs);
            }
            if (!bOverlaps) {
                *pW = w;
                return true;
            }
        }
        return false;
    }
    static int MsSince(std::chrono::steady_clock::time_point t)
    {
        return (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }
    // A request and its reply, with keep-alives on it and on other (the
    // check's connection to the other server) while it is not there: on a
    // slow machine a few whole-tooth reads outlast the time a server lets
    // a connection stay silent.
    static KavClientReply CallAlive(KavClient &client, KavClient &other, uint32_t type, uint32_t grp,
                                    const std::vector<uint8_t> &payload)
    {
        (void)other.SendKeepAlive();
        const uint32_t msgId = client.Send(type, grp, payload);
        KavClientReply r;
        EXPECT_TRUE(client.Recv(&r, &other)) << "no reply to type " << type;
        EXPECT_EQ(r.msgId, msgId);
        return r;
    }
    static constexpr UINT32 kScanOff = 1;
    static constexpr UINT32 kScanReadAndCompare = 3;
    // The scan takes its first comb 30 s after the device was added.
    static constexpr int kScanStartMs = 30000;
    UINT32 SetScan(KavRun &kav, UINT32 flavor)
    {
        return kav.Code(TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF,
                        M::DevConfRecord(kav.gen, 24, {M::ScanConfElement(pair_.DevOf(kav), flavor)}));
    }
    // MiB kav's device has scanned, as the counter query gives it.
    UINT32 MbsScanned(KavRun &kav)
    {
        std::vector<M::DevCounters> devs;
        const KavManagerReply r = kav.Cmd(M::GET_TGT_COUNTERS, {});
        EXPECT_TRUE(r.code == MOS_RC__SUCCESS && M::DecodeCounters(r.body, &devs)) << "counters answered " << r.code;
        for (const M::DevCounters &d : devs) {
            if (d.devId == pair_.DevOf(kav)) {
                return d.mbsScanned;
            }
        }
        return 0;
    }
    uint32_t Send(KavClient &client, const KavCrashWrite &w)
    {
        KavClientIo io;
        io.combId = KavPair::CombIdOf(w.comb);
        io.offsetInComb = w.offsetInComb;
        io.sizeInLbs = w.sizeInLbs;
        io.combGenNum = pair_.combGen;
        io.volId = KavPair::kVol;
        io.volGenNum = 1;
        uint32_t msgId = 0;
        // A send to a primary killed on purpose fails: the write stays
        // unanswered.
        if (w.seed == 0) {
            (void)client.TrySend(TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, CONT_NET__RECV_GROUP__INI_IO, KavClient::IoRecord(io),
                                 &msgId);
        } else {
            (void)client.TrySend(TGT_MSG_TYPE__IO_WRITE_PRI, CONT_NET__RECV_GROUP__INI_IO,
                                 KavClient::WritePayload(
                                     io, KavClient::Pattern(io.combId, w.offsetInComb, w.sizeInLbs, w.seed)),
                                 &msgId);
        }
        return msgId;
    }
    void Unacked(const KavCrashWrite &w)
    {
        model.Unsure(w);
        unacked.push_back(w);
    }
    // A whole tooth's data; empty for a tooth that is absent, a tooth of
    // 0xEE bytes (after the failure) when the read failed.
    static std::vector<uint8_t> Data(const KavClientReply &r, const char *pWhere)
    {
        if (r.code == MOS_RC__IO_ZERO_BUF) {
            return {};
        }
        const size_t size = (size_t)KAV_CRASH__TOOTH_LBS * KAV_CLIENT__LB;
        EXPECT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS) << "reading from " << pWhere;
        EXPECT_EQ(r.payload.size(), size) << "reading from " << pWhere;
        return r.code == MOS_RC__SUCCESS && r.payload.size() == size ? r.payload : std::vector<uint8_t>(size, 0xEE);
    }

    static constexpr UINT32 kSnapVto = 0x100;   // the first snapshot's, then one up each
    static constexpr UINT64 kSnapVol = 0x7100;  // the first snapshot's volume, then one up each

    KavManagerEnv *pEnv_;
    KavPair &pair_;
    UINT32 teethOnSecondary_ = 0; // of every time, at the last CheckCopies
    std::mt19937 rng_;
    uint32_t nextSeed_ = 1;
    uint64_t nextConId_ = 0x7400;
};
