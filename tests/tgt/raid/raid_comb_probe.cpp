// raidcomb: leaves a device file as a server killed with -9 leaves it,
// with one mirrored comb on it.
//
//   raidcomb PATH COMB dirty|clean|free
//
// Formats PATH as a new device of the device array (server id 0x5a,
// device id 0x3401), places COMB as a mirrored comb and gives it teeth at
// positions 0..3 stamped {2, 2}, hardened.
//   dirty: then marks the first tooth's first LB dirty in the ACTIVE log
//          (hardened), as a write in flight leaves it.
//   clean: nothing more.
//   free:  frees the four teeth onto the comb's pending-free list, then
//          takes four new teeth at positions 4..7 stamped {3, 3}, hardened,
//          printing "freed T" and "new T" for each tooth index; no
//          pending-free harden runs.
// Then kills itself with SIGKILL. Prints the return code's name and exits 1
// when a step fails (2 for a bad command line).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mos_bwc.h"
#include "phy/phy.h"
#include "phy/phy_dev.h"
#include "probo/probo_exports.h"
#include "raid/raid.h"
#include "raid_probe_comb.h"
#include "stmp/stmp.h"
#include "../../support/base_layers.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_io.h"

namespace {

constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kDevId = 0x3401;
constexpr UINT32 kTeeth = 4;

const char *pPath_G;
CombId combId_G;
const char *pMode_G;
int exitCode_G = 1;

Mos_RC Run(void)
{
    static Phy phy;
    static File file;
    static RaidComb comb;
    PhyDev *pDev = nullptr;
    Mos_RC rc = raidProbe_NewComb(&phy, &file, pPath_G, kTgt, kDevId, nullptr, &comb, combId_G, 0x77, &pDev);
    PhyToothIndex teeth[kTeeth];
    if (rc == MOS_RC__SUCCESS) {
        rc = raidProbe_LinkTeeth(&comb, kTeeth, 2, teeth);
    }
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (strcmp(pMode_G, "dirty") == 0) {
        if (!phyComb_SetDirty(&comb.phyComb, teeth[0], PHY_DEV_DRL_TYPE__ACTIVE, 0, 1)) {
            return MOS_RC__IO_HARD_ERROR;
        }
    } else if (strcmp(pMode_G, "free") == 0) {
        for (UINT32 pos = 0; pos < kTeeth && rc == MOS_RC__SUCCESS; pos++) {
            raidComb_LockComb(&comb);
            rc = raidComb_FreeToothPending(&comb, nullptr, pos << 11, teeth[pos]);
            raidComb_UnlockComb(&comb);
            printf("freed %u\n", teeth[pos]);
        }
        for (UINT32 pos = kTeeth; pos < 2 * kTeeth && rc == MOS_RC__SUCCESS; pos++) {
            PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
            rc = raidProbe_Link(&comb, pos, 3, &t);
            printf("new %u\n", t);
        }
    }
    return rc;
}

void RunUmt(void *)
{
    const Mos_RC rc = Run();
    if (rc != MOS_RC__SUCCESS) {
        printf("%s\n", mosRC_GetStr(rc));
        fflush(stdout);
        _exit(1);
    }
    fflush(stdout);
    kill(getpid(), SIGKILL);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "dirty") != 0 && strcmp(argv[3], "clean") != 0 && strcmp(argv[3], "free") != 0)) {
        fprintf(stderr, "usage: %s PATH COMB dirty|clean|free\n", argv[0]);
        return 2;
    }
    pPath_G = argv[1];
    combId_G = strtoull(argv[2], nullptr, 0);
    pMode_G = argv[3];
    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        return 3;
    }
    tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
    if (kavTest_BaseLayersStart(FALSE) != MOS_RC__SUCCESS || mosBWCLayer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosIOLayer_Init(nullptr) != MOS_RC__SUCCESS || mosAsyncIOLayer_Create(nullptr) != MOS_RC__SUCCESS) {
        return 3;
    }
    mosUmtMgr_Init(tgt_UmtClassInit);
    static MosUmt_SchedThrd sched;
    if (mosUmtSchedThrd_Create(&sched, "raidcomb", 2, 2, 2) != MOS_RC__SUCCESS) {
        return 3;
    }
    mosUmtMgr_SetDefaults(&sched.base, nullptr);
    static MosObj_Type stmpType;
    mosObjType_RegObjType(&stmpType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
    stmp_Init(&stmp_g, (UINT32)tgtInitParam_G.stmpMemorySizeInLbs, &stmpType);
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(RunUmt, nullptr, &sched.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    if (hUmt == nullptr) {
        return 3;
    }
    mosUmt_JoinSync(hUmt);
    _exit(exitCode_G);
}
