// A copy destination for tests: a handler for KavTestPeer that keeps every
// WRITE_SEC_COPY (2105) O_DIRECT in its own file, in a region per comb and
// tooth version (devVto), so that two versions of one position stay
// apart, and answers with the per-job limits it is given. Scripted answers
// queued for 2105 are given first, one per request, storing nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "net_msg_types.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt_io_flags.h"

constexpr UINT64 KAV_TEST_COPY__REGION_LBS = 1ull << 21; // 1024 teeth
constexpr size_t KAV_TEST_COPY__STAGING_BYTES = 1u << 20;  // the largest copy write: one tooth

class KavTestPeerCopyStore {
public:
    explicit KavTestPeerCopyStore(const std::string &path) : path_(path)
    {
        unlink(path.c_str());
        fd_ = open(path.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
        KAV_PEER__CHECK(fd_ >= 0);
    }
    ~KavTestPeerCopyStore()
    {
        for (UINT8 *p : spare_) {
            free(p);
        }
        close(fd_);
        unlink(path_.c_str());
    }
    KavTestPeerCopyStore(const KavTestPeerCopyStore &) = delete;
    KavTestPeerCopyStore &operator=(const KavTestPeerCopyStore &) = delete;

    void Attach(KavTestPeer *pPeer)
    {
        // The request record keeps the header; the data is in the file.
        pPeer->Handle(
            TGT_MSG_TYPE__IO_WRITE_SEC_COPY, [this](const KavTestPeerRequest &req) { return Serve(req); },
            sizeof(TgtReq_IoWriteSec));
    }
    // The limits every successful reply carries.
    void Limits(UINT32 rebuildLbs, UINT32 rebalanceLbs)
    {
        std::lock_guard<std::mutex> guard(lock_);
        rebuildLbs_ = rebuildLbs;
        rebalanceLbs_ = rebalanceLbs;
    }
    // Every answer waits ms before it goes out.
    void Delay(int ms) { delayMs_ = ms; }
    // The next `times` copy writes get answer.
    void Script(const KavTestPeerAnswer &answer, int times = 1)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < times; i++) {
            script_.push_back(answer);
        }
    }
    // LBs stored so far.
    UINT64 StoredLbs()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return storedLbs_;
    }
    // The stored bytes of a range of one version (zeros where none came).
    std::vector<UINT8> Data(CombId combId, VtoOnDev vto, UINT32 offsetInComb, UINT32 sizeInLbs)
    {
        const size_t bytes = (size_t)sizeInLbs * 512;
        UINT8 *pBuf = Aligned(bytes);
        memset(pBuf, 0, bytes);
        KAV_PEER__CHECK(pread(fd_, pBuf, bytes, Where(combId, vto, offsetInComb)) >= 0);
        std::vector<UINT8> out(pBuf, pBuf + bytes);
        free(pBuf);
        return out;
    }

private:
    static UINT8 *Aligned(size_t bytes)
    {
        void *p = nullptr;
        KAV_PEER__CHECK(posix_memalign(&p, 4096, (bytes + 4095) & ~(size_t)4095) == 0);
        return static_cast<UINT8 *>(p);
    }
    // The O_DIRECT staging buffers (a tooth's worth each) are kept
    // for the next request: a fresh megabyte each time costs its page
    // faults on every copy, which a peer with its own buffer pool never pays.
    UINT8 *Staging()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!spare_.empty()) {
                UINT8 *p = spare_.back();
                spare_.pop_back();
                return p;
            }
        }
        return Aligned(KAV_TEST_COPY__STAGING_BYTES);
    }
    void Unstage(UINT8 *p)
    {
        std::lock_guard<std::mutex> guard(lock_);
        spare_.push_back(p);
    }
    off_t Where(CombId combId, VtoOnDev vto, UINT32 offsetInComb)
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto key = std::make_tuple(combId, (UINT32)vto.vtoId, (UINT32)vto.time);
        auto it = slots_.find(key);
        if (it == slots_.end()) {
            it = slots_.emplace(key, (UINT64)slots_.size()).first;
        }
        return (off_t)((it->second * KAV_TEST_COPY__REGION_LBS + offsetInComb) * 512);
    }
    static KavTestPeerAnswer Code(UINT32 code)
    {
        KavTestPeerAnswer a;
        a.code = code;
        return a;
    }
    KavTestPeerAnswer Serve(const KavTestPeerRequest &req)
    {
        KavTestPeerAnswer a = Store(req);
        a.delayMs = delayMs_;
        return a;
    }
    KavTestPeerAnswer Store(const KavTestPeerRequest &req)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!script_.empty()) {
                KavTestPeerAnswer a = script_.front();
                script_.pop_front();
                return a;
            }
        }
        TgtReq_IoWriteSec h;
        if (req.body.size() < sizeof(h)) {
            return Code(MOS_RC__INVALID);
        }
        memcpy(&h, req.body.data(), sizeof(h));
        const size_t bytes = (size_t)h.sizeInLbs * 512;
        const bool bGuards = (h.flags & TGT_IO_WR__T10DIF_ATTACHED) != 0;
        if (h.sizeInLbs == 0 || (UINT64)h.offsetInComb + h.sizeInLbs > KAV_TEST_COPY__REGION_LBS ||
            req.body.size() != sizeof(h) + bytes + (bGuards ? (size_t)h.sizeInLbs * 2 : 0)) {
            return Code(MOS_RC__INVALID);
        }
        const bool bStaged = bytes <= KAV_TEST_COPY__STAGING_BYTES;
        UINT8 *pBuf = bStaged ? Staging() : Aligned(bytes);
        memcpy(pBuf, req.body.data() + sizeof(h), bytes);
        const bool bOk = pwrite(fd_, pBuf, bytes, Where(h.combId, h.devVto, h.offsetInComb)) == (ssize_t)bytes;
        if (bStaged) {
            Unstage(pBuf);
        } else {
            free(pBuf);
        }
        if (!bOk) {
            return Code(MOS_RC__IO_HARD_ERROR);
        }
        TgtRes_WriteSecCopy rsp = {};
        {
            std::lock_guard<std::mutex> guard(lock_);
            storedLbs_ += h.sizeInLbs;
            rsp.lbsPerRebuildJobLimit = rebuildLbs_;
            rsp.lbsPerRebalanceJobLimit = rebalanceLbs_;
        }
        KavTestPeerAnswer a;
        a.reply.resize(sizeof(rsp));
        memcpy(a.reply.data(), &rsp, sizeof(rsp));
        return a;
    }

    std::string path_;
    int fd_ = -1;
    std::mutex lock_; // guards everything below
    std::map<std::tuple<CombId, UINT32, UINT32>, UINT64> slots_;
    std::deque<KavTestPeerAnswer> script_;
    std::vector<UINT8 *> spare_; // staging buffers of KAV_TEST_COPY__STAGING_BYTES
    UINT32 rebuildLbs_ = 0;
    UINT32 rebalanceLbs_ = 0;
    UINT64 storedLbs_ = 0;
    std::atomic<int> delayMs_{0};
};
