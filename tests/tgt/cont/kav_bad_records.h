// Malformed data-path requests of every type: truncated, oversized and
// inconsistent records, ranges past the comb or across a tooth, flag
// combinations no request may carry, and types the data path does not
// serve. Each is refused with its code before any lock or device work,
// whatever the comb holds, so the table runs against an empty server and
// against the primary of a mirror pair alike.
#pragma once

#include <cstdint>
#include <vector>

#include "raid/raid.h"
#include "tgt/cont/kav_client.h"

// One malformed request: who sends it (a data server, or the data client),
// its type, group and payload, and its answer.
struct KavBadRecord {
    const char *pName;
    bool bFromPeer;
    uint32_t type;
    uint32_t grp;
    std::vector<uint8_t> payload;
    uint32_t code;
};

// The table for comb base.combId (of combLbs LB), the other fields of
// base filled into every client record.
inline std::vector<KavBadRecord> KavBadRecords(const KavClientIo &base, uint32_t combLbs)
{
    constexpr uint32_t kIni = CONT_NET__RECV_GROUP__INI_IO;
    constexpr uint32_t kPeer = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
    constexpr uint32_t kCopy = CONT_NET__RECV_GROUP__TGT_IO_COPY;
    const uint32_t inval = MOS_RC__INVALID;
    const uint32_t unknown = MOS_RC__UNKNOWN_MSG;
    const uint64_t comb = base.combId;
    auto io = [&](uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t flags = 0) {
        KavClientIo r = base;
        r.offsetInComb = offsetInComb;
        r.sizeInLbs = sizeInLbs;
        r.flags = flags;
        return r;
    };
    auto withData = [](std::vector<uint8_t> rec, size_t dataBytes) {
        rec.resize(rec.size() + dataBytes, 0x5A);
        return rec;
    };
    const std::vector<uint8_t> rec8 = KavClient::IoRecord(io(16, 8));
    auto write = [&](const KavClientIo &w, size_t dataBytes) { return withData(KavClient::IoRecord(w), dataBytes); };
    auto copy = [&](uint32_t reason) {
        return withData(KavClient::WriteSecRecord(comb, 0, 8, 1, reason, 1, 1, 0), 8 * 512);
    };
    return {
        {"read record truncated", false, TGT_MSG_TYPE__IO_READ_PRI, kIni, std::vector<uint8_t>(50, 0), inval},
        {"read record oversized", false, TGT_MSG_TYPE__IO_READ_PRI, kIni, withData(rec8, 50), inval},
        {"read of 2^32-1 LB", false, TGT_MSG_TYPE__IO_READ_PRI, kIni, KavClient::IoRecord(io(0, 0xFFFFFFFFu)), inval},
        {"read wrapping past the comb", false, TGT_MSG_TYPE__IO_READ_PRI, kIni,
         KavClient::IoRecord(io(0xFFFFFFF8u, 16)), inval},
        {"read past the comb", false, TGT_MSG_TYPE__IO_READ_PRI, kIni, KavClient::IoRecord(io(combLbs, 8)), inval},
        {"read across a tooth", false, TGT_MSG_TYPE__IO_READ_PRI, kIni, KavClient::IoRecord(io(2040, 16)), inval},
        {"read over 2048 LB", false, TGT_MSG_TYPE__IO_READ_PRI, kIni, KavClient::IoRecord(io(0, 4096)), inval},
        {"write shorter than its record", false, TGT_MSG_TYPE__IO_WRITE_PRI, kIni, write(io(0, 16), 8 * 512), inval},
        {"write of a partial LB", false, TGT_MSG_TYPE__IO_WRITE_PRI, kIni, write(io(0, 8), 8 * 512 + 1), inval},
        {"write without data", false, TGT_MSG_TYPE__IO_WRITE_PRI, kIni, rec8, inval},
        {"write across a tooth", false, TGT_MSG_TYPE__IO_WRITE_PRI, kIni, write(io(2044, 8), 8 * 512), inval},
        {"write past the comb", false, TGT_MSG_TYPE__IO_WRITE_PRI, kIni, write(io(combLbs - 4, 8), 8 * 512), inval},
        {"write with both guard flags", false, TGT_MSG_TYPE__IO_WRITE_PRI, kIni,
         write(io(0, 8, TGT_IO_WR__T10DIF_ATTACHED | TGT_IO_WR__T10DIF_ATTACH_FAIL), 8 * 514), inval},
        {"zero write that failed to attach guards", false, TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, kIni,
         KavClient::IoRecord(io(0, 8, TGT_IO_WR__T10DIF_ATTACH_FAIL)), inval},
        {"zero write with data", false, TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, kIni, write(io(0, 8), 8 * 512), inval},
        {"test-and-set of one half", false, TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, kIni, write(io(0, 8), 8 * 512), inval},
        {"test-and-set of an odd size", false, TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, kIni, write(io(0, 8), 17 * 512),
         inval},
        {"trim not at a tooth start", false, TGT_MSG_TYPE__TRIM_PRI, kIni, KavClient::TrimRecord(io(8, 0)), inval},
        {"trim past the comb", false, TGT_MSG_TYPE__TRIM_PRI, kIni, KavClient::TrimRecord(io(combLbs, 0)), inval},
        {"trim record truncated", false, TGT_MSG_TYPE__TRIM_PRI, kIni, std::vector<uint8_t>(60, 0), inval},
        {"a control type on the data path", false, 2007, kIni, rec8, unknown},
        {"an unlisted data type", false, 2150, kIni, rec8, unknown},
        {"a client type", false, 3001, kIni, rec8, unknown},
        {"copy write of reason none", true, TGT_MSG_TYPE__IO_WRITE_SEC_COPY, kCopy, copy(COPY_TYPE__NONE), inval},
        {"copy write of reason 8", true, TGT_MSG_TYPE__IO_WRITE_SEC_COPY, kCopy, copy(COPY_TYPE__COUNT), inval},
        {"mirrored write shorter than its record", true, TGT_MSG_TYPE__IO_WRITE_SEC, kPeer,
         withData(KavClient::WriteSecRecord(comb, 0, 16, 1, 0, 1, 1, 0), 8 * 512), inval},
        {"secondary read truncated", true, TGT_MSG_TYPE__IO_READ_SEC, kPeer, std::vector<uint8_t>(40, 0), inval},
        {"secondary read across a tooth", true, TGT_MSG_TYPE__IO_READ_SEC, kPeer,
         KavClient::ReadSecRecord(comb, 2047, 2, 1, 1, 1, 0), inval},
        {"secondary trim not at a tooth start", true, TGT_MSG_TYPE__TRIM_SEC, kPeer,
         KavClient::TrimSecRecord(comb, 100, 1, 1, 1), inval},
        {"check read past the comb", true, TGT_MSG_TYPE__CHECK_FOR_ERROR, kPeer,
         KavClient::ReadSecRecord(comb, combLbs, 8, 1, 1, 1, 1), inval},
    };
}
