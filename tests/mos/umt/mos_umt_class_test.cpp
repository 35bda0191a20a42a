/*
 * Checks the registry of uthread classes: how ids are formed and validated, how members join and
 * leave a class, and how a class is published as a queryable object. The fixture creates the
 * object layer, then initialises the registry from an attribute table, which fills ids with one id
 * per class. Tests pass those ids to the lookup, membership and query calls, with bare list nodes
 * standing in for uthreads. The registry is process-wide state, so each test has to end it before
 * the next one can initialise it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mos_obj.h"
#include "support/panic_expect.h"
#include "umt/mos_umt_class.h"

namespace {

// Expanded twice, once into enumerators and once into attributes, so a class added here gets its
// number and its table entry at the same position.
#define TEST_UMT_CLASS_TYPE_TABLE(X) \
    X(TEST_WORKER)                   \
    X(TEST_WATCHDOG)

// These values index both testClassAttrs_G and ids. The shared types take 0 to 24, TEST_WORKER is
// 25 and TEST_WATCHDOG 26, which makes MOS_UMT_CLASS_TYPE__LAST 27, the number of classes.
typedef enum TestUmtClassType : UINT32 {
    COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
    TEST_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
    MOS_UMT_CLASS_TYPE__LAST
} TestUmtClassType;

const MosUmt_ClassAttr testClassAttrs_G[] = {
    COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
    TEST_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
};
static_assert(MOS_ARRAY_SIZE(testClassAttrs_G) == MOS_UMT_CLASS_TYPE__LAST);
// Pins the numbers of shared types, so inserting or reordering entries in the common table stops
// the build instead of silently renumbering classes.
static_assert(MOS_UMT_CLASS_TYPE__COMMON_NET_POLL == 5);
static_assert(MOS_UMT_CLASS_TYPE__COMMON_SCHED_THRD_GUARD == 24);
static_assert(MOS_UMT_CLASS_TYPE__TEST_WORKER == 25, "a component's types follow the shared ones");

class MosUmtClassTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The object layer has to exist first, because initialising the classes registers their
        // object type with it. TearDown undoes the two in reverse order.
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        mosUmtClassMgr_Init(testClassAttrs_G, MOS_UMT_CLASS_TYPE__LAST, ids);
    }
    void TearDown() override
    {
        // Also runs after a test that has already called mosUmtClassMgr_Fini itself, so a second
        // call must be harmless.
        mosUmtClassMgr_Fini();
        mosObjLayer_Destroy();
    }

    // The node's userData points to the class it belongs to and is null while it belongs to none.
    MosUmtClass *classOf(MosUmtClassListNode *pNode) { return pNode->userData; }

    MosUmtClassId ids[MOS_UMT_CLASS_TYPE__LAST] = {};
};

TEST_F(MosUmtClassTest, EveryClassGetsItsIndexWithTheMagicAndItsName)
{
    ASSERT_EQ(mosUmtClassMgr_GetClassesNum(), (UINT32)MOS_UMT_CLASS_TYPE__LAST);
    for (UINT32 i = 0; i < MOS_UMT_CLASS_TYPE__LAST; i++) {
        EXPECT_EQ(ids[i].opaqueLow, i);
        EXPECT_EQ(ids[i].opaqueHigh, 0xDCBA1234u);
        EXPECT_TRUE(mosUmtClassId_IsValid(&ids[i]));
        EXPECT_STREQ(mosUmtClassMgr_GetClassName(ids[i]), testClassAttrs_G[i].name);
        EXPECT_STREQ(mosUmtClassMgr_GetAttr(ids[i])->name, testClassAttrs_G[i].name);
        EXPECT_NE(mosUmtClassMgr_GetList(ids[i]), nullptr);
    }
    EXPECT_STREQ(mosUmtClassMgr_GetClassName(ids[MOS_UMT_CLASS_TYPE__COMMON_NET_POLL]), "COMMON_NET_POLL");
    EXPECT_STREQ(mosUmtClassMgr_GetClassName(ids[MOS_UMT_CLASS_TYPE__TEST_WATCHDOG]), "TEST_WATCHDOG");
}

TEST_F(MosUmtClassTest, IdsWithoutMagicOrBeyondTheTableAreInvalid)
{
    const MosUmtClassId invalid[] = {
        {5, 0},                                  // an index without the magic
        MOS_UMT_CLASS__INVALID_ID,               // the invalid id itself
        {MOS_UMT_CLASS_TYPE__LAST, 0xDCBA1234u}, // one past the last class
        {0, 0xDCBA1235u},                        // a magic that is off by one
    };
    for (const MosUmtClassId &id : invalid) {
        SCOPED_TRACE(testing::Message() << id.opaqueLow << "," << std::hex << id.opaqueHigh);
        EXPECT_FALSE(mosUmtClassId_IsValid(&id));
        EXPECT_STREQ(mosUmtClassMgr_GetClassName(id), "invalid");
        EXPECT_EQ(mosUmtClassMgr_GetAttr(id), nullptr);
        EXPECT_EQ(mosUmtClassMgr_GetList(id), nullptr);
        MosUmtClassQuery query;
        EXPECT_EQ(mosUmtClassMgr_Query(id, &query), MOS_RC__INVALID);
    }
}

TEST_F(MosUmtClassTest, MembersAreNumberedInCreationOrderAndNumbersAreNotReused)
{
    MosUmtClassId id = ids[MOS_UMT_CLASS_TYPE__TEST_WORKER];
    MosUmtClassListNode nodes[3] = {};
    // Preset to a number no add in this test returns, so a position that was never written cannot
    // pass for a valid one.
    UINT32 pos[3] = {99, 99, 99};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(mosUmtClass_AddToClass(id, &nodes[i], &pos[i]));
        EXPECT_EQ(pos[i], (UINT32)i);
        EXPECT_NE(classOf(&nodes[i]), nullptr);
    }
    MosUmtClassListAnchor *pList = mosUmtClassMgr_GetList(id);
    EXPECT_EQ(MOS_DLIST__GET_COUNT(pList), 3u);
    EXPECT_EQ(MOS_DLIST__GET_FIRST(pList), &nodes[0]);

    mosUmtClass_DelFromClass(&nodes[1]);
    EXPECT_EQ(classOf(&nodes[1]), nullptr);
    EXPECT_FALSE(MOS_DLIST__IS_NODE_PART_OF_DLIST(&nodes[1]));
    EXPECT_EQ(mosUmtClass_GetCount(classOf(&nodes[0])), 2u);

    // A new member after a death still gets a fresh number: placement
    // spreads by it, so two live uthreads must not share one.
    MosUmtClassListNode late = {};
    UINT32 latePos = 0;
    ASSERT_TRUE(mosUmtClass_AddToClass(id, &late, &latePos));
    // Positions 0, 1 and 2 were handed out and one member left. Numbering by the current count
    // would give 2 again, which nodes[2] still holds, so the next number is 3.
    EXPECT_EQ(latePos, 3u);

    // Another class numbers from 0 on its own.
    MosUmtClassListNode other = {};
    UINT32 otherPos = 99;
    ASSERT_TRUE(mosUmtClass_AddToClass(ids[MOS_UMT_CLASS_TYPE__TEST_WATCHDOG], &other, &otherPos));
    EXPECT_EQ(otherPos, 0u);

    // The nodes are locals, so they must be unlinked before TearDown ends the classes, which would
    // otherwise reach into dead stack memory. nodes[1] has already left.
    for (MosUmtClassListNode *pNode : {&nodes[0], &nodes[2], &late, &other}) {
        mosUmtClass_DelFromClass(pNode);
    }
    EXPECT_TRUE(MOS_DLIST__IS_EMPTY(pList));
}

TEST_F(MosUmtClassTest, UthreadOfAnInvalidClassBelongsToNoneAndItsDeathRemovesNothing)
{
    MosUmtClassListNode node = {};
    UINT32 pos = 99;
    EXPECT_FALSE(mosUmtClass_AddToClass(MosUmtClassId{5, 0}, &node, &pos));
    EXPECT_EQ(classOf(&node), nullptr);
    EXPECT_FALSE(MOS_DLIST__IS_NODE_PART_OF_DLIST(&node));
    // A refused add still writes 0, which is also the first member's position. Only the return
    // value or the node's class tells the two apart.
    EXPECT_EQ(pos, 0u);
    mosUmtClass_DelFromClass(&node);
    for (UINT32 i = 0; i < MOS_UMT_CLASS_TYPE__LAST; i++) {
        EXPECT_TRUE(MOS_DLIST__IS_EMPTY(mosUmtClassMgr_GetList(ids[i])));
    }
}

// The record as the debug-query port carries it, built from its layout.
TEST_F(MosUmtClassTest, QueryRecordHasTheNameAndThreeGenericZeroEntries)
{
    // The name fills bytes 0 to 63 and the class counter 64 to 127. Two entries of 112 bytes
    // follow, at 128 and 240, each with its text 56 bytes in, and end at 352. Whatever is not text
    // must be zero.
    std::vector<UINT8> expected(352, 0);
    auto put = [&](size_t offset, const char *pText) { memcpy(&expected[offset], pText, strlen(pText)); };
    put(0, "TEST_WORKER");
    put(64 + 8, "Class Generic Counter");
    put(128 + 56, "UMT Generic Stat");
    put(240 + 56, "UMT Generic Counter");

    MosUmtClassQuery query;
    // The fill pattern exposes bytes the query leaves unwritten, such as the tail of a name or
    // padding, since the comparison covers the whole record.
    memset(&query, 0xAB, sizeof(query));
    ASSERT_EQ(mosUmtClassMgr_Query(ids[MOS_UMT_CLASS_TYPE__TEST_WORKER], &query), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(&query, expected.data(), expected.size()), 0);

    // The registry serves the same record under object type 133.
    MosObj_Type *pType = mosObjType_GetPtrByID(133);
    ASSERT_NE(pType, nullptr);
    EXPECT_EQ(mosObjType_SizeAssociated(pType), 352u);
    EXPECT_EQ(mosObjType_GetObjNum(pType), (UINT32)MOS_UMT_CLASS_TYPE__LAST);
    // The object's index within its type equals the class index. The lookup is paired with
    // mosObjType_ReleaseNthObj, so pObj is used only before that call.
    MosObj *pObj = mosObjType_GetNthObj(pType, MOS_UMT_CLASS_TYPE__TEST_WORKER);
    ASSERT_NE(pObj, nullptr);
    EXPECT_STREQ(pObj->pName, "TEST_WORKER");
    std::vector<UINT8> viaRegistry(352, 0xCD);
    mosObj_Query(pObj, pType, viaRegistry.data());
    mosObjType_ReleaseNthObj(pType);
    EXPECT_EQ(viaRegistry, expected);
}

TEST_F(MosUmtClassTest, EndingWithLiveMembersLeavesThemInNoClass)
{
    MosUmtClassListNode node = {};
    UINT32 pos;
    ASSERT_TRUE(mosUmtClass_AddToClass(ids[MOS_UMT_CLASS_TYPE__TEST_WORKER], &node, &pos));
    mosUmtClassMgr_Fini();
    EXPECT_EQ(classOf(&node), nullptr);
    EXPECT_EQ(mosObjType_GetPtrByID(133), nullptr);
    EXPECT_EQ(mosUmtClassMgr_GetClassesNum(), 0u);
    // The uthread's later death must not touch the freed class.
    mosUmtClass_DelFromClass(&node);
    // The id still carries the magic and index 0, but with no classes left every index is out of
    // range.
    EXPECT_FALSE(mosUmtClassId_IsValid(&ids[0]));
}

TEST_F(MosUmtClassTest, SecondInitialisationPanics)
{
    MosUmtClassId again[1];
    // SetUp has already initialised the classes, so this call is the second one.
    KAV_EXPECT_PANIC("UMT classes initialised twice", mosUmtClassMgr_Init(testClassAttrs_G, 1, again));
}

// Uses no fixture, since MosUmtClassTest would already have registered its classes. With a count
// of 0 no object type is registered, and even index 0 with the right magic is invalid.
TEST(MosUmtClassEmptyTest, NoClassesCreatesNothing)
{
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    mosUmtClassMgr_Init(nullptr, 0, nullptr);
    EXPECT_EQ(mosUmtClassMgr_GetClassesNum(), 0u);
    EXPECT_EQ(mosObjType_GetPtrByID(133), nullptr);
    MosUmtClassId first = {0, MOS_UMT_CLASS_ID_MAGIC};
    EXPECT_FALSE(mosUmtClassId_IsValid(&first));
    mosUmtClassMgr_Fini();
    mosObjLayer_Destroy();
}

} // namespace
