// Lookup by 64-bit key in a table of a million records, beside
// std::unordered_map holding the same keys, in one run: both look up the same
// keys in the same random order, in alternating passes, and the best pass of
// each counts.
//
// Further lines show where the time goes: the same buckets walked without
// their locks, the map with a mutex taken around each lookup, and the table
// again with the fast-lock layer set for spin locks. A locked instruction
// keeps the processor from overlapping the memory misses of one lookup with
// those of the next, which is what a lock-free lookup of a table far larger
// than the caches lives on; the release of a spin lock is a plain store, that
// of a mutex is not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "mos_hash.h"

namespace {

constexpr UINT32 RECORDS = 1000000;
constexpr UINT32 BUCKETS = 1u << 20; // the power of two nearest the record count
constexpr UINT32 LOOKUPS_PER_PASS = 4000000;
constexpr int PASSES = 5;

struct Item {
    UINT64 payload;
    MosHash_Record rec;
};

template <typename Lookup>
double nsPerLookup(const std::vector<UINT64> &order, Lookup lookup, UINT64 *pSink)
{
    auto start = std::chrono::steady_clock::now();
    UINT64 sum = 0;
    for (UINT64 key : order) {
        sum += lookup(key);
    }
    auto end = std::chrono::steady_clock::now();
    *pSink += sum;
    return std::chrono::duration<double, std::nano>(end - start).count() / (double)order.size();
}

struct Best {
    double ours = 1e30;
    double theirs = 1e30;
    double oursUnlocked = 1e30;
    double theirsLocked = 1e30;
};

// Fills a table with every item under its key, with bucket locks of the kind
// the fast-lock layer makes now, and measures it beside the map. The
// unlocked and mutex-guarded lines are measured only when bAll.
bool measureTable(std::vector<Item> &items, const std::vector<UINT64> &keys, const std::vector<UINT64> &order,
                  const std::unordered_map<UINT64, UINT64> &map, bool bAll, Best *pBest, UINT64 *pSink)
{
    MosHash hash;
    if (!mosHash_Create(&hash, BUCKETS, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1)) {
        fprintf(stderr, "hash table of %u buckets cannot be allocated\n", BUCKETS);
        return false;
    }
    for (UINT32 i = 0; i < RECORDS; i++) {
        mosHash_Add(&hash, &items[i].rec, keys[i], i);
    }

    auto ours = [&hash](UINT64 key) {
        UINT64 data = 0;
        mosHash_GetRecordByKey(&hash, key, 0, &data);
        return data;
    };
    auto theirs = [&map](UINT64 key) { return map.find(key)->second; };
    auto oursUnlocked = [&hash](UINT64 key) {
        MosHash_Bucket *pBucket = mosHash_GetBucketPtrByKey(&hash, key);
        for (MosHash_Record *pRec = pBucket->pFirst; pRec != nullptr; pRec = MOS_DLIST__GET_NEXT(pRec)) {
            if (pRec->userData.key == key) {
                return pRec->userData.data;
            }
        }
        return (UINT64)0;
    };
    std::mutex mapMutex;
    auto theirsLocked = [&map, &mapMutex](UINT64 key) {
        std::lock_guard<std::mutex> guard(mapMutex);
        return map.find(key)->second;
    };

    for (int pass = 0; pass < PASSES; pass++) {
        pBest->ours = std::min(pBest->ours, nsPerLookup(order, ours, pSink));
        pBest->theirs = std::min(pBest->theirs, nsPerLookup(order, theirs, pSink));
        if (bAll) {
            pBest->oursUnlocked = std::min(pBest->oursUnlocked, nsPerLookup(order, oursUnlocked, pSink));
            pBest->theirsLocked = std::min(pBest->theirsLocked, nsPerLookup(order, theirsLocked, pSink));
        }
    }
    mosHash_Clear(&hash);
    mosHash_Delete(&hash);
    return true;
}

} // namespace

int main()
{
    std::mt19937_64 random(20240611);
    std::vector<UINT64> keys(RECORDS);
    for (UINT64 &key : keys) {
        key = random();
    }
    std::vector<UINT64> order(LOOKUPS_PER_PASS);
    for (UINT64 &key : order) {
        key = keys[random() % RECORDS];
    }

    std::vector<Item> items(RECORDS);
    std::unordered_map<UINT64, UINT64> map;
    map.reserve(RECORDS);
    for (UINT32 i = 0; i < RECORDS; i++) {
        items[i].payload = i;
        map.emplace(keys[i], i);
    }

    UINT64 sink = 0;
    Best best;
    if (!measureTable(items, keys, order, map, true, &best, &sink)) {
        return 1;
    }
    MosFastlock_InitParams spinParams = {0, 0, 0, TRUE};
    mosFastlockLayer_Create(&spinParams);
    Best spin;
    bool bSpinMeasured = measureTable(items, keys, order, map, false, &spin, &sink);
    mosFastlockLayer_Destroy();
    if (!bSpinMeasured) {
        return 1;
    }

    printf("hash lookup, %u records in %u buckets: %.1f ns\n", RECORDS, BUCKETS, best.ours);
    printf("std::unordered_map lookup, %u records: %.1f ns\n", RECORDS, best.theirs);
    printf("(the same buckets walked without their locks: %.1f ns)\n", best.oursUnlocked);
    printf("(std::unordered_map with a mutex around each lookup: %.1f ns)\n", best.theirsLocked);
    printf("(with spin bucket locks: %.1f ns beside %.1f ns, ratio %.2f)\n", spin.ours, spin.theirs,
           spin.ours / spin.theirs);
    printf("(checksum %llu)\n", (unsigned long long)sink);
    printf("target hash_lookup_vs_unordered_map: %.2f (goal <= 1.5)\n", best.ours / best.theirs);
    return 0;
}
