// Shared pieces of the mirrored-comb tests on a real device file: the
// manager's UPDATE_COMB_STATE reports as the comb sends them, and a device
// of this process on a sparse 4-GiB file (O_DIRECT through libaio).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid/raid.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"

inline std::mutex raidTestReportsMu_G;
inline std::vector<RudTgtReq_UpdateCombState> raidTestReports_G;

inline Mos_RC raidTest_RecordReport(Cont *, UINT32 type, UINT32, const void *pBody, UINT32 len)
{
    if (type == RUD_MSG_TYPE__UPDATE_COMB_STATE && len == sizeof(RudTgtReq_UpdateCombState)) {
        std::lock_guard<std::mutex> g(raidTestReportsMu_G);
        raidTestReports_G.emplace_back();
        memcpy(&raidTestReports_G.back(), pBody, len);
    }
    return MOS_RC__SUCCESS;
}

// The root object's report path and degrade permits back to none.
inline void raidTest_ClearRootHooks(Cont *pCont)
{
    raid_SetDegradePermitSource(nullptr);
    const ContRudSendOps none = {nullptr, nullptr};
    contRud_SetSendOps(&pCont->rud, &none);
    pCont->rud.tgtId = 0;
}

// A sparse 4-GiB file at path, empty.
inline void raidTest_NewFile(const std::string &path)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)(4ull << 30)), 0);
    close(fd);
}

// The device layer on path as device devId of server tgtId: formatted when
// bNew, else brought up from what is on the file.
inline void raidTest_StartDevice(Cont *pCont, Phy *pPhy, BOOL *pbPhy, File *pFile, BOOL *pbFile,
                                 const std::string &path, UINT64 tgtId, UINT64 devId, BOOL bNew, PhyDev **ppDev)
{
    tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
    kavUmt_Run([&] {
        phy_Init(pPhy, pCont);
        *pbPhy = TRUE;
        file_Init(pFile, nullptr, nullptr);
        *pbFile = TRUE;
        ASSERT_EQ(file_Open(pFile, path.c_str(), phyMultiDev_GetAsyncIO(&pPhy->multiDev)), MOS_RC__SUCCESS);
        RudTgtThrottlingInfo info = {};
        AddDevProgress progress = {};
        ASSERT_EQ(phy_AddDev(pPhy, nullptr, pFile, file_GetSize(pFile), PHY_DEV__DIRTY_GRANULARITY, tgtId, devId, FALSE,
                             1ull << 20, bNew, &info, ppDev, FALSE, FALSE, FALSE, nullptr, FALSE, 0, &progress, 0),
                  MOS_RC__SUCCESS);
    });
}

// A PRIMARY comb of generation gen on the device, its partner peer NORMAL
// (no maintenance holder); FALSE when the device could not place it.
inline BOOL raidTest_PlaceComb(Cont *pCont, RaidComb *pComb, CombId combId, TgtId peer, UINT64 devId, Phy *pPhy,
                               PhyDev *pDev, struct _ContDev *pContDev, CombGenNum gen)
{
    BOOL bRes = FALSE;
    kavUmt_Run([&] {
        raidComb_Init(pComb, pCont, nullptr, combId, peer, 0, 1, FALSE);
        bRes = raidComb_AllocComb(pComb, combId, devId, pPhy, pDev, pContDev, FALSE);
        if (bRes) {
            phyComb_AllocCombDone(&pComb->phyComb, pPhy);
        }
    });
    if (bRes) {
        pComb->combState = COMB_STATE__PRIMARY;
        pComb->combGenNum = gen;
        pComb->pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
    }
    return bRes;
}

// The bytes of a tooth range as the device file holds them, read past the
// device's handle.
inline std::vector<UINT8> raidTest_OnDisk(const std::string &path, const PhyDev *pDev, PhyToothIndex t,
                                          UINT32 offsetInTooth, UINT32 sizeInLbs)
{
    std::vector<UINT8> out((size_t)sizeInLbs * 512);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const off_t at = (off_t)(pDev->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS + offsetInTooth) * 512;
    EXPECT_EQ(pread(fd, out.data(), out.size(), at), (ssize_t)out.size());
    close(fd);
    return out;
}

// Its end, from a uthread: the comb (when placed), the device, the file and
// the device layer, each only when it was started.
inline void raidTest_StopComb(RaidComb *pComb, BOOL bComb, Phy *pPhy)
{
    if (bComb) {
        raidComb_PrepareDestroy(pComb);
        raidComb_FreeComb(pComb, pPhy);
        raidComb_Destroy(pComb);
    }
}
inline void raidTest_StopDevice(Phy *pPhy, BOOL bPhy, File *pFile, BOOL bFile, PhyDev *pDev)
{
    if (pDev != nullptr) {
        EXPECT_TRUE(phy_RemDev(pPhy, pDev, 0, 0));
    }
    if (bFile) {
        file_Destroy(pFile);
    }
    if (bPhy) {
        phy_Destroy(pPhy);
    }
}

// The manager's reports of pCont recorded (from server tgtId), and that ended.
inline void raidTest_RecordReports(Cont *pCont, UINT64 tgtId)
{
    raidTestReports_G.clear();
    const ContRudSendOps ops = {nullptr, raidTest_RecordReport};
    contRud_SetSendOps(&pCont->rud, &ops);
    pCont->rud.tgtId = tgtId;
}
inline void raidTest_StopRecordingReports(Cont *pCont)
{
    const ContRudSendOps none = {nullptr, nullptr};
    contRud_SetSendOps(&pCont->rud, &none);
    pCont->rud.tgtId = 0;
}

// The manager link alive for an hour: the data path is not blocked.
inline void raidTest_UnblockRud(Cont *pCont)
{
    Kalive *pAlive = &pCont->rud.kalive;
    mosFastlock_Create(&pAlive->aliveFastlock, 0);
    pAlive->bStop = FALSE;
    pAlive->bBlocked = FALSE;
    pAlive->keepaliveTimeoutMs = 3600u * 1000u;
    pAlive->lastGoodTime = mosTicks_GetCurrentTick();
}
