// Two kav processes that one manager configures as mirror partners: each
// with its own device file, partition file and port, registered, peered
// with the other (ADD_TGT), given a thin volume tree of key 0, a volume, a
// head whose every column the tree owns, its device and the same combs,
// PRIMARY on A and SECONDARY on B, inside one reconfiguration each. Either
// side can be killed, restarted and configured again (its device and combs
// then taken back as known).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_run.h"

struct KavPair {
    typedef KavManager M;
    static constexpr UINT64 kTgtA = 0x3a1;
    static constexpr UINT64 kTgtB = 0x3b2;
    static constexpr UINT64 kDevA = 0xDA1;
    static constexpr UINT64 kDevB = 0xDB2;
    static constexpr UINT32 kHead = 0x21;
    static constexpr UINT64 kTree = 0xA;
    static constexpr UINT64 kVol = 0x7001;
    static constexpr UINT64 kReservedTeeth = 16384;
    static constexpr UINT64 CombIdOf(UINT32 i) { return ((UINT64)kHead << 15) | i; }

    KavPair(KavManagerEnv *pEnv, const std::string &name)
        : a(pEnv, kTgtA, name + "_a"), b(pEnv, kTgtB, name + "_b")
    {
    }

    // Both up, registered, peered with each other and configured.
    bool Start()
    {
        if (!a.StartAndRegister() || !b.StartAndRegister()) {
            return false;
        }
        devA = a.DevFile("pair_a");
        devB = b.DevFile("pair_b");
        return Configure(a, true) && Configure(b, true) && WaitPeered(a) && WaitPeered(b);
    }
    // Killed, started, registered and configured again with what it had.
    bool Restart(KavRun &kav)
    {
        kav.Kill();
        return kav.StartAndRegister() && Configure(kav, false) && WaitPeered(kav) && WaitPeered(Peer(kav));
    }
    // A client I/O record for the volume on comb i, at generations 1.
    static KavClientIo ClientIo(UINT32 i, uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t flags = 0)
    {
        KavClientIo io;
        io.flags = flags;
        io.combId = CombIdOf(i);
        io.offsetInComb = offsetInComb;
        io.sizeInLbs = sizeInLbs;
        io.combGenNum = 1;
        io.volId = kVol;
        io.volGenNum = 1;
        return io;
    }
    KavRun &Peer(KavRun &kav) { return &kav == &a ? b : a; }
    const KavRun &Primary() const { return bBPrimary ? b : a; }
    KavRun &Primary() { return bBPrimary ? b : a; }
    KavRun &Secondary() { return bBPrimary ? a : b; }
    UINT64 DevOf(const KavRun &kav) const { return &kav == &a ? kDevA : kDevB; }
    // The combs as the manager lists them for kav: PRIMARY on A, SECONDARY
    // on B (the other way round once B is promoted), each with the other as
    // its NORMAL partner, at the manager's current generations.
    std::vector<M::Comb> Combs(KavRun &kav, bool bNew) const
    {
        std::vector<M::Comb> combs;
        for (UINT32 i = 1; i <= numCombs; i++) {
            M::Comb c;
            c.devId = DevOf(kav);
            c.combId = CombIdOf(i);
            c.state = &kav == &Primary() ? M::COMB_PRIMARY : M::COMB_SECONDARY;
            c.prots = {{&kav == &a ? kTgtB : kTgtA, M::RAID_NORMAL, M::PROT_SECONDARY}};
            if (&kav == &a) {
                c.prots.insert(c.prots.end(), extraProtsA.begin(), extraProtsA.end());
            }
            c.primaryGen = combGen;
            c.cmdGen = combCmdGen;
            c.bNew = bNew;
            combs.push_back(c);
        }
        return combs;
    }
    // One reconfiguration listing everything; bNew: the device and combs
    // are new (formatted, placed) rather than taken back.
    bool Configure(KavRun &kav, bool bNew)
    {
        KavRun &peer = Peer(kav);
        const UINT16 g = kav.gen;
        M::Dev dev = {DevOf(kav), bNew ? (&kav == &a ? devA : devB) : "", bNew};
        // Teeth of a thin tree come out of the device's reserve.
        dev.snapReservedTeeth = kReservedTeeth;
        dev.bZeroPad = bZeroPad;
        // A volume needs its tree's snapshot node, named by its VTO id.
        std::vector<M::Node> nodes = {{kTree, 1, 0, (UINT32)kTree}};
        nodes.insert(nodes.end(), snapNodes.begin(), snapNodes.end());
        std::vector<M::Vol> vols = {{kVol, kTree, 1, (UINT32)kTree}};
        vols.insert(vols.end(), snapVols.begin(), snapVols.end());
        const std::vector<std::pair<UINT32, std::vector<UINT8>>> steps = {
            {TGT_MSG_TYPE__RECONF_START, M::GenRecord(g)},
            {TGT_MSG_TYPE__ADD_TGT, M::AddTgtRecord(g, true, {{peer.tgtId, peer.port}})},
            {TGT_MSG_TYPE__ADD_VTREE, M::AddVtreeRecord(g, true, {{kTree, 1, 1, treeKey}})},
            {TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(g, true, nodes)},
            {TGT_MSG_TYPE__ADD_VOL, M::AddVolRecord(g, true, vols)},
            {TGT_MSG_TYPE__UPDATE_MULTIHEADS, M::HeadsRecord(g, true, {{kHead, 1}}, kTree)},
        };
        for (const auto &step : steps) {
            const UINT32 code = kav.Code(step.first, step.second);
            if (code != MOS_RC__SUCCESS) {
                ADD_FAILURE() << "configuring " << kav.tgtId << ": command " << step.first << " answered " << code;
                return false;
            }
        }
        const KavManagerReply devReply = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(g, true, {dev}));
        std::vector<M::DevResult> res;
        if (devReply.code != MOS_RC__SUCCESS || !M::DecodeAddDev(devReply.body, &res) || res.size() != 1 ||
            (res[0].specRc != MOS_RC__SUCCESS && res[0].specRc != MOS_RC__ALREADY_EXISTS)) {
            ADD_FAILURE() << "configuring " << kav.tgtId << ": ADD_DEV answered " << devReply.code;
            return false;
        }
        return kav.Code(TGT_MSG_TYPE__ADD_COMB, M::AddCombRecord(g, true, Combs(kav, bNew))) == MOS_RC__SUCCESS &&
               kav.Code(TGT_MSG_TYPE__RECONF_DONE, M::GenRecord(g)) == MOS_RC__SUCCESS;
    }
    // kav's channel to its partner is synchronised.
    bool WaitPeered(KavRun &kav)
    {
        char buf[96];
        snprintf(buf, sizeof(buf), "Success!! %lx tgt ID %lx", (unsigned long)kav.tgtId,
                 (unsigned long)Peer(kav).tgtId);
        return kav.WaitLogged(buf, 15000);
    }

    KavRun a;
    KavRun b;
    std::string devA;
    std::string devB;
    UINT32 numCombs = 2;
    UINT64 treeKey = 0;    // the tree's data key, set before Start
    bool bZeroPad = false; // the devices zero-pad new teeth, set before Start
    // Further protections of A's combs (a maintenance holder, say), listed
    // after the partner.
    std::vector<M::CombProt> extraProtsA;
    // Snapshots taken after Start: their tree nodes (after the volume's
    // own) and volumes, listed again by every later configuration.
    std::vector<M::Node> snapNodes;
    std::vector<M::Vol> snapVols;
    // The manager's view of the combs: which side is primary, the primary
    // generation and the last comb command generation it used.
    bool bBPrimary = false;
    UINT64 combGen = 1;
    UINT16 combCmdGen = 1;
};
