// Lookup by 64-bit key in a table of a million records, beside
// std::unordered_map holding the same keys, in one run: both look up the same
// keys in the same random order, in alternating passes, and the best pass of
// each counts.
//
// Two further lines show where the time goes: the same buckets walked without
// their locks, and the map with a mutex taken around each lookup. A locked
// instruction keeps the processor from overlapping the memory misses of one
// lookup with those of the next, which is what a lock-free lookup of a table
// far larger than the caches lives on.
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
constexpr int PASSES = 3;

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

    MosHash hash;
    if (!mosHash_Create(&hash, BUCKETS, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1)) {
        fprintf(stderr, "hash table of %u buckets cannot be allocated\n", BUCKETS);
        return 1;
    }
    std::vector<Item> items(RECORDS);
    std::unordered_map<UINT64, UINT64> map;
    map.reserve(RECORDS);
    for (UINT32 i = 0; i < RECORDS; i++) {
        items[i].payload = i;
        mosHash_Add(&hash, &items[i].rec, keys[i], i);
        map.emplace(keys[i], i);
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

    UINT64 sink = 0;
    double bestOurs = 1e30;
    double bestTheirs = 1e30;
    double bestOursUnlocked = 1e30;
    double bestTheirsLocked = 1e30;
    for (int pass = 0; pass < PASSES; pass++) {
        bestOurs = std::min(bestOurs, nsPerLookup(order, ours, &sink));
        bestTheirs = std::min(bestTheirs, nsPerLookup(order, theirs, &sink));
        bestOursUnlocked = std::min(bestOursUnlocked, nsPerLookup(order, oursUnlocked, &sink));
        bestTheirsLocked = std::min(bestTheirsLocked, nsPerLookup(order, theirsLocked, &sink));
    }

    printf("hash lookup, %u records in %u buckets: %.1f ns\n", RECORDS, BUCKETS, bestOurs);
    printf("std::unordered_map lookup, %u records: %.1f ns\n", RECORDS, bestTheirs);
    printf("(the same buckets walked without their locks: %.1f ns)\n", bestOursUnlocked);
    printf("(std::unordered_map with a mutex around each lookup: %.1f ns)\n", bestTheirsLocked);
    printf("(checksum %llu)\n", (unsigned long long)sink);
    printf("target hash_lookup_vs_unordered_map: %.2f (goal <= 1.5)\n", bestOurs / bestTheirs);

    mosHash_Clear(&hash);
    mosHash_Delete(&hash);
    return 0;
}
