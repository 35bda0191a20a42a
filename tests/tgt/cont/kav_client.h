// A data client of a running kav over a plain socket on 127.0.0.1: by
// default the owner data client (INI) of a settable version, on the client
// I/O group 22; as owner data server (TGT) it sends the peer types on the
// peer groups, or any raw buffer. Records are written byte by byte from the
// wire layout of the data-path records, never through the server's own
// structs. It keeps up to 64 requests in flight and matches replies by
// message id. Written data is a per-LB pattern stamped with the comb, the
// LB's offset in the comb and a seed, so that a read shows which LB it
// returned.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../net/net_raw_client.h"
#include "cont/cont_net.h"
#include "mos_t10dif.h"
#include "net/net_frame.h"
#include "net_msg_types.h"
#include "tgt_io_flags.h"

constexpr uint32_t KAV_CLIENT__MAX_IN_FLIGHT = 64;
constexpr uint32_t KAV_CLIENT__LB = 512;
constexpr uint32_t KAV_CLIENT__RECORD = 100;
// Replies can wait behind the server's device I/O on a loaded machine.
constexpr int KAV_CLIENT__REPLY_LIMIT_MS = 30000;

struct KavClientReply {
    uint32_t msgId = 0;
    uint32_t code = 0;
    std::vector<uint8_t> payload;
    bool bReceived = false;
};

// The fields of a client read, write or trim record (offsets 0 to 56).
struct KavClientIo {
    uint64_t combId = 0;
    uint32_t sizeInLbs = 0;
    uint32_t offsetInComb = 0;
    uint64_t combGenNum = 0;
    uint64_t volId = 0;
    uint64_t volGenNum = 0;
    uint64_t scsiGenNum = 0;
    uint64_t regKey = 0;
    uint32_t flags = 0;
};

class KavClient {
public:
    static constexpr uint32_t kRequest = 0x200;
    static constexpr uint32_t kReply = 0x300;

    // Connects as conId of ownerType (NET_OWNER_TYPE__INI by default) and
    // version. A data client's version reaches the server only through a
    // keep-alive, so one follows the connection block at once, ahead of
    // any request.
    bool Open(uint16_t port, uint64_t conId, uint32_t version = 0x01280000u,
              uint32_t ownerType = NET_OWNER_TYPE__INI)
    {
        const uint32_t magic = (uint32_t)conId | 1u;
        keepAlive_ = rawnet::keepAlive(version, 0x5150, magic);
        return c_.Connect("127.0.0.1", port, nullptr, KAV_CLIENT__REPLY_LIMIT_MS) &&
               c_.Send(rawnet::newCon(conId, ownerType, version, 0x5150, magic)) && c_.Send(keepAlive_);
    }
    void Close() { c_.Close(); }

    // ---- Records, from the wire layout --------------------------------------------
    static void Put64(std::vector<uint8_t> &r, size_t off, uint64_t v)
    {
        rawnet::put32(r.data(), off, (uint32_t)v);
        rawnet::put32(r.data(), off + 4, (uint32_t)(v >> 32));
    }
    // The 24 bytes every read and write record begins with.
    static std::vector<uint8_t> RangeRecord(uint64_t combId, uint32_t offsetInComb, uint32_t sizeInLbs,
                                            uint64_t combGen)
    {
        std::vector<uint8_t> r(KAV_CLIENT__RECORD, 0);
        Put64(r, 0, combId);
        rawnet::put32(r.data(), 8, sizeInLbs);
        rawnet::put32(r.data(), 12, offsetInComb);
        Put64(r, 16, combGen);
        return r;
    }
    // TgtReq_IoRead / TgtReq_IoWrite (2101, 2103, 2107, 2109).
    static std::vector<uint8_t> IoRecord(const KavClientIo &io)
    {
        std::vector<uint8_t> r = RangeRecord(io.combId, io.offsetInComb, io.sizeInLbs, io.combGenNum);
        Put64(r, 24, io.volId);
        Put64(r, 32, io.volGenNum);
        Put64(r, 40, io.scsiGenNum);
        Put64(r, 48, io.regKey);
        rawnet::put32(r.data(), 56, io.flags);
        return r;
    }
    // TgtReq_Trim (2110): no size, the tooth at offsetInComb.
    static std::vector<uint8_t> TrimRecord(const KavClientIo &io)
    {
        std::vector<uint8_t> r(KAV_CLIENT__RECORD, 0);
        Put64(r, 0, io.combId);
        rawnet::put32(r.data(), 12, io.offsetInComb);
        Put64(r, 16, io.combGenNum);
        Put64(r, 24, io.volId);
        Put64(r, 32, io.volGenNum);
        Put64(r, 40, io.scsiGenNum);
        Put64(r, 48, io.regKey);
        return r;
    }
    // TgtReq_IoReadSec (2102) and TgtReq_CheckForError (2112, word 32 is
    // bReturnChecksum).
    static std::vector<uint8_t> ReadSecRecord(uint64_t combId, uint32_t offsetInComb, uint32_t sizeInLbs,
                                              uint64_t combGen, uint32_t vtoId, uint32_t time, uint32_t word32)
    {
        std::vector<uint8_t> r = RangeRecord(combId, offsetInComb, sizeInLbs, combGen);
        rawnet::put32(r.data(), 24, vtoId);
        rawnet::put32(r.data(), 28, time);
        rawnet::put32(r.data(), 32, word32);
        return r;
    }
    // TgtReq_IoWriteSec (2104, 2105, 2108).
    static std::vector<uint8_t> WriteSecRecord(uint64_t combId, uint32_t offsetInComb, uint32_t sizeInLbs,
                                               uint64_t combGen, uint32_t copyReason, uint32_t vtoId, uint32_t time,
                                               uint32_t flags)
    {
        std::vector<uint8_t> r = RangeRecord(combId, offsetInComb, sizeInLbs, combGen);
        rawnet::put32(r.data(), 24, copyReason);
        rawnet::put32(r.data(), 28, vtoId);
        rawnet::put32(r.data(), 32, time);
        rawnet::put32(r.data(), 36, flags);
        return r;
    }
    // TgtReq_TrimSec (2111).
    static std::vector<uint8_t> TrimSecRecord(uint64_t combId, uint32_t offsetInComb, uint64_t combGen,
                                              uint32_t vtoId, uint32_t time)
    {
        std::vector<uint8_t> r(KAV_CLIENT__RECORD, 0);
        Put64(r, 0, combId);
        Put64(r, 8, combGen);
        rawnet::put32(r.data(), 16, vtoId);
        rawnet::put32(r.data(), 20, time);
        rawnet::put32(r.data(), 24, offsetInComb);
        return r;
    }

    // ---- Data ---------------------------------------------------------------------------
    // sizeInLbs LB of the pattern: every 8-byte word of LB i holds comb,
    // offset of the LB in the comb, seed and the word's index.
    static std::vector<uint8_t> Pattern(uint64_t combId, uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t seed)
    {
        std::vector<uint8_t> d((size_t)sizeInLbs * KAV_CLIENT__LB);
        for (uint32_t lb = 0; lb < sizeInLbs; lb++) {
            for (uint32_t w = 0; w < KAV_CLIENT__LB / 8; w++) {
                const uint64_t v = (combId * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)(offsetInComb + lb) << 20) ^
                                   ((uint64_t)seed << 44) ^ w;
                memcpy(&d[(size_t)lb * KAV_CLIENT__LB + w * 8], &v, 8);
            }
        }
        return d;
    }
    // The first LB of data that is not the pattern, or -1.
    static int FirstWrongLb(const std::vector<uint8_t> &data, uint64_t combId, uint32_t offsetInComb, uint32_t seed)
    {
        return FirstDifferentLb(data, Pattern(combId, offsetInComb, (uint32_t)(data.size() / KAV_CLIENT__LB), seed));
    }
    // The first LB where got and want differ; -2 when their sizes differ.
    static int FirstDifferentLb(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
    {
        if (got.size() != want.size()) {
            return -2;
        }
        for (size_t lb = 0; lb * KAV_CLIENT__LB < got.size(); lb++) {
            if (memcmp(&got[lb * KAV_CLIENT__LB], &want[lb * KAV_CLIENT__LB], KAV_CLIENT__LB) != 0) {
                return (int)lb;
            }
        }
        return -1;
    }
    // One guard per LB, little-endian.
    static std::vector<uint8_t> Guards(const std::vector<uint8_t> &data)
    {
        const uint32_t lbs = (uint32_t)(data.size() / KAV_CLIENT__LB);
        std::vector<T10Dif> g(lbs);
        mosT10Dif_GenT10DIF(data.data(), g.data(), 0, 0, 0, lbs);
        std::vector<uint8_t> out(lbs * sizeof(T10Dif));
        memcpy(out.data(), g.data(), out.size());
        return out;
    }

    // ---- Requests -----------------------------------------------------------------------
    // Sends a request of type to grp with payload (the first 100 bytes travel
    // in the lead block); its message id.
    uint32_t Send(uint32_t type, uint32_t grp, const std::vector<uint8_t> &payload)
    {
        const uint32_t msgId = nextMsgId_++;
        sent_[msgId] = true;
        EXPECT_TRUE(c_.Send(rawnet::dataFrame(kRequest, type, grp, msgId, payload, true))) << "type " << type;
        return msgId;
    }
    // Send without the expectation: false when the socket refused it (a
    // server killed on purpose); *pMsgId is the message id either way.
    bool TrySend(uint32_t type, uint32_t grp, const std::vector<uint8_t> &payload, uint32_t *pMsgId)
    {
        *pMsgId = nextMsgId_++;
        sent_[*pMsgId] = true;
        return c_.Send(rawnet::dataFrame(kRequest, type, grp, *pMsgId, payload, true));
    }
    // The next reply (keep-alives skipped) with its payload. While it waits
    // the client sends keep-alives as a real one does (a server drops a
    // connection silent for two seconds, and on a loaded machine a reply
    // can take longer), on pAlsoAlive too: a connection of the same caller
    // left silent meanwhile.
    bool Recv(KavClientReply *pReply, KavClient *pAlsoAlive = nullptr)
    {
        rawnet::Lead lead;
        do {
            if (!WaitReadable(pAlsoAlive) || !c_.RecvLead(&lead)) {
                return false;
            }
        } while ((rawnet::get32(lead.data(), rawnet::kProp) & 0xF00u) == 0x600u);
        if ((rawnet::get32(lead.data(), rawnet::kProp) & 0xF00u) != kReply) {
            return false;
        }
        pReply->msgId = rawnet::get32(lead.data(), rawnet::kMsgId);
        pReply->code = rawnet::get32(lead.data(), rawnet::kContext);
        const uint32_t len = rawnet::get32(lead.data(), rawnet::kDataLen);
        const uint32_t inExt = rawnet::get32(lead.data(), rawnet::kInExt);
        pReply->payload.assign(lead.begin() + rawnet::kHeaderLen, lead.begin() + rawnet::kHeaderLen + inExt);
        std::vector<uint8_t> rest(len - inExt);
        if (!rest.empty() && !c_.Recv(rest.data(), rest.size())) {
            return false;
        }
        pReply->payload.insert(pReply->payload.end(), rest.begin(), rest.end());
        pReply->bReceived = sent_.erase(pReply->msgId) == 1;
        return pReply->bReceived;
    }
    bool SendKeepAlive() { return c_.Send(keepAlive_); }
    KavClientReply Call(uint32_t type, uint32_t grp, const std::vector<uint8_t> &payload)
    {
        const uint32_t msgId = Send(type, grp, payload);
        KavClientReply r;
        EXPECT_TRUE(Recv(&r)) << "no reply to type " << type;
        EXPECT_EQ(r.msgId, msgId);
        return r;
    }
    // Sends every request, at most maxInFlight (up to 64) at once, and gives
    // the replies in the order of the requests.
    std::vector<KavClientReply> Pipeline(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &reqs,
                                         uint32_t grp = CONT_NET__RECV_GROUP__INI_IO,
                                         uint32_t maxInFlight = KAV_CLIENT__MAX_IN_FLIGHT)
    {
        std::vector<uint32_t> ids;
        std::map<uint32_t, KavClientReply> got;
        size_t next = 0;
        while (got.size() < reqs.size()) {
            while (next < reqs.size() && next - got.size() < std::min(maxInFlight, KAV_CLIENT__MAX_IN_FLIGHT)) {
                ids.push_back(Send(reqs[next].first, grp, reqs[next].second));
                next++;
            }
            KavClientReply r;
            if (!Recv(&r)) {
                ADD_FAILURE() << "reply missing after " << got.size() << " of " << reqs.size();
                break;
            }
            got[r.msgId] = r;
        }
        std::vector<KavClientReply> out;
        for (uint32_t id : ids) {
            out.push_back(got[id]);
        }
        return out;
    }

    // ---- The client's I/O ------------------------------------------------------------
    KavClientReply Read(const KavClientIo &io) { return Call(TGT_MSG_TYPE__IO_READ_PRI, kGroup, IoRecord(io)); }
    // A write of data, with guards when io.flags carries the attached bit.
    static std::vector<uint8_t> WritePayload(const KavClientIo &io, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> p = IoRecord(io);
        p.insert(p.end(), data.begin(), data.end());
        if (io.flags & TGT_IO_WR__T10DIF_ATTACHED) {
            const std::vector<uint8_t> g = Guards(data);
            p.insert(p.end(), g.begin(), g.end());
        }
        return p;
    }
    KavClientReply Write(const KavClientIo &io, const std::vector<uint8_t> &data)
    {
        return Call(TGT_MSG_TYPE__IO_WRITE_PRI, kGroup, WritePayload(io, data));
    }
    KavClientReply WriteZero(const KavClientIo &io) { return Call(TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, kGroup, IoRecord(io)); }
    // Compare half then write half, each of io.sizeInLbs.
    KavClientReply TestAndSet(const KavClientIo &io, const std::vector<uint8_t> &cmp, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> both = cmp;
        both.insert(both.end(), data.begin(), data.end());
        return Call(TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, kGroup, WritePayload(io, both));
    }
    KavClientReply Trim(const KavClientIo &io) { return Call(TGT_MSG_TYPE__TRIM_PRI, kGroup, TrimRecord(io)); }

    rawnet::Client &Socket() { return c_; }

private:
    static constexpr uint32_t kGroup = CONT_NET__RECV_GROUP__INI_IO;
    // Until the socket has something to read, a keep-alive every half
    // second (on pAlsoAlive too); false when the reply limit passes or the
    // socket fails.
    bool WaitReadable(KavClient *pAlsoAlive)
    {
        constexpr int kEveryMs = 500;
        for (int waited = 0; waited < KAV_CLIENT__REPLY_LIMIT_MS; waited += kEveryMs) {
            pollfd pfd{c_.Fd(), POLLIN, 0};
            const int n = poll(&pfd, 1, kEveryMs);
            if (n > 0) {
                return true;
            }
            if ((n < 0 && errno != EINTR) || !SendKeepAlive()) {
                return false;
            }
            if (pAlsoAlive != nullptr) {
                (void)pAlsoAlive->SendKeepAlive();
            }
        }
        return false;
    }

    rawnet::Client c_;
    rawnet::Lead keepAlive_{};
    uint32_t nextMsgId_ = 1;
    std::map<uint32_t, bool> sent_;
};
