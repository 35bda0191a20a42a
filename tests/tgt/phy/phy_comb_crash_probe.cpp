// combcrash: stamped writes through two combs of one device file, with
// snapshots, snapshot deletion with cleaning, and comb release, each step
// logged as the metadata manager and a client would know it; brought up on
// the same file after a kill, it checks what the restart found against the log.
//
//   combcrash PATH LOG new|known SEED OPS
//
// LOG is a text file of events appended with plain writes (a SIGKILL keeps
// them): "W c p s q" a write of sequence q to comb c, position p, slot s
// begins; "A q" it was answered; "S v t" snapshot v of time t was taken;
// "X v" it was deleted; "R c" comb c's release begins, "RD c" it ended;
// "N c" comb c was placed as a new comb; "P r c p s q" after a restart,
// reader r found q where the log allowed more than one value; "U" a run began.
//
// A run brings the device up (new: formatted), registers the tree and head
// the log names, places the combs the manager names (adopting what the
// restart found), and checks: every tooth is free or in exactly one list,
// the counters match the lists, every tooth holds only data stamped with its
// own comb and position, and every reader (the volume and each snapshot)
// reads in every slot a value the log allows: the last answered write, or one
// left unanswered by a kill. It then cleans, finishes a release the kill cut,
// prints "ready" and runs OPS random operations from SEED, then "done".
// A failed check prints "FAIL ..." and exits 1.
//
// KAV_COMB_CRASH_KILL=NAME[:N] kills the process with SIGKILL the Nth time
// (1 by default) it passes a named point: "data-written" (a new tooth's data
// is on the device, its record is not), "freed" (cleaning freed teeth whose
// release is not on the device yet), "released" (a comb release has its
// teeth's release on the device, not yet its own).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_head.h"
#include "cont/cont_vtree.h"
#include "mos_hash.h"
#include "phy/phy.h"
#include "phy/phy_comb.h"
#include "phy_probe_umt.h"
#include "rcache/rcache.h"
#include "usr/linux/mos_mem.h"

namespace {

constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kDevId = 0x3402;
constexpr HeadId kHead = 0x21;
constexpr VTreeId kTree = 0xA;
constexpr VtoId kVolume = 10;
constexpr UINT32 kCombs = 2;
constexpr UINT32 kPositions = 8; // column 0 of the head
constexpr UINT32 kSlots = 4;
constexpr UINT32 kSlotLbs = 8;
constexpr UINT32 kMaxSnapshots = 5;
constexpr UINT64 kMagic = 0x6b61762d636f6d62ull;

CombId CombOf(UINT32 c)
{
    return ((UINT64)kHead << 15) | (c + 1);
}

UINT32 SlotOffset(UINT32 s)
{
    return s * 512;
}

// The first bytes of every LB a write stores.
struct LbStamp {
    UINT64 magic;
    UINT64 combId;
    UINT32 toothInComb;
    UINT32 slot;
    UINT32 lb;
    UINT32 pad;
    UINT64 seq;
};

struct Key {
    UINT32 c, p, s;
    bool operator<(const Key &o) const
    {
        return c != o.c ? c < o.c : p != o.p ? p < o.p : s < o.s;
    }
};

// What the log says each reader may find.
struct Model {
    std::map<VtoId, VtoTime> snapshots; // live ones
    VtoTime time = 1;
    VtoId nextVto = kVolume + 1;
    UINT64 nextSeq = 1;
    std::map<VtoId, std::map<Key, std::set<UINT64>>> views; // absent: {0}
    bool placed[kCombs] = {};
    bool releasing[kCombs] = {};
    bool bPending = false;
    Key pendingKey = {};
    UINT64 pendingSeq = 0;

    std::set<UINT64> &Allowed(VtoId r, const Key &k)
    {
        auto &m = views[r];
        auto it = m.find(k);
        if (it == m.end()) {
            it = m.emplace(k, std::set<UINT64>{0}).first;
        }
        return it->second;
    }
    // An unanswered write may or may not have reached the device.
    void EndPending()
    {
        if (bPending) {
            Allowed(kVolume, pendingKey).insert(pendingSeq);
            bPending = false;
        }
    }
    void ForgetComb(UINT32 c)
    {
        for (auto &[r, m] : views) {
            for (auto it = m.begin(); it != m.end();) {
                it = it->first.c == c ? m.erase(it) : std::next(it);
            }
        }
    }
};

Model model_G;
int logFd_G = -1;
const char *pPath_G = nullptr;
const char *pLogPath_G = nullptr;
BOOL bNew_G = FALSE;
UINT64 seed_G = 0;
UINT64 ops_G = 0;
std::string killName_G;
UINT32 killNth_G = 1;
int exitCode_G = 1;

Phy phy_G;
File file_G;
PhyDev *pDev_G = nullptr;
VtreeMap vtoMap_G;
ContVtree tree_G;
ContHeadMngr headMngr_G;
ContHead head_G;
PhyComb combs_G[kCombs];
UINT8 *pTooth_G = nullptr; // one tooth of data
UINT8 *pDif_G = nullptr;

void Log(const char *pFmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *pFmt, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, pFmt);
    const int n = vsnprintf(line, sizeof(line), pFmt, ap);
    va_end(ap);
    if (write(logFd_G, line, (size_t)n) != n) {
        printf("FAIL log write\n");
        fflush(stdout);
        _exit(1);
    }
}

[[noreturn]] void Fail(const std::string &what)
{
    printf("FAIL %s\n", what.c_str());
    fflush(stdout);
    _exit(1);
}

void KillPoint(const char *pName)
{
    if (killName_G == pName && --killNth_G == 0) {
        fflush(stdout);
        kill(getpid(), SIGKILL);
    }
}

void ReplayLog()
{
    FILE *pLog = fopen(pLogPath_G, "r");
    if (pLog == nullptr) {
        return;
    }
    Model &m = model_G;
    char line[128];
    while (fgets(line, sizeof(line), pLog) != nullptr) {
        UINT32 c = 0, p = 0, s = 0, v = 0, t = 0;
        unsigned long long q = 0;
        if (sscanf(line, "W %u %u %u %llu", &c, &p, &s, &q) == 4) {
            m.EndPending();
            m.bPending = true;
            m.pendingKey = {c, p, s};
            m.pendingSeq = q;
            m.nextSeq = q + 1;
        } else if (sscanf(line, "A %llu", &q) == 1) {
            if (!m.bPending || m.pendingSeq != q) {
                Fail("log answers a write it did not begin");
            }
            m.Allowed(kVolume, m.pendingKey) = {q};
            m.bPending = false;
        } else if (sscanf(line, "S %u %u", &v, &t) == 2) {
            m.snapshots[v] = t;
            m.views[v] = m.views[kVolume];
            m.time = t;
            m.nextVto = v + 1;
        } else if (sscanf(line, "X %u", &v) == 1) {
            m.snapshots.erase(v);
            m.views.erase(v);
        } else if (sscanf(line, "RD %u", &c) == 1) {
            m.placed[c] = false;
            m.releasing[c] = false;
            m.ForgetComb(c);
        } else if (sscanf(line, "R %u", &c) == 1) {
            m.releasing[c] = true;
        } else if (sscanf(line, "N %u", &c) == 1) {
            m.placed[c] = true;
        } else if (sscanf(line, "P %u %u %u %u %llu", &v, &c, &p, &s, &q) == 5) {
            m.Allowed(v, {c, p, s}) = {q};
        } else if (line[0] == 'U') {
            m.EndPending();
        } else {
            Fail(std::string("log line ") + line);
        }
    }
    fclose(pLog);
    m.EndPending();
}

// ---- Trees, heads, combs as server control registers them -------------------------------

void UpdateTree(VtoId vto, VtoId parent, VtoTime time, SnapDelState state)
{
    RudTgtReq_VtreeNode n = {kTree, 1, parent, vto, time, state};
    BOOL bMoved = FALSE;
    if (vtree_Update(&tree_G.vtree, 1, &n, TRUE, TRUE, FALSE, &bMoved) != MOS_RC__SUCCESS) {
        Fail("tree update refused for vto " + std::to_string(vto));
    }
    vtree_HandleExistingAddedVtree(&tree_G.vtree, time);
}

void RegisterTreeAndHead()
{
    vtreeMap_Init(&vtoMap_G);
    if (vtree_Init(&tree_G.vtree, kTree, &vtoMap_G, 0, 1, TRUE, TRUE) != MOS_RC__SUCCESS) {
        Fail("tree init");
    }
    tree_G.vtreeId = kTree;
    if (contObj_AddStart(&cont_g.objs, kTree, CONT_OBJ_TYPE__VTREE) != nullptr) {
        Fail("tree registered twice");
    }
    contObj_AddSyncDone(&cont_g.objs, &tree_G.accessLock, kTree, CONT_OBJ_TYPE__VTREE, &tree_G, &tree_G.hashRecord);
    contObj_AddDone(&cont_g.objs, &tree_G.accessLock, kTree, CONT_OBJ_TYPE__VTREE);
    UpdateTree(kVolume, 0, 1, SNAP_DEL_STATE__NORMAL);
    for (auto [vto, time] : model_G.snapshots) {
        UpdateTree(vto, kVolume, time, SNAP_DEL_STATE__NORMAL);
    }
    vtree_HandleExistingAddedVtree(&tree_G.vtree, model_G.time);

    contHeadMngr_Init(&headMngr_G);
    CombUsageBM bm = {};
    bm[0] = 0x80;
    static VTreeId usage[HEAD__NUM_COLUMNS] = {};
    usage[0] = kTree;
    contHeadMngr_HeadInit(&headMngr_G, &cont_g, &head_G, kHead, 1, &bm, usage);
    if (contObj_AddStart(&cont_g.objs, kHead, CONT_OBJ_TYPE__HEAD) != nullptr) {
        Fail("head registered twice");
    }
    contObj_AddSyncDone(&cont_g.objs, &head_G.accessLock, kHead, CONT_OBJ_TYPE__HEAD, &head_G, &head_G.hashRecord);
    contObj_AddDone(&cont_g.objs, &head_G.accessLock, kHead, CONT_OBJ_TYPE__HEAD);
}

void PlaceComb(UINT32 c)
{
    PhyComb *pComb = &combs_G[c];
    phyComb_Init(pComb, FALSE);
    BOOL bOnDev = FALSE;
    if (!phyComb_AllocComb(pComb, CombOf(c), kDevId, &phy_G, pDev_G, FALSE, &bOnDev)) {
        Fail("comb " + std::to_string(c) + " not placed");
    }
    if (!bOnDev) {
        phyComb_AllocCombDone(pComb, &phy_G);
    }
    PhyCombHead state;
    contHead_CopyHeadState(&head_G, &state);
    if (!phyComb_FirstAccess(pComb, &cont_g, &state)) {
        Fail("first access of comb " + std::to_string(c));
    }
}

void ReleaseComb(UINT32 c)
{
    Log("R %u\n", c);
    // The two steps of phyComb_FreeComb, with a point between them: the
    // teeth's release is on the device, the comb still holds its place.
    if (!phyComb_RemoveAllTeeth(&combs_G[c], FALSE)) {
        Fail("release of the comb's teeth");
    }
    KillPoint("released");
    phy_FreeComb(&phy_G, CombOf(c));
    phy_HardenAllCombArr(&phy_G);
    phyComb_Destroy(&combs_G[c]);
    Log("RD %u\n", c);
    model_G.placed[c] = false;
    model_G.releasing[c] = false;
    model_G.ForgetComb(c);
}

// ---- Tooth data -----------------------------------------------------------------------

Mos_RC ReadLbs(PhyComb *pComb, PhyToothIndex t, UINT32 offset, UINT32 size, UINT32 pos, UINT8 *pBuf)
{
    RCacheIoBuf iob = {};
    iob.pNetBuf = pBuf;
    iob.pDifBuf = pDif_G;
    return phyComb_ReadTooth(pComb, &iob, t, offset, size, COPY_TYPE__NONE, RdIoFlags{}, (pos << 11) + offset);
}

void StampSlot(UINT8 *pSlot, UINT32 c, UINT32 p, UINT32 s, UINT64 seq)
{
    memset(pSlot, 0, kSlotLbs * 512);
    for (UINT32 lb = 0; lb < kSlotLbs; lb++) {
        LbStamp stamp = {kMagic, CombOf(c), p, s, lb, 0, seq};
        memcpy(pSlot + lb * 512, &stamp, sizeof(stamp));
    }
}

// The sequence a slot holds (0: never written), or a failure when it holds
// data of another comb, position or slot.
UINT64 SlotValue(const UINT8 *pSlot, UINT32 c, UINT32 p, UINT32 s, const char *pWhere)
{
    static const UINT8 zero[512] = {};
    UINT64 seq = 0;
    for (UINT32 lb = 0; lb < kSlotLbs; lb++) {
        const UINT8 *pLb = pSlot + lb * 512;
        if (memcmp(pLb, zero, sizeof(zero)) == 0) {
            if (lb != 0 && seq != 0) {
                Fail(std::string(pWhere) + ": slot half written");
            }
            continue;
        }
        LbStamp st;
        memcpy(&st, pLb, sizeof(st));
        if (st.magic != kMagic || st.combId != CombOf(c) || st.toothInComb != p || st.slot != s || st.lb != lb ||
            (lb != 0 && st.seq != seq)) {
            char what[200];
            snprintf(what, sizeof(what), "%s: comb %u pos %u slot %u holds comb %lx pos %u slot %u lb %u seq %lu",
                     pWhere, c, p, s, st.combId, st.toothInComb, st.slot, st.lb, st.seq);
            Fail(what);
        }
        seq = st.seq;
    }
    return seq;
}

// The tooth reader r sees at a position (none: PHY_TOOTH_INDEX__INVALID).
PhyToothIndex Seen(UINT32 c, VtoId r, UINT32 p)
{
    VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
    UINT32 n = 0;
    BOOL bUnused = FALSE;
    Mos_RC rc = MOS_RC__ERROR;
    PhyToothIndex t = phyComb_GetToothIndexWithVtree(&combs_G[c], &tree_G.vtree, r, p << 11, FALSE, FALSE, nullptr,
                                                     data, &n, &bUnused, &rc);
    if (rc != MOS_RC__SUCCESS) {
        Fail("tooth choice of a read: " + std::string(mosRC_GetStr(rc)));
    }
    return t;
}

// ---- Checks after a restart -----------------------------------------------------------

UINT32 ListTeeth(const PhyToothList *pList, std::vector<UINT32> &owner, UINT32 tag)
{
    UINT32 n = 0;
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;
         t = pDev_G->toothMap.pTeethArray[t].next) {
        if (t >= owner.size() || owner[t] != 0) {
            Fail("tooth " + std::to_string(t) + " in two lists");
        }
        owner[t] = tag;
        n++;
    }
    return n;
}

void CheckTeeth()
{
    PhyToothMap *pMap = &pDev_G->toothMap;
    std::vector<UINT32> owner(pMap->maxNumOfTeeth, 0);
    ListTeeth(&pMap->toothFreeList, owner, 1);
    UINT32 treeUsage = 0, treeBase = 0;
    for (UINT32 c = 0; c < kCombs; c++) {
        if (!model_G.placed[c]) {
            continue;
        }
        UINT32 usage = 0, base = 0;
        for (UINT32 p = 0; p < teethInComb_g; p++) {
            const PhyToothList *pList = phyComb_GetToothList(&combs_G[c], p);
            if (pList == nullptr) {
                continue;
            }
            if (p >= kPositions && !phyToothList_IsEmpty(pList)) {
                Fail("a tooth at an unused position");
            }
            const UINT32 n = ListTeeth(pList, owner, 2 + c);
            usage += n;
            base += n != 0 ? 1 : 0;
        }
        if (usage != combs_G[c].combUsageMB || base != combs_G[c].combBaseUsageMB) {
            Fail("comb " + std::to_string(c) + " counters " + std::to_string(combs_G[c].combUsageMB) + "/" +
                 std::to_string(combs_G[c].combBaseUsageMB) + ", lists " + std::to_string(usage) + "/" +
                 std::to_string(base));
        }
        treeUsage += usage;
        treeBase += base;
    }
    if (treeUsage != tree_G.vtree.vtreeUsageMB || treeBase != tree_G.vtree.baseVolUsageMB) {
        Fail("tree counters");
    }
    for (UINT32 t = 0; t < owner.size(); t++) {
        if (owner[t] == 0) {
            Fail("tooth " + std::to_string(t) + " lost");
        }
    }
}

// Every slot of every tooth holds data of its own comb, position and slot.
void CheckToothData()
{
    for (UINT32 c = 0; c < kCombs; c++) {
        if (!model_G.placed[c]) {
            continue;
        }
        for (UINT32 p = 0; p < kPositions; p++) {
            const PhyToothList *pList = phyComb_GetToothList(&combs_G[c], p);
            for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
                 t != PHY_TOOTH_INDEX__INVALID; t = pDev_G->toothMap.pTeethArray[t].next) {
                for (UINT32 s = 0; s < kSlots; s++) {
                    if (ReadLbs(&combs_G[c], t, SlotOffset(s), kSlotLbs, p, pTooth_G) != MOS_RC__SUCCESS) {
                        Fail("read");
                    }
                    SlotValue(pTooth_G, c, p, s, "tooth");
                }
            }
        }
    }
}

// Every reader finds an allowed value in every slot; a value among several
// allowed is logged, so that the next restart expects exactly it.
UINT32 CheckReaders()
{
    std::vector<VtoId> readers = {kVolume};
    for (auto [vto, time] : model_G.snapshots) {
        readers.push_back(vto);
    }
    UINT32 checked = 0;
    for (UINT32 c = 0; c < kCombs; c++) {
        if (!model_G.placed[c]) {
            continue;
        }
        for (VtoId r : readers) {
            for (UINT32 p = 0; p < kPositions; p++) {
                const PhyToothIndex t = Seen(c, r, p);
                for (UINT32 s = 0; s < kSlots; s++) {
                    UINT64 v = 0;
                    if (t != PHY_TOOTH_INDEX__INVALID) {
                        if (ReadLbs(&combs_G[c], t, SlotOffset(s), kSlotLbs, p, pTooth_G) != MOS_RC__SUCCESS) {
                            Fail("read");
                        }
                        v = SlotValue(pTooth_G, c, p, s, "reader");
                    }
                    std::set<UINT64> &allowed = model_G.Allowed(r, {c, p, s});
                    if (allowed.count(v) == 0) {
                        char what[160];
                        snprintf(what, sizeof(what), "reader %u comb %u pos %u slot %u found %lu, expected %lu%s", r,
                                 c, p, s, v, *allowed.rbegin(), allowed.size() > 1 ? " or older" : "");
                        Fail(what);
                    }
                    if (allowed.size() > 1) {
                        Log("P %u %u %u %u %lu\n", r, c, p, s, v);
                        allowed = {v};
                    }
                    checked++;
                }
            }
        }
    }
    return checked;
}

// ---- Operations -----------------------------------------------------------------------

void Write(UINT32 c, UINT32 p, UINT32 s)
{
    const UINT64 seq = model_G.nextSeq++;
    Log("W %u %u %u %lu\n", c, p, s, seq);
    PhyComb *pComb = &combs_G[c];
    const UINT32 offsetInComb = (p << 11) + SlotOffset(s);
    VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
    UINT32 n = 0;
    BOOL bUnused = FALSE;
    Mos_RC rc = MOS_RC__ERROR;
    PhyCombTooth newTooth = {};
    const PhyToothIndex t = phyComb_GetToothIndexWithVtree(pComb, &tree_G.vtree, kVolume, offsetInComb, TRUE, TRUE,
                                                           &newTooth, data, &n, &bUnused, &rc);
    if (rc != MOS_RC__SUCCESS || t == PHY_TOOTH_INDEX__INVALID) {
        Fail("tooth choice of a write");
    }
    if (newTooth.dstToothIndex != PHY_TOOTH_INDEX__INVALID) {
        // A new version: the whole tooth, copied from the version the
        // writer saw or zero, with the new slot in it.
        if (newTooth.srcToothIndex != PHY_TOOTH_INDEX__INVALID) {
            if (ReadLbs(pComb, newTooth.srcToothIndex, 0, PHY_DEV__TOOTH_LBS, p, pTooth_G) != MOS_RC__SUCCESS) {
                Fail("copy-on-write read");
            }
        } else {
            memset(pTooth_G, 0, PHY_DEV__TOOTH_LBS * 512);
        }
        StampSlot(pTooth_G + SlotOffset(s) * 512, c, p, s, seq);
        if (phyComb_WriteTooth(pComb, pTooth_G, nullptr, newTooth.dstToothIndex, 0, PHY_DEV__TOOTH_LBS, WrIoFlags{},
                               COPY_TYPE__NONE, p << 11, 0, nullptr) != MOS_RC__SUCCESS) {
            Fail("tooth write");
        }
        KillPoint("data-written");
        if (phyComb_UpdateTooth(pComb, &tree_G.vtree, offsetInComb, newTooth.vtoId, newTooth.time,
                                newTooth.dstToothIndex, TRUE, tree_G.vtree.bThin, FALSE, FALSE) != MOS_RC__SUCCESS) {
            Fail("tooth link");
        }
    } else {
        StampSlot(pTooth_G, c, p, s, seq);
        if (phyComb_WriteTooth(pComb, pTooth_G, nullptr, t, SlotOffset(s), kSlotLbs, WrIoFlags{}, COPY_TYPE__NONE,
                               offsetInComb, 0, nullptr) != MOS_RC__SUCCESS) {
            Fail("slot write");
        }
    }
    Log("A %lu\n", seq);
    model_G.Allowed(kVolume, {c, p, s}) = {seq};
}

// Frees, in every position of the placed combs, the teeth nobody sees; their
// release is on the device before they can be reused.
void Clean()
{
    PhyCustomPendToothList pend = {};
    phyToothList_Reset(&pend.pendingFreeTeeth);
    for (UINT32 c = 0; c < kCombs; c++) {
        if (!model_G.placed[c]) {
            continue;
        }
        for (UINT32 p = 0; p < kPositions; p++) {
            VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
            UINT32 n = 0;
            BOOL bUnused = FALSE;
            Mos_RC rc = MOS_RC__ERROR;
            phyComb_GetToothListWithRefCounts(&combs_G[c], p << 11, &tree_G.vtree, &n, data, &bUnused, &rc);
            if (rc != MOS_RC__SUCCESS) {
                Fail("reference counts");
            }
            if (!bUnused) {
                continue;
            }
            UINT32 update = 0;
            if (phyComb_CleanZeroRefTeeth(&combs_G[c], p << 11, &tree_G.vtree, FALSE, 0, nullptr, nullptr, n, data,
                                          &pend, &update) != MOS_RC__SUCCESS) {
                Fail("zero-reference clean");
            }
        }
    }
    if (phyToothList_IsEmpty(&pend.pendingFreeTeeth)) {
        return;
    }
    KillPoint("freed");
    if (!phyDev_HardenTeethInList(pDev_G, &pend)) {
        Fail("harden of freed teeth");
    }
    phyToothMap_ReclaimFreeTeeth(&pDev_G->toothMap, &pend);
}

void TakeSnapshot()
{
    const VtoId vto = model_G.nextVto++;
    const VtoTime time = ++model_G.time;
    Log("S %u %u\n", vto, time);
    model_G.snapshots[vto] = time;
    model_G.views[vto] = model_G.views[kVolume];
    UpdateTree(vto, kVolume, time, SNAP_DEL_STATE__NORMAL);
}

void DeleteSnapshot(VtoId vto)
{
    Log("X %u\n", vto);
    const VtoTime time = model_G.snapshots[vto];
    model_G.snapshots.erase(vto);
    model_G.views.erase(vto);
    UpdateTree(vto, kVolume, time, SNAP_DEL_STATE__LOGICALLY_DELETED);
    Clean();
    UpdateTree(vto, kVolume, time, SNAP_DEL_STATE__DELETED);
}

void RunOps()
{
    std::mt19937_64 rng(seed_G);
    for (UINT64 i = 0; i < ops_G; i++) {
        const UINT32 r = (UINT32)(rng() % 100);
        if (r < 8 && model_G.snapshots.size() < kMaxSnapshots) {
            TakeSnapshot();
        } else if (r < 16 && !model_G.snapshots.empty()) {
            auto it = model_G.snapshots.begin();
            std::advance(it, (long)(rng() % model_G.snapshots.size()));
            DeleteSnapshot(it->first);
        } else if (r < 18) {
            ReleaseComb(1);
            Log("N 1\n");
            model_G.placed[1] = true;
            PlaceComb(1);
        } else {
            const UINT32 c = (UINT32)(rng() % kCombs);
            Write(c, (UINT32)(rng() % kPositions), (UINT32)(rng() % kSlots));
        }
    }
}

void Body(void *pAio)
{
    if (mosHashLayer_Create() != MOS_RC__SUCCESS) {
        Fail("hash layer");
    }
    contObj_Init(&cont_g.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    logFd_G = open(pLogPath_G, O_WRONLY | O_CREAT | O_APPEND | (bNew_G ? O_TRUNC : 0), 0600);
    if (logFd_G < 0) {
        Fail("log open");
    }
    if (!bNew_G) {
        ReplayLog();
    }
    Log("U\n");
    pTooth_G = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(PHY_DEV__TOOTH_LBS * 512));
    pDif_G = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(PHY_DEV__TOOTH_LBS * sizeof(T10Dif)));

    phy_Init(&phy_G, &cont_g);
    file_Init(&file_G, nullptr, nullptr);
    if (file_Open(&file_G, pPath_G, static_cast<PMosAsyncIO>(pAio)) != MOS_RC__SUCCESS) {
        Fail("device open");
    }
    RudTgtThrottlingInfo info = {};
    AddDevProgress progress = {};
    const Mos_RC rc = phy_AddDev(&phy_G, nullptr, &file_G, file_GetSize(&file_G), PHY_DEV__DIRTY_GRANULARITY, kTgt,
                                 kDevId, FALSE, 1ull << 20, bNew_G, &info, &pDev_G, FALSE, FALSE, FALSE, nullptr, FALSE,
                                 0, &progress, 0);
    if (rc != MOS_RC__SUCCESS) {
        Fail(std::string("device bring-up: ") + mosRC_GetStr(rc));
    }
    RegisterTreeAndHead();
    if (bNew_G) {
        for (UINT32 c = 0; c < kCombs; c++) {
            Log("N %u\n", c);
            model_G.placed[c] = true;
        }
    }
    for (UINT32 c = 0; c < kCombs; c++) {
        if (model_G.placed[c]) {
            PlaceComb(c);
        }
        // A release cut by the kill may have freed the comb's teeth on the
        // device before the comb map let the comb go.
        if (model_G.releasing[c]) {
            for (auto &[r, m] : model_G.views) {
                for (auto &[k, allowed] : m) {
                    if (k.c == c) {
                        allowed.insert(0);
                    }
                }
            }
        }
    }
    // Combs the manager no longer names leave the device.
    phy_ReconfigureStageDone(&phy_G);
    phy_HardenAllCombArr(&phy_G);

    CheckTeeth();
    CheckToothData();
    const UINT32 checked = CheckReaders();
    Clean();
    CheckTeeth();
    for (UINT32 c = 0; c < kCombs; c++) {
        if (model_G.releasing[c]) {
            ReleaseComb(c);
        }
        // The manager names both combs again.
        if (!model_G.placed[c]) {
            Log("N %u\n", c);
            model_G.placed[c] = true;
            PlaceComb(c);
        }
    }
    printf("ready: %u slots checked, %zu snapshots, %u teeth in use\n", checked, model_G.snapshots.size(),
           tree_G.vtree.vtreeUsageMB);
    fflush(stdout);
    RunOps();
    CheckTeeth();
    printf("done\n");
    fflush(stdout);
    exitCode_G = 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 || (strcmp(argv[3], "new") != 0 && strcmp(argv[3], "known") != 0)) {
        fprintf(stderr, "usage: %s PATH LOG new|known SEED OPS\n", argv[0]);
        return 2;
    }
    pPath_G = argv[1];
    pLogPath_G = argv[2];
    bNew_G = strcmp(argv[3], "new") == 0;
    seed_G = strtoull(argv[4], nullptr, 0);
    ops_G = strtoull(argv[5], nullptr, 0);
    if (const char *pKill = getenv("KAV_COMB_CRASH_KILL")) {
        killName_G = pKill;
        const size_t colon = killName_G.find(':');
        if (colon != std::string::npos) {
            killNth_G = (UINT32)strtoul(killName_G.c_str() + colon + 1, nullptr, 0);
            killName_G.resize(colon);
        }
    }
    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        return 3;
    }
    tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
    if (!phyProbe_RunInUthread("combcrash", Body)) {
        return 3;
    }
    // The device stays as the run left it, as after a kill.
    _exit(exitCode_G);
}
