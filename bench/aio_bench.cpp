// Asynchronous disk I/O against fio: 4 KiB random writes, then 4 KiB random
// reads, at queue depth 32 with direct I/O on one pre-written 1 GiB file in
// the build tree, each for the same number of seconds. Our side keeps 32
// requests in flight by handing each completed request straight back with a
// new random offset from its callback; fio runs its libaio engine on the same
// file, started by this program.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mos_obj.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"
#include "usr/mos_io.h"

namespace {

constexpr UINT64 kFileSize = 1ULL << 30;
constexpr UINT32 kBlock = 4096;
constexpr UINT32 kDepth = 32;
constexpr int kSeconds = 5;
constexpr UINT32 kFillChunk = 1 << 20;

struct BenchReq {
    MosAsyncIO_Req req; // first: the callback gets it
    MosAsyncIO_FileHandle *pFile;
    void *pBuf;
    UINT64 rng;
    bool bWrite;
};

std::atomic<bool> stop_g;
std::atomic<UINT64> completed_g;
std::atomic<UINT64> failed_g;
std::atomic<UINT32> idle_g; // requests not handed back after the stop

UINT64 nextOffset(UINT64 *pRng)
{
    // xorshift64: cheap enough not to show beside a system call.
    UINT64 x = *pRng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *pRng = x;
    return (x % (kFileSize / kBlock)) * kBlock;
}

void completed(MosAsyncObj *pObj);

void issue(BenchReq *pReq)
{
    mosAsyncIOReq_Init(&pReq->req, pReq->pFile->pFile, completed, pReq->pBuf, nextOffset(&pReq->rng), kBlock,
                       pReq->bWrite ? TRUE : FALSE);
    mosAsyncIO_DoIO(&pReq->req);
}

// On the reaper: count, and hand the request straight back.
void completed(MosAsyncObj *pObj)
{
    BenchReq *pReq = reinterpret_cast<BenchReq *>(pObj);
    if (pReq->req.osRC != 0 || pReq->req.bytesIO != kBlock) {
        failed_g++;
    }
    completed_g++;
    if (stop_g.load(std::memory_order_relaxed)) {
        idle_g++;
        return;
    }
    issue(pReq);
}

// Completions per second of our side.
double runOurs(MosAsyncIO_FileHandle *pFile, bool bWrite)
{
    std::vector<BenchReq> reqs(kDepth);
    stop_g = false;
    completed_g = 0;
    failed_g = 0;
    idle_g = 0;
    for (UINT32 i = 0; i < kDepth; i++) {
        reqs[i].pFile = pFile;
        reqs[i].pBuf = mos_AllocPageAlignedOrPanic(kBlock);
        memset(reqs[i].pBuf, (int)(0x40 + i), kBlock);
        reqs[i].rng = 0x9E3779B97F4A7C15ULL * (i + 1);
        reqs[i].bWrite = bWrite;
    }
    auto start = std::chrono::steady_clock::now();
    for (BenchReq &req : reqs) {
        issue(&req);
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    UINT64 done = completed_g.load();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop_g = true;
    while (idle_g.load() < kDepth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (BenchReq &req : reqs) {
        mos_FreePageAligned(req.pBuf);
    }
    if (failed_g.load() != 0) {
        fprintf(stderr, "%llu requests failed\n", (unsigned long long)failed_g.load());
        exit(1);
    }
    return (double)done / secs;
}

// The number after "key" : within text from pos on; -1 when absent.
double jsonNumberAfter(const std::string &text, size_t pos, const char *pKey)
{
    size_t at = text.find(std::string("\"") + pKey + "\"", pos);
    if (at == std::string::npos) {
        return -1;
    }
    at = text.find(':', at);
    return at == std::string::npos ? -1 : strtod(text.c_str() + at + 1, nullptr);
}

// fio's IOPS on the same file, or -1 when fio is missing or fails.
double runFio(const std::string &path, bool bWrite)
{
    std::string cmd = "fio --name=x --ioengine=libaio --direct=1 --bs=4k --iodepth=32 --rw=" +
                      std::string(bWrite ? "randwrite" : "randread") + " --filename=" + path +
                      " --runtime=" + std::to_string(kSeconds) + " --time_based --output-format=json 2>/dev/null";
    FILE *pPipe = popen(cmd.c_str(), "r");
    if (pPipe == nullptr) {
        return -1;
    }
    std::string out;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pPipe)) > 0) {
        out.append(chunk, got);
    }
    int status = pclose(pPipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    size_t section = out.find(bWrite ? "\"write\"" : "\"read\"");
    return section == std::string::npos ? -1 : jsonNumberAfter(out, section, "iops");
}

// The folder of the running program's build tree for scratch files.
std::string scratchDir()
{
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (len <= 0) {
        return "testtmp";
    }
    exe[len] = '\0';
    return std::filesystem::path(exe).parent_path().parent_path().string() + "/testtmp";
}

// Writes the whole file once, so that reads meet written blocks.
bool prewrite(MosAsyncIO_FileHandle *pFile)
{
    void *pBuf = mos_AllocPageAlignedOrPanic(kFillChunk);
    memset(pBuf, 0x5A, kFillChunk);
    bool bOk = true;
    for (UINT64 offset = 0; bOk && offset < kFileSize; offset += kFillChunk) {
        bOk = mosIO_write(&pFile->pFile->fd, pBuf, kFillChunk, offset) == MOS_RC__SUCCESS;
    }
    mos_FreePageAligned(pBuf);
    return bOk && mosAsyncIO_Flush(pFile) == MOS_RC__SUCCESS;
}

// Without its yardstick the benchmark measures nothing: it fails rather
// than report a target it could not compare.
bool fioRuns(void)
{
    return system("fio --version >/dev/null 2>&1") == 0;
}

} // namespace

int main()
{
    if (mosObjLayer_Create(nullptr) != MOS_RC__SUCCESS || mosOsThrdLayer_Create(nullptr) != MOS_RC__SUCCESS ||
        mosTicks_Init(nullptr) != MOS_RC__SUCCESS || mosIOLayer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosAsyncIOLayer_Create(nullptr) != MOS_RC__SUCCESS) {
        fprintf(stderr, "cannot start the runtime layers\n");
        return 1;
    }
    if (!fioRuns()) {
        fprintf(stderr, "fio, the yardstick of this benchmark, is missing or does not run\n");
        return 1;
    }
    std::string dir = scratchDir();
    std::filesystem::create_directories(dir);
    std::string path = dir + "/aio_bench.img";

    MosAsyncIO aio;
    if (mosAsyncIO_Create(&aio, 1000, 1, TRUE) != MOS_RC__SUCCESS) {
        fprintf(stderr, "cannot create the context\n");
        return 1;
    }
    MosAsyncIO_FileHandle file = {nullptr};
    if (mosAsyncIO_OpenFileEx(&aio, &file, path.c_str(), 0, TRUE, FALSE) != MOS_RC__SUCCESS ||
        mosAsyncIO_ExtendAndReserveFile(&file, kFileSize) != MOS_RC__SUCCESS || !prewrite(&file)) {
        fprintf(stderr, "cannot prepare %s (direct I/O needs a file system that supports it)\n", path.c_str());
        return 1;
    }

    double oursWrite = runOurs(&file, true);
    double fioWrite = runFio(path, true);
    double oursRead = runOurs(&file, false);
    double fioRead = runFio(path, false);
    mosAsyncIO_CloseFile(&file);
    mosAsyncIO_Destroy(&aio);
    std::filesystem::remove(path);
    mosAsyncIOLayer_Destroy();
    mosIOLayer_Destroy();
    if (fioWrite <= 0 || fioRead <= 0) {
        fprintf(stderr, "fio failed on %s: no comparison\n", path.c_str());
        return 1;
    }
    printf("4 KiB random writes, depth %u, %d s: ours %.0f IOPS, fio %.0f IOPS\n", kDepth, kSeconds, oursWrite,
           fioWrite);
    printf("4 KiB random reads,  depth %u, %d s: ours %.0f IOPS, fio %.0f IOPS\n", kDepth, kSeconds, oursRead,
           fioRead);
    printf("target aio_randwrite_vs_fio: %.3f (goal >= 0.9)\n", oursWrite / fioWrite);
    printf("target aio_randread_vs_fio: %.3f (goal >= 0.9)\n", oursRead / fioRead);
    return 0;
}
