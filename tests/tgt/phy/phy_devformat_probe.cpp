// devformat: brings a file up through the device layer exactly as the server
// would, with every key at its default.
//
//   devformat PATH TGTID DEVID [new|known] [--min-lbs N] [--mem]
//             [--set-dirty TOOTH] [--check-dirty TOOTH] [--fix-header]
//             [--fail-header-write]
//
// Prints the layout and exits 0, or prints the return code's name and exits 1
// (2 for a bad command line). --mem asks for the dirty-region bitmaps in
// memory mode; --set-dirty marks a tooth dirty in the active log (hardened)
// after the bring-up; --check-dirty prints "dirty TOOTH 0|1" for it.
// --fix-header sets the key tgt_dev__fix_header; --fail-header-write fails
// every write that reaches the header's LBs.
//
// KAV_DEVFORMAT_KILL_AT_STEP=N makes the program kill itself with SIGKILL
// right after formatting step N (1..7) or, with N = 8 and 9, inside a change
// of the bitmaps' mode: after both logs moved, and after the header write.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mos_bwc.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "phy/phy_dev.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"
#include "usr/mos_conf.h"
#include "usr/mos_io.h"

namespace {

struct Args {
    const char *pPath = nullptr;
    UINT64 tgtId = 0;
    UINT64 devId = 0;
    BOOL bNew = TRUE;
    BOOL bMem = FALSE;
    UINT64 minLbs = 0;
    long setDirty = -1;
    long checkDirty = -1;
    BOOL bFixHeader = FALSE;
    BOOL bFailHeaderWrite = FALSE;
};

Args args_G;
UINT32 killAtStep_G = 0;
int exitCode_G = 1;

void KillHook(PhyDevFormatStep step)
{
    if ((UINT32)step == killAtStep_G) {
        kill(getpid(), SIGKILL);
    }
}

BOOL ParseArgs(int argc, char **argv)
{
    if (argc < 4) {
        return FALSE;
    }
    args_G.pPath = argv[1];
    args_G.tgtId = strtoull(argv[2], nullptr, 0);
    args_G.devId = strtoull(argv[3], nullptr, 0);
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "new") == 0) {
            args_G.bNew = TRUE;
        } else if (strcmp(argv[i], "known") == 0) {
            args_G.bNew = FALSE;
        } else if (strcmp(argv[i], "--mem") == 0) {
            args_G.bMem = TRUE;
        } else if (strcmp(argv[i], "--fix-header") == 0) {
            args_G.bFixHeader = TRUE;
        } else if (strcmp(argv[i], "--fail-header-write") == 0) {
            args_G.bFailHeaderWrite = TRUE;
        } else if (strcmp(argv[i], "--min-lbs") == 0 && i + 1 < argc) {
            args_G.minLbs = strtoull(argv[++i], nullptr, 0);
        } else if (strcmp(argv[i], "--set-dirty") == 0 && i + 1 < argc) {
            args_G.setDirty = strtol(argv[++i], nullptr, 0);
        } else if (strcmp(argv[i], "--check-dirty") == 0 && i + 1 < argc) {
            args_G.checkDirty = strtol(argv[++i], nullptr, 0);
        } else {
            return FALSE;
        }
    }
    return TRUE;
}

Mos_RC FailHeaderWrite(void *, File *, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite)
{
    const BOOL bHeader = offsetInLbs < PHY_DEV__HEADER_OFFSET + PHY_DEV__HEADER_SIZE &&
                         offsetInLbs + sizeInLbs > PHY_DEV__HEADER_OFFSET;
    return bWrite && bHeader ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

void PrintLayout(const PhyDev *pDev)
{
    const PhyDevOffsets &o = pDev->header.devOffsets;
    printf("combsMapOffset %lu\nteethMapOffset %lu\nactiveBmOffset %lu\nrebuildBmOffset %lu\n"
           "freeSpaceOffset %lu\nteethOffset %lu\ndevSizeInLbs %lu\nmaxNumOfCombs %lu\nnumOfTeeth %lu\n"
           "dirtyGranularity %u\nflags %u\ntype %u\n",
           o.combsMapOffset, o.teethMapOffset, o.activeBmOffset, o.rebuildBmOffset, o.freeSpaceOffset,
           o.teethOffset, o.devSizeInLbs, o.maxNumOfCombs, o.numOfTeeth, o.dirtyGranularity,
           pDev->header.flags, pDev->header.type);
}

void BringUp(PMosAsyncIO pAio)
{
    static File file;
    static PhyDev dev;
    file_Init(&file, nullptr, nullptr);
    Mos_RC rc = file_Open(&file, args_G.pPath, pAio);
    if (rc == MOS_RC__SUCCESS) {
        RudTgtThrottlingInfo throttling = {};
        MosFastlock_Base devLock;
        mosFastlock_Create(&devLock, 0);
        AddDevProgress progress = {};
        if (args_G.bFailHeaderWrite) {
            file_SetIoSeam(FailHeaderWrite, nullptr);
        }
        rc = phyDev_Init(&dev, nullptr, &file, file_GetSize(&file), PHY_DEV__DIRTY_GRANULARITY, args_G.tgtId,
                         args_G.devId, args_G.bMem, args_G.bNew, &throttling, FALSE, FALSE, FALSE, &devLock, nullptr,
                         &progress, FALSE, 0, 0);
        fprintf(stderr, "zeroNewDevHdr %u zeroPadDevHdr %u initCombMap %u initToothMap %u initDbmActive %u "
                        "initDbmRebuild %u writeHdr %u [usec]\n",
                progress.zeroNewDevHdr.diff, progress.zeroPadDevHdr.diff, progress.initCombMap.diff,
                progress.initToothMap.diff, progress.initDbmActive.diff, progress.initDbmRebuild.diff,
                progress.writeHdr.diff);
        if (rc == MOS_RC__SUCCESS) {
            PrintLayout(&dev);
            Drl *pActive = &dev.drls[PHY_DEV_DRL_TYPE__ACTIVE].drl;
            if (args_G.setDirty >= 0) {
                UINT64 lb = dev.teethOffsetInLbs + (UINT64)args_G.setDirty * PHY_DEV__TOOTH_LBS;
                if (!drl_SetDirty(pActive, lb, 1, TRUE, 0, FALSE)) {
                    rc = MOS_RC__IO_HARD_ERROR;
                }
            }
            if (args_G.checkDirty >= 0) {
                UINT64 lb = dev.teethOffsetInLbs + (UINT64)args_G.checkDirty * PHY_DEV__TOOTH_LBS;
                printf("dirty %ld %d\n", args_G.checkDirty, drl_IsClean(pActive, lb) ? 0 : 1);
            }
            // Memory-mode bitmaps stay in shared memory for the next run, as
            // they do when the server stops; the process ends without
            // releasing the device.
        }
        file_Close(&file);
    }
    if (rc != MOS_RC__SUCCESS) {
        printf("%s\n", mosRC_GetStr(rc));
    }
    fflush(stdout);
    exitCode_G = rc == MOS_RC__SUCCESS ? 0 : 1;
}

PMosAsyncIO aio_G;

void BringUpUmt(void *)
{
    BringUp(aio_G);
}

} // namespace

int main(int argc, char **argv)
{
    if (!ParseArgs(argc, argv)) {
        fprintf(stderr, "usage: %s PATH TGTID DEVID [new|known] [--min-lbs N] [--mem] [--set-dirty T] "
                        "[--check-dirty T] [--fix-header] [--fail-header-write]\n",
                argv[0]);
        return 2;
    }
    const char *pKill = getenv("KAV_DEVFORMAT_KILL_AT_STEP");
    killAtStep_G = pKill != nullptr ? (UINT32)strtoul(pKill, nullptr, 0) : 0;
    phyDev_SetFormatStepHook(KillHook);

    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        return 3;
    }
    if (args_G.minLbs != 0) {
        tgtInitParam_G.phyDevMinCapacityInLbs = args_G.minLbs;
    }
    tgtInitParam_G.bPhyDevFixHeader = args_G.bFixHeader;
    if (mosTicks_Init(nullptr) != MOS_RC__SUCCESS || mosObjLayer_Create(nullptr) != MOS_RC__SUCCESS ||
        mosOsThrdLayer_Create(nullptr) != MOS_RC__SUCCESS || mosTimer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosMemPoolLayer_Init(nullptr) != MOS_RC__SUCCESS || mosDynamicMemPoolLayer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosBlockingLayer_Init(nullptr) != MOS_RC__SUCCESS || mosBWCLayer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosIOLayer_Init(nullptr) != MOS_RC__SUCCESS || mosAsyncIOLayer_Create(nullptr) != MOS_RC__SUCCESS) {
        return 3;
    }
    mosUmtMgr_Init(nullptr);
    static MosUmt_SchedThrd sched;
    if (mosUmtSchedThrd_Create(&sched, "devformat", 2, 2, 2) != MOS_RC__SUCCESS) {
        return 3;
    }
    mosUmtMgr_SetDefaults(&sched.base, nullptr);
    static MosObj_Type stmpType;
    mosObjType_RegObjType(&stmpType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
    stmp_Init(&stmp_g, (UINT32)tgtInitParam_G.stmpMemorySizeInLbs, &stmpType);
    static MosAsyncIO aio;
    if (mosAsyncIO_Create(&aio, 256, 1, TRUE) != MOS_RC__SUCCESS) {
        return 3;
    }
    aio_G = &aio;
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(BringUpUmt, nullptr, &sched.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    if (hUmt == nullptr) {
        return 3;
    }
    mosUmt_JoinSync(hUmt);
    // The device stays as the bring-up left it; nothing more is written.
    _exit(exitCode_G);
}
