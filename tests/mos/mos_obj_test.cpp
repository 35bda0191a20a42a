/*
 * Tests a registry in which object types are found by id and each type keeps a list of objects
 * linked through a node embedded in their owner. Lookups by index and enumerations walk that list,
 * while queries and backdoor commands are passed to the callbacks given at type registration.
 * Calls nest strictly: the layer is created first, then types, then objects, and they are taken
 * down in the opposite order. Breaking that order, or handing in a damaged record, ends the
 * process, and the misuse tests check the panic text. The last test runs registrations against a
 * concurrent walk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mos_obj.h"
#include "support/panic_expect.h"
#include "support/test_threads.h"

namespace {

// Ids whose record size the exported table leaves open, so any size fits.
constexpr UINT32 TYPE_A = PROBO_EXPORTS_OBJ_TYPE__NET_PERF;
// Used where a test needs a second type registered beside TYPE_A.
constexpr UINT32 TYPE_B = PROBO_EXPORTS_OBJ_TYPE__RUD_TGT;
// Matches the three 4-byte words that thingQuery writes.
constexpr UINT32 QUERY_SIZE = 12;

// The type's list links the obj members themselves, so a Thing must not move while it is
// registered.
struct Thing {
    UINT32 id;
    MosObj obj;
};

UINT32 idOf(MosObj *pObj)
{
    // Steps back from the embedded member to the Thing around it, so it holds only for a MosObj
    // that lives inside a Thing.
    return MOS_START_OF_STRUCT(pObj, Thing, obj)->id;
}

// Writes the object's id, its name's length and a marker into the record.
void thingQuery(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    // A missing name gives 0xFFFFFFFF, which keeps it apart from an empty name of length 0. The
    // record must have room for 12 bytes; types registered with a smaller size are never queried
    // here.
    UINT32 words[3] = {idOf(pObj), pName ? (UINT32)strlen(pName) : 0xFFFFFFFFu, 0xC0FFEE};
    memcpy(pData, words, sizeof(words));
}

struct BackdoorCall {
    MosObj *pObj = nullptr;
    UINT32 op = 0;
    std::vector<std::string> args;
};
// The callback has no context argument, so it leaves its findings here. A test clears it before a
// call to tell a fresh result from an old one.
BackdoorCall lastBackdoor_G;

void thingBackdoor(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec)
{
    lastBackdoor_G.pObj = pObj;
    lastBackdoor_G.op = backdoorOp;
    lastBackdoor_G.args.clear();
    for (UINT32 i = 0; i < argCount; i++) {
        // Copied into strings of its own, so the result does not depend on the caller's argument
        // array.
        lastBackdoor_G.args.emplace_back(argVec[i]);
    }
}

class MosObjTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS); }
    // Destroying the layer with a type still registered is a panic, so each test has to unregister
    // its types before it ends.
    void TearDown() override { mosObjLayer_Destroy(); }

    // Registers things with the given ids under type, in order.
    void regThings(MosObj_Type *pType, std::vector<Thing> &things)
    {
        // The vector must already have its final size: growing it later would move nodes that the
        // list points to.
        for (Thing &t : things) {
            mosObjType_RegObj(pType, &t.obj, "thing");
        }
    }

    static std::vector<UINT32> enumerate(MosObj_Type *pType)
    {
        std::vector<UINT32> ids;
        mosObjType_EnumStart(pType);
        for (MosObj *pObj = mosObjType_EnumGetNextObj(pType); pObj; pObj = mosObjType_EnumGetNextObj(pType)) {
            ids.push_back(idOf(pObj));
        }
        // The end stays the end.
        EXPECT_EQ(mosObjType_EnumGetNextObj(pType), nullptr);
        // Every EnumStart is paired with a stop, also when the list was empty.
        mosObjType_EnumStop(pType);
        return ids;
    }

    MosObj_Type type_{};
};

TEST_F(MosObjTest, TypesAreFoundByIdEvenWhenTheyShareARegistryBucket)
{
    // 15 and 79 fall into the same of the registry's 64 buckets.
    MosObj_Type other{};
    mosObjType_RegObjType(&type_, thingQuery, nullptr, TYPE_A, QUERY_SIZE);
    mosObjType_RegObjType(&other, thingQuery, thingBackdoor, TYPE_A + 64, 4);
    EXPECT_EQ(mosObjType_GetPtrByID(TYPE_A), &type_);
    EXPECT_EQ(mosObjType_GetPtrByID(TYPE_A + 64), &other);
    EXPECT_EQ(mosObjType_GetPtrByID(TYPE_A + 1), nullptr);
    EXPECT_EQ(mosObjType_SizeAssociated(&type_), QUERY_SIZE);
    EXPECT_EQ(mosObjType_SizeAssociated(&other), 4u);

    // Takes one of two entries out of a shared bucket; the other must stay reachable.
    mosObjType_UnregObjType(&type_);
    EXPECT_EQ(mosObjType_GetPtrByID(TYPE_A), nullptr);
    EXPECT_EQ(mosObjType_GetPtrByID(TYPE_A + 64), &other);
    mosObjType_UnregObjType(&other);
}

TEST_F(MosObjTest, TypeIdsAndSizesOutsideTheExportedTableAreRefused)
{
    // Covers both ends of the id range, and ids whose record size is fixed, where any other size,
    // even 0, is refused.
    struct Case {
        const char *what;
        UINT32 typeID;
        UINT32 querySize;
        const char *panicText;
    };
    const Case cases[] = {
        {"reserved first id", PROBO_EXPORTS_OBJ_TYPE__START_DONT_USE, 4, "proboExports_IsRegistrableObjType(typeID)"},
        {"end marker", PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END, 4, "proboExports_IsRegistrableObjType(typeID)"},
        {"past the list", PROBO_EXPORTS_OBJ_TYPE__NUM, 4, "proboExports_IsRegistrableObjType(typeID)"},
        {"hash record of the wrong size", PROBO_EXPORTS_OBJ_TYPE__MOS_HASH, 64,
         "query size differs from the exported table"},
        {"comb record of the wrong size", PROBO_EXPORTS_OBJ_TYPE__TGT_COMB, 0,
         "query size differs from the exported table"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KAV_EXPECT_PANIC(c.panicText, mosObjType_RegObjType(&type_, thingQuery, nullptr, c.typeID, c.querySize));
    }
}

TEST_F(MosObjTest, TypeMisuseEndsTheProcess)
{
    Thing thing{1, {}};
    MosObj_Type twin{};
    mosObjType_RegObjType(&type_, thingQuery, nullptr, TYPE_A, QUERY_SIZE);

    // The id decides: a second record under a registered id is refused even though the record
    // itself is new.
    KAV_EXPECT_PANIC("pTypeInHash == ((void *)0)", mosObjType_RegObjType(&twin, thingQuery, nullptr, TYPE_A, 4));
    KAV_EXPECT_PANIC("pRec != ((void *)0)", mosObjType_UnregObjType(&twin));
    // type_ is still registered at this point, which the layer does not allow when it goes down.
    KAV_EXPECT_PANIC("objNum == 0", mosObjLayer_Destroy());
    KAV_EXPECT_PANIC("object type not registered", mosObjType_RegObj(&twin, &thing.obj, "x"));
    mosObjType_RegObj(&type_, &thing.obj, "x");
    // A type cannot leave while objects are on its list, so the object is unregistered first
    // below.
    KAV_EXPECT_PANIC("((&pType->objList)->counter) == 0", mosObjType_UnregObjType(&type_));
    // A twin record of a registered type is not the type the registry holds.
    twin = type_;
    // The copy carries the same id and finds an entry, but the registry compares the address of
    // the record too.
    KAV_EXPECT_PANIC("pTypeInHash == pType", mosObjType_UnregObjType(&twin));

    mosObjType_UnregObj(&type_, &thing.obj);
    mosObjType_UnregObjType(&type_);
    // A layer started before the registry.
    KAV_EXPECT_PANIC("object registry not created",
                     (mosObjLayer_Destroy(), mosObjType_RegObjType(&twin, thingQuery, nullptr, TYPE_A, QUERY_SIZE)));
}

TEST_F(MosObjTest, ObjectMisuseEndsTheProcess)
{
    Thing a{1, {}};
    Thing b{2, {}};
    MosObj_Type sizeless{};
    // Each of the two types lacks one thing a query needs: this one has no callback, the other has
    // a record size of 0.
    mosObjType_RegObjType(&type_, nullptr, nullptr, TYPE_A, QUERY_SIZE);
    mosObjType_RegObjType(&sizeless, thingQuery, nullptr, TYPE_B, 0);
    mosObjType_RegObj(&type_, &a.obj, "a");
    mosObjType_RegObj(&sizeless, &b.obj, "b");

    // A node whose links are set counts as registered, so it cannot be added a second time.
    KAV_EXPECT_PANIC("(&pObj->node)->pPrev == ((void *)0)", mosObjType_RegObj(&type_, &a.obj, "again"));
    // Exactly one link is cleared, which leaves the node neither linked nor free. With both links
    // null the call would be a quiet no-op. The damage is done in the process that panics, so the
    // object can still be unregistered normally below.
    KAV_EXPECT_PANIC("(&pObj->node)->pNext != ((void *)0)", a.obj.node.pNext = nullptr;
                     mosObjType_UnregObj(&type_, &a.obj));
    KAV_EXPECT_PANIC("(&pObj->node)->pPrev != ((void *)0)", a.obj.node.pPrev = nullptr;
                     mosObjType_UnregObj(&type_, &a.obj));
    UINT8 record[QUERY_SIZE];
    KAV_EXPECT_PANIC("pType->pFunc != ((void *)0)", mosObj_Query(&a.obj, &type_, record));
    KAV_EXPECT_PANIC("pType->queryDataSize != 0", mosObj_Query(&b.obj, &sizeless, record));

    mosObjType_UnregObj(&type_, &a.obj);
    mosObjType_UnregObj(&sizeless, &b.obj);
    mosObjType_UnregObjType(&type_);
    mosObjType_UnregObjType(&sizeless);
}

TEST_F(MosObjTest, EnumerationFollowsRegistrationOrderAcrossRemovals)
{
    std::vector<Thing> things = {{10, {}}, {11, {}}, {12, {}}, {13, {}}};
    mosObjType_RegObjType(&type_, thingQuery, nullptr, TYPE_A, QUERY_SIZE);
    EXPECT_EQ(enumerate(&type_), std::vector<UINT32>{});
    regThings(&type_, things);
    EXPECT_EQ(mosObjType_GetObjNum(&type_), 4u);
    EXPECT_EQ(enumerate(&type_), (std::vector<UINT32>{10, 11, 12, 13}));

    mosObjType_UnregObj(&type_, &things[1].obj);
    mosObjType_UnregObj(&type_, &things[3].obj);
    mosObjType_RegObj(&type_, &things[1].obj, "back");
    // A returning object goes to the tail: 10 11 12 13 loses 11 and 13, then 11 comes back behind
    // 12.
    EXPECT_EQ(enumerate(&type_), (std::vector<UINT32>{10, 12, 11}));
    EXPECT_EQ(mosObjType_GetObjNum(&type_), 3u);

    // Unregistering an object that is not registered changes nothing.
    mosObjType_UnregObj(&type_, &things[3].obj);
    Thing never{99, {}};
    mosObjType_UnregObj(&type_, &never.obj);
    EXPECT_EQ(enumerate(&type_), (std::vector<UINT32>{10, 12, 11}));

    // Also passes 13, which is already out; that works because unregistering an unlinked object
    // does nothing.
    for (Thing &t : things) {
        mosObjType_UnregObj(&type_, &t.obj);
    }
    mosObjType_UnregObjType(&type_);
}

TEST_F(MosObjTest, NthObjectHoldsTheLockOnlyWhenFound)
{
    struct Case {
        size_t numObjects;
        UINT32 index;
        int expectedId; // -1: no object
    };
    // Covers an empty list, the first and last position, one past the end, and the largest index a
    // UINT32 can hold.
    const Case cases[] = {{0, 0, -1}, {3, 0, 100}, {3, 2, 102}, {3, 3, -1}, {3, 0xFFFFFFFFu, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.numObjects << " objects, index " << c.index);
        std::vector<Thing> things;
        for (size_t i = 0; i < c.numObjects; i++) {
            // All things are added before any is registered, since push_back may move the
            // elements.
            things.push_back({(UINT32)(100 + i), {}});
        }
        mosObjType_RegObjType(&type_, thingQuery, nullptr, TYPE_A, QUERY_SIZE);
        regThings(&type_, things);

        MosObj *pObj = mosObjType_GetNthObj(&type_, c.index);
        if (c.expectedId < 0) {
            EXPECT_EQ(pObj, nullptr);
            // Without an object there is no lock to give back, so a caller must not call the
            // release function after a null result.
            EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&type_.lock));
        } else {
            ASSERT_NE(pObj, nullptr);
            EXPECT_EQ(idOf(pObj), (UINT32)c.expectedId);
            EXPECT_TRUE(mosFastlockBase_IsLockedByCurrentThread(&type_.lock));
            mosObjType_ReleaseNthObj(&type_);
            EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&type_.lock));
        }
        // The type is reused by the next case, so it is emptied and unregistered in each round.
        for (Thing &t : things) {
            mosObjType_UnregObj(&type_, &t.obj);
        }
        mosObjType_UnregObjType(&type_);
    }
}

TEST_F(MosObjTest, NthObjectCacheNeverOutlivesARemoval)
{
    std::vector<Thing> things = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    mosObjType_RegObjType(&type_, thingQuery, nullptr, TYPE_A, QUERY_SIZE);
    regThings(&type_, things);
    // Releases only after a hit, in line with the lock rule, and gives -1 when the index has no
    // object.
    auto nthId = [this](UINT32 index) {
        MosObj *pObj = mosObjType_GetNthObj(&type_, index);
        if (pObj == nullptr) {
            return -1;
        }
        int id = (int)idOf(pObj);
        mosObjType_ReleaseNthObj(&type_);
        return id;
    };

    EXPECT_EQ(nthId(1), 1);
    EXPECT_EQ(nthId(1), 1); // from the cache
    mosObjType_UnregObj(&type_, &things[1].obj);
    // With 1 gone the list is 0 2 3, so index 1 must now give 2 and not the cached object.
    EXPECT_EQ(nthId(1), 2);
    // A removal in front of the cached position shifts it too.
    mosObjType_UnregObj(&type_, &things[0].obj);
    // The list is now 2 3: index 1 gives 3 and index 2 is past the end.
    EXPECT_EQ(nthId(1), 3);
    EXPECT_EQ(nthId(2), -1);
    // Appending leaves earlier positions, and the cache, as they were.
    mosObjType_RegObj(&type_, &things[0].obj, "again");
    EXPECT_EQ(nthId(1), 3);
    // The appended object takes the new last position of 2 3 0.
    EXPECT_EQ(nthId(2), 0);

    for (Thing &t : things) {
        mosObjType_UnregObj(&type_, &t.obj);
    }
    mosObjType_UnregObjType(&type_);
}

TEST_F(MosObjTest, QueryAndBackdoorReachTheTypeCallbacks)
{
    Thing thing{7, {}};
    MosObj_Type plain{};
    mosObjType_RegObjType(&type_, thingQuery, thingBackdoor, TYPE_A, QUERY_SIZE);
    // Has a query callback but no backdoor, for the ignored command at the end.
    mosObjType_RegObjType(&plain, thingQuery, nullptr, TYPE_B, QUERY_SIZE);
    mosObjType_RegObj(&type_, &thing.obj, "seven");

    UINT32 record[3] = {};
    mosObj_Query(&thing.obj, &type_, record);
    EXPECT_EQ(record[0], 7u);
    // The length of "seven".
    EXPECT_EQ(record[1], 5u); // the registered name reaches the callback
    EXPECT_EQ(record[2], 0xC0FFEEu);

    ProboConfStr args[2];
    strcpy(args[0], "level");
    strcpy(args[1], "3");
    lastBackdoor_G = {};
    mosObj_Backdoor(&thing.obj, &type_, 2, 2, args);
    EXPECT_EQ(lastBackdoor_G.pObj, &thing.obj);
    EXPECT_EQ(lastBackdoor_G.op, 2u);
    EXPECT_EQ(lastBackdoor_G.args, (std::vector<std::string>{"level", "3"}));

    lastBackdoor_G = {};
    // The type passed in selects the callback, not the one the object is registered under. With no
    // backdoor set the call does nothing, so the cleared record stays empty.
    mosObj_Backdoor(&thing.obj, &plain, 2, 2, args);
    EXPECT_EQ(lastBackdoor_G.pObj, nullptr);

    mosObjType_UnregObj(&type_, &thing.obj);
    mosObjType_UnregObjType(&type_);
    mosObjType_UnregObjType(&plain);
}

// Registrations from several threads while another enumerates: every walk
// sees exactly the count the type reports, and nothing is lost at the end.
TEST_F(MosObjTest, ConcurrentRegistrationsKeepTheListWhole)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 64;
    constexpr int ROUNDS = 300;
    mosObjType_RegObjType(&type_, thingQuery, nullptr, TYPE_A, QUERY_SIZE);
    // Sized once before the threads start, so no node moves while others link to it.
    std::vector<Thing> things(THREADS * PER_THREAD);
    for (size_t i = 0; i < things.size(); i++) {
        things[i].id = (UINT32)i;
    }
    std::atomic<bool> bDone{false};
    std::atomic<int> badWalks{0};
    std::thread walker([&] {
        while (!bDone.load()) {
            mosObjType_EnumStart(&type_);
            UINT32 walked = 0;
            while (mosObjType_EnumGetNextObj(&type_) != nullptr) {
                walked++;
            }
            // Compared before EnumStop, while the walk is still open. After it, another thread
            // could change the count and a correct walk would look wrong.
            if (walked != mosObjType_GetObjNum(&type_)) {
                badWalks++;
            }
            mosObjType_EnumStop(&type_);
        }
    });
    // Each thread works on its own 64 things, from t * 64 on, so threads share the type's list but
    // never the same object.
    kavTest_OnThreads(THREADS, [&](int t) {
        for (int r = 0; r < ROUNDS; r++) {
            for (int i = 0; i < PER_THREAD; i++) {
                mosObjType_RegObj(&type_, &things[t * PER_THREAD + i].obj, "w");
            }
            // Removes the even positions first, which takes nodes out from between others instead
            // of just from one end.
            for (int i = 0; i < PER_THREAD; i += 2) {
                mosObjType_UnregObj(&type_, &things[t * PER_THREAD + i].obj);
            }
            // The last round keeps its odd positions, leaving 32 objects per thread for the final
            // check.
            if (r + 1 < ROUNDS) {
                for (int i = 1; i < PER_THREAD; i += 2) {
                    mosObjType_UnregObj(&type_, &things[t * PER_THREAD + i].obj);
                }
            }
        }
    });
    // Lets the walker finish the walk it is in and leave its loop; join must come before the count
    // of bad walks is read.
    bDone = true;
    walker.join();

    EXPECT_EQ(badWalks.load(), 0);
    std::vector<UINT32> left = enumerate(&type_);
    // 4 * 64 / 2 = 128 objects. As t * 64 is even, an odd position means an odd id, which the loop
    // below relies on.
    EXPECT_EQ(left.size(), (size_t)(THREADS * PER_THREAD / 2));
    for (UINT32 id : left) {
        EXPECT_EQ(id % 2, 1u);
    }
    // Goes over all 256 things, although the even ones are already out and are passed over.
    for (Thing &t : things) {
        mosObjType_UnregObj(&type_, &t.obj);
    }
    mosObjType_UnregObjType(&type_);
}

} // namespace
