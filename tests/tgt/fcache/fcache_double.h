// A stand-in for the flash read-cache driver, for tests of a running kav:
// it listens on a Unix socket that kav reaches through KAV_FCACHE_DOUBLE,
// answers the control device's commands and the device-number lookups, and
// records every command it received, bytes as they came.
//
// It reads and writes the command records only through the driver's byte
// offsets (never through the server's structs), checks their sizes and
// header, keeps the cache pool and its sources, fills the statistics, and
// can answer busy, refuse a command, report another interface version,
// start with a cache left running by an earlier process, or report
// statistics that cannot be trusted.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Plays the driver over a socket, with one thread accepting and one more for each connection. A
// request is a kind word, a payload length and the payload: kind 2 looks up a device number by
// path, kind 3 opens the control device, and other kinds are commands, accepted once the open has
// succeeded. A command is checked, refused if the test asked for that, applied to the pool and
// sources, logged and sent back with its record rewritten. The test steers and reads the same
// state from its own thread, under the same lock. Stop, also called by the destructor, ends the
// threads.
class FcacheDouble {
public:
    // The driver's command numbers and sizes, as its interface fixes them.
    static constexpr uint32_t GET_VERSION = 116, START_CACHE = 1101, STOP_CACHE = 1102, STATS = 1104,
                              START_SOURCE = 1105, STOP_SOURCE = 1106;
    // Sizes of the record alone; the 24-byte header comes before it in the payload.
    static constexpr uint32_t VERSION_REC = 72, POOL_REC = 2776, STATS_REC = 59360, SOURCE_REC = 296;
    // Sent in the header's status word while the result stays 0, so busy differs from a command
    // that failed.
    static constexpr uint32_t BUSY = 0x800F;

    struct Cmd {
        uint32_t command;
        std::vector<uint8_t> header; // 24 bytes
        // The record as it arrived; the answer is built in another copy.
        std::vector<uint8_t> rec;
        // True for a malformed command, one refused on the test's request, and one that failed on
        // its own, such as a second START_CACHE.
        bool bRefused;
    };
    struct Dev {
        uint64_t handle;
        std::string name;
        uint64_t size;
    };

    explicit FcacheDouble(const std::string &socketPath) : path_(socketPath)
    {
        // A socket file left at this path would make bind fail.
        unlink(path_.c_str());
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // A name that does not fit is refused rather than cut: kav would
        // look for the whole name and find nothing.
        bound_ = path_.size() < sizeof(addr.sun_path);
        // Copies one byte less than the array, which was zeroed, so the name stays terminated.
        strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        // A name that is too long skips bind altogether. The constructor does not report failure;
        // the test asks Listening().
        bound_ = bound_ && bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
                 listen(listenFd_, 16) == 0;
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }
    ~FcacheDouble() { Stop(); }
    // A socket name for one stand-in that fits a Unix socket address
    // however deep the tree is checked out (a test's own folder may not).
    static std::string SocketPath()
    {
        // The process id separates test processes and the counter separates doubles in one
        // process: qc_4242_0.sock, then qc_4242_1.sock.
        static std::atomic<unsigned> next{0};
        return std::string(KAV_TEST_TMP) + "/qc_" + std::to_string(getpid()) + "_" + std::to_string(next++) + ".sock";
    }
    bool Listening() const { return bound_; }

    // Closes the socket and every connection: the control device is gone.
    void Stop()
    {
        // A test may stop the double itself and the destructor calls again; the second call finds
        // the flag set and returns.
        if (stop_.exchange(true)) {
            return;
        }
        // With the accept thread gone, nobody polls the socket closed next and no connection
        // thread can be added to the list.
        acceptThread_.join();
        close(listenFd_);
        unlink(path_.c_str());
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(lock_);
            // The threads are moved out under the lock but joined without it, because they may
            // need the lock to finish.
            threads.swap(connThreads_);
        }
        for (std::thread &t : threads) {
            t.join();
        }
    }

    // ---- What the test sets ----------------------------------------------------------
    void SetDevice(const std::string &path, uint64_t handle, uint64_t size = 0)
    {
        std::lock_guard<std::mutex> g(lock_);
        // A path set again gets the new handle and size. The size turns up later in the
        // statistics, when a cache is started on that handle.
        devnums_[path] = {handle, path, size};
    }
    void ForgetDevice(const std::string &path)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Lookups of the path fail from now on; a cache or source already running on the device
        // stays.
        devnums_.erase(path);
    }
    void SetVersion(uint64_t v)
    {
        std::lock_guard<std::mutex> g(lock_);
        version_ = v;
    }
    // Without a control device every open is refused.
    void SetControlDevice(bool bPresent)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Applies to later opens; a connection that is already open keeps working.
        bControlDevice_ = bPresent;
    }
    void AnswerBusy(int times)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only STATS answers busy, and each busy answer uses up one.
        busyLeft_ = times;
    }
    // The next `times` commands of that number fail (-1: every one).
    void Refuse(uint32_t command, int times = -1)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Replaces an earlier setting for the command; 0 ends the refusals.
        refuse_[command] = times;
    }
    // A cache and sources left running by an earlier process.
    void StartWith(const std::vector<Dev> &cacheDevs, const std::vector<Dev> &sources, uint32_t opmodeOverride)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Sets the state directly, so no START_CACHE or START_SOURCE appears in the log for these
        // devices.
        poolRunning_ = true;
        cacheDevs_ = cacheDevs;
        sources_ = sources;
        opmodeOverride_ = opmodeOverride;
        // In bytes; the statistics report it as 4096 / 1024 = 4.
        pageSizeBytes_ = 4096;
        maxIo_ = 64;
    }
    // The monitor's stuck-I/O counter of the running cache device with that handle.
    void SetStuck(uint64_t handle, uint64_t value)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Looked up by handle when statistics are filled, so it may be set before the cache starts
        // and stays until set again.
        stuck_[handle] = value;
    }
    // Statistics the server cannot trust: counts above a configuration's,
    // a device of the wrong kind, a device the server does not know.
    enum class Corrupt { NONE, TOO_MANY_CACHE_DEVS, TOO_MANY_SOURCES, WRONG_KIND, UNKNOWN_DEVICE };
    void SetCorrupt(Corrupt c)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Stays in force until set back to NONE. It distorts the answers, not the pool that the
        // double keeps.
        corrupt_ = c;
    }

    // ---- What the test reads ------------------------------------------------------------
    std::vector<Cmd> Commands()
    {
        std::lock_guard<std::mutex> g(lock_);
        return log_;
    }
    std::vector<Cmd> Commands(uint32_t command)
    {
        std::vector<Cmd> out;
        for (const Cmd &c : Commands()) {
            if (c.command == command) {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t Count(uint32_t command) { return Commands(command).size(); }
    bool WaitCount(uint32_t command, size_t n, int limitMs)
    {
        // Counts from the double's start and includes refused commands, so a test waiting for one
        // more adds to an earlier Count.
        return WaitFor([&] { return Count(command) >= n; }, limitMs);
    }
    bool WaitFor(const std::function<bool()> &pred, int limitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        // The condition is tested before the deadline, so even a limit of 0 checks once. It runs
        // without the lock, which lets it call the reading methods.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool PoolRunning()
    {
        std::lock_guard<std::mutex> g(lock_);
        return poolRunning_;
    }
    std::vector<Dev> Sources()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sources_;
    }
    // Connections opened as the control device, open now.
    int OpenControls()
    {
        std::lock_guard<std::mutex> g(lock_);
        return openControls_;
    }
    // Anything the double had to refuse as malformed (size, header).
    std::vector<std::string> Malformed()
    {
        std::lock_guard<std::mutex> g(lock_);
        return malformed_;
    }

    // ---- Little-endian fields at byte offsets ---------------------------------------------
    static uint32_t U32(const std::vector<uint8_t> &b, size_t off)
    {
        // Copied byte by byte, so the offset need not be aligned. Nothing is checked here: off + 4
        // must lie within the buffer.
        uint32_t v = 0;
        memcpy(&v, b.data() + off, 4);
        return v;
    }
    static uint64_t U64(const std::vector<uint8_t> &b, size_t off)
    {
        uint64_t v = 0;
        memcpy(&v, b.data() + off, 8);
        return v;
    }
    static std::string Str(const std::vector<uint8_t> &b, size_t off, size_t maxLen)
    {
        // Ends at the first zero byte, or after maxLen bytes when the field has none.
        return std::string(reinterpret_cast<const char *>(b.data() + off),
                           strnlen(reinterpret_cast<const char *>(b.data() + off), maxLen));
    }
    static void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }
    static void Put64(std::vector<uint8_t> &b, size_t off, uint64_t v) { memcpy(b.data() + off, &v, 8); }
    static void PutStr(std::vector<uint8_t> &b, size_t off, const std::string &s, size_t maxLen)
    {
        // Writes at most maxLen - 1 bytes and no terminator, so the byte after the name keeps what
        // the record already held.
        memcpy(b.data() + off, s.data(), std::min(s.size(), maxLen - 1));
    }

private:
    void AcceptLoop()
    {
        while (!stop_) {
            struct pollfd p = {listenFd_, POLLIN, 0};
            // Wakes every 50 ms even without a connection, so that Stop is noticed and its join
            // returns.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // The list is shared with Stop. The new thread may have to wait for this lock, which
            // is let go at the end of the loop body.
            std::lock_guard<std::mutex> g(lock_);
            connThreads_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    bool RecvAll(int fd, void *pBuf, size_t len)
    {
        uint8_t *p = static_cast<uint8_t *>(pBuf);
        // A stream may deliver a message in pieces, so this reads until len bytes are there. It
        // fails on stop, on an error and when the other side has closed; a length of 0 succeeds at
        // once.
        while (len > 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            const int r = poll(&pf, 1, 50);
            // Looked at after each wait of at most 50 ms, so an idle connection cannot hold up
            // Stop.
            if (stop_) {
                return false;
            }
            if (r <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, p, len, 0);
            if (n <= 0) {
                return false;
            }
            p += n;
            len -= (size_t)n;
        }
        return true;
    }
    static void SendAll(int fd, const void *pBuf, size_t len)
    {
        const uint8_t *p = static_cast<const uint8_t *>(pBuf);
        while (len > 0) {
            // Without MSG_NOSIGNAL, writing to a connection that kav has closed would raise
            // SIGPIPE and end the test process.
            const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
            if (n <= 0) {
                // Gives up silently; the next read on the connection then ends its thread.
                return;
            }
            p += n;
            len -= (size_t)n;
        }
    }
    void Answer(int fd, int32_t result, const std::vector<uint8_t> &body)
    {
        const uint32_t len = (uint32_t)body.size();
        // Result, body length, body. A device lookup answers with 8 + 8 = 16 bytes.
        std::vector<uint8_t> out(8 + body.size());
        memcpy(out.data(), &result, 4);
        memcpy(out.data() + 4, &len, 4);
        memcpy(out.data() + 8, body.data(), body.size());
        SendAll(fd, out.data(), out.size());
    }
    void Serve(int fd)
    {
        // Belongs to this connection: each one has to open the control device for itself.
        bool bControl = false;
        for (;;) {
            uint32_t hdr[2];
            // hdr[0] is the kind and hdr[1] the payload length. The largest payload is a
            // statistics command, 24 + 59360 bytes; a longer one ends the connection before any
            // memory is taken for it.
            if (!RecvAll(fd, hdr, sizeof(hdr)) || hdr[1] > 24 + STATS_REC) {
                break;
            }
            std::vector<uint8_t> payload(hdr[1]);
            if (!RecvAll(fd, payload.data(), payload.size())) {
                break;
            }
            if (hdr[0] == 2) {
                // Stands for "not found" and is answered with result -1, so it cannot be used as a
                // device's handle.
                uint64_t num = UINT64_MAX;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    // The payload is the bare path; its length comes from the request and not from
                    // a terminator.
                    auto it = devnums_.find(std::string(payload.begin(), payload.end()));
                    if (it != devnums_.end()) {
                        num = it->second.handle;
                    }
                }
                std::vector<uint8_t> body(8);
                Put64(body, 0, num);
                Answer(fd, num == UINT64_MAX ? -1 : 0, body);
                continue;
            }
            if (hdr[0] == 3) {
                std::lock_guard<std::mutex> g(lock_);
                bControl = bControlDevice_;
                // Taken back when this connection ends, which is how OpenControls can show that
                // kav has closed its handle.
                openControls_ += bControl ? 1 : 0;
                Answer(fd, bControl ? 0 : -1, std::vector<uint8_t>(8, 0));
                continue;
            }
            if (!bControl) {
                malformed_.push_back("command before open");
                break;
            }
            int32_t result = Ioctl(payload);
            // The payload goes back even when the command fails; on an early refusal it is
            // unchanged.
            Answer(fd, result, payload);
        }
        if (bControl) {
            std::lock_guard<std::mutex> g(lock_);
            openControls_--;
        }
        close(fd);
    }

    // One command: the header (24 bytes) and its record, rewritten in place.
    int32_t Ioctl(std::vector<uint8_t> &msg)
    {
        // Held for the whole command, so the helpers called below take no lock, and the test never
        // sees a command half applied.
        std::lock_guard<std::mutex> g(lock_);
        if (msg.size() < 24) {
            malformed_.push_back("short command");
            return -1;
        }
        // Header words used here: 0 must be zero, 4 is the command, 8 takes the status and 12
        // gives the record's length.
        Cmd cmd{U32(msg, 4), std::vector<uint8_t>(msg.begin(), msg.begin() + 24),
                std::vector<uint8_t>(msg.begin() + 24, msg.end()), false};
        // A second copy to work on, so that cmd.rec is logged the way it was received.
        std::vector<uint8_t> rec = cmd.rec;
        // An unknown number is measured against SOURCE_REC; if its size happens to match, the
        // switch below still fails it.
        const uint32_t expected = cmd.command == GET_VERSION                                  ? VERSION_REC
                                  : cmd.command == START_CACHE || cmd.command == STOP_CACHE ? POOL_REC
                                  : cmd.command == STATS                                     ? STATS_REC
                                                                                             : SOURCE_REC;
        // The length in the header and the real one must both fit the command: START_CACHE needs
        // 2776 in each.
        if (U32(msg, 0) != 0 || U32(msg, 12) != rec.size() || rec.size() != expected) {
            malformed_.push_back("command " + std::to_string(cmd.command) + " of " + std::to_string(rec.size()) +
                                 " bytes");
            cmd.bRefused = true;
            log_.push_back(cmd);
            return -1;
        }
        auto refuse = refuse_.find(cmd.command);
        if (refuse != refuse_.end() && refuse->second != 0) {
            // Counts down from a positive number, so 2 refuses twice and then stops at 0; -1 stays
            // -1 and refuses for good.
            refuse->second = refuse->second > 0 ? refuse->second - 1 : -1;
            cmd.bRefused = true;
            log_.push_back(cmd);
            return -1;
        }
        int32_t result = 0;
        uint32_t status = 0;
        switch (cmd.command) {
        case GET_VERSION:
            Put64(rec, 0, version_);
            break;
        case START_CACHE:
            result = StartCache(rec);
            break;
        case STOP_CACHE:
            // Succeeds without a running cache too, and leaves the sources in place; StartWith or
            // STOP_SOURCE changes those.
            poolRunning_ = false;
            cacheDevs_.clear();
            break;
        case STATS:
            if (busyLeft_ > 0) {
                busyLeft_--;
                // The record goes back as it was sent; only the status word tells the server to
                // ask again.
                status = BUSY;
            } else {
                FillStats(rec);
            }
            break;
        case START_SOURCE:
            result = StartSource(rec);
            break;
        case STOP_SOURCE:
            result = StopSource(U64(rec, 264));
            break;
        default:
            result = -1;
        }
        cmd.bRefused = result != 0;
        log_.push_back(cmd);
        Put32(msg, 8, status);
        // Writes the record over the request's own, so the answer has the request's length.
        memcpy(msg.data() + 24, rec.data(), rec.size());
        return result;
    }
    int32_t StartCache(const std::vector<uint8_t> &rec)
    {
        const uint32_t n = U32(rec, 264);
        // One cache at a time, with 1 to 8 devices. A refused start leaves the running cache as it
        // was.
        if (poolRunning_ || n == 0 || n > 8) {
            return -1;
        }
        // Kept because START_SOURCE must name the same value at its byte 272.
        cacheHandle_ = U32(rec, 4);
        cacheDevs_.clear();
        for (uint32_t i = 0; i < n; i++) {
            // Device slots of 304 bytes from byte 272: the third is at 880, its handle at 888 and
            // its name at 896. Eight slots end at 2704, where the settings read below begin.
            const size_t at = 272 + 304 * i;
            Dev d{U64(rec, at + 8), Str(rec, at + 16, 256), 0};
            // The size is taken from what the test gave to SetDevice for this handle; it stays 0
            // for a handle not set there.
            for (const auto &kv : devnums_) {
                if (kv.second.handle == d.handle) {
                    d.size = kv.second.size;
                }
            }
            cacheDevs_.push_back(d);
        }
        pageSizeBytes_ = U32(rec, 2704 + 12);
        maxIo_ = U32(rec, 2704 + 16);
        opmodeOverride_ = U32(rec, 2704 + 56);
        poolRunning_ = true;
        return 0;
    }
    int32_t StartSource(const std::vector<uint8_t> &rec)
    {
        const uint64_t handle = U64(rec, 264);
        // A source needs a running cache and has to name it by its handle.
        if (!poolRunning_ || U32(rec, 272) != cacheHandle_) {
            return -1;
        }
        // A source that is already there is refused, so a handle is not added twice by this
        // command.
        for (const Dev &s : sources_) {
            if (s.handle == handle) {
                return -1;
            }
        }
        sources_.push_back({handle, Str(rec, 8, 256), 0});
        return 0;
    }
    int32_t StopSource(uint64_t handle)
    {
        for (size_t i = 0; i < sources_.size(); i++) {
            if (sources_[i].handle == handle) {
                // The others keep their order, and with it their order in the statistics.
                sources_.erase(sources_.begin() + (long)i);
                return 0;
            }
        }
        return -1;
    }
    static void PutInfo(std::vector<uint8_t> &rec, size_t at, const Dev &d, uint32_t type)
    {
        // Cache devices and sources begin their statistics entry alike, so one function serves
        // both: handle, name, type (2 for a cache device, 1 for a source) and size, at offsets
        // from the entry's start.
        Put64(rec, at + 8, d.handle);
        PutStr(rec, at + 16, d.name, 256);
        Put32(rec, at + 272, type);
        Put64(rec, at + 280, d.size);
    }
    void FillStats(std::vector<uint8_t> &rec)
    {
        // On the way in, this word says how many sources the server has room for; on the way out,
        // it carries the count. Another value than 64 is noted, yet the statistics are still
        // filled.
        if (U32(rec, 4756) != 64) {
            malformed_.push_back("statistics with room for " + std::to_string(U32(rec, 4756)) + " sources");
        }
        // Copies, so that a corruption below changes this answer and leaves the real devices
        // alone.
        std::vector<Dev> cache = poolRunning_ ? cacheDevs_ : std::vector<Dev>{};
        std::vector<Dev> sources = sources_;
        uint32_t numCache = (uint32_t)cache.size();
        uint32_t numSources = (uint32_t)sources.size();
        uint32_t cacheType = 2;
        uint32_t sourceType = 1;
        switch (corrupt_) {
        case Corrupt::TOO_MANY_CACHE_DEVS:
            // One more than the 8 slots. Just the count is false; the entries written are those of
            // the real devices.
            numCache = 9;
            break;
        case Corrupt::TOO_MANY_SOURCES:
            // One more than the 64 the server asks for; again no entry is made up for it.
            numSources = 65;
            break;
        case Corrupt::WRONG_KIND:
            cacheType = 1;
            break;
        case Corrupt::UNKNOWN_DEVICE:
            // Has no effect while no cache device is running.
            if (!cache.empty()) {
                cache[0].handle = 0xDEAD;
            }
            break;
        case Corrupt::NONE:
            break;
        }
        const size_t pool = 8;
        // Without a running cache, these fields keep the bytes the server sent.
        if (poolRunning_) {
            Put64(rec, pool + 0, cacheHandle_);
            Put64(rec, pool + 8, 1000);                   // cache_pages
            Put64(rec, pool + 16, pageSizeBytes_ / 1024); // page_size_kb
            Put64(rec, pool + 24, 10);                    // cache_pages_used
            Put64(rec, pool + 40, maxIo_);                // max_io_size_kb
            Put64(rec, pool + 80, opmodeOverride_);       // dev_opmode
            Put64(rec, pool + 200, 4);                    // io_workers
        }
        for (uint32_t i = 0; i < cache.size() && i < 8; i++) {
            // Slots of 552 bytes: the second device is at 888, and eight of them end at 4752,
            // where the two counts follow.
            const size_t at = 336 + 552 * i;
            PutInfo(rec, at, cache[i], cacheType);
            // Differs from device to device, 100 and then 101, so a test can tell whose figures it
            // sees.
            Put64(rec, at + 288 + 8, 100 + i); // reads_received
            auto stuck = stuck_.find(cache[i].handle);
            Put64(rec, at + 464 + 80, stuck == stuck_.end() ? 0 : stuck->second);
        }
        Put32(rec, 4752, numCache);
        Put32(rec, 4756, numSources);
        for (uint32_t j = 0; j < sources.size() && j < 65; j++) {
            // Slots of 840 bytes; 65 of them end at 4760 + 54600 = 59360, which is exactly the
            // record's size.
            const size_t at = 4760 + 840 * j;
            PutInfo(rec, at, sources[j], sourceType);
            Put64(rec, at + 464, opmodeOverride_); // dev_opmode
            Put64(rec, at + 464 + 8, 7);           // read_hit
        }
    }

    std::string path_;
    int listenFd_ = -1;
    bool bound_ = false;
    // Atomic because the accept and connection threads read it without taking the lock.
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    // Not recursive: a method that holds it must not call one that takes it, which is why the
    // filtered Commands copies the log through the other overload.
    std::mutex lock_;
    std::vector<std::thread> connThreads_;
    std::map<std::string, Dev> devnums_;
    uint64_t version_ = 1;
    int busyLeft_ = 0;
    // Refusals left by command number; no entry or 0 lets the command through.
    std::map<uint32_t, int> refuse_;
    std::map<uint64_t, uint64_t> stuck_;
    Corrupt corrupt_ = Corrupt::NONE;
    bool poolRunning_ = false;
    uint32_t cacheHandle_ = 0;
    uint32_t pageSizeBytes_ = 0;
    uint32_t maxIo_ = 0;
    uint32_t opmodeOverride_ = 0;
    std::vector<Dev> cacheDevs_;
    std::vector<Dev> sources_;
    std::vector<Cmd> log_;
    std::vector<std::string> malformed_;
    int openControls_ = 0;
    bool bControlDevice_ = true;
};
