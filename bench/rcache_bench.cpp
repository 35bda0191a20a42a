// The RAM read cache on 1 GiB of 4-KiB entries at random keys:
// - a hit with the copy of its slice into a reply buffer and its completion,
//   beside a plain copy of the same pages;
// - hits with completions per second on 1 and 8 threads, beside an index of
//   the same keys in a std::unordered_map with a std::list LRU spliced on
//   every hit and a reference count, all under one std::mutex, in
//   alternating passes;
// - the bytes of metadata (slots, block records, free nodes, DIF shadow) per
//   cached byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_layers.h"

#include "cont/cont.h"
#include "mos_hash.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "rcache/rcache.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"

namespace {

constexpr UINT64 kCacheLb = 2097152; // 1 GiB
constexpr UINT64 kDev = (0xBE4C0001ull << 32) | 1;
constexpr UINT32 kEntryLb = 8;
constexpr UINT32 kLookupsPerThread = 400000;
constexpr int kPasses = 3;

Cont benchCont_g;
const MosUmtClassId kNoClass = {0xFFFFFFFF, 0};

struct RunArg {
    std::function<void()> body;
};

void RunBody(void *pArg)
{
    static_cast<RunArg *>(pArg)->body();
}

// Runs body in a uthread of sched and waits for it.
void RunInUmt(MosUmt_SchedThrd *pSched, std::function<void()> body)
{
    RunArg arg{std::move(body)};
    HMosUmt_UThread h = mosUmt_CreateUThreadEx(RunBody, &arg, &pSched->base, nullptr, TRUE, kNoClass);
    mosUmt_JoinSync(h);
}

struct Hit {
    NetSmallIov iov;
    NetSmallIov iovDif;
};

bool Retrieve(PCache pCache, UINT64 lba, Hit *pHit)
{
    NET_IOV__ZERO_MEM_FAST(&pHit->iov);
    NET_IOV__ZERO_MEM_FAST(&pHit->iovDif);
    netIov_Reset(&pHit->iov);
    netIov_Reset(&pHit->iovDif);
    BOOL bCoalesced = FALSE;
    return rcache_RetrieveData(pCache, kDev, 1, lba, kEntryLb, 0, &pHit->iov, &pHit->iovDif, RdIoFlags{},
                               &bCoalesced) == MOS_RC__SUCCESS;
}

void Complete(PCache pCache, UINT64 lba, Hit *pHit)
{
    (void)rcache_CompleteBufferUsage(pCache, kDev, 1, lba, kEntryLb, &pHit->iov);
    netIov_Destroy(&pHit->iov);
    netIov_Destroy(&pHit->iovDif);
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keys that hit after the fill, in the order they went in: 3/4 of the
// cache's pages at random LBAs.
std::vector<UINT64> Fill(PCache pCache)
{
    std::mt19937_64 random(20261217);
    const UINT64 pages = kCacheLb / kEntryLb * 3 / 4;
    std::vector<UINT64> keys;
    for (UINT64 i = 0; i < pages; i++) {
        const UINT64 lba = (random() % (1ull << 28)) * kEntryLb;
        PUINT8 pDif = nullptr;
        PUINT8 p = rcache_AllocBuffer(pCache, kEntryLb, &pDif);
        if (p == nullptr) {
            continue;
        }
        memset(p, (int)(lba & 0xFF), kEntryLb * 512);
        if (rcache_InsertData(pCache, kDev, 1, lba, kEntryLb, p, FALSE, FALSE) != MOS_RC__SUCCESS) {
            rcache_FreeBuffer(pCache, p, kEntryLb, TRUE);
            continue;
        }
        NetSmallIov iov;
        NET_IOV__ZERO_MEM_FAST(&iov);
        netIov_Reset(&iov);
        netIov_AddBuffer(&iov, p, kEntryLb * 512, CONT_NET_BUF_TYPE__RCACHE);
        (void)rcache_CompleteBufferUsage(pCache, kDev, 1, lba, kEntryLb, &iov);
        netIov_Destroy(&iov);
        keys.push_back(lba);
    }
    std::vector<UINT64> hits;
    for (UINT64 lba : keys) {
        Hit hit;
        if (Retrieve(pCache, lba, &hit)) {
            Complete(pCache, lba, &hit);
            hits.push_back(lba);
        } else {
            netIov_Destroy(&hit.iov);
            netIov_Destroy(&hit.iovDif);
        }
    }
    return hits;
}

// Nanoseconds per hit with copy and completion, and per plain copy of the same page.
void MeasureHitCopy(PCache pCache, const std::vector<UINT64> &keys, double *pHitNs, double *pCopyNs)
{
    std::vector<UINT8> reply(kEntryLb * 512);
    std::vector<const UINT8 *> pages;
    for (UINT64 lba : keys) {
        Hit hit;
        if (Retrieve(pCache, lba, &hit)) {
            pages.push_back(static_cast<const UINT8 *>(hit.iov.buf[0].iov_base));
            Complete(pCache, lba, &hit);
        }
    }
    UINT64 sink = 0;
    *pHitNs = 1e30;
    *pCopyNs = 1e30;
    for (int pass = 0; pass < kPasses; pass++) {
        auto start = std::chrono::steady_clock::now();
        for (UINT64 lba : keys) {
            Hit hit;
            if (Retrieve(pCache, lba, &hit)) {
                for (UINT32 i = 0; i < hit.iov.numOfUsedBuffers; i++) {
                    memcpy(reply.data(), hit.iov.buf[i].iov_base, hit.iov.buf[i].iov_len);
                }
                sink += reply[17];
                Complete(pCache, lba, &hit);
            }
        }
        *pHitNs = std::min(*pHitNs, Seconds(start) * 1e9 / (double)keys.size());
        start = std::chrono::steady_clock::now();
        for (const UINT8 *p : pages) {
            memcpy(reply.data(), p, kEntryLb * 512);
            sink += reply[17];
        }
        *pCopyNs = std::min(*pCopyNs, Seconds(start) * 1e9 / (double)pages.size());
    }
    if (sink == 1) {
        printf(" ");
    }
}

// The yardstick: an index of the keys with an LRU list and a reference
// count per entry, every hit and every completion under one mutex.
struct MapIndex {
    struct Node {
        UINT64 key;
        UINT32 refs;
        UINT8 *pData;
    };
    std::mutex lock;
    std::list<Node> lru;
    std::unordered_map<UINT64, std::list<Node>::iterator> map;

    UINT8 *Hit(UINT64 key)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = map.find(key);
        if (it == map.end()) {
            return nullptr;
        }
        lru.splice(lru.begin(), lru, it->second);
        it->second->refs++;
        return it->second->pData;
    }
    void Complete(UINT64 key)
    {
        std::lock_guard<std::mutex> guard(lock);
        map.find(key)->second->refs--;
    }
};

// Operations per second of one pass on numThreads threads, by the slowest.
template <typename Op>
double OpsPerSecond(UINT32 numThreads, const std::vector<UINT64> &keys, Op op)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> seconds(numThreads);
    std::vector<std::thread> threads;
    for (UINT32 t = 0; t < numThreads; t++) {
        threads.emplace_back([&, t] {
            ready++;
            while (!go.load()) {
            }
            auto start = std::chrono::steady_clock::now();
            for (UINT32 i = 0; i < kLookupsPerThread; i++) {
                op(keys[((UINT64)t * 7919 + i) % keys.size()]);
            }
            seconds[t] = Seconds(start);
        });
    }
    while (ready.load() != (int)numThreads) {
    }
    go = true;
    for (std::thread &th : threads) {
        th.join();
    }
    const double slowest = *std::max_element(seconds.begin(), seconds.end());
    return (double)numThreads * kLookupsPerThread / slowest;
}

struct SideBySide {
    double ours = 0;
    double theirs = 0;
};

// Passes of the two alternate, so that neither meets a quieter machine than
// the other; the best pass of each counts.
template <typename Ours, typename Theirs>
SideBySide BestOpsPerSecond(UINT32 numThreads, const std::vector<UINT64> &keys, Ours ours, Theirs theirs)
{
    SideBySide best;
    for (int pass = 0; pass < kPasses; pass++) {
        best.ours = std::max(best.ours, OpsPerSecond(numThreads, keys, ours));
        best.theirs = std::max(best.theirs, OpsPerSecond(numThreads, keys, theirs));
    }
    return best;
}

double MdOverhead(PCache pCache)
{
    const Rcache_MdDS &md = pCache->md;
    const double bytes = (double)md.numOfHashEntries * sizeof(Rcache_MdHashEntry) +
                         (double)md.ud.numOfUdBlocks * sizeof(Rcache_UdBlock) + (double)md.ud.freeNodesSizeInBytes +
                         (double)md.dif.sizeToAlloc;
    return 100.0 * bytes / ((double)md.ud.numOfUdBlocks * RCACHE__UD_BLOCK_SIZE_IN_BYTES);
}

} // namespace

int main()
{
    benchLayers_Start(tgt_UmtClassInit);
    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        return 1;
    }
    tgtInitParam_G.bRamcacheCoreDumpExclude = FALSE;
    MosUmt_SchedThrd sched;
    mosUmtSchedThrd_Create(&sched, "rcache bench", 2, 2, 8);
    mosUmtMgr_SetDefaults(&sched.base, nullptr);
    MosBlocking blocking;
    if (mosBlocking_Create(&blocking, "rcache bench blocking", 1) != MOS_RC__SUCCESS) {
        return 1;
    }
    benchCont_g.pBlockingRcacheAlloc = &blocking;
    PCache pCache = cont_GetReadCache(&benchCont_g);
    rcache_Init(pCache, &benchCont_g);
    RunInUmt(&sched, [&] {
        (void)rcache_ChangeSize(pCache, kCacheLb);
        rcache_AddDevice(pCache, kDev, FALSE);
    });
    for (int i = 0; i < 6000 && !pCache->bCreated; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!pCache->bCreated) {
        printf("cache of 1 GiB not created\n");
        return 1;
    }
    std::vector<UINT64> inserted;
    RunInUmt(&sched, [&] { inserted = Fill(pCache); });
    // Hits come in another order than the inserts: the yardstick's nodes,
    // allocated one after another, must not lie in the order they are hit.
    std::vector<UINT64> keys = inserted;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(20261218));
    printf("1 GiB cache: %zu entries of 4 KiB hit after the fill\n", keys.size());

    double hitNs = 0;
    double copyNs = 0;
    MeasureHitCopy(pCache, keys, &hitNs, &copyNs);
    printf("hit + copy + completion: %.1f ns; copy alone: %.1f ns\n", hitNs, copyNs);

    MapIndex index;
    index.map.reserve(keys.size());
    std::vector<UINT8> page(4096);
    for (UINT64 key : inserted) {
        index.lru.push_front({key, 0, page.data()});
        index.map.emplace(key, index.lru.begin());
    }
    auto ours = [pCache](UINT64 lba) {
        Hit hit;
        if (Retrieve(pCache, lba, &hit)) {
            Complete(pCache, lba, &hit);
        }
    };
    auto theirs = [&index](UINT64 key) {
        if (index.Hit(key) != nullptr) {
            index.Complete(key);
        }
    };
    double ratio[2] = {};
    const UINT32 threadCounts[2] = {1, 8};
    for (int i = 0; i < 2; i++) {
        const SideBySide best = BestOpsPerSecond(threadCounts[i], keys, ours, theirs);
        const double oursOps = best.ours;
        const double theirsOps = best.theirs;
        ratio[i] = oursOps / theirsOps;
        printf("%u thread(s): cache %.2f M hits/s, map+list+mutex %.2f M hits/s\n", threadCounts[i], oursOps / 1e6,
               theirsOps / 1e6);
    }
    const double overhead = MdOverhead(pCache);
    printf("slot %zu bytes, %u slots, %u blocks\n", sizeof(Rcache_MdHashEntry), pCache->md.numOfHashEntries,
           pCache->md.ud.numOfUdBlocks);

    printf("target rcache_hit_4k: %.2fx (goal <= 3x)\n", hitNs / copyNs);
    printf("target rcache_lookups_1t: %.2fx (goal >= 0.7x)\n", ratio[0]);
    printf("target rcache_lookups_8t: %.2fx (goal >= 0.7x)\n", ratio[1]);
    printf("target rcache_md_overhead: %.2f%% (goal <= 2.5%%)\n", overhead);
    return 0;
}
