// A peer that keeps what it is sent: handlers for KavTestPeer that write the
// mirrored writes (2104), zero writes (2108) and trims (2111) O_DIRECT into
// the peer's own file, at a place given by the comb and the offset, and
// serve the peer reads (2102) from it: data, then the guard tags when every
// LB read was written with them. Scripted answers queued for a type are
// given first, one per request, and those requests store nothing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net_msg_types.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt_io_flags.h"

// LB of one comb in the store's file (2^21 LB: 1024 teeth of 2048 LB).
constexpr UINT64 KAV_TEST_STORE__COMB_LBS = 1ull << 21;
constexpr UINT32 KAV_TEST_STORE__TOOTH_LBS = 2048;

class KavTestPeerStore {
public:
    // The store's file at path, created empty (sparse).
    explicit KavTestPeerStore(const std::string &path) : path_(path)
    {
        unlink(path.c_str());
        fd_ = open(path.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
        KAV_PEER__CHECK(fd_ >= 0);
    }
    ~KavTestPeerStore()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    KavTestPeerStore(const KavTestPeerStore &) = delete;
    KavTestPeerStore &operator=(const KavTestPeerStore &) = delete;

    // Installs the handlers on the peer.
    void Attach(KavTestPeer *pPeer)
    {
        for (UINT32 type : {(UINT32)TGT_MSG_TYPE__IO_WRITE_SEC, (UINT32)TGT_MSG_TYPE__IO_WRITE_SEC_ZERO,
                            (UINT32)TGT_MSG_TYPE__TRIM_SEC, (UINT32)TGT_MSG_TYPE__IO_READ_SEC}) {
            pPeer->Handle(type, [this](const KavTestPeerRequest &req) { return Serve(req); });
        }
    }

    // The next `times` requests of type get answer (nothing is stored).
    void Script(UINT32 type, const KavTestPeerAnswer &answer, int times = 1)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < times; i++) {
            script_[type].push_back(answer);
        }
    }
    // Requests of type answered so far (scripted ones included).
    int Served(UINT32 type)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return served_[type];
    }
    // Guard tags are never attached to read replies (a peer configured
    // without them).
    void DropGuards(bool bDrop) { bDropGuards_ = bDrop; }

    // The stored bytes of a range (zeros where nothing was written).
    std::vector<UINT8> Data(CombId combId, UINT32 offsetInComb, UINT32 sizeInLbs)
    {
        std::vector<UINT8> out((size_t)sizeInLbs * 512);
        UINT8 *pBuf = Aligned(out.size());
        memset(pBuf, 0, out.size());
        const ssize_t n = pread(fd_, pBuf, out.size(), Where(combId, offsetInComb));
        KAV_PEER__CHECK(n >= 0);
        memcpy(out.data(), pBuf, out.size());
        free(pBuf);
        return out;
    }
    // The stored guard tag of one LB; false when it was written without.
    bool Guard(CombId combId, UINT32 offsetInComb, UINT16 *pTag)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = guards_.find({combId, offsetInComb});
        if (it == guards_.end()) {
            return false;
        }
        *pTag = it->second;
        return true;
    }

private:
    static UINT8 *Aligned(size_t bytes)
    {
        void *p = nullptr;
        KAV_PEER__CHECK(posix_memalign(&p, 4096, bytes == 0 ? 4096 : (bytes + 4095) & ~(size_t)4095) == 0);
        return static_cast<UINT8 *>(p);
    }
    // Combs take consecutive regions of the file in the order first seen.
    off_t Where(CombId combId, UINT32 offsetInComb)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = slots_.find(combId);
        if (it == slots_.end()) {
            it = slots_.emplace(combId, (UINT64)slots_.size()).first;
        }
        return (off_t)((it->second * KAV_TEST_STORE__COMB_LBS + offsetInComb) * 512);
    }
    bool InComb(UINT32 offsetInComb, UINT32 sizeInLbs)
    {
        return sizeInLbs != 0 && (UINT64)offsetInComb + sizeInLbs <= KAV_TEST_STORE__COMB_LBS;
    }
    bool Put(CombId combId, UINT32 offsetInComb, UINT32 sizeInLbs, const UINT8 *pData, const UINT8 *pGuards)
    {
        const size_t bytes = (size_t)sizeInLbs * 512;
        UINT8 *pBuf = Aligned(bytes);
        if (pData != nullptr) {
            memcpy(pBuf, pData, bytes);
        } else {
            memset(pBuf, 0, bytes);
        }
        const bool bOk = pwrite(fd_, pBuf, bytes, Where(combId, offsetInComb)) == (ssize_t)bytes;
        free(pBuf);
        std::lock_guard<std::mutex> guard(lock_);
        for (UINT32 i = 0; i < sizeInLbs; i++) {
            if (pGuards != nullptr) {
                UINT16 tag;
                memcpy(&tag, pGuards + 2 * i, 2);
                guards_[{combId, offsetInComb + i}] = tag;
            } else {
                guards_.erase({combId, offsetInComb + i});
            }
        }
        return bOk;
    }
    KavTestPeerAnswer Fail(UINT32 code)
    {
        KavTestPeerAnswer a;
        a.code = code;
        return a;
    }
    KavTestPeerAnswer Write(const KavTestPeerRequest &req)
    {
        TgtReq_IoWriteSec h;
        if (req.body.size() < sizeof(h)) {
            return Fail(MOS_RC__INVALID);
        }
        memcpy(&h, req.body.data(), sizeof(h));
        if (!InComb(h.offsetInComb, h.sizeInLbs)) {
            return Fail(MOS_RC__INVALID);
        }
        if (req.type == TGT_MSG_TYPE__IO_WRITE_SEC_ZERO) {
            return Fail(Put(h.combId, h.offsetInComb, h.sizeInLbs, nullptr, nullptr) ? MOS_RC__SUCCESS
                                                                                      : MOS_RC__IO_HARD_ERROR);
        }
        const size_t bytes = (size_t)h.sizeInLbs * 512;
        const bool bGuards = (h.flags & TGT_IO_WR__T10DIF_ATTACHED) != 0;
        if (req.body.size() != sizeof(h) + bytes + (bGuards ? (size_t)h.sizeInLbs * 2 : 0)) {
            return Fail(MOS_RC__INVALID);
        }
        const UINT8 *pData = req.body.data() + sizeof(h);
        return Fail(Put(h.combId, h.offsetInComb, h.sizeInLbs, pData, bGuards ? pData + bytes : nullptr)
                        ? MOS_RC__SUCCESS
                        : MOS_RC__IO_HARD_ERROR);
    }
    KavTestPeerAnswer Trim(const KavTestPeerRequest &req)
    {
        TgtReq_TrimSec h;
        if (req.body.size() < sizeof(h)) {
            return Fail(MOS_RC__INVALID);
        }
        memcpy(&h, req.body.data(), sizeof(h));
        const UINT32 start = h.offsetInComb & ~(KAV_TEST_STORE__TOOTH_LBS - 1);
        if (!InComb(start, KAV_TEST_STORE__TOOTH_LBS)) {
            return Fail(MOS_RC__INVALID);
        }
        return Fail(Put(h.combId, start, KAV_TEST_STORE__TOOTH_LBS, nullptr, nullptr) ? MOS_RC__SUCCESS
                                                                                      : MOS_RC__IO_HARD_ERROR);
    }
    KavTestPeerAnswer Read(const KavTestPeerRequest &req)
    {
        TgtReq_IoReadSec h;
        if (req.body.size() < sizeof(h)) {
            return Fail(MOS_RC__INVALID);
        }
        memcpy(&h, req.body.data(), sizeof(h));
        if (!InComb(h.offsetInComb, h.sizeInLbs)) {
            return Fail(MOS_RC__INVALID);
        }
        KavTestPeerAnswer a;
        a.reply = Data(h.combId, h.offsetInComb, h.sizeInLbs);
        std::vector<UINT8> tags((size_t)h.sizeInLbs * 2);
        bool bAll = !bDropGuards_;
        for (UINT32 i = 0; i < h.sizeInLbs && bAll; i++) {
            UINT16 tag = 0;
            bAll = Guard(h.combId, h.offsetInComb + i, &tag);
            memcpy(tags.data() + 2 * i, &tag, 2);
        }
        if (bAll) {
            a.reply.insert(a.reply.end(), tags.begin(), tags.end());
        }
        return a;
    }
    KavTestPeerAnswer Serve(const KavTestPeerRequest &req)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            served_[req.type]++;
            auto it = script_.find(req.type);
            if (it != script_.end() && !it->second.empty()) {
                KavTestPeerAnswer a = it->second.front();
                it->second.pop_front();
                return a;
            }
        }
        switch (req.type) {
        case TGT_MSG_TYPE__IO_WRITE_SEC:
        case TGT_MSG_TYPE__IO_WRITE_SEC_ZERO:
            return Write(req);
        case TGT_MSG_TYPE__TRIM_SEC:
            return Trim(req);
        default:
            return Read(req);
        }
    }

    std::string path_;
    int fd_ = -1;
    std::mutex lock_; // guards every map
    std::map<CombId, UINT64> slots_;
    std::map<std::pair<CombId, UINT32>, UINT16> guards_;
    std::map<UINT32, std::deque<KavTestPeerAnswer>> script_;
    std::map<UINT32, int> served_;
    std::atomic<bool> bDropGuards_{false};
};
