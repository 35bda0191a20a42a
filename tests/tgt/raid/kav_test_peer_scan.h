// A scan partner for tests: on top of a KavTestPeerStore it answers the
// scan's check read (2112) with the CRC-32C of the stored tooth (start
// 0xFFFFFFFF, no final inversion) when asked, takes the scan's repair
// writes (2105) into the store as a mirrored write would land, and can
// fail its reads (2112 and 2102) as a partner whose disk lost the tooth.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "mos_crc.h"
#include "net_msg_types.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt_io_flags.h"

class KavTestPeerScan {
public:
    // Installs the store's handlers and the scan's on the peer.
    void Attach(KavTestPeer *pPeer, KavTestPeerStore *pStore)
    {
        pStore_ = pStore;
        pStore->Attach(pPeer);
        {
            std::lock_guard<std::mutex> guard(pPeer->lock);
            write_ = pPeer->handlers[TGT_MSG_TYPE__IO_WRITE_SEC];
            read_ = pPeer->handlers[TGT_MSG_TYPE__IO_READ_SEC];
        }
        pPeer->Handle(TGT_MSG_TYPE__CHECK_FOR_ERROR, [this](const KavTestPeerRequest &req) { return Check(req); });
        pPeer->Handle(
            TGT_MSG_TYPE__IO_WRITE_SEC_COPY, [this](const KavTestPeerRequest &req) { return Fix(req); },
            sizeof(TgtReq_IoWriteSec));
        pPeer->Handle(TGT_MSG_TYPE__IO_READ_SEC, [this](const KavTestPeerRequest &req) {
            return bFailReads_ ? Code(MOS_RC__IO_HARD_ERROR) : read_(req);
        });
    }
    // Reads of the tooth fail (2112 and 2102 answer IO_HARD_ERROR).
    void FailReads(bool bFail) { bFailReads_ = bFail; }
    // Stores data at the offset, as a mirrored write of the primary would.
    void Put(CombId combId, UINT32 offsetInComb, const std::vector<UINT8> &data)
    {
        TgtReq_IoWriteSec h;
        memset(&h, 0, sizeof(h));
        h.combId = combId;
        h.offsetInComb = offsetInComb;
        h.sizeInLbs = (UINT32)(data.size() / 512);
        KavTestPeerRequest req{TGT_MSG_TYPE__IO_WRITE_SEC, 23, {}};
        req.body.resize(sizeof(h));
        memcpy(req.body.data(), &h, sizeof(h));
        req.body.insert(req.body.end(), data.begin(), data.end());
        KAV_PEER__CHECK(write_(req).code == MOS_RC__SUCCESS);
    }

private:
    static KavTestPeerAnswer Code(UINT32 code)
    {
        KavTestPeerAnswer a;
        a.code = code;
        return a;
    }
    KavTestPeerAnswer Check(const KavTestPeerRequest &req)
    {
        TgtReq_CheckForError h;
        if (req.body.size() < sizeof(h)) {
            return Code(MOS_RC__INVALID);
        }
        memcpy(&h, req.body.data(), sizeof(h));
        if (h.sizeInLbs == 0 || (UINT64)h.offsetInComb + h.sizeInLbs > KAV_TEST_STORE__COMB_LBS) {
            return Code(MOS_RC__INVALID);
        }
        if (bFailReads_) {
            return Code(MOS_RC__IO_HARD_ERROR);
        }
        KavTestPeerAnswer a;
        if (h.bReturnChecksum) {
            const std::vector<UINT8> data = pStore_->Data(h.combId, h.offsetInComb, h.sizeInLbs);
            const UINT32 crc = mosCrc_CalcCrc32Start(data.data(), (UINT32)data.size());
            a.reply.resize(sizeof(crc));
            memcpy(a.reply.data(), &crc, sizeof(crc));
        }
        return a;
    }
    // The repair lands where the mirrored write of that range would.
    KavTestPeerAnswer Fix(const KavTestPeerRequest &req)
    {
        KavTestPeerRequest asWrite = req;
        asWrite.type = TGT_MSG_TYPE__IO_WRITE_SEC;
        KavTestPeerAnswer a = write_(asWrite);
        if (a.code == MOS_RC__SUCCESS) {
            a.reply.assign(sizeof(TgtRes_WriteSecCopy), 0);
        }
        return a;
    }

    KavTestPeerStore *pStore_ = nullptr;
    KavTestPeerHandler write_;
    KavTestPeerHandler read_;
    std::atomic<bool> bFailReads_{false};
};
