// Heads over trees registered as the server registers them: updates that
// keep a column's owner for a 0 entry, and the iterator that holds at most
// one tree and acquires it once per run of columns.
#include "head/head.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/umt_sync_env.h"
#include "support/vtree_env.h"

KAV_UMT_TEST_ENV(2);

namespace {

constexpr VTreeId kA = 0xA;
constexpr VTreeId kB = 0xB;
constexpr VTreeId kUnregistered = 0xDEAD;

struct Segment {
    UINT32 firstColumn;
    UINT32 lastColumn;
    VTreeId owner;
    UINT32 acquiredAfter; // references the iterator has taken by the segment's end
    VTreeId held;         // the tree it holds through the segment
};

class HeadTest : public testing::Test {
protected:
    static std::vector<VTreeId> MapOf(const std::vector<Segment> &segments)
    {
        std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
        for (const Segment &s : segments) {
            for (UINT32 c = s.firstColumn; c <= s.lastColumn; c++) {
                map[c] = s.owner;
            }
        }
        return map;
    }
    static UINT32 Usage(ContVtree *pTree) { return pTree->accessLock.usage; }

    KavTestVtrees env;
};

TEST_F(HeadTest, UpdateKeepsTheOwnerOfColumnsSentAsZero)
{
    Head head;
    std::vector<VTreeId> map(HEAD__NUM_COLUMNS, kA);
    head_Init(&head, env.RootObj(), map.data());
    std::vector<VTreeId> update(HEAD__NUM_COLUMNS, 0);
    head_Update(&head, update.data());
    for (UINT32 c = 512; c < HEAD__NUM_COLUMNS; c++) {
        update[c] = kB;
    }
    update[3] = kB;
    head_Update(&head, update.data());
    for (UINT32 c = 0; c < HEAD__NUM_COLUMNS; c++) {
        EXPECT_EQ(head.usageMap[c], (c >= 512 || c == 3) ? kB : kA) << c;
    }
    head_Destroy(&head);
}

TEST_F(HeadTest, IteratorAcquiresATreeOncePerRunOfColumns)
{
    ContVtree *pA = env.Add(kA);
    ContVtree *pB = env.Add(kB);
    // Owner 0 keeps the tree held, so A's second run needs no new acquire;
    // the unregistered tree drops B, which is then acquired again.
    const std::vector<Segment> segments = {
        {0, 9, 0, 0, 0},
        {10, 99, kA, 1, kA},
        {100, 199, 0, 1, kA},
        {200, 299, kA, 1, kA},
        {300, 499, kB, 2, kB},
        {500, 599, kUnregistered, 2, 0},
        {600, 1023, kB, 3, kB},
    };
    Head head;
    head_Init(&head, env.RootObj(), MapOf(segments).data());
    kavUmt_Run([&] {
        HeadItr itr;
        head_ItrInit(&itr);
        for (const Segment &s : segments) {
            for (UINT32 tooth = s.firstColumn * 8; tooth < (s.lastColumn + 1) * 8; tooth++) {
                Vtree *pGot = head_ItrGetVtree(&itr, &head, tooth);
                Vtree *pWant = s.owner == kA ? &pA->vtree : s.owner == kB ? &pB->vtree : nullptr;
                ASSERT_EQ(pGot, pWant) << "tooth " << tooth;
                ASSERT_EQ(itr.currVtreeId, s.held) << "tooth " << tooth;
                ASSERT_EQ(Usage(pA), s.held == kA ? 1u : 0u) << "tooth " << tooth;
                ASSERT_EQ(Usage(pB), s.held == kB ? 1u : 0u) << "tooth " << tooth;
            }
            EXPECT_EQ(itr.numAcquired, s.acquiredAfter) << "columns from " << s.firstColumn;
        }
        EXPECT_EQ(itr.dbgVtreeId, kB);
        head_ItrEnd(&itr, env.RootObj());
        EXPECT_EQ(itr.pVtree, nullptr);
        EXPECT_EQ(itr.currVtreeId, 0u);
        EXPECT_EQ(itr.dbgVtreeId, 0u);
        EXPECT_EQ(Usage(pA), 0u);
        EXPECT_EQ(Usage(pB), 0u);
    });
    head_Destroy(&head);
}

TEST_F(HeadTest, IteratorEndedOnAColumnWithoutOwnerReleasesTheHeldTree)
{
    ContVtree *pA = env.Add(kA);
    const std::vector<Segment> segments = {{0, 0, kA, 1, kA}};
    Head head;
    head_Init(&head, env.RootObj(), MapOf(segments).data());
    kavUmt_Run([&] {
        HeadItr itr;
        head_ItrInit(&itr);
        EXPECT_EQ(head_ItrGetVtree(&itr, &head, 0), &pA->vtree);
        EXPECT_EQ(head_ItrGetVtree(&itr, &head, 8191), nullptr);
        EXPECT_EQ(Usage(pA), 1u);
        head_ItrEnd(&itr, env.RootObj());
        EXPECT_EQ(Usage(pA), 0u);
    });
    head_Destroy(&head);
}

} // namespace
