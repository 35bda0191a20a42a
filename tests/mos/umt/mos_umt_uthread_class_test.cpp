// A uthread joins the class it is created in and leaves it when it ends;
// trace lines written on it name it.
#include <gtest/gtest.h>

#include <atomic>

#include "support/umt_sync_env.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

namespace {

// Listed once and expanded twice, by the enum and by the attribute table, so an entry's enum value
// is also its index in the table. A class added here reaches both.
#define TEST_UMT_CLASS_TYPE_TABLE(X) X(TEST_MEMBER)

typedef enum TestUmtClassType : UINT32 {
    COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
    TEST_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
    MOS_UMT_CLASS_TYPE__LAST
} TestUmtClassType;

const MosUmt_ClassAttr testClassAttrs_G[] = {
    COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
    TEST_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
};

// Filled by InitClasses and indexed by the enum; read it only once the environment has run that
// function.
MosUmtClassId classIds_G[MOS_UMT_CLASS_TYPE__LAST];

void InitClasses(void)
{
    mosUmtClassMgr_Init(testClassAttrs_G, MOS_UMT_CLASS_TYPE__LAST, classIds_G);
}

KAV_UMT_TEST_ENV(1, InitClasses);

struct Member {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    const CHAR_A *pClassName = nullptr;
    const void *pTraced = nullptr;
    HMosUmt_UThread self = nullptr;
};

void MemberBody(void *pArg)
{
    Member *pMember = static_cast<Member *>(pArg);
    pMember->self = mosUmt_GetUThreadHdlNoAssert();
    pMember->pClassName = mosUmt_GetClassName(pMember->self);
    pMember->pTraced = MOS_TRACE_CURR_UTHREAD();
    // Set last: the test reads the plain fields above from another thread, and may do so only
    // after it has seen this atomic store.
    pMember->started = true;
    // Keeps the uthread in its class while the test counts the members. The yield lets the second
    // member start even when both share one OS thread.
    while (!pMember->release) {
        mosUmt_Yield();
    }
}

TEST(MosUmtUthreadClassTest, UthreadBelongsToItsClassUntilItEnds)
{
    const MosUmtClassId id = classIds_G[MOS_UMT_CLASS_TYPE__TEST_MEMBER];
    MosUmtClassListAnchor *pList = mosUmtClassMgr_GetList(id);
    // The count of 2 and the final emptiness below mean something only if the list starts out
    // empty.
    ASSERT_TRUE(MOS_DLIST__IS_EMPTY(pList));

    Member members[2];
    HMosUmt_UThread handles[2];
    for (int i = 0; i < 2; i++) {
        handles[i] = mosUmt_CreateUThreadEx(MemberBody, &members[i], kavUmt_Sched(), nullptr, TRUE, id);
        ASSERT_NE(handles[i], nullptr);
    }
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return members[0].started && members[1].started; }));
    EXPECT_EQ(MOS_DLIST__GET_COUNT(pList), 2u);
    for (const Member &m : members) {
        EXPECT_STREQ(m.pClassName, "TEST_MEMBER");
        EXPECT_EQ(m.pTraced, m.self) << "a trace line on a uthread names that uthread";
    }
    // Compares neighbours, not absolute numbers, so the test does not depend on where numbering
    // starts.
    EXPECT_EQ(handles[0]->idInClass + 1, handles[1]->idInClass) << "members are numbered in creation order";

    for (int i = 0; i < 2; i++) {
        // Release comes before the join, since the body loops until it sees the flag and the join
        // would otherwise not return.
        members[i].release = true;
        kavUmt_Join(handles[i]);
    }
    EXPECT_TRUE(MOS_DLIST__IS_EMPTY(pList)) << "an ended uthread leaves its class";
    EXPECT_EQ(MOS_TRACE_CURR_UTHREAD(), nullptr) << "a plain OS thread is named by no uthread";
}

TEST(MosUmtUthreadClassTest, UthreadOfNoClassRunsAndHasNoClassName)
{
    Member member;
    HMosUmt_UThread h =
        mosUmt_CreateUThreadEx(MemberBody, &member, kavUmt_Sched(), nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return member.started.load(); }));
    EXPECT_STREQ(member.pClassName, "");
    member.release = true;
    kavUmt_Join(h);
}

} // namespace
