// A peer of the messaging layer made of plain blocking sockets. It writes and
// reads frames byte by byte from the wire layout (offsets and little-endian
// words), never through the layer's own records or builders, so that a test
// compares the layer against the layout rather than against itself. Every
// receive is bounded by a socket time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rawnet {

constexpr size_t kLeadLen = 128;
constexpr size_t kHeaderLen = 28;

// Offsets of the header words.
constexpr size_t kProp = 0, kDataLen = 4, kContext = 8, kGrp = 12, kMsgId = 16, kChan = 20, kInExt = 24;

inline void put32(uint8_t *p, size_t off, uint32_t v)
{
    p[off] = (uint8_t)v;
    p[off + 1] = (uint8_t)(v >> 8);
    p[off + 2] = (uint8_t)(v >> 16);
    p[off + 3] = (uint8_t)(v >> 24);
}

inline uint32_t get32(const uint8_t *p, size_t off)
{
    return (uint32_t)p[off] | ((uint32_t)p[off + 1] << 8) | ((uint32_t)p[off + 2] << 16) |
           ((uint32_t)p[off + 3] << 24);
}

using Lead = std::array<uint8_t, kLeadLen>;

// A NEW_CON block: prop 0x42890441 with the owner type in bits 12-15, the
// 64-bit connection id at bytes 4-11 (low word first), version, time stamp
// and magic number in words 4-6.
inline Lead newCon(uint64_t conId, uint32_t ownerType, uint32_t version, uint32_t timeStamp, uint32_t magic)
{
    Lead b{};
    put32(b.data(), kProp, 0x42890441u | (ownerType & 0xF000u));
    put32(b.data(), 4, (uint32_t)conId);
    put32(b.data(), 8, (uint32_t)(conId >> 32));
    put32(b.data(), kMsgId, version);
    put32(b.data(), kChan, timeStamp);
    put32(b.data(), kInExt, magic);
    return b;
}

inline Lead keepAlive(uint32_t version, uint32_t timeStamp, uint32_t magic)
{
    Lead b{};
    put32(b.data(), kProp, 0x42890641u);
    put32(b.data(), kContext, 1);
    put32(b.data(), kGrp, 1);
    put32(b.data(), kMsgId, version);
    put32(b.data(), kChan, timeStamp);
    put32(b.data(), kInExt, magic);
    return b;
}

inline Lead sslRequest()
{
    Lead b{};
    put32(b.data(), kProp, 0x42890741u);
    return b;
}

// A data frame (type 0x100, 0x200 or 0x300) in the short form when the
// payload is 1..N bytes and bShort, else the full form; returns the bytes.
inline std::vector<uint8_t> dataFrame(uint32_t type, uint32_t context, uint32_t grp, uint32_t msgId,
                                      const std::vector<uint8_t> &payload, bool bShort)
{
    const uint32_t len = (uint32_t)payload.size();
    const bool shortForm = bShort && len > 0;
    const uint32_t inExt = shortForm ? (len < 100 ? len : 100) : 0;
    std::vector<uint8_t> out(shortForm ? kHeaderLen : kLeadLen, 0);
    put32(out.data(), kProp, 0x42890041u | type);
    put32(out.data(), kDataLen, len);
    put32(out.data(), kContext, context);
    put32(out.data(), kGrp, grp);
    put32(out.data(), kMsgId, msgId);
    put32(out.data(), kInExt, inExt);
    out.insert(out.end(), payload.begin(), payload.end());
    if (shortForm && len < 100) {
        out.resize(out.size() + (100 - len), 0);
    }
    return out;
}

class Client {
public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { Close(); }

    // Connects to ip:port, binding the source address first when given
    // (127.0.0.2 makes a second peer address). Receives time out after
    // timeoutMs.
    bool Connect(const char *ip, uint16_t port, const char *srcIp = nullptr, int timeoutMs = 3000)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            return false;
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (srcIp != nullptr) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            inet_pton(AF_INET, srcIp, &src.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0) {
                return false;
            }
        }
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        inet_pton(AF_INET, ip, &dst.sin_addr);
        return connect(fd_, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) == 0;
    }

    void Adopt(int fd, int timeoutMs = 3000)
    {
        fd_ = fd;
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    bool Send(const uint8_t *p, size_t len)
    {
        while (len > 0) {
            ssize_t n = send(fd_, p, len, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            p += n;
            len -= (size_t)n;
        }
        return true;
    }
    bool Send(const Lead &b) { return Send(b.data(), b.size()); }
    bool Send(const std::vector<uint8_t> &b) { return Send(b.data(), b.size()); }

    // Exactly len bytes, false on time-out or close.
    bool Recv(uint8_t *p, size_t len)
    {
        while (len > 0) {
            ssize_t n = recv(fd_, p, len, 0);
            if (n <= 0) {
                return false;
            }
            p += n;
            len -= (size_t)n;
        }
        return true;
    }
    bool RecvLead(Lead *pLead) { return Recv(pLead->data(), pLead->size()); }

    // Reads lead blocks until one is not a keep-alive; false on time-out.
    bool RecvSkippingKeepAlives(Lead *pLead)
    {
        for (;;) {
            if (!RecvLead(pLead)) {
                return false;
            }
            if ((get32(pLead->data(), kProp) & 0xF00u) != 0x600u) {
                return true;
            }
        }
    }

    // Whether the peer closed the socket within timeoutMs (data read meanwhile
    // is discarded).
    bool ClosedWithin(int timeoutMs)
    {
        uint8_t scratch[4096];
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0) {
                ssize_t n = recv(fd_, scratch, sizeof(scratch), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    return true;
                }
            }
        }
        return false;
    }

    void Close()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace rawnet
