/*
 * Tests a hash table that links caller-owned records into buckets, each with a lock of its own.
 * The fixture brings up the object layer before the hash layer and takes them down in reverse; it
 * holds one table, which a test creates, empties and deletes itself, because deleting a table with
 * records in it ends the process. Some calls take the table and find and lock the bucket
 * themselves, while others work on a bucket the caller already holds. An enumeration, once
 * started, refuses changes made by other calls until it is stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mos_hash.h"
#include "usr/linux/mos_mem.h"
#include "support/panic_expect.h"
#include "support/resident_pages.h"
#include "support/test_threads.h"

#ifdef KAV_SANITIZE
// Under the sanitizer an impossible allocation would end the program instead
// of failing, and failing is what the creation test needs.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// The table links rec itself, as lookups return its very address. An Item must therefore stay in
// place while it is in a table, so vectors of items are given their full size before the first
// add.
struct Item {
    UINT32 id;
    MosHash_Record rec;
};

// A string table takes the address of the text as its key. The text is read again on every
// comparison, so it has to live as long as its record is linked.
UINT64 keyOf(const char *pStr)
{
    return (UINT64)(uintptr_t)pStr;
}

class MosHashTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        mosHashLayer_Destroy();
        mosObjLayer_Destroy();
    }

    void createModulo(UINT32 numOfBuckets)
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(mosHash_Create(&hash_, numOfBuckets, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 7));
    }

    // Subtracting the start of the bucket array turns the bucket's address into its index.
    UINT32 bucketOf(UINT64 key) { return (UINT32)(mosHash_GetBucketPtrByKey(&hash_, key) - hash_.pBuckets); }

    // Every record returned by one whole enumeration, as (key, data) pairs.
    std::vector<std::pair<UINT64, UINT64>> enumerateAll(BOOL bDeleteEach)
    {
        std::vector<std::pair<UINT64, UINT64>> seen;
        UINT64 key = 0;
        UINT64 data = 0;
        mosHash_EnumStart(&hash_);
        // The delete flag concerns the record returned by the call before, so it must be false on
        // the first call, when seen is still empty. The last record is deleted by the call that
        // finds no further one.
        while (mosHash_EnumGetNextRecord(&hash_, bDeleteEach && !seen.empty(), &key, &data)) {
            seen.emplace_back(key, data);
        }
        mosHash_EnumStop(&hash_);
        return seen;
    }

    MosHash hash_{};
};

// ---- Creation ---------------------------------------------------------------

UINT32 lowByteHash(UINT64 key, UINT64 parm)
{
    // The creation test needs this only as a non-null function, to be refused together with the
    // modulo method.
    return (UINT32)((key & 0xFF) % parm);
}

TEST_F(MosHashTest, CreationRefusesAnInconsistentMethod)
{
    struct Case {
        const char *what;
        UINT32 numOfBuckets;
        MosHash_HashingMethod method;
        UINT64 parm;
        PMosHash_HashingFunc pHashingFunc;
        // This is the asserted condition itself, so rewording an assertion in the table's code
        // makes the matching case fail.
        const char *panicText;
    };
    // Modulo and string tables need a power of two as bucket count, which 1000 and 48 are not.
    // Modulo takes neither a function nor a parameter, and a user-defined method must come with a
    // function.
    const Case cases[] = {
        {"no buckets", 0, MOS_HASHING_METHOD__MODULO, 0, nullptr, "numOfBuckets != 0"},
        {"modulo, 1000 buckets", 1000, MOS_HASHING_METHOD__MODULO, 0, nullptr, "mosHash_IsPowerOf2(numOfBuckets)"},
        {"string, 48 buckets", 48, MOS_HASHING_METHOD__STRING, 0, nullptr, "mosHash_IsPowerOf2(numOfBuckets)"},
        {"modulo with a function", 16, MOS_HASHING_METHOD__MODULO, 0, lowByteHash, "pHashingFunc == ((void *)0)"},
        {"modulo with a parameter", 16, MOS_HASHING_METHOD__MODULO, 15, nullptr, "hashingMethodParm == 0"},
        {"user-defined without a function", 16, MOS_HASHING_METHOD__USER_DEFINED, 16, nullptr,
         "pHashingFunc != ((void *)0)"},
        {"invalid method", 16, MOS_HASHING_METHOD__INVALID, 0, nullptr, "ALWAYS_ASSERT"},
        {"unknown method", 16, (MosHash_HashingMethod)9, 0, nullptr, "ALWAYS_ASSERT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KAV_EXPECT_PANIC(c.panicText,
                         mosHash_Create(&hash_, c.numOfBuckets, c.method, c.parm, c.pHashingFunc, nullptr, 1));
    }
    KAV_EXPECT_PANIC("pHash != ((void *)0)",
                     mosHash_Create(nullptr, 16, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1));
    KAV_EXPECT_PANIC("pHashName != ((void *)0)",
                     mosHash_CreateNamedHash(&hash_, 16, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1, nullptr));
}

TEST_F(MosHashTest, ModuloTableMasksTheKey)
{
    createModulo(1024);
    // The index is key & 1023: 1025 leaves 1, and 0xFFFFFFFF00000400 leaves 0 because its ten
    // lowest bits are clear.
    EXPECT_EQ(bucketOf(1025), 1u);
    EXPECT_EQ(bucketOf(1023), 1023u);
    EXPECT_EQ(bucketOf(0xFFFFFFFF00000400ull), 0u);
    mosHash_Delete(&hash_);
    EXPECT_EQ(hash_.pBuckets, nullptr);
}

// Lack of memory is reported by a false return, unlike inconsistent arguments, which end the
// process.
TEST_F(MosHashTest, ABucketArrayThatCannotBeAllocatedFailsCreation)
{
    // 2^31 buckets of about a hundred bytes each is far beyond this machine.
    EXPECT_FALSE(mosHash_Create(&hash_, 0x80000000u, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1));
}

// ---- Keys -------------------------------------------------------------------

TEST_F(MosHashTest, DuplicateKeysAreFoundOldestFirst)
{
    createModulo(16);
    Item first{1, {}};
    Item second{2, {}};
    Item other{3, {}};
    mosHash_Add(&hash_, &first.rec, 5, 100);
    mosHash_Add(&hash_, &other.rec, 21, 300); // same bucket, other key
    mosHash_Add(&hash_, &second.rec, 5, 200);

    UINT64 data = 0;
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 5, 0, &data), &first.rec);
    EXPECT_EQ(data, 100u);

    MosHash_Bucket *pBucket;
    // The handle macro leaves the bucket locked, so first.rec cannot be unlinked by another thread
    // between the calls that continue from it.
    MOS_HASH__GET_BUCKET_HANDLE(&hash_, 5, pBucket);
    MosHash_Record *pNext = nullptr;
    // The walk resumes behind the given record and passes over other.rec, which was added in
    // between and has key 21 in the same bucket (21 & 15 = 5).
    EXPECT_TRUE(mosHash_GetNextRecordFromBucket(&hash_, pBucket, 5, &first.rec, &pNext, &data));
    EXPECT_EQ(pNext, &second.rec);
    EXPECT_EQ(data, 200u);
    EXPECT_FALSE(mosHash_GetNextRecordFromBucket(&hash_, pBucket, 5, &second.rec, &pNext, &data));
    MOS_HASH__RELEASE_BUCKET(pBucket);

    // With the delete flag the lookup unlinks the record it returns, so the next lookup of key 5
    // reaches the second one.
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 5, MOS_HASH_FLAGS__DELETE_RECORD, &data), &first.rec);
    EXPECT_FALSE(mosHash_IsRecordConnected(&first.rec));
    EXPECT_EQ(first.rec.pNext, nullptr);
    void *pData = nullptr;
    EXPECT_EQ(mosHash_GetRecordByKey2(&hash_, 5, MOS_HASH_FLAGS__DELETE_RECORD, &pData), &second.rec);
    EXPECT_EQ(pData, (void *)200);
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 5, 0, &data), nullptr);
    EXPECT_TRUE(mosHash_ContainsKey(&hash_, 21));
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 1u);

    // Clear unlinks the records and leaves their memory to the caller; here they are local
    // variables.
    mosHash_Clear(&hash_);
    EXPECT_FALSE(mosHash_IsRecordConnected(&other.rec));
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 0u);
    mosHash_Delete(&hash_);
}

TEST_F(MosHashTest, StringKeysHashWithoutCaseButCompareWithIt)
{
    ASSERT_TRUE(mosHash_Create(&hash_, 256, MOS_HASHING_METHOD__STRING, 0, nullptr, nullptr, 1));
    struct Case {
        const char *pKey;
        UINT32 bucket; // sum of the lower-case characters, masked
    };
    const Case cases[] = {
        {"", 0},
        {"a", 97},
        {"A", 97},
        {"ABC", (97 + 98 + 99) & 255},
        {"/dev/sdB", (47 + 100 + 101 + 118 + 47 + 115 + 100 + 98) & 255},
    };
    // With 256 buckets the sum is masked by 255: "ABC" adds up to 294 and lands in bucket 38,
    // "/dev/sdB" to 726 and lands in 214.
    for (const Case &c : cases) {
        EXPECT_EQ(bucketOf(keyOf(c.pKey)), c.bucket) << '"' << c.pKey << '"';
    }

    // Separate copies of each text: the table compares texts, not pointers.
    char upper[] = "/dev/SDB";
    char upperAgain[] = "/dev/SDB";
    char lower[] = "/dev/sdb";
    char lowerAgain[] = "/dev/sdb";
    Item upperItem{1, {}};
    Item lowerItem{2, {}};
    mosHash_Add(&hash_, &upperItem.rec, keyOf(upper), 1);
    // Both spellings share a bucket, so the miss on the next line comes from the comparison and
    // not from searching elsewhere.
    EXPECT_EQ(bucketOf(keyOf(upper)), bucketOf(keyOf(lower)));
    EXPECT_FALSE(mosHash_ContainsKey(&hash_, keyOf(lower)));
    mosHash_Add(&hash_, &lowerItem.rec, keyOf(lower), 2);

    UINT64 data = 0;
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, keyOf(lowerAgain), 0, &data), &lowerItem.rec);
    EXPECT_EQ(data, 2u);
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, keyOf(upperAgain), 0, &data), &upperItem.rec);
    EXPECT_EQ(data, 1u);
    mosHash_Clear(&hash_);
    mosHash_Delete(&hash_);
}

// Buckets chosen by the low byte modulo the parameter; keys equal when their
// low 32 bits are.
UINT32 lowByteHashWithParm(UINT64 key, UINT64 parm)
{
    return (UINT32)((key & 0xFF) % parm);
}

// Ignoring the upper halves lets 0x700001234 match a record stored under 0x1234. This works only
// because both have the low byte 0x34 and so reach the same bucket: keys that a comparison calls
// equal must also hash alike.
BOOL lowWordsEqual(UINT64 recordKey, UINT64 key, UINT64)
{
    return (UINT32)recordKey == (UINT32)key;
}

// Returns the parameter unchanged; with 4 buckets and parameter 4 that is index 4, one past the
// last.
UINT32 pastTheEnd(UINT64, UINT64 parm)
{
    return (UINT32)parm;
}

TEST_F(MosHashTest, CallersFunctionsChooseTheBucketAndTheMatch)
{
    // A user-defined method is not bound to a power of two, so six buckets are accepted.
    ASSERT_TRUE(mosHash_Create(&hash_, 6, MOS_HASHING_METHOD__USER_DEFINED, 6, lowByteHashWithParm,
                               lowWordsEqual, 1));
    // 0x34 is 52, and 52 % 6 is bucket 4.
    EXPECT_EQ(bucketOf(0x1234), 0x34u % 6);
    Item item{1, {}};
    mosHash_Add(&hash_, &item.rec, 0x1234, 9);
    EXPECT_TRUE(mosHash_ContainsKey(&hash_, 0x700001234ull));
    EXPECT_FALSE(mosHash_ContainsKey(&hash_, 0x1235));
    EXPECT_TRUE(mosHash_DeleteRecordByKeyAndPtr(&hash_, 0x1234, &item.rec));
    mosHash_Delete(&hash_);

    MosHash broken{};
    ASSERT_TRUE(mosHash_Create(&broken, 4, MOS_HASHING_METHOD__USER_DEFINED, 4, pastTheEnd, nullptr, 1));
    // Creation accepted the function; the range of its result is checked when a key is actually
    // hashed.
    KAV_EXPECT_PANIC("hashIndex < pHash->numOfBuckets", mosHash_ContainsKey(&broken, 1));
    mosHash_Delete(&broken);
}

TEST_F(MosHashTest, DeletionByPointerTouchesOnlyThatRecord)
{
    createModulo(8);
    MosHash otherTable{};
    ASSERT_TRUE(mosHash_Create(&otherTable, 8, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1));
    Item a{1, {}};
    Item b{2, {}};
    Item elsewhere{3, {}};
    Item loose{4, {}};
    mosHash_Add(&hash_, &a.rec, 3, 0);
    mosHash_Add(&hash_, &b.rec, 3, 0);
    mosHash_Add(&otherTable, &elsewhere.rec, 3, 0);

    // The record must be in the very bucket the key leads to. elsewhere has the right key but sits
    // in another table, and loose is in none; both give false and stay as they were.
    EXPECT_FALSE(mosHash_DeleteRecordByKeyAndPtr(&hash_, 3, &elsewhere.rec));
    EXPECT_FALSE(mosHash_DeleteRecordByKeyAndPtr(&hash_, 3, &loose.rec));
    EXPECT_FALSE(mosHash_DeleteRecordByKeyAndPtr(&hash_, 4, &b.rec)); // b is not in key 4's bucket
    EXPECT_TRUE(mosHash_IsRecordConnected(&elsewhere.rec));
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 2u);

    EXPECT_TRUE(mosHash_DeleteRecordByKeyAndPtr(&hash_, 3, &b.rec));
    EXPECT_FALSE(mosHash_IsRecordConnected(&b.rec));
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 3, 0, nullptr), &a.rec);
    // Deleting a record that is already out gives false and does not panic, so a caller need not
    // know whether someone else removed it first.
    EXPECT_FALSE(mosHash_DeleteRecordByKeyAndPtr(&hash_, 3, &b.rec));

    mosHash_Clear(&hash_);
    mosHash_Clear(&otherTable);
    mosHash_Delete(&hash_);
    mosHash_Delete(&otherTable);
}

TEST_F(MosHashTest, BucketLevelCallsWorkOnTheHeldBucket)
{
    createModulo(8);
    Item a{1, {}};
    Item b{2, {}};
    Item c{3, {}};
    MosHash_Bucket *pBucket;
    MOS_HASH__GET_BUCKET_HANDLE(&hash_, 1, pBucket);
    mosHash_AddToBucket(&hash_, &a.rec, 1, 10, pBucket);
    mosHash_AddToBucket(&hash_, &b.rec, 9, 90, pBucket); // 9 shares key 1's bucket
    // The key must lead to the bucket passed in: key 2 belongs to bucket 2, while bucket 1 is
    // held.
    KAV_EXPECT_PANIC("mosHash_GetBucketPtrByKey(pHash, key) == pBucket",
                     mosHash_AddToBucket(&hash_, &c.rec, 2, 0, pBucket));
    // A null pPrev marks a record as unlinked. a is still in the table, so adding it again is
    // refused.
    KAV_EXPECT_PANIC("(pRecord)->pPrev == ((void *)0)", mosHash_AddToBucket(&hash_, &a.rec, 1, 0, pBucket));

    UINT64 data = 0;
    EXPECT_TRUE(mosHash_IsRecordInBucket(&hash_, &b.rec, pBucket));
    EXPECT_FALSE(mosHash_IsRecordInBucket(&hash_, &c.rec, pBucket));
    // By pointer: the very record, under its own key.
    EXPECT_EQ(mosHash_GetRecordFromBucketByPtr(&hash_, 1, 0, pBucket, &b.rec, &data), nullptr);
    // The key is right, but c is not in this bucket, so the lookup does not fall back to b, which
    // does have key 9.
    EXPECT_EQ(mosHash_GetRecordFromBucketByPtr(&hash_, 9, 0, pBucket, &c.rec, &data), nullptr);
    EXPECT_EQ(mosHash_GetRecordFromBucketByPtr(&hash_, 9, MOS_HASH_FLAGS__DELETE_RECORD, pBucket, &b.rec, &data),
              &b.rec);
    EXPECT_EQ(data, 90u);
    EXPECT_FALSE(mosHash_IsRecordInBucket(&hash_, &b.rec, pBucket));
    void *pData = nullptr;
    EXPECT_EQ(mosHash_GetRecordFromBucket2(&hash_, 1, 0, pBucket, &pData), &a.rec);
    EXPECT_EQ(pData, (void *)10);

    // A second key of the same bucket must not take the held lock again.
    MosHash_Bucket *pSecond;
    MOS_HASH__GET_SECOND_BUCKET_HANDLE(&hash_, 17, pBucket, pSecond);
    EXPECT_EQ(pSecond, pBucket);
    // Both handles are the same bucket here (17 & 7 = 1), so this release must leave the lock
    // alone; the first bucket's own release gives it back later.
    MOS_HASH__RELEASE_SECOND_BUCKET(pBucket, pSecond);
    EXPECT_TRUE(mosFastlockBase_IsLockedByCurrentThread(&pBucket->anchorData.lock));
    // Key 2 leads to a different bucket, which is locked in addition to the first and unlocked on
    // its own.
    MOS_HASH__GET_SECOND_BUCKET_HANDLE(&hash_, 2, pBucket, pSecond);
    EXPECT_NE(pSecond, pBucket);
    EXPECT_TRUE(mosFastlockBase_IsLockedByCurrentThread(&pSecond->anchorData.lock));
    mosHash_AddToBucket(&hash_, &c.rec, 2, 20, pSecond);
    MOS_HASH__RELEASE_SECOND_BUCKET(pBucket, pSecond);
    EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&pSecond->anchorData.lock));

    EXPECT_TRUE(mosHash_DeleteRecordFromBucket(&hash_, &a.rec, pBucket));
    EXPECT_FALSE(mosHash_DeleteRecordFromBucket(&hash_, &a.rec, pBucket));
    MOS_HASH__RELEASE_BUCKET(pBucket);
    EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&pBucket->anchorData.lock));
    // c went in through the second handle. Taking it out here empties the table, which the delete
    // below requires.
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 2, MOS_HASH_FLAGS__DELETE_RECORD, &data), &c.rec);
    mosHash_Delete(&hash_);
}

TEST_F(MosHashTest, DeletingATableThatHoldsARecordEndsTheProcess)
{
    createModulo(8);
    Item item{1, {}};
    mosHash_Add(&hash_, &item.rec, 1, 0);
    // The record count has to be zero before a table is deleted; Clear brings it there in one
    // call.
    KAV_EXPECT_PANIC("mosHash_GetRecNum(pHash) == 0", mosHash_Delete(&hash_));
    mosHash_Clear(&hash_);
    mosHash_Delete(&hash_);
}

// ---- Enumeration ----------------------------------------------------------------

TEST_F(MosHashTest, EnumerationWalksBucketsInOrderOldestFirst)
{
    createModulo(16);
    std::vector<Item> items(5);
    const UINT64 keys[] = {7, 3, 19, 23, 35}; // buckets 7, 3, 3, 7, 3
    for (size_t i = 0; i < items.size(); i++) {
        mosHash_Add(&hash_, &items[i].rec, keys[i], 100 + keys[i]);
    }
    // Order goes by bucket index first and by age within a bucket: bucket 3 gives 3, 19 and 35,
    // then bucket 7 gives 7 and 23. Each data value is 100 plus the key.
    const std::vector<std::pair<UINT64, UINT64>> expected = {{3, 103}, {19, 119}, {35, 135}, {7, 107}, {23, 123}};
    EXPECT_EQ(enumerateAll(FALSE), expected);
    // An enumeration changes nothing by itself, and can be repeated.
    EXPECT_EQ(enumerateAll(FALSE), expected);

    // Once a call has returned false the walk is at its end, and asking for another record without
    // a new start panics.
    KAV_EXPECT_PANIC("!pHash->bEnumEnd", {
        UINT64 key;
        UINT64 data;
        mosHash_EnumStart(&hash_);
        while (mosHash_EnumGetNextRecord(&hash_, FALSE, &key, &data)) {
        }
        mosHash_EnumGetNextRecord(&hash_, FALSE, &key, &data);
    });

    EXPECT_EQ(enumerateAll(TRUE), expected);
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 0u);
    for (Item &item : items) {
        EXPECT_FALSE(mosHash_IsRecordConnected(&item.rec));
    }
    // On an empty table the first call already returns false, so the delete flag is never raised.
    EXPECT_TRUE(enumerateAll(TRUE).empty());
    mosHash_Delete(&hash_);
}

TEST_F(MosHashTest, DeletingSomeRecordsDuringEnumerationKeepsTheOthers)
{
    createModulo(4);
    std::vector<Item> items(12);
    for (size_t i = 0; i < items.size(); i++) {
        // The data holds the item's own address, so the walk below can check that each key comes
        // with its own record.
        mosHash_Add(&hash_, &items[i].rec, i, (UINT64)&items[i]);
    }
    // Delete every record whose key is a multiple of 3, among them the last
    // one of a bucket (11 is last of bucket 3, 9 of bucket 1).
    UINT64 key = 0;
    void *pData = nullptr;
    BOOL bDeletePrevious = FALSE;
    mosHash_EnumStart(&hash_);
    while (mosHash_EnumGetNextRecord2(&hash_, bDeletePrevious, &key, &pData)) {
        EXPECT_EQ(pData, &items[key]);
        // The decision made here is carried out by the next call. Record 9 is the last of bucket
        // 1, so that call has to delete it while moving on to bucket 2.
        bDeletePrevious = key % 3 == 0;
    }
    mosHash_EnumStop(&hash_);
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(mosHash_ContainsKey(&hash_, i), i % 3 != 0) << i;
    }
    // Keys 0, 3, 6 and 9 are gone, 12 - 4 = 8.
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 8u);
    mosHash_Clear(&hash_);
    mosHash_Delete(&hash_);
}

TEST_F(MosHashTest, AnOpenEnumerationRefusesEveryOtherChange)
{
    createModulo(8);
    Item inTable{1, {}};
    Item loose{2, {}};
    mosHash_Add(&hash_, &inTable.rec, 1, 0);
    UINT64 key;
    UINT64 data;
    // The flag is kept in each bucket, so a change is refused wherever it lands, even in buckets 5
    // and 3, which hold no record.
    const char *const BUCKET_FLAG = "(pBucket)->anchorData.bEnumActive == ((BOOL)0)";

    mosHash_EnumStart(&hash_);
    // Plain lookups go on.
    EXPECT_TRUE(mosHash_ContainsKey(&hash_, 1));
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 1, 0, &data), &inTable.rec);
    MosHash_Bucket *pBucket;
    KAV_EXPECT_PANIC(BUCKET_FLAG, mosHash_Add(&hash_, &loose.rec, 5, 0));
    KAV_EXPECT_PANIC(BUCKET_FLAG, mosHash_DeleteRecordByKeyAndPtr(&hash_, 1, &inTable.rec));
    KAV_EXPECT_PANIC(BUCKET_FLAG, mosHash_GetRecordByKey(&hash_, 1, MOS_HASH_FLAGS__DELETE_RECORD, &data));
    KAV_EXPECT_PANIC(BUCKET_FLAG, mosHash_Clear(&hash_));
    // Taking a bucket handle counts as a change and is refused, although nothing has been altered
    // yet.
    KAV_EXPECT_PANIC(BUCKET_FLAG, MOS_HASH__GET_BUCKET_HANDLE(&hash_, 3, pBucket));
    // A table can have just one enumeration open at a time.
    KAV_EXPECT_PANIC("pHash->bEnumActive == ((BOOL)0)", mosHash_EnumStart(&hash_));
    // Before the first record has been returned the current index is -1 and there is no previous
    // record to delete.
    KAV_EXPECT_PANIC("!( (bDeletePrevious) && (((INT32)pHash->enumCurBucketIndex) == -1))",
                     mosHash_EnumGetNextRecord(&hash_, TRUE, &key, &data));
    KAV_EXPECT_PANIC("pKeyOut != ((void *)0)", mosHash_EnumGetNextRecord(&hash_, FALSE, nullptr, &data));
    KAV_EXPECT_PANIC("pDataOut != ((void *)0)", mosHash_EnumGetNextRecord(&hash_, FALSE, &key, nullptr));
    mosHash_EnumStop(&hash_);

    // Closed again: changes are back, enumeration calls are refused.
    mosHash_Add(&hash_, &loose.rec, 5, 0);
    KAV_EXPECT_PANIC("pHash->bEnumActive", mosHash_EnumGetNextRecord(&hash_, FALSE, &key, &data));
    KAV_EXPECT_PANIC("pHash->bEnumActive", mosHash_EnumStop(&hash_));
    mosHash_Clear(&hash_);
    mosHash_Delete(&hash_);
}

// ---- Debug query --------------------------------------------------------------

void put32(UINT8 *pRecord, size_t offset, UINT32 value)
{
    // Writes the least significant byte first, so the expected record does not depend on how a
    // structure is laid out.
    pRecord[offset] = (UINT8)value;
    pRecord[offset + 1] = (UINT8)(value >> 8);
    pRecord[offset + 2] = (UINT8)(value >> 16);
    pRecord[offset + 3] = (UINT8)(value >> 24);
}

// The record of the one named table, fetched the way the debug-query server
// does: type by id, object by position, query under the type lock.
std::vector<UINT8> queryOnlyNamedTable()
{
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_HASH);
    EXPECT_NE(pType, nullptr);
    EXPECT_EQ(mosObjType_GetObjNum(pType), 1u);
    // The 0xEE filling makes a byte that the query leaves unwritten differ from an expected zero.
    std::vector<UINT8> record(mosObjType_SizeAssociated(pType), 0xEE);
    MosObj *pObj = mosObjType_GetNthObj(pType, 0);
    EXPECT_NE(pObj, nullptr);
    mosObj_Query(pObj, pType, record.data());
    // Has to follow the GetNthObj above on every path, since the type lock stays held from there
    // to here.
    mosObjType_ReleaseNthObj(pType);
    return record;
}

TEST_F(MosHashTest, NamedTableAnswersTheDebugQuery)
{
    const char *pName = "a_hash_table_with_a_rather_long_name";
    ASSERT_TRUE(mosHash_CreateNamedHash(&hash_, 16, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 3, pName));
    // Buckets 2 and 9 hold three records, 5 and 12 one each.
    const UINT64 keys[] = {2, 18, 34, 5, 9, 25, 41, 12};
    std::vector<Item> items(MOS_ARRAY_SIZE(keys));
    for (size_t i = 0; i < items.size(); i++) {
        mosHash_Add(&hash_, &items[i].rec, keys[i], 0);
    }
    UINT64 key;
    UINT64 data;
    // The enumeration is run to its end and left open on purpose, so that the record shows both
    // flags set.
    mosHash_EnumStart(&hash_);
    while (mosHash_EnumGetNextRecord(&hash_, FALSE, &key, &data)) {
    }

    // Four of the 16 buckets are in use, which leaves 12 empty. The nine fields take 36 bytes and
    // the name another 32, together 68.
    UINT8 expected[68] = {};
    put32(expected, 0, 8);   // records
    put32(expected, 4, 16);  // buckets
    put32(expected, 8, 12);  // empty buckets
    put32(expected, 12, 2);  // most loaded: the first of the two with three
    put32(expected, 16, 3);
    put32(expected, 20, 5);  // least loaded: the first non-empty with one
    put32(expected, 24, 1);
    put32(expected, 28, 1);  // enumeration open
    put32(expected, 32, 1);  // and at its end
    memcpy(expected + 36, pName, 31); // 31 characters and the terminating zero
    EXPECT_EQ(queryOnlyNamedTable(), std::vector<UINT8>(expected, expected + sizeof(expected)));

    mosHash_EnumStop(&hash_);
    mosHash_Clear(&hash_);
    mosHash_Delete(&hash_);
    // Deleting the table also takes it off the list of its object type.
    EXPECT_EQ(mosObjType_GetObjNum(mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_HASH)), 0u);
}

TEST_F(MosHashTest, QueryOfAnEmptyTableReportsNoLeastLoadedBucket)
{
    ASSERT_TRUE(
        mosHash_CreateNamedHashEx(&hash_, 8, MOS_HASHING_METHOD__STRING, 0, nullptr, nullptr, 3, "empty", 4));
    UINT8 expected[68] = {};
    // Eight buckets, all eight empty. The remaining numbers stay zero, so the most and least
    // loaded buckets both read as index 0 with load 0.
    put32(expected, 4, 8);
    put32(expected, 8, 8);
    memcpy(expected + 36, "empty", 5);
    EXPECT_EQ(queryOnlyNamedTable(), std::vector<UINT8>(expected, expected + sizeof(expected)));
    mosHash_Delete(&hash_);
}

TEST_F(MosHashTest, TheHashTypeIdIsTakenOnceTheLayerIsUp)
{
    MosObj_Type twin{};
    // SetUp has already registered this id by creating the hash layer, so a second type under the
    // same id is refused.
    KAV_EXPECT_PANIC("pTypeInHash == ((void *)0)",
                     mosObjType_RegObjType(&twin, mosHash_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_HASH, 68));
}

// ---- Owner-serialised tables --------------------------------------------------

// A large table its owner keeps under a lock of its own is made without
// touching its buckets: only the pages of the buckets records reach come into
// memory, and the table still finds, deletes and clears records like any
// other, its zeroed bucket locks taken and given back as they go.
TEST_F(MosHashTest, OwnerSerialisedTableTouchesOnlyTheBucketsItUses)
{
    constexpr UINT32 BUCKETS = 8192;
    ASSERT_TRUE(mosHash_CreateOwnerSerialised(&hash_, BUCKETS, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 7));
    const size_t bucketBytes = BUCKETS * sizeof(MosHash_Bucket);
    // Makes sure the array is far larger than the few pages allowed below, or the page counts
    // would prove little.
    ASSERT_GT(bucketBytes / mos_PageSize(), 100u);
    EXPECT_EQ(kavTest_ResidentPages(hash_.pBuckets, bucketBytes), 0);

    // Keys in three far-apart buckets, two records sharing the first one.
    Item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    // Masked by 8191 the keys give buckets 5, 5, 4096 and 8191.
    const UINT64 keys[4] = {5, 5 + BUCKETS, BUCKETS / 2, BUCKETS - 1};
    for (int i = 0; i < 4; i++) {
        mosHash_Add(&hash_, &items[i].rec, keys[i], (UINT64)i);
    }
    // A bucket may straddle two pages.
    EXPECT_LE(kavTest_ResidentPages(hash_.pBuckets, bucketBytes), 6);
    for (int i = 0; i < 4; i++) {
        // 99 is none of the stored values, so a lookup that left data unwritten would be noticed.
        UINT64 data = 99;
        EXPECT_EQ(mosHash_GetRecordByKey(&hash_, keys[i], 0, &data), &items[i].rec);
        EXPECT_EQ(data, (UINT64)i);
    }
    EXPECT_TRUE(mosHash_DeleteRecordByKeyAndPtr(&hash_, keys[0], &items[0].rec));
    // Its bucket neighbour was just deleted; the other record of the pair must still be found.
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, keys[1], 0, nullptr), &items[1].rec);
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, 6, 0, nullptr), nullptr);
    // The miss on key 6 read the bucket right beside bucket 5, so the bound of three buckets at
    // two pages each still holds.
    EXPECT_LE(kavTest_ResidentPages(hash_.pBuckets, bucketBytes), 6);

    EXPECT_EQ(mosHash_GetRecNum(&hash_), 3u);
    mosHash_Clear(&hash_);
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 0u);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(mosHash_GetRecordByKey(&hash_, keys[i], 0, nullptr), nullptr);
    }
    // The records are free to go into a table again.
    mosHash_Add(&hash_, &items[2].rec, keys[2], 2);
    EXPECT_EQ(mosHash_GetRecordByKey(&hash_, keys[2], MOS_HASH_FLAGS__DELETE_RECORD, nullptr), &items[2].rec);
    // Delete resets hash_.pBuckets to null, so the address is saved to ask about its pages
    // afterwards.
    MosHash_Bucket *pBuckets = hash_.pBuckets;
    mosHash_Delete(&hash_);
    EXPECT_EQ(kavTest_ResidentPages(pBuckets, bucketBytes), -1) << "the buckets' mapping is given back";
}

// ---- Concurrency ----------------------------------------------------------------

// Threads adding and removing their own records in shared buckets: every
// record stays findable while it is in, and nothing is left or lost.
TEST_F(MosHashTest, ChangesInSharedBucketsFromManyThreads)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 256;
    constexpr int ROUNDS = 100;
    createModulo(8);
    std::vector<Item> items(THREADS * PER_THREAD);
    // Faults are counted across the threads and checked once, after they are done.
    std::atomic<int> faults{0};
    kavTest_OnThreads(THREADS, [&](int t) {
        Item *pMine = &items[t * PER_THREAD];
        // i * 4 + t never coincides for two threads, so each can expect exactly its own record
        // back for a key.
        auto keyOfIndex = [t](int i) { return (UINT64)(i * THREADS + t); };
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = 0; i < PER_THREAD; i++) {
                mosHash_Add(&hash_, &pMine[i].rec, keyOfIndex(i), (UINT64)i);
            }
            for (int i = 0; i < PER_THREAD; i++) {
                UINT64 data = 0;
                if (mosHash_GetRecordByKey(&hash_, keyOfIndex(i), 0, &data) != &pMine[i].rec || data != (UINT64)i) {
                    faults++;
                }
            }
            for (int i = 0; i < PER_THREAD; i++) {
                // Odd indexes are deleted by pointer, even ones by a deleting lookup, which counts
                // as success only if it returns this very record.
                BOOL bGone = i % 2 ? mosHash_DeleteRecordByKeyAndPtr(&hash_, keyOfIndex(i), &pMine[i].rec)
                                   : mosHash_GetRecordByKey(&hash_, keyOfIndex(i), MOS_HASH_FLAGS__DELETE_RECORD,
                                                            nullptr) == &pMine[i].rec;
                if (!bGone) {
                    faults++;
                }
            }
        }
    });
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 0u);
    mosHash_Delete(&hash_);
}

// Emptying the table while other threads add and remove records: each record
// ends either linked and counted or unlinked, never half of both.
TEST_F(MosHashTest, ClearRacingWithChangesLeavesAConsistentTable)
{
    constexpr int THREADS = 3;
    constexpr int PER_THREAD = 64;
    constexpr int ROUNDS = 2000;
    createModulo(4);
    std::vector<Item> items(THREADS * PER_THREAD);
    std::atomic<int> running{THREADS};
    // The last thread clears until the others are done.
    kavTest_OnThreads(THREADS + 1, [&](int t) {
        if (t == THREADS) {
            while (running.load() > 0) {
                mosHash_Clear(&hash_);
            }
            return;
        }
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = t * PER_THREAD; i < (t + 1) * PER_THREAD; i++) {
                // Clear may have taken it out already.
                mosHash_DeleteRecordByKeyAndPtr(&hash_, (UINT64)i, &items[i].rec);
                // Whichever side won, the record is unlinked by now: the delete took it out, or
                // Clear did and the delete gave false. Add needs that, as it panics on a linked
                // record, and no other thread adds this one.
                mosHash_Add(&hash_, &items[i].rec, (UINT64)i, 0);
            }
        }
        // Lowered after the thread's last change, so clearing goes on for as long as any thread
        // still adds or deletes.
        running--;
    });

    // How many records survive depends on timing, so the test checks agreement instead: the
    // records that say they are linked, the table's counter and the number an enumeration returns
    // must be equal.
    UINT32 connected = 0;
    for (Item &item : items) {
        connected += mosHash_IsRecordConnected(&item.rec) ? 1 : 0;
    }
    EXPECT_EQ(mosHash_GetRecNum(&hash_), connected);
    EXPECT_EQ(enumerateAll(TRUE).size(), (size_t)connected);
    EXPECT_EQ(mosHash_GetRecNum(&hash_), 0u);
    mosHash_Delete(&hash_);
}

// The enumerator deletes every other record of each bucket while other
// threads keep looking keys up in the same long buckets: the lookups never
// crash and never miss a record that stays in the table.
TEST_F(MosHashTest, EnumerationDeletingRecordsWhileLookupsRun)
{
    constexpr UINT32 BUCKETS = 16;
    constexpr UINT64 RECORDS = 4096;
    constexpr int ROUNDS = 300;
    constexpr int LOOKUP_THREADS = 2;
    // Keys are added in ascending order, so key / BUCKETS is a record's
    // position in its bucket.
    auto bKept = [](UINT64 key) { return (key / BUCKETS) % 2 == 0; };
    ASSERT_TRUE(mosHash_Create(&hash_, BUCKETS, MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr, 1));
    // Each bucket gets 4096 / 16 = 256 records. Keys 0 to 15 are at position 0 and stay, 16 to 31
    // at position 1 and are deleted, and so on, which removes every second link of a long chain.
    std::vector<Item> items(RECORDS);
    // Odd while an enumeration runs; kept keys stay in the table for all of
    // such a period.
    std::atomic<UINT64> epoch{0};
    std::atomic<bool> bDone{false};
    std::atomic<UINT64> missed{0};
    std::atomic<UINT64> checked{0};
    // The last thread enumerates; the others look keys up until it is done.
    kavTest_OnThreads(LOOKUP_THREADS + 1, [&](int t) {
        if (t < LOOKUP_THREADS) {
            // The step 7 has no factor in common with 4096, so a thread visits every key before it
            // repeats one.
            for (UINT64 key = t; !bDone.load(); key = (key + 7) % RECORDS) {
                UINT64 before = epoch.load();
                BOOL bFound = mosHash_ContainsKey(&hash_, key);
                // The lookup counts only if the epoch was odd before it and unchanged after it. It
                // then lay wholly within one enumeration, where a kept key must be found; at other
                // times the filling or clearing of the table could explain a miss.
                if ((before & 1) && bKept(key) && epoch.load() == before) {
                    checked++;
                    if (!bFound) {
                        missed++;
                    }
                }
            }
            return;
        }
        for (int round = 0; round < ROUNDS; round++) {
            for (UINT64 key = 0; key < RECORDS; key++) {
                mosHash_Add(&hash_, &items[key].rec, key, key);
            }
            // Becomes odd only once all records are in, and even again before Clear takes the kept
            // ones out. Raising it earlier or later would count misses that are legitimate.
            epoch++;
            UINT64 key = 0;
            UINT64 data = 0;
            BOOL bDeletePrevious = FALSE;
            mosHash_EnumStart(&hash_);
            while (mosHash_EnumGetNextRecord(&hash_, bDeletePrevious, &key, &data)) {
                // Takes effect in the next call, which unlinks this record while other threads may
                // be searching the same bucket.
                bDeletePrevious = !bKept(key);
            }
            mosHash_EnumStop(&hash_);
            epoch++;
            // Half of every bucket was kept, 2048 records in all.
            EXPECT_EQ(mosHash_GetRecNum(&hash_), RECORDS / 2);
            mosHash_Clear(&hash_);
        }
        // Set after the last round; the lookup threads loop until they see it.
        bDone = true;
    });

    EXPECT_EQ(missed.load(), 0u) << "of " << checked.load() << " lookups of kept records";
    mosHash_Delete(&hash_);
}

} // namespace
