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
// --array brings the file up as a device of the device array instead
// (phy_AddDev, with the restart scan of a known device), then in this
// order: --sim-devs N adds N simulated devices first (with every device I/O
// simulated, so that the file is the N+1st); --place COMB places a comb on
// the file's device (repeatable); --tooth COMB:POS gives the comb a tooth
// at position POS stamped {2, 2} (repeatable); the combs and teeth are then
// hardened; --sweep runs the end-of-reconfiguration sweep and hardens every
// comb map; --list prints the device's slot, its restart map ("restart COMB
// teeth N") and the placed combs ("placed COMB slot S ondev B teeth N");
// --rem removes the device ("remdev 0|1"). With
// KAV_DEVFORMAT_KILL_AFTER_HARDEN set the program kills itself with SIGKILL
// right after the hardens.
//
// KAV_DEVFORMAT_KILL_AT_STEP=N makes the program kill itself with SIGKILL
// right after formatting step N (1..7) or, with N = 8 and 9, inside a change
// of the bitmaps' mode: after both logs moved, and after the header write.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "phy/phy.h"
#include "phy/phy_dev.h"
#include "phy_probe_umt.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_conf.h"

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
    BOOL bArray = FALSE;
    UINT32 simDevs = 0;
    std::vector<UINT64> place;
    std::vector<std::pair<UINT64, UINT32>> teeth;
    BOOL bSweep = FALSE;
    BOOL bList = FALSE;
    BOOL bRem = FALSE;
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
        } else if (strcmp(argv[i], "--array") == 0) {
            args_G.bArray = TRUE;
        } else if (strcmp(argv[i], "--sweep") == 0) {
            args_G.bSweep = TRUE;
        } else if (strcmp(argv[i], "--list") == 0) {
            args_G.bList = TRUE;
        } else if (strcmp(argv[i], "--rem") == 0) {
            args_G.bRem = TRUE;
        } else if (strcmp(argv[i], "--sim-devs") == 0 && i + 1 < argc) {
            args_G.simDevs = (UINT32)strtoul(argv[++i], nullptr, 0);
        } else if (strcmp(argv[i], "--place") == 0 && i + 1 < argc) {
            args_G.place.push_back(strtoull(argv[++i], nullptr, 0));
        } else if (strcmp(argv[i], "--tooth") == 0 && i + 1 < argc) {
            char *pEnd = nullptr;
            UINT64 comb = strtoull(argv[++i], &pEnd, 0);
            if (pEnd == nullptr || *pEnd != ':') {
                return FALSE;
            }
            args_G.teeth.emplace_back(comb, (UINT32)strtoul(pEnd + 1, nullptr, 0));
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

UINT32 CountTeeth(PhyDev *pDev, const PhyToothList *pList)
{
    UINT32 n = 0;
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;
         t = pDev->toothMap.pTeethArray[t].next) {
        n++;
    }
    return n;
}

void ListMaps(Phy *pPhy, PhyDev *pDev)
{
    printf("slot %u\n", phyMultiDev_GetDevId(&pPhy->multiDev, pDev));
    UINT64 comb = 0;
    UINT64 data = 0;
    MosHash *pRestart = &pDev->devComb.restartMap;
    mosHash_EnumStart(pRestart);
    while (mosHash_EnumGetNextRecord(pRestart, FALSE, &comb, &data)) {
        PhyDevAddr addr;
        addr.devAddr = data;
        printf("restart %lx teeth %u\n", comb, CountTeeth(pDev, &phyDev_GetCombNode(pDev, addr)->toothList));
    }
    mosHash_EnumStop(pRestart);
    mosHash_EnumStart(&pPhy->map.hash);
    while (mosHash_EnumGetNextRecord(&pPhy->map.hash, FALSE, &comb, &data)) {
        PhyDevAddr addr;
        addr.devAddr = data;
        printf("placed %lx slot %u teeth %u\n", comb, (UINT32)addr.devAddrBits.devId,
               CountTeeth(pDev, &phyDev_GetCombNode(pDev, addr)->toothList));
    }
    mosHash_EnumStop(&pPhy->map.hash);
}

Mos_RC AddToArray(Phy *pPhy, File *pFile, BOOL bNew, UINT64 devId, PhyDev **ppDev)
{
    RudTgtThrottlingInfo throttling = {};
    AddDevProgress progress = {};
    return phy_AddDev(pPhy, nullptr, pFile, file_GetSize(pFile), PHY_DEV__DIRTY_GRANULARITY, args_G.tgtId, devId,
                      args_G.bMem, 0, bNew, &throttling, ppDev, FALSE, FALSE, FALSE, nullptr, FALSE, 0, &progress, 0);
}

// Places the combs and stamps the teeth asked for, and hardens both maps.
Mos_RC PlaceAndStamp(Phy *pPhy, PhyDev *pDev)
{
    UINT64 changeNumber = 0;
    for (UINT64 comb : args_G.place) {
        BOOL bOnDevice = FALSE;
        PhyDevAddr addr;
        if (!phy_AllocComb(pPhy, comb, args_G.devId, pDev, &bOnDevice, &addr)) {
            printf("place %lx refused\n", comb);
            continue;
        }
        printf("place %lx slot %u ondev %d\n", comb, (UINT32)addr.devAddrBits.devId, bOnDevice ? 1 : 0);
        if (!bOnDevice) {
            phy_AllocCombDone(pPhy, comb, addr, &changeNumber);
        }
    }
    // Position lists of combs this program stands in for.
    static std::map<std::pair<UINT64, UINT32>, PhyToothList> lists;
    for (const auto &t : args_G.teeth) {
        PhyToothList &list = lists[t];
        phyToothList_Reset(&list);
        BOOL bFirst = FALSE;
        UINT32 update = 0;
        if (phyDev_AllocToothAndUpdate(pDev, t.first, t.second, 2, 2, &list, FALSE, &bFirst, &update) ==
            PHY_TOOTH_INDEX__INVALID) {
            return MOS_RC__NO_RESOURCES;
        }
    }
    if (!phyDev_HardenCombArr(pDev, FALSE, changeNumber)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    if (getenv("KAV_DEVFORMAT_KILL_AFTER_HARDEN") != nullptr) {
        fflush(stdout);
        kill(getpid(), SIGKILL);
    }
    return MOS_RC__SUCCESS;
}

void ArrayRun(void)
{
    static Phy phy;
    phy_Init(&phy, nullptr);
    PMosAsyncIO pAio = phyMultiDev_GetAsyncIO(&phy.multiDev);
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < args_G.simDevs && rc == MOS_RC__SUCCESS; i++) {
        File *pSim = new File;
        file_Init(pSim, nullptr, nullptr);
        char name[64];
        snprintf(name, sizeof(name), FILE__SIM_DEV_PATTERN, 1u, i, 2u);
        rc = file_Open(pSim, name, pAio);
        PhyDev *pSimDev = nullptr;
        if (rc == MOS_RC__SUCCESS) {
            rc = AddToArray(&phy, pSim, TRUE, 0x100 + i, &pSimDev);
        }
    }
    static File file;
    file_Init(&file, nullptr, nullptr);
    if (rc == MOS_RC__SUCCESS) {
        rc = file_Open(&file, args_G.pPath, pAio);
    }
    PhyDev *pDev = nullptr;
    if (rc == MOS_RC__SUCCESS) {
        rc = AddToArray(&phy, &file, args_G.bNew, args_G.devId, &pDev);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = PlaceAndStamp(&phy, pDev);
    }
    if (rc == MOS_RC__SUCCESS && args_G.bSweep) {
        phy_ReconfigureStageDone(&phy);
        phy_HardenAllCombArr(&phy);
    }
    if (rc == MOS_RC__SUCCESS && args_G.bList) {
        ListMaps(&phy, pDev);
    }
    if (rc == MOS_RC__SUCCESS && args_G.bRem) {
        printf("remdev %d\n", phy_RemDev(&phy, pDev, args_G.tgtId, args_G.devId) ? 1 : 0);
    }
    if (rc != MOS_RC__SUCCESS) {
        printf("%s\n", mosRC_GetStr(rc));
    }
    fflush(stdout);
    exitCode_G = rc == MOS_RC__SUCCESS ? 0 : 1;
}

void BringUpUmt(void *pAio)
{
    if (args_G.bArray) {
        ArrayRun();
        return;
    }
    BringUp(static_cast<PMosAsyncIO>(pAio));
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
    if (args_G.simDevs != 0) {
        tgtInitParam_G.bPhyDevIoEnabled = FALSE;
        tgtInitParam_G.bPhyDevIoEnabledMd = FALSE;
    }
    if (!phyProbe_RunInUthread("devformat", BringUpUmt)) {
        return 3;
    }
    // The device stays as the bring-up left it; nothing more is written.
    _exit(exitCode_G);
}
