// raidwrite: a primary comb writing a mirrored stream to its partner, for
// a test to kill with -9 at any moment.
//
//   raid_write_probe PATH COMB PORT SEED
//
// Formats PATH as a new device (server id 0x5b, device id 0x3505), places
// COMB as the PRIMARY copy with its partner (server 0x78, listening on
// 127.0.0.1:PORT) NORMAL, gives it teeth at positions 0..7 stamped {2, 2},
// prints "ready" and then writes without end: random ranges of those teeth
// (8-LB aligned, 8 to 256 LB) with data drawn from SEED, each through the
// mirrored write. A write that does not answer SUCCESS prints "FAIL rc" and
// exits 1. Exit 2: bad command line, 3: a layer did not start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "../../net/net_peer_node.h"
#include "mos_bwc.h"
#include "mos_hash.h"
#include "phy/phy.h"
#include "phy/phy_dev.h"
#include "probo/probo_exports.h"
#include "raid/raid.h"
#include "raid_peer_env.h"
#include "raid_probe_comb.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_io.h"

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3505;
constexpr TgtId kPeer = 0x78;
constexpr UINT32 kTeeth = 8;
constexpr CombGenNum kGen = 5;

const char *pPath_G;
CombId combId_G;
Port port_G;
UINT32 seed_G;

Mos_RC NoReport(Cont *, UINT32, UINT32, const void *, UINT32)
{
    return MOS_RC__SUCCESS;
}

Mos_RC Run(void)
{
    static Phy phy;
    static File file;
    static RaidComb comb;
    static RaidTestContNet net;
    PhyDev *pDev = nullptr;
    Mos_RC rc = raidProbe_NewComb(&phy, &file, pPath_G, kTgt, kDevId, &cont_g, &comb, combId_G, kPeer, &pDev);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    comb.combState = COMB_STATE__PRIMARY;
    comb.combGenNum = kGen;
    comb.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
    PhyToothIndex teeth[kTeeth];
    rc = raidProbe_LinkTeeth(&comb, kTeeth, 2, teeth);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    net.Start(&cont_g, kTgt);
    if (!net.AddPeer(kPeer, port_G)) {
        return MOS_RC__NOT_CONN;
    }
    printf("ready\n");
    fflush(stdout);
    std::mt19937 rng(seed_G);
    UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(256 * 512));
    for (UINT64 seq = 1;; seq++) {
        const UINT32 pos = rng() % kTeeth;
        const UINT32 sizeInLbs = 8 * (1 + rng() % 32);
        const UINT32 offsetInTooth = 8 * (rng() % ((PHY_DEV__TOOTH_LBS - sizeInLbs) / 8 + 1));
        for (UINT32 i = 0; i < sizeInLbs * 512 / 8; i++) {
            const UINT64 word = seq * 0x9E3779B97F4A7C15ull + i;
            memcpy(pBuf + 8 * (size_t)i, &word, 8);
        }
        WrIoFlags flags = {};
        flags.bPrimary = 1;
        BOOL bLimiter = FALSE;
        rc = raidComb_Write(&cont_g, &comb, nullptr, pBuf, nullptr, teeth[pos], (pos << 11) + offsetInTooth,
                            sizeInLbs, kGen, COPY_TYPE__NONE, nullptr, 0, nullptr, &bLimiter, flags);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
}

void RunUmt(void *)
{
    const Mos_RC rc = Run();
    printf("FAIL %s\n", mosRC_GetStr(rc));
    fflush(stdout);
    _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s PATH COMB PORT SEED\n", argv[0]);
        return 2;
    }
    pPath_G = argv[1];
    combId_G = strtoull(argv[2], nullptr, 0);
    port_G = (Port)strtoul(argv[3], nullptr, 0);
    seed_G = (UINT32)strtoul(argv[4], nullptr, 0);
    signal(SIGPIPE, SIG_IGN);
    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        return 3;
    }
    tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
    const MosBWC_InitParams bwcParams{1, TRUE};
    if (kavTest_BaseLayersStart(FALSE) != MOS_RC__SUCCESS || mosBWCLayer_Init(&bwcParams) != MOS_RC__SUCCESS ||
        mosIOLayer_Init(nullptr) != MOS_RC__SUCCESS || mosAsyncIOLayer_Create(nullptr) != MOS_RC__SUCCESS ||
        mosHashLayer_Create() != MOS_RC__SUCCESS) {
        return 3;
    }
    mosUmtMgr_Init(tgt_UmtClassInit);
    net_GlobalInit();
    static MosUmt_SchedThrd sched;
    if (mosUmtSchedThrd_Create(&sched, "raidwrite", 2, 2, 2) != MOS_RC__SUCCESS) {
        return 3;
    }
    mosUmtMgr_SetDefaults(&sched.base, nullptr);
    static MosObj_Type stmpType;
    mosObjType_RegObjType(&stmpType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
    stmp_Init(&stmp_g, (UINT32)tgtInitParam_G.stmpMemorySizeInLbs, &stmpType);
    contObj_Init(&cont_g.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    contRud_Init(&cont_g.rud, &cont_g);
    const ContRudSendOps ops = {nullptr, NoReport};
    contRud_SetSendOps(&cont_g.rud, &ops);
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(RunUmt, nullptr, &sched.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    if (hUmt == nullptr) {
        return 3;
    }
    mosUmt_JoinSync(hUmt);
    _exit(1);
}
