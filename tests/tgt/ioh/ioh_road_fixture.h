// The fixture of the I/O handler's roads in-process: a PRIMARY comb on a
// real device file (O_DIRECT through libaio) with its extent locks, its head
// and a thin volume tree (volume vto 10 at time 1), a registered volume on
// it, and a storing partner over loopback that keeps the mirrored writes. A
// maintenance holder peer answers its tooth-list reads as a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_head.h"
#include "cont/cont_vol.h"
#include "cont/cont_vtree.h"
#include "ioh/ioh_resp.h"
#include "ioh/ioh_road.h"
#include "mos_dynamic_mem_pool.h"
#include "raid/raid.h"
#include "support/test_tmp.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt/raid/raid_peer_env.h"
#include "tgt/raid/raid_write_fixture.h"

constexpr UINT64 IOH_TEST__TGT = 0x5c;
constexpr UINT64 IOH_TEST__DEV = 0x3601;
constexpr HeadId IOH_TEST__HEAD = 0x24;
// The head number sits above the low 15 bits: 0x24 << 15 is 0x120000, and column part 3 makes the
// comb 0x120003. AddHead must register the head under the same 0x24.
constexpr CombId IOH_TEST__COMB = ((UINT64)IOH_TEST__HEAD << 15) | 0x3;
constexpr VTreeId IOH_TEST__TREE = 0xD;
constexpr TgtId IOH_TEST__PEER = 0x7a;
constexpr TgtId IOH_TEST__HOLDER = 0x7b;
constexpr CombGenNum IOH_TEST__GEN = 9;
constexpr VolId IOH_TEST__VOL = 0x4401;
// StartRoad does not register this volume. A test adds it with AddVol after TakeSnapshot, at vto
// 11, to read what the snapshot sees.
constexpr VolId IOH_TEST__SNAP_VOL = 0x4402;
constexpr VtoId IOH_TEST__VTO = 10;
constexpr VtoId IOH_TEST__SNAP_VTO = 11;
// This and the SCSI generation go both into the volume at AddVol and into the requests of Write,
// Read and Trim, so the two sides agree unless a test changes one.
constexpr GenNum IOH_TEST__VOL_GEN = 5;
constexpr GenNum IOH_TEST__SCSI_GEN = 3;

// Grants each request at once whatever the peer, so a degrade needs no answer from a manager.
// StartRoad installs it before the comb starts.
inline Mos_RC iohTest_Permit(Cont *, TgtId)
{
    return MOS_RC__SUCCESS;
}

class IohRoadFixture : public RaidWriteFixture {
protected:
    // bHolder: a maintenance holder protection (its state MM_NORMAL) on a
    // second peer.
    void StartRoad(BOOL bHolder)
    {
        Cont *pCont = env_.RootObj();
        tgtInitParam_G.bProboExtraInfo = TRUE; // the extent locks' counters, as configured by default
        raid_SetDegradePermitSource(iohTest_Permit);
        StartComb({"iohroad", IOH_TEST__TGT, IOH_TEST__DEV, IOH_TEST__COMB, IOH_TEST__TREE, IOH_TEST__PEER,
                   bHolder ? IOH_TEST__HOLDER : 0, IOH_TEST__GEN});
        // A fatal assertion inside StartComb returns from that call alone, so the failure has to
        // be looked up here before pTree_ and comb_ are used.
        if (HasFatalFailure()) {
            return;
        }
        pContTree_ = contVtree_GetOwner(pTree_);
        kavUmt_Run([&] {
            // The locks and the volume and head managers come first because AddHead and AddVol
            // below register their objects with them.
            elock_Init(&pCont->eLock, 64);
            elockComb_Init(&elockComb_);
            contVolMngr_Init(&pCont->volMngr);
            contHeadMngr_Init(&headMngr_);
            ASSERT_EQ(mosDynamicMemPool_Create(cont_GetCopySndPool(pCont), "", CONT__TOOTH_UNIT_BYTES,
                                               CONT__COPY_POOL_UNITS_PER_BLOCK, CONT__COPY_POOL_MAX_BLOCKS,
                                               CONT__COPY_POOL_MIN_BLOCKS, CONT__COPY_POOL_ALIGNMENT),
                      MOS_RC__SUCCESS);
            // Trim needs a thin tree: with this flag off it answers IO_FAULT_VOL_NOT_THIN.
            pTree_->bThin = TRUE;
            // Parent 0 makes vto 10 the root of the tree, created at time 1. The call after the
            // update passes the same time 1.
            RudTgtReq_VtreeNode n = {IOH_TEST__TREE, 1, 0, IOH_TEST__VTO, 1, SNAP_DEL_STATE__NORMAL};
            BOOL bMoved = FALSE;
            ASSERT_EQ(vtree_Update(pTree_, 1, &n, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
            vtree_HandleExistingAddedVtree(pTree_, 1);
        });
        raidTest_UnblockManagerLink(pCont);
        zeroTooth_.reset((UINT8 *)aligned_alloc(4096, CONT__TOOTH_UNIT_BYTES));
        memset(zeroTooth_.get(), 0, CONT__TOOTH_UNIT_BYTES);
        // One zeroed tooth unit serves twice: its data part as the zero data, and the bytes from
        // CONT__TOOTH_DATA_BYTES on as the zero guards. The container borrows both pointers;
        // zeroTooth_ owns the memory, so StopRoad clears them.
        pCont->zeroedBuffer = zeroTooth_.get();
        pCont->zeroedT10DifBuff = zeroTooth_.get() + CONT__TOOTH_DATA_BYTES;
        comb_.pElock = &elockComb_;
        comb_.raidCombInitState = RAID_COMB_INIT_STATE__INIT;
        // The road's view of the comb pairs the same lock object that comb_.pElock points to with
        // the comb itself, so NothingLocked sees what either side holds.
        iohComb_ = {&elockComb_, &comb_};
        AddHead();
        // The comb's columns brought in line with its head now, so that a
        // road's first access has nothing to wait for.
        BOOL bFirst = FALSE;
        kavUmt_Run([&] { bFirst = raidComb_FirstAccess(&comb_, &pCont->phy); });
        ASSERT_TRUE(bFirst);
        pVol_ = AddVol(IOH_TEST__VOL, IOH_TEST__VTO);
        store_ = std::make_unique<KavTestPeerStore>(kavTest_TmpPath("iohroad_store"));
        // The partner starts before the container's network is told of it, because AddPeer needs
        // the port it listens on.
        peer_.Start(IOH_TEST__PEER);
        store_->Attach(&peer_);
        contNet_.Start(pCont, IOH_TEST__TGT);
        ASSERT_TRUE(contNet_.AddPeer(IOH_TEST__PEER, peer_.port));
        if (bHolder) {
            holder_.Start(IOH_TEST__HOLDER);
            // Set before the assertion below, so that StopRoad stops the holder even when adding
            // it as a peer fails.
            bHolder_ = TRUE;
            ASSERT_TRUE(contNet_.AddPeer(IOH_TEST__HOLDER, holder_.port));
        }
    }
    void StopRoad()
    {
        Cont *pCont = env_.RootObj();
        // The network and the peers stop first, so no message can reach the store, the volumes or
        // the head while they are taken apart.
        EXPECT_TRUE(contNet_.Stop());
        EXPECT_TRUE(peer_.Stop());
        if (bHolder_) {
            EXPECT_TRUE(holder_.Stop());
        }
        store_.reset();
        kavUmt_Run([&] {
            // Each volume leaves the object table before it is destroyed and freed, so a lookup
            // cannot find a dead one. Volumes and heads go before the managers they were set up
            // with.
            for (ContVol *pVol : vols_) {
                EXPECT_EQ(contObj_Rem(&pCont->objs, pVol->volId, CONT_OBJ_TYPE__VOL), pVol);
                contVolMngr_VolDestroy(&pCont->volMngr, pVol);
                delete pVol;
            }
            for (ContHead *pHead : heads_) {
                EXPECT_EQ(contObj_Rem(&pCont->objs, pHead->headId, CONT_OBJ_TYPE__HEAD), pHead);
                contHeadMngr_HeadDestroy(&headMngr_, pHead);
                delete pHead;
            }
            contHeadMngr_Destroy(&headMngr_);
            contVolMngr_Destroy(&pCont->volMngr);
            mosDynamicMemPool_Destroy(cont_GetCopySndPool(pCont));
        });
        // The comb lets go of the lock and the container of the zero tooth before StopComb; the
        // lock objects themselves are destroyed after it, the comb's before the container's.
        comb_.pElock = nullptr;
        pCont->zeroedBuffer = nullptr;
        pCont->zeroedT10DifBuff = nullptr;
        StopComb();
        kavUmt_Run([&] {
            elockComb_Destroy(&elockComb_);
            elock_Destroy(&pCont->eLock);
        });
    }

    // The head of the comb: every column owned by the tree.
    void AddHead()
    {
        ContHead *pHead = new ContHead{};
        CombUsageBM bm = {};
        // Each column maps to the one tree, so a write at any position of the comb finds its
        // column owned by the volume's tree.
        std::vector<VTreeId> map(HEAD__NUM_COLUMNS, IOH_TEST__TREE);
        for (UINT32 c = 0; c < HEAD__NUM_COLUMNS; c++) {
            // Columns are marked from the high bit of each byte down: column 10 is byte 1, bit
            // 0x80 >> 2 = 0x20.
            bm[c / 8] |= (UINT8)(0x80u >> (c % 8));
        }
        Cont *pCont = env_.RootObj();
        kavUmt_Run([&] {
            contHeadMngr_HeadInit(&headMngr_, pCont, pHead, IOH_TEST__HEAD, 1, &bm, map.data());
            // Registration takes three steps in this order: AddStart claims the number, and its
            // null answer shows that no head held it; AddSyncDone hands over the object; AddDone
            // ends the add.
            EXPECT_EQ(contObj_AddStart(&pCont->objs, IOH_TEST__HEAD, CONT_OBJ_TYPE__HEAD), nullptr);
            contObj_AddSyncDone(&pCont->objs, &pHead->accessLock, IOH_TEST__HEAD, CONT_OBJ_TYPE__HEAD, pHead,
                                &pHead->hashRecord);
            contObj_AddDone(&pCont->objs, &pHead->accessLock, IOH_TEST__HEAD, CONT_OBJ_TYPE__HEAD);
        });
        // heads_ keeps the pointer because StopRoad removes and deletes the head through this
        // list.
        heads_.push_back(pHead);
    }
    // A registered volume of the tree writing version vto.
    ContVol *AddVol(VolId volId, VtoId vto, BOOL bQuiesced = FALSE)
    {
        // The fixture owns the volume through vols_ and deletes it in StopRoad, so a test must not
        // free the pointer it gets. With bQuiesced set, writes to it still land but their reply is
        // marked as delayed.
        ContVol *pVol = new ContVol{};
        Cont *pCont = env_.RootObj();
        kavUmt_Run([&] {
            EXPECT_EQ(contObj_AddStart(&pCont->objs, volId, CONT_OBJ_TYPE__VOL), nullptr);
            EXPECT_EQ(contVolMngr_VolInit(&pCont->volMngr, pCont, pVol, volId, IOH_TEST__VOL_GEN, IOH_TEST__SCSI_GEN,
                                          0, FALSE, IOH_TEST__TREE, vto, pContTree_, bQuiesced, FALSE),
                      MOS_RC__SUCCESS);
            contObj_AddSyncDone(&pCont->objs, &pVol->accessLock, volId, CONT_OBJ_TYPE__VOL, pVol, &pVol->hashRecord);
            contObj_AddDone(&pCont->objs, &pVol->accessLock, volId, CONT_OBJ_TYPE__VOL);
        });
        vols_.push_back(pVol);
        return pVol;
    }
    // A snapshot of the volume taken now: node vto 11 at time 2, child of 10.
    void TakeSnapshot()
    {
        kavUmt_Run([&] {
            // Naming vto 10 as parent puts the snapshot below the volume's version. The volume
            // itself stays at vto 10: its next write to a shared tooth takes a new one, and the
            // old tooth stays visible at vto 11.
            RudTgtReq_VtreeNode n = {IOH_TEST__TREE, 1, IOH_TEST__VTO, IOH_TEST__SNAP_VTO, 2, SNAP_DEL_STATE__NORMAL};
            BOOL bMoved = FALSE;
            ASSERT_EQ(vtree_Update(pTree_, 1, &n, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
            vtree_HandleExistingAddedVtree(pTree_, 2);
        });
    }

    // A primary write of the volume (8-aligned data of sizeInLbs); flags
    // added to bPrimary.
    Mos_RC Write(UINT32 offsetInComb, UINT32 sizeInLbs, void *pData, WrIoFlags extra = {}, VolId volId = IOH_TEST__VOL,
                 IohResp *pIoRes = nullptr, void *pCmp = nullptr, T10Dif *pDif = nullptr, UINT32 reqFlags = 0,
                 UINT32 peerVer = 0x01280000u)
    {
        RCacheIoBuf iob;
        // A test-and-set brings a compare half and a write half, so the guards have room for both:
        // 16 entries for 8 LB. They are zero unless the test passes its own pDif.
        std::vector<T10Dif> dif(sizeInLbs * 2);
        std::vector<T10Dif> cmpDif(sizeInLbs);
        // Starts as a failure code, so a road that never ran cannot pass for a success.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rcacheIoBuf_Init(&iob);
            // As the dispatcher describes data in a network buffer.
            iob.pNetBuf = static_cast<PUINT8>(pData);
            iob.pDifBuf = reinterpret_cast<PUINT8>(pDif != nullptr ? pDif : dif.data());
            iob.bufSizeInLbs = sizeInLbs;
            IohWriteReq req = {};
            req.pCacheIob = &iob;
            req.pData = pData;
            req.pDifBuf = pDif != nullptr ? pDif : dif.data();
            req.offsetInComb = offsetInComb;
            req.sizeInLbs = sizeInLbs;
            req.combGenNum = IOH_TEST__GEN;
            req.volId = volId;
            req.volGenNum = IOH_TEST__VOL_GEN;
            req.scsiGenNum = IOH_TEST__SCSI_GEN;
            req.wrIoFlags = extra;
            // Set after the caller's flags are copied in, so that extra cannot clear it.
            req.wrIoFlags.bPrimary = 1;
            req.reqFlags = reqFlags;
            // The default 0x01280000 is version 1.40.0 (0x28 is 40). From that version on, a write
            // with bT10Dif must carry the attached or the attach-failed flag, or it answers
            // DIF_ATTACH_MISSING.
            req.peerVer = peerVer;
            // A test-and-set passes a buffer of sizeInLbs LB here, half the size of its pData;
            // other writes leave it null.
            req.pTestASetBuf = pCmp;
            req.pTestASetDif = cmpDif.data();
            // The arrival tick is moved back by arrivedAgo_, which makes a request look as if it
            // had waited: 3000 ms against a limit of 1000 fails with IO_HARD_ERROR, without a real
            // delay.
            rc = iohComb_WritePrimary(env_.RootObj(), &iohComb_, &req, pIoRes,
                                      mosTicks_GetCurrentTick() - arrivedAgo_, FALSE, nullptr, nullptr);
        });
        return rc;
    }
    // A primary read of the volume into *pOut (sizeInLbs LB).
    Mos_RC Read(UINT32 offsetInComb, UINT32 sizeInLbs, std::vector<UINT8> *pOut, VolId volId = IOH_TEST__VOL,
                IohResp *pIoRes = nullptr)
    {
        // aligned_alloc wants a whole number of alignments.
        RaidTestBuf buf((UINT8 *)aligned_alloc(4096, ((size_t)sizeInLbs * 512 + 4095) / 4096 * 4096 + 4096));
        std::vector<UINT8> dif(sizeInLbs * 2 + 8);
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            RCacheIoBuf iob;
            rcacheIoBuf_Init(&iob);
            iob.pNetBuf = buf.get();
            iob.pDifBuf = dif.data();
            iob.bufSizeInLbs = sizeInLbs;
            RdIoFlags f = {};
            f.bPrimary = 1;
            GenNum cur = 0;
            rc = iohComb_Read(env_.RootObj(), &iohComb_, &iob, offsetInComb, sizeInLbs, IOH_TEST__GEN, volId,
                              IOH_TEST__VOL_GEN, IOH_TEST__SCSI_GEN, 0, &cur, 0, 0, &f, COPY_TYPE__NONE, pIoRes,
                              mosTicks_GetCurrentTick() - arrivedAgo_);
        });
        // The bytes are copied out whatever rc says, so a caller has to check rc before it relies
        // on them. Pass null when the return code alone matters, as for IO_ZERO_BUF.
        if (pOut != nullptr) {
            pOut->assign(buf.get(), buf.get() + (size_t)sizeInLbs * 512);
        }
        return rc;
    }
    Mos_RC Trim(UINT32 offsetInComb, VolId volId = IOH_TEST__VOL)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            GenNum cur = 0;
            // Takes an offset but no length. The arrival is the current tick, so arrivedAgo_ has
            // no effect on trims.
            rc = iohComb_TrimPrimary(env_.RootObj(), &iohComb_, offsetInComb, IOH_TEST__GEN, volId, IOH_TEST__VOL_GEN,
                                     IOH_TEST__SCSI_GEN, 0, &cur, nullptr, mosTicks_GetCurrentTick());
        });
        return rc;
    }
    // The tooth the volume's version sees at pos (none: invalid).
    PhyToothIndex ToothOf(UINT32 pos, VtoId vto = IOH_TEST__VTO)
    {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
            UINT32 n = 0;
            BOOL bUnused = FALSE;
            Mos_RC rc = MOS_RC__SUCCESS;
            // A tooth spans 2048 LB, so position 5 is looked up at LB 5 << 11 = 10240. The vto
            // chooses the version: after a copy-on-write, 10 and 11 give different teeth at one
            // position.
            t = phyComb_GetToothIndexWithVtree(&comb_.phyComb, pTree_, vto, pos << 11, FALSE, FALSE, nullptr, data, &n,
                                               &bUnused, &rc);
        });
        return t;
    }
    UINT32 FreeTeeth() { return kavTest_FreeTeeth(pDev_); }
    // No range of the comb is held any more.
    bool NothingLocked()
    {
        ElockQuery q = {};
        elockComb_Query(&elockComb_, &q);
        // Both the lock's own count and the count its query reports must be zero.
        return elockComb_.ioInProgress == 0 && q.inProgIos == 0;
    }

    MosTicks_Cnt arrivedAgo_ = 0; // ticks between a request's arrival and its road
    RaidTestBuf zeroTooth_;
    ElockComb elockComb_{};
    IohComb iohComb_{};
    ContHeadMngr headMngr_{};
    std::vector<ContHead *> heads_;
    // Owns the volumes, including the one pVol_ points to; StopRoad deletes them through this
    // list.
    std::vector<ContVol *> vols_;
    ContVtree *pContTree_ = nullptr;
    ContVol *pVol_ = nullptr;
    std::unique_ptr<KavTestPeerStore> store_;
    KavTestPeer peer_;
    // Gets no store attached, unlike peer_: a test has to script its answers. It runs only when
    // StartRoad was called with bHolder.
    KavTestPeer holder_;
    BOOL bHolder_ = FALSE;
    RaidTestContNet contNet_;
};
