// Combs on a real device file in process, with trees and heads registered
// as server control registers them: the comb's life (placement, adoption of
// teeth found after a restart, first access, release), single teeth, tooth
// I/O with the comb-map harden, the iterator, and the snapshot walk with its
// copy-on-write choice and the three cleaning operations.
#include "phy/phy_comb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont_comb.h"
#include "cont/cont_head.h"
#include "cont/cont_rud.h"
#include "phy/phy.h"
#include "rcache/rcache.h"
#include "support/panic_expect.h"
#include "support/phy_dev_file.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

// KnownDevice passes the target id, the device id and the comb id to the format probe as text
// ("0x5a", "0x3401", "0x108001"), so a change to one of these constants has to be made there too,
// or the device it builds belongs to another target or holds another comb.
constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kDevId = 0x3401;
constexpr HeadId kHead = 0x21;
// The head id sits above the low 15 bits: 0x21 << 15 is 0x108000, and with comb number 1 the id is
// 0x108001.
constexpr CombId kComb = ((UINT64)kHead << 15) | 0x1;
constexpr VTreeId kThick = 0xA;
constexpr VTreeId kThin = 0xB;

// Makes an empty file of the given size and returns its path. The unlink drops what an earlier run
// may have left, and ftruncate then grows the new file without writing, so unwritten areas read as
// zeros and take no disk space. Checks are EXPECT because a function that returns a value cannot
// use ASSERT.
std::string SparseFile(const char *pPrefix, UINT64 bytes)
{
    const std::string path = kavTest_TmpPath(pPrefix);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)bytes), 0);
    close(fd);
    return path;
}

// Switches for FailMapWrites. They are globals that outlive a fixture, and TearDown takes only the
// seam off, so a test that sets one clears it again itself.
BOOL failToothMapWrites_g = FALSE;
BOOL failCombMapWrites_g = FALSE;

// An I/O seam that fails writes to the comb map or the tooth map while the matching switch is set.
// It judges a write by its start offset alone, each map reaching up to the start of the next area.
// Reads and tooth data pass, which lets a test have data written while the map record that
// describes it is not.
Mos_RC FailMapWrites(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    const bool bCombMap = offsetInLbs >= PHY_DEV__COMBS_MAP_OFFSET && offsetInLbs < PHY_DEV__TEETH_MAP_OFFSET;
    const bool bToothMap = offsetInLbs >= PHY_DEV__TEETH_MAP_OFFSET && offsetInLbs < PHY_DEV__BM_OFFSET;
    if (bWrite && ((bCombMap && failCombMapWrites_g) || (bToothMap && failToothMapWrites_g))) {
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

// One snapshot-tree node as the tests write it: {11, 10, 2} is VTO 11 made from VTO 10 at time 2,
// and parent 0 marks the first node of a tree. The state defaults to normal, so it is given just
// where deletion matters.
struct Node {
    VtoId vto;
    VtoId parent;
    VtoTime time;
    SnapDelState state = SNAP_DEL_STATE__NORMAL;
};

// Holds one device with its trees, heads and combs. A test calls StartDevice first, then Tree and
// Head, then NewComb, because a comb that finds teeth on the device needs the head's column map
// and the trees to know whose they are. Combs and heads made by the helpers are kept in lists that
// TearDown releases.
class PhyCombTest : public testing::Test {
protected:
    void SetUp() override
    {
        // CombTeeth changes these process-wide sizes, so they are kept here and put back in
        // TearDown; otherwise a test with small combs would change the comb size of the tests
        // after it.
        savedCombLbs_ = combSizeInLbs_g;
        savedTeeth_ = teethInComb_g;
        envFile_ = std::make_unique<KavTestPhyDevFile>("phycomb_env", 1ull << 20);
    }
    void TearDown() override
    {
        // The seam goes first, so that the releases below, which may write the maps, do not meet
        // an injected error.
        file_SetIoSeam(nullptr, nullptr);
        kavUmt_Run([&] {
            // Teardown runs against the order of setup: combs give back their teeth while device
            // and trees still exist, then heads leave the object table, then the device is
            // removed, and its file is destroyed only after that.
            for (PhyComb *pComb : combs_) {
                phyComb_FreeComb(pComb, &phy_);
                phyComb_Destroy(pComb);
                delete pComb;
            }
            for (ContHead *pHead : heads_) {
                EXPECT_EQ(contObj_Rem(&env_.RootObj()->objs, pHead->headId, CONT_OBJ_TYPE__HEAD), pHead);
                contHeadMngr_HeadDestroy(&headMngr_, pHead);
                delete pHead;
            }
            contHeadMngr_Destroy(&headMngr_);
            // A test may have stopped before the device was added or even before phy_Init, so the
            // device and phy_ are each taken down just when their setup was reached.
            if (pDev_ != nullptr) {
                EXPECT_TRUE(phy_RemDev(&phy_, pDev_, 0, 0));
            }
            for (File &f : files_) {
                file_Destroy(&f);
            }
            if (bPhy_) {
                phy_Destroy(&phy_);
            }
        });
        for (const std::string &p : paths_) {
            unlink(p.c_str());
        }
        combSizeInLbs_g = savedCombLbs_;
        teethInComb_g = savedTeeth_;
        tgtInitParam_G.bPhyCombAllowFirstAccessFailure = FALSE;
    }

    // A comb size for the devices formatted from now on.
    void CombTeeth(UINT32 teeth)
    {
        // Both globals describe the same size and have to change together, before StartDevice
        // formats the device. With 512 teeth of 2048 LBs the comb is 1,048,576 LBs long.
        combSizeInLbs_g = teeth * (UINT32)PHY_DEV__TOOTH_LBS;
        teethInComb_g = teeth;
    }
    // Brings up phy_ with one device. Without a known path it makes a sparse file of the given
    // size and formats it; with one, bytes is not used and the caller passes bNew as FALSE, so
    // that the maps already in the file are read and not replaced.
    void StartDevice(UINT64 bytes, BOOL bNew = TRUE, const std::string &known = "")
    {
        const std::string path = known.empty() ? SparseFile("phycomb_dev", bytes) : known;
        paths_.push_back(path);
        // 2,097,152 LBs of 512 bytes are 1 GiB, below the smallest device used here (3 GiB).
        // KnownDevice gives its probe the same minimum.
        tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
        // A failed ASSERT inside a kavUmt_Run lambda leaves the lambda and not the test, so the
        // lines after the block still run. This holds for the blocks in the tests as well.
        kavUmt_Run([&] {
            phy_Init(&phy_, env_.RootObj());
            // Set at once after the init, so that TearDown destroys phy_ even when opening the
            // file or adding the device fails below.
            bPhy_ = TRUE;
            // files_ is a list because the device keeps using the File through its pointer: adding
            // to a list does not move the elements already in it, as a vector might.
            files_.emplace_back();
            File *pFile = &files_.back();
            file_Init(pFile, nullptr, nullptr);
            ASSERT_EQ(file_Open(pFile, path.c_str(), phyMultiDev_GetAsyncIO(&phy_.multiDev)), MOS_RC__SUCCESS);
            RudTgtThrottlingInfo info = {};
            AddDevProgress progress = {};
            ASSERT_EQ(phy_AddDev(&phy_, nullptr, pFile, file_GetSize(pFile), PHY_DEV__DIRTY_GRANULARITY, kTgt,
                                 kDevId, FALSE, 1ull << 20, bNew, &info, &pDev_, FALSE, FALSE, FALSE, nullptr, FALSE, 0,
                                 &progress, 0),
                      MOS_RC__SUCCESS);
        });
        contHeadMngr_Init(&headMngr_);
    }
    // Builds a tree from nodes in parent-first order and sets its current time, which becomes the
    // stamp time of new writes and the limit for cleaning unused teeth. An empty node list leaves
    // a tree without nodes, which one test needs. Thinness comes from bThin alone; a tree with id
    // kThick may be thin.
    ContVtree *Tree(VTreeId id, BOOL bThin, const std::vector<Node> &nodes, VtoTime time = 1)
    {
        ContVtree *pTree = env_.Add(id);
        kavUmt_Run([&] {
            pTree->vtree.bThin = bThin;
            std::vector<RudTgtReq_VtreeNode> recs;
            for (const Node &n : nodes) {
                // The record names the parent before the node itself, the reverse of Node's order.
                // Swapping the two would still compile, as both are VTO ids.
                recs.push_back({id, 1, n.parent, n.vto, n.time, n.state});
            }
            BOOL bMoved = FALSE;
            if (!recs.empty()) {
                ASSERT_EQ(vtree_Update(&pTree->vtree, (UINT32)recs.size(), recs.data(), TRUE, TRUE, FALSE, &bMoved),
                          MOS_RC__SUCCESS);
            }
            vtree_HandleExistingAddedVtree(&pTree->vtree, time);
        });
        return pTree;
    }
    // A head whose columns [from, to) belong to owner and are in use.
    ContHead *Head(GenNum gen, const std::vector<std::tuple<UINT32, UINT32, VTreeId>> &cols)
    {
        ContHead *pHead = new ContHead{};
        CombUsageBM bm = {};
        // Owner 0 stands for no tree, so a column that is not listed in cols has neither a usage
        // bit nor an owner.
        std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
        for (auto [from, to, owner] : cols) {
            for (UINT32 c = from; c < to; c++) {
                // The most significant bit of a byte is its first column: columns 2 and 3 give
                // 0x20 and 0x10, so {2, 4} makes the first byte 0x30.
                bm[c / 8] |= (UINT8)(0x80u >> (c % 8));
                map[c] = owner;
            }
        }
        kavUmt_Run([&] {
            contHeadMngr_HeadInit(&headMngr_, env_.RootObj(), pHead, kHead, gen, &bm, map.data());
            Cont *pCont = env_.RootObj();
            // The head enters the object table in three steps: the start claims the id and must
            // find it unused, the second step attaches the head with its lock and hash record, and
            // the last one ends the add. TearDown's contObj_Rem then expects this same pointer.
            EXPECT_EQ(contObj_AddStart(&pCont->objs, kHead, CONT_OBJ_TYPE__HEAD), nullptr);
            contObj_AddSyncDone(&pCont->objs, &pHead->accessLock, kHead, CONT_OBJ_TYPE__HEAD, pHead,
                                &pHead->hashRecord);
            contObj_AddDone(&pCont->objs, &pHead->accessLock, kHead, CONT_OBJ_TYPE__HEAD);
        });
        heads_.push_back(pHead);
        return pHead;
    }
    // Places kComb on the device. Success leaves the comb in combs_ for TearDown; a refusal
    // destroys and deletes it and returns null, so a test that expects a refusal has nothing to
    // clean up. pbOnDev tells whether the comb was already on the device, in which case its teeth
    // were adopted.
    PhyComb *NewComb(BOOL bThinAllocation = FALSE, BOOL *pbOnDev = nullptr, BOOL bExpect = TRUE)
    {
        PhyComb *pComb = new PhyComb{};
        BOOL bRes = FALSE;
        BOOL bOnDev = FALSE;
        kavUmt_Run([&] {
            phyComb_Init(pComb, bThinAllocation);
            bRes = phyComb_AllocComb(pComb, kComb, kDevId, &phy_, pDev_, FALSE, &bOnDev);
            // A newly placed comb needs this second step to complete its allocation; one found on
            // the device is already in the map and skips it.
            if (bRes && !bOnDev) {
                phyComb_AllocCombDone(pComb, &phy_);
            }
        });
        EXPECT_EQ(bRes, bExpect);
        if (pbOnDev != nullptr) {
            *pbOnDev = bOnDev;
        }
        if (!bRes) {
            kavUmt_Run([&] { phyComb_Destroy(pComb); });
            delete pComb;
            return nullptr;
        }
        combs_.push_back(pComb);
        return pComb;
    }
    // Copies the head's state anew for each call, so after contHead_UpdateFull the next call works
    // with the new generation and columns. The comb compares that generation with its own
    // headCapChangeGen to tell whether a pass is due.
    BOOL FirstAccess(PhyComb *pComb, ContHead *pHead)
    {
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            PhyCombHead state;
            contHead_CopyHeadState(pHead, &state);
            bRes = phyComb_FirstAccess(pComb, env_.RootObj(), &state);
        });
        return bRes;
    }
    // The stamps at one position in list order. The buffer has 8 entries more than a position may
    // hold, and is cut to the number read.
    std::vector<VtoOnDev> Stamps(PhyComb *pComb, UINT32 toothInComb)
    {
        std::vector<VtoOnDev> out(PHY_COMB__MAX_TEETH_PER_POS + 8);
        UINT32 n = 0;
        kavUmt_Run([&] { n = phyComb_ReadToothList(pComb, toothInComb << 11, out.data()); });
        out.resize(n);
        return out;
    }
    // Links a tooth with a stamp at a position; the index.
    PhyToothIndex Link(PhyComb *pComb, ContVtree *pTree, UINT32 toothInComb, VtoId vto, VtoTime time)
    {
        // Follows the writer's order, taking a free tooth first and giving it its position and
        // stamp in a second step, but without a data write between them. Nothing here checks the
        // stamp against the tree, so a test can link teeth of VTOs that are not in it.
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_AllocTooth(pComb, toothInComb << 11, &t), MOS_RC__SUCCESS);
            ASSERT_NE(t, PHY_TOOTH_INDEX__INVALID);
            ASSERT_EQ(phyComb_UpdateTooth(pComb, &pTree->vtree, toothInComb << 11, vto, time, t, TRUE,
                                          pTree->vtree.bThin, FALSE, FALSE),
                      MOS_RC__SUCCESS);
        });
        return t;
    }
    UINT32 FreeTeeth() { return kavTest_FreeTeeth(pDev_); }
    static UINT32 Usage(ContVtree *pTree) { return pTree->vtree.vtreeUsageMB; }
    // Counts positions that hold a tooth, where Usage counts teeth: two versions at one position
    // add 2 to Usage and 1 to Base. The comb keeps the same pair in combUsageMB and
    // combBaseUsageMB, and the tests compare both pairs.
    static UINT32 Base(ContVtree *pTree) { return pTree->vtree.baseVolUsageMB; }

    // Declared first and so destroyed last: the trees and the root object outlive the other
    // members.
    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    ContHeadMngr headMngr_{};
    Phy phy_ = {};
    BOOL bPhy_ = FALSE;
    PhyDev *pDev_ = nullptr;
    std::list<File> files_;
    std::vector<std::string> paths_;
    std::vector<PhyComb *> combs_;
    std::vector<ContHead *> heads_;
    UINT32 savedCombLbs_ = 0;
    UINT32 savedTeeth_ = 0;
};

// ---- First access ---------------------------------------------------------------

struct PreallocCase {
    const char *pName;
    BOOL bThinTree;
    BOOL bThinAllocation;
    UINT32 expectTeeth; // of two used columns
};

class PhyCombPrealloc : public PhyCombTest, public testing::WithParamInterface<PreallocCase> {};

// A column covers 8 positions, so columns 2 and 3 are positions 16 to 31. One of them, 17, already
// holds a tooth, which leaves 15 to fill. The teeth added by first access carry the stamp {1, 1}
// of a thick tooth, while the one at 17 keeps {10, 1}, so the stamps tell them apart.
TEST_P(PhyCombPrealloc, UsedColumnsOfAThickTreeGetOneThickToothPerEmptyPosition)
{
    const PreallocCase &c = GetParam();
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThick, c.bThinTree, {{10, 0, 1}});
    ContHead *pHead = Head(5, {{2, 4, kThick}});
    PhyComb *pComb = NewComb(c.bThinAllocation);
    // A position of a used column that already holds a tooth keeps it alone.
    Link(pComb, pTree, 17, 10, 1);
    ASSERT_TRUE(FirstAccess(pComb, pHead));
    // The generation is recorded even when nothing was preallocated, so a thin tree or comb does
    // not repeat the pass on each access.
    EXPECT_EQ(pComb->headCapChangeGen, 5u);
    EXPECT_EQ(pComb->combUsageMB, 1 + c.expectTeeth);
    EXPECT_EQ(pComb->combBaseUsageMB, 1 + c.expectTeeth);
    EXPECT_EQ(Usage(pTree), 1 + c.expectTeeth);
    EXPECT_EQ(Base(pTree), 1 + c.expectTeeth);
    for (UINT32 t = 16; t < 32; t++) {
        std::vector<VtoOnDev> s = Stamps(pComb, t);
        if (t == 17) {
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].vtoId, 10u);
        } else if (c.expectTeeth != 0) {
            ASSERT_EQ(s.size(), 1u) << t;
            EXPECT_EQ(s[0].vtoId, 1u);
            EXPECT_EQ(s[0].time, 1u);
        } else {
            EXPECT_TRUE(s.empty()) << t;
        }
    }
    // The positions just before and after the two columns stay empty, which checks both ends of
    // the column-to-position mapping.
    EXPECT_TRUE(Stamps(pComb, 15).empty());
    EXPECT_TRUE(Stamps(pComb, 32).empty());
    // The same generation again does nothing.
    const UINT32 before = FreeTeeth();
    ASSERT_TRUE(FirstAccess(pComb, pHead));
    EXPECT_EQ(FreeTeeth(), before);
}

INSTANTIATE_TEST_SUITE_P(Trees, PhyCombPrealloc,
                         testing::Values(PreallocCase{"Thick", FALSE, FALSE, 15},
                                         PreallocCase{"ThinTree", TRUE, FALSE, 0},
                                         PreallocCase{"ThinAllocationComb", FALSE, TRUE, 0}),
                         [](const testing::TestParamInfo<PreallocCase> &i) { return std::string(i.param.pName); });

// A comb of 1 GiB has 512 positions: a head using all 1024 columns
// preallocates exactly those, and releasing the comb walks no further.
TEST_F(PhyCombTest, CombBelowEightGiBPreallocatesAndReleasesOnlyItsOwnPositions)
{
    // Has to come before StartDevice, as the device is formatted with the sizes set at that time.
    CombTeeth(512);
    StartDevice(4ull << 30);
    const UINT32 freeAtStart = FreeTeeth();
    ContVtree *pTree = Tree(kThick, FALSE, {{10, 0, 1}});
    // 512 positions at 8 per column use up the first 64 columns; the other 960 columns of the head
    // have no position in this comb and must add neither teeth nor usage.
    ContHead *pHead = Head(2, {{0, 1024, kThick}});
    PhyComb *pComb = NewComb();
    ASSERT_TRUE(FirstAccess(pComb, pHead));
    EXPECT_EQ(pComb->combUsageMB, 512u);
    EXPECT_EQ(Usage(pTree), 512u);
    EXPECT_EQ(FreeTeeth(), freeAtStart - 512);
    BOOL bRes = FALSE;
    // Returns TRUE once the release is on the device, and by then the teeth are back on the free
    // list, as the count below shows.
    kavUmt_Run([&] { bRes = phyComb_RemoveAllTeeth(pComb, TRUE); });
    EXPECT_TRUE(bRes);
    EXPECT_EQ(pComb->combUsageMB, 0u);
    EXPECT_EQ(Usage(pTree), 0u);
    EXPECT_EQ(FreeTeeth(), freeAtStart);
}

// First access also takes teeth away when a column leaves use. A position under an iterator cannot
// lose its teeth, so the pass skips it and leaves the comb's generation old; that old generation
// is what makes the next access run the pass again and free the rest.
TEST_F(PhyCombTest, ClearedColumnLosesItsTeethButNotWhileIterated)
{
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThick, FALSE, {{10, 0, 1}});
    ContHead *pHead = Head(1, {{0, 2, kThick}});
    PhyComb *pComb = NewComb();
    ASSERT_TRUE(FirstAccess(pComb, pHead));
    EXPECT_EQ(pComb->combUsageMB, 16u);
    // Column 1 leaves use while an iterator stands on position 9.
    PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
    kavUmt_Run([&] {
        phyComb_StartIter(pComb, &itr);
        while (itr.toothInComb < 9) {
            // Moving the offset to the end of the tooth makes the next search leave it, so the
            // loop goes tooth by tooth until it reaches position 9, the second one of column 1.
            itr.offsetInTooth = PHY_DEV__TOOTH_LBS;
            phyComb_FindNextLb(pComb, &itr);
        }
    });
    ASSERT_EQ(itr.toothInComb, 9u);
    CombUsageBM bm = {};
    // 0x80 sets just the bit of column 0, so column 1 with positions 8 to 15 is no longer in use.
    bm[0] = 0x80;
    std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
    kavUmt_Run([&] { contHead_UpdateFull(pHead, kHead, 2, &bm, map.data()); });
    EXPECT_TRUE(FirstAccess(pComb, pHead));
    EXPECT_EQ(pComb->headCapChangeGen, 1u) << "a pass that left a position must run again";
    // 16 teeth less 7: position 9 is held by the iterator and the other seven of column 1 are
    // freed. After the iterator ends, the second pass takes that one as well and 8 remain.
    EXPECT_EQ(pComb->combUsageMB, 9u);
    EXPECT_EQ(Stamps(pComb, 9).size(), 1u);
    kavUmt_Run([&] { phyComb_EndItr(pComb, &itr); });
    EXPECT_TRUE(FirstAccess(pComb, pHead));
    EXPECT_EQ(pComb->headCapChangeGen, 2u);
    EXPECT_EQ(pComb->combUsageMB, 8u);
    EXPECT_EQ(Usage(pTree), 8u);
    EXPECT_EQ(Base(pTree), 8u);
}

// A pass that runs out of teeth keeps those it has handed out and counts them in the comb and in
// the tree, so nothing is lost between the lists and the counters. The old generation stays, which
// means a later access tries again.
TEST_F(PhyCombTest, FirstAccessWithoutHeadOrFreeToothIsRefusedWithCountersConsistent)
{
    StartDevice(3ull << 30); // fewer teeth than one comb
    ContVtree *pTree = Tree(kThick, FALSE, {{10, 0, 1}});
    PhyComb *pComb = NewComb();
    // No head yet (a comb added before its head).
    PhyCombHead state = {};
    // The state is zeroed apart from its generation, so it describes no column in use. The
    // generation differs from the comb's 0 so that the call cannot return early as already done.
    state.capChangeGen = 3;
    BOOL bRes = TRUE;
    kavUmt_Run([&] { bRes = phyComb_FirstAccess(pComb, env_.RootObj(), &state); });
    EXPECT_FALSE(bRes);
    EXPECT_EQ(pComb->headCapChangeGen, 0u);

    ContHead *pHead = Head(3, {{0, 1024, kThick}});
    // Every free tooth is taken by the failed pass, so this number is also what the four counters
    // must show afterwards. The ASSERT below makes sure the device is smaller than the 8192
    // positions of the comb.
    const UINT32 freeAtStart = FreeTeeth();
    ASSERT_LT(freeAtStart, 8192u);
    EXPECT_FALSE(FirstAccess(pComb, pHead));
    EXPECT_EQ(pComb->headCapChangeGen, 0u);
    EXPECT_EQ(FreeTeeth(), 0u);
    EXPECT_EQ(pComb->combUsageMB, freeAtStart);
    EXPECT_EQ(pComb->combBaseUsageMB, freeAtStart);
    EXPECT_EQ(Usage(pTree), freeAtStart);
    EXPECT_EQ(Base(pTree), freeAtStart);
    // With the key the pass completes and the rest waits for first writes.
    tgtInitParam_G.bPhyCombAllowFirstAccessFailure = TRUE;
    // No tooth is free at this point, so the key does not get more space. It lets the pass count
    // as complete, and the generation moves to 3 with the usage unchanged.
    EXPECT_TRUE(FirstAccess(pComb, pHead));
    EXPECT_EQ(pComb->headCapChangeGen, 3u);
    EXPECT_EQ(pComb->combUsageMB, freeAtStart);
}

// ---- Adoption of teeth found on the device ---------------------------------------

// A device formatted and left by another process with comb kComb placed
// and teeth at the given positions (stamped {2, 2}), then each record passed
// through edit (tooth index, record) as a crash or an older server left it.
std::string KnownDevice(const std::vector<UINT32> &positions,
                        const std::function<void(UINT32, PhyToothData &)> &edit = nullptr)
{
    const std::string path = SparseFile("phycomb_known", 4ull << 30);
    // The ids here are kTgt, kDevId and kComb in text form, and the minimum capacity is the one
    // StartDevice sets. The probe runs in its own process, so nothing but the file carries the
    // teeth over into the test.
    std::vector<std::string> args = {std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", path, "0x5a", "0x3401",
                                     "new", "--min-lbs", "2097152", "--array", "--place", "0x108001"};
    for (UINT32 pos : positions) {
        args.push_back("--tooth");
        args.push_back("0x108001:" + std::to_string(pos));
    }
    KavTestRunResult made = kavTest_Run(args);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    if (edit != nullptr) {
        int fd = open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        // Edits rely on the probe taking teeth from index 0 upwards, so record t belongs to
        // positions[t]. The check of the comb id stops an edit from quietly landing on a free
        // tooth if that order changes.
        for (UINT32 t = 0; t < positions.size(); t++) {
            PhyToothData rec;
            // The map offset is in LBs and turns into bytes with 512; records lie next to each
            // other, so record t is t * sizeof(rec) further on.
            const off_t at = (off_t)PHY_DEV__TEETH_MAP_OFFSET * 512 + (off_t)t * sizeof(rec);
            EXPECT_EQ(pread(fd, &rec, sizeof(rec), at), (ssize_t)sizeof(rec));
            EXPECT_EQ(COMBTID__GET_COMBID(rec.combTId), kComb) << "tooth " << t;
            edit(t, rec);
            EXPECT_EQ(pwrite(fd, &rec, sizeof(rec), at), (ssize_t)sizeof(rec));
        }
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
    }
    return path;
}

// Teeth of two trees are credited each to its own tree; a column that maps
// to no tree loses its teeth.
TEST_F(PhyCombTest, AdoptedTeethCountForTheirOwnTreesAndTeethWithoutTreeAreFreed)
{
    // Positions 0 and 1 are in column 0 and go to the thick tree, 8 is in column 1 and goes to the
    // thin one, and 16 is in column 2, which has no owner, so its tooth is freed. Of four teeth
    // three remain.
    const std::string path = KnownDevice({0, 1, 8, 16});
    StartDevice(0, FALSE, path);
    ContVtree *pA = Tree(kThick, FALSE, {{10, 0, 1}});
    ContVtree *pB = Tree(kThin, TRUE, {{20, 0, 1}});
    // Registered before NewComb, since adoption looks up the owner of each found tooth by its
    // column.
    Head(1, {{0, 1, kThick}, {1, 2, kThin}});
    const UINT32 freeBefore = FreeTeeth();
    BOOL bOnDev = FALSE;
    PhyComb *pComb = NewComb(FALSE, &bOnDev);
    ASSERT_NE(pComb, nullptr);
    EXPECT_TRUE(bOnDev);
    EXPECT_EQ(Usage(pA), 2u);
    EXPECT_EQ(Base(pA), 2u);
    EXPECT_EQ(Usage(pB), 1u);
    EXPECT_EQ(Base(pB), 1u);
    EXPECT_EQ(pComb->combUsageMB, 3u);
    EXPECT_EQ(pComb->combBaseUsageMB, 3u);
    EXPECT_EQ(Stamps(pComb, 8).size(), 1u);
    EXPECT_TRUE(Stamps(pComb, 16).empty());
    EXPECT_EQ(FreeTeeth(), freeBefore + 1);
    PhyToothIndex t = 0;
    // The probe stamped its teeth {2, 2} and neither tree has a node 2. Adoption goes by the
    // column's owner and does not drop a tooth because its writer is unknown to the tree.
    kavUmt_Run([&] { t = phyComb_GetToothIndex(pComb, 2, 2, 0); });
    EXPECT_NE(t, PHY_TOOTH_INDEX__INVALID);
}

TEST_F(PhyCombTest, MaintenanceHolderCombStartsWithoutTheTeethFound)
{
    // Head and tree are registered just as for an adoption, so the missing teeth can only come
    // from the maintenance argument, and not from an unknown owner.
    const std::string path = KnownDevice({0, 1});
    StartDevice(0, FALSE, path);
    Tree(kThick, FALSE, {{10, 0, 1}});
    Head(1, {{0, 1, kThick}});
    const UINT32 freeBefore = FreeTeeth();
    PhyComb *pComb = new PhyComb{};
    BOOL bRes = FALSE;
    BOOL bOnDev = FALSE;
    // Calls the allocation directly because NewComb passes FALSE for the maintenance argument. The
    // comb goes into combs_ by hand so that TearDown still frees it.
    kavUmt_Run([&] {
        phyComb_Init(pComb, TRUE);
        bRes = phyComb_AllocComb(pComb, kComb, kDevId, &phy_, pDev_, TRUE, &bOnDev);
    });
    ASSERT_TRUE(bRes);
    combs_.push_back(pComb);
    EXPECT_TRUE(bOnDev);
    EXPECT_EQ(pComb->combUsageMB, 0u);
    EXPECT_TRUE(Stamps(pComb, 0).empty());
    // Both found teeth are back on the free list at once, while the comb itself is reported as
    // being on the device.
    EXPECT_EQ(FreeTeeth(), freeBefore + 2);
}

// One way in which the teeth on the device do not fit the comb. A null edit has a second meaning:
// the test then registers no head, so the refusal comes from the missing column map and not from
// the records.
struct FoundCase {
    const char *pName;
    std::vector<UINT32> positions;
    std::function<void(UINT32, PhyToothData &)> edit;
};

class PhyCombFound : public PhyCombTest, public testing::WithParamInterface<FoundCase> {};

// Found teeth the comb cannot hold refuse the placement and stay where the
// restart put them; so does a comb whose head is not known yet.
TEST_P(PhyCombFound, RefusedPlacementLeavesTheFoundTeeth)
{
    const FoundCase &c = GetParam();
    const std::string path = KnownDevice(c.positions, c.edit);
    StartDevice(0, FALSE, path);
    Tree(kThick, FALSE, {{10, 0, 1}});
    if (c.edit != nullptr) {
        Head(1, {{0, 1024, kThick}});
    }
    const UINT32 freeBefore = FreeTeeth();
    // The whole set is refused even when one record alone is bad, as in the cases that edit just
    // tooth 1. Freeing or adopting the others would lose data or leave the comb half filled.
    EXPECT_EQ(NewComb(FALSE, nullptr, FALSE), nullptr);
    EXPECT_EQ(FreeTeeth(), freeBefore);
    BOOL bFound = FALSE;
    // NewComb has destroyed its comb object, so the teeth are looked up through the device's own
    // map: the comb's address leads to its node, whose list is followed by the next index of each
    // tooth. Its length must match the number of teeth placed.
    PhyDevAddr addr = phyMap_GetDevAddr(&phy_.map, &pDev_->devComb, kComb, kDevId, &bFound);
    ASSERT_TRUE(bFound);
    UINT32 n = 0;
    for (PhyToothIndex t = phyToothList_GetFirst(&phyDev_GetCombNode(pDev_, addr)->toothList);
         t != PHY_TOOTH_INDEX__INVALID; t = pDev_->toothMap.pTeethArray[t].next) {
        n++;
    }
    EXPECT_EQ(n, c.positions.size());
}

// The numbers 0 to n - 1. The probe puts one tooth at each of these positions before the edit
// moves them together.
std::vector<UINT32> Seq(UINT32 n)
{
    std::vector<UINT32> v(n);
    for (UINT32 i = 0; i < n; i++) {
        v[i] = i;
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhyCombFound,
    testing::Values(FoundCase{"NoHead", {0, 1}, nullptr},
                    FoundCase{"PositionPastTheComb", {0, 1},
                              [](UINT32 t, PhyToothData &r) {
                                  if (t == 1) {
                                      // 8192 is one past the last position, 8191, of a comb with
                                      // 8192 teeth.
                                      r.combTId = COMBTID__BUILD(kComb, 8192);
                                  }
                              }},
                    FoundCase{"TimeZero", {0, 1},
                              [](UINT32 t, PhyToothData &r) {
                                  if (t == 1) {
                                      // Time 0 is not a valid stamp; the write times used in these
                                      // tests start at 1.
                                      r.devVto.time = 0;
                                  }
                              }},
                    FoundCase{"StampTwiceAtOnePosition", {5, 6},
                              [](UINT32, PhyToothData &r) { r.combTId = COMBTID__BUILD(kComb, 5); }},
                    FoundCase{"SixtyFiveAtOnePosition", Seq(65),
                              [](UINT32 t, PhyToothData &r) {
                                  // All 65 teeth move to position 5, and times 1 to 65 keep their
                                  // stamps distinct. The refusal is then due to the count, one
                                  // over 64, and not to a repeated stamp.
                                  r.combTId = COMBTID__BUILD(kComb, 5);
                                  r.devVto.time = t + 1;
                              }}),
    [](const testing::TestParamInfo<FoundCase> &i) { return std::string(i.param.pName); });

// ---- Single teeth ---------------------------------------------------------------

TEST_F(PhyCombTest, LookupByStampMatchesThickTeethForAnyVtoOfTheSameTimeOnly)
{
    // The thick tooth {1, 1} answers for any VTO at time 1, even for 77, which is not in the tree.
    // The time must still match, and the wildcard works one way: asking for {1, 2} does not find
    // {10, 2}.
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThin, TRUE, {{10, 0, 1}, {11, 10, 2}});
    Head(1, {{0, 1, kThin}});
    PhyComb *pComb = NewComb();
    const PhyToothIndex thick = Link(pComb, pTree, 3, 1, 1);
    const PhyToothIndex own = Link(pComb, pTree, 3, 10, 2);
    struct {
        VtoId vto;
        VtoTime time;
        PhyToothIndex expect;
    } cases[] = {{10, 1, thick}, {77, 1, thick}, {10, 2, own}, {11, 2, PHY_TOOTH_INDEX__INVALID},
                 {10, 3, PHY_TOOTH_INDEX__INVALID}, {1, 2, PHY_TOOTH_INDEX__INVALID}};
    for (auto &c : cases) {
        PhyToothIndex got = 0;
        kavUmt_Run([&] { got = phyComb_GetToothIndex(pComb, c.vto, c.time, 3 << 11); });
        EXPECT_EQ(got, c.expect) << c.vto << "," << c.time;
    }
    // Two teeth share position 3, so the usage is 2 while the base usage, which counts the
    // position once, is 1.
    EXPECT_EQ(pComb->combUsageMB, 2u);
    EXPECT_EQ(pComb->combBaseUsageMB, 1u);
    EXPECT_EQ(Usage(pTree), 2u);
    EXPECT_EQ(Base(pTree), 1u);
    // Freeing the last tooth empties the list and lowers both base counters;
    // the block stays.
    kavUmt_Run([&] {
        EXPECT_EQ(phyComb_FreeTooth(pComb, &pTree->vtree, 3 << 11, own, nullptr, nullptr), MOS_RC__SUCCESS);
        EXPECT_EQ(phyComb_FreeTooth(pComb, &pTree->vtree, 3 << 11, thick, nullptr, nullptr), MOS_RC__SUCCESS);
    });
    EXPECT_EQ(pComb->combUsageMB, 0u);
    EXPECT_EQ(pComb->combBaseUsageMB, 0u);
    EXPECT_EQ(Base(pTree), 0u);
    ASSERT_NE(phyComb_GetToothList(pComb, 3), nullptr);
    EXPECT_TRUE(phyToothList_IsEmpty(phyComb_GetToothList(pComb, 3)));
}

// UpdateTooth links the tooth and then hardens its record. When the harden fails it takes the link
// and the usage back and returns the device's error, but the tooth stays with the caller, who must
// return it with phyComb_RollbackAllocTooth.
TEST_F(PhyCombTest, FailedToothHardenUndoesTheLink)
{
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThick, FALSE, {{10, 0, 1}});
    Head(1, {{0, 1, kThick}});
    PhyComb *pComb = NewComb();
    PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
    Mos_RC rc = MOS_RC__SUCCESS;
    failToothMapWrites_g = TRUE;
    file_SetIoSeam(FailMapWrites, nullptr);
    kavUmt_Run([&] {
        // Succeeds although tooth-map writes are failing: the error shows up in UpdateTooth, which
        // is the step that has to put the record on the device.
        ASSERT_EQ(phyComb_AllocTooth(pComb, 0, &t), MOS_RC__SUCCESS);
        rc = phyComb_UpdateTooth(pComb, &pTree->vtree, 0, 10, 1, t, TRUE, FALSE, FALSE, FALSE);
    });
    file_SetIoSeam(nullptr, nullptr);
    failToothMapWrites_g = FALSE;
    EXPECT_EQ(rc, MOS_RC__IO_HARD_ERROR);
    EXPECT_TRUE(Stamps(pComb, 0).empty());
    EXPECT_EQ(pComb->combUsageMB, 0u);
    EXPECT_EQ(Usage(pTree), 0u);
    kavUmt_Run([&] { phyComb_RollbackAllocTooth(pComb, 0, t); });
}

// A release whose harden fails keeps its teeth off the free list: no other
// comb can be given a tooth whose old owner is still on the device.
TEST_F(PhyCombTest, ReleasedTeethStayPendingUntilTheirReleaseIsOnTheDevice)
{
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThick, FALSE, {{10, 0, 1}});
    ContHead *pHead = Head(1, {{0, 2, kThick}});
    PhyComb *pComb = NewComb();
    ASSERT_TRUE(FirstAccess(pComb, pHead));
    const UINT32 freeBefore = FreeTeeth();
    BOOL bRes = TRUE;
    // The device failed a write: the map cannot be hardened until it is
    // checked again.
    pDev_->pFile->bHasIoFailed = TRUE;
    kavUmt_Run([&] { bRes = phyComb_RemoveAllTeeth(pComb, TRUE); });
    EXPECT_FALSE(bRes);
    EXPECT_EQ(FreeTeeth(), freeBefore);
    // The lists and counters are emptied although the call failed. What is held back is the reuse
    // of the teeth, so the comb's usage is 0 while the free count has not moved.
    EXPECT_EQ(pComb->combUsageMB, 0u);
    EXPECT_EQ(Usage(pTree), 0u);
    kavUmt_Run([&] {
        ASSERT_TRUE(phyDev_CheckDevAfterError(pDev_));
        // The comb's lists are empty by now, yet the second call still has work: it hardens the
        // pending release and only then do the 16 teeth of the two columns become free.
        bRes = phyComb_RemoveAllTeeth(pComb, TRUE);
    });
    EXPECT_TRUE(bRes);
    EXPECT_EQ(FreeTeeth(), freeBefore + 16);
}

// ---- Tooth I/O ------------------------------------------------------------------

TEST_F(PhyCombTest, CombMapIsHardenedAfterAWriteAndBeforeARead)
{
    // A comb's placement is hardened late, and a nonzero combChangeNumber says it is still
    // pending. A write stores its data first and hardens the comb map after it; a read hardens the
    // map before it touches data. The two orders show in different return codes when the comb map
    // cannot be written.
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThick, FALSE, {{10, 0, 1}});
    Head(1, {{0, 1, kThick}});
    PhyComb *pComb = NewComb();
    ASSERT_NE(pComb->combChangeNumber, 0u);
    const PhyToothIndex t = Link(pComb, pTree, 2, 10, 1);
    UINT8 *pData = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(8 * 512));
    memset(pData, 0x5C, 8 * 512);
    Mos_RC rc = MOS_RC__SUCCESS;
    failCombMapWrites_g = TRUE;
    file_SetIoSeam(FailMapWrites, nullptr);
    kavUmt_Run([&] {
        // Writes LBs 16 to 23 of the tooth. The tooth is at position 2, so the same place counted
        // from the comb's start is (2 << 11) + 16 = 4112. The two offsets have to agree.
        rc = phyComb_WriteTooth(pComb, pData, nullptr, t, 16, 8, WrIoFlags{}, COPY_TYPE__NONE, (2 << 11) + 16, 0,
                                nullptr);
    });
    EXPECT_EQ(rc, MOS_RC__ERROR) << "data written, comb map still pending";
    // A failed harden must not clear the pending number, or a later read would take the comb as
    // recorded and skip the harden.
    EXPECT_NE(pComb->combChangeNumber, 0u);
    RCacheIoBuf iob = {};
    std::vector<UINT8> dif(8 * 2);
    UINT8 *pBack = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(8 * 512));
    iob.pNetBuf = pBack;
    iob.pDifBuf = dif.data();
    kavUmt_Run([&] {
        rc = phyComb_ReadTooth(pComb, &iob, t, 16, 8, COPY_TYPE__NONE, RdIoFlags{}, (2 << 11) + 16);
    });
    EXPECT_EQ(rc, MOS_RC__IO_HARD_ERROR);
    file_SetIoSeam(nullptr, nullptr);
    failCombMapWrites_g = FALSE;
    // Cleared so that the compare below can succeed only with bytes from the second read. It finds
    // 0x5C there, which also shows that the data of the failed write had reached the device.
    memset(pBack, 0, 8 * 512);
    kavUmt_Run([&] {
        ASSERT_TRUE(phyDev_CheckDevAfterError(pDev_));
        // With the device checked again, the same read first hardens the comb map, which brings
        // combChangeNumber to 0, and then returns the data.
        rc = phyComb_ReadTooth(pComb, &iob, t, 16, 8, COPY_TYPE__NONE, RdIoFlags{}, (2 << 11) + 16);
    });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(pComb->combChangeNumber, 0u);
    EXPECT_EQ(memcmp(pBack, pData, 8 * 512), 0);
    mos_FreePageAligned(pData);
    mos_FreePageAligned(pBack);
}

// ---- Iterator ---------------------------------------------------------------------

TEST_F(PhyCombTest, IteratorVisitsPositionsAscendingAndVersionsOldestFirst)
{
    // Position 7 carries three versions, 4000 leaves a long empty stretch to cross, and 8191 is
    // the comb's last position. The expected list is built in link order, which here is also
    // position and time order.
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThin, TRUE, {{10, 0, 1}, {11, 10, 2}, {12, 11, 3}});
    Head(1, {{0, 1024, kThin}});
    PhyComb *pComb = NewComb();
    std::vector<std::pair<UINT32, PhyToothIndex>> expect;
    expect.emplace_back(7, Link(pComb, pTree, 7, 10, 1));
    expect.emplace_back(7, Link(pComb, pTree, 7, 11, 2));
    expect.emplace_back(7, Link(pComb, pTree, 7, 12, 3));
    expect.emplace_back(4000, Link(pComb, pTree, 4000, 10, 1));
    expect.emplace_back(8191, Link(pComb, pTree, 8191, 12, 3));
    std::vector<std::pair<UINT32, PhyToothIndex>> seen;
    kavUmt_Run([&] {
        // An invalid tooth at offset 0 of position 0 means start from the beginning;
        // phyComb_StartIter then moves to the first tooth it finds.
        PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
        phyComb_StartIter(pComb, &itr);
        while (itr.toothIndex != PHY_TOOTH_INDEX__INVALID) {
            seen.emplace_back(itr.toothInComb, itr.toothIndex);
            // The iterator is counted at the position it stands on. The count must move along with
            // it, as it is what keeps the teeth of that position from being freed.
            EXPECT_EQ(phyToothList_GetActiveIter(phyComb_GetToothList(pComb, itr.toothInComb)), 1u);
            // Without this the next call could stay inside the same tooth; the end of the tooth
            // forces a step to the next version or position.
            itr.offsetInTooth = PHY_DEV__TOOTH_LBS;
            phyComb_FindNextLb(pComb, &itr);
        }
        phyComb_EndItr(pComb, &itr);
    });
    EXPECT_EQ(seen, expect);
    // After the walk no position may keep a count. A leftover would block frees there and use up
    // one of the three iterator places for good.
    for (auto [pos, t] : expect) {
        EXPECT_EQ(phyToothList_GetActiveIter(phyComb_GetToothList(pComb, pos)), 0u);
    }
}

// Three iterators on one position hold it against frees; a fourth, started
// there or walking into it, is a broken invariant.
using PhyCombDeathTest = PhyCombTest;

TEST_F(PhyCombDeathTest, AFourthIteratorOnOnePositionIsRefused)
{
    // The threadsafe style runs the death test in a newly executed process. A plain fork would
    // copy only the calling thread, which does not work in a process that has other threads
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartDevice(4ull << 30);
    ContVtree *pTree = Tree(kThin, TRUE, {{10, 0, 1}});
    Head(1, {{0, 1, kThin}});
    PhyComb *pComb = NewComb();
    const PhyToothIndex t = Link(pComb, pTree, 5, 10, 1);
    PhyCombItr itrs[3];
    kavUmt_Run([&] {
        for (PhyCombItr &itr : itrs) {
            itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
            phyComb_StartIter(pComb, &itr);
            EXPECT_EQ(itr.toothInComb, 5u);
            EXPECT_EQ(itr.toothIndex, t);
        }
        // A held tooth is not an error for the caller: the free returns RETRY and changes nothing,
        // and can be repeated when the iterators are done.
        EXPECT_EQ(phyComb_FreeTooth(pComb, &pTree->vtree, 5 << 11, t, nullptr, nullptr), MOS_RC__RETRY);
    });
    EXPECT_EQ(phyToothList_GetActiveIter(phyComb_GetToothList(pComb, 5)), 3u);
    // The dying child leaves no device file behind.
    auto fourth = [&](PhyCombItr itr) {
        for (const std::string &p : paths_) {
            unlink(p.c_str());
        }
        unlink(kavTest_TmpPath("phycomb_env").c_str());
        kavUmt_Run([&] { phyComb_StartIter(pComb, &itr); });
    };
    // Both ways to arrive are tried. The first starts on position 5 itself, at the end of its
    // tooth; the second starts at position 0 and walks into 5, which holds the only tooth.
    KAV_EXPECT_PANIC("a fourth iterator on one position", fourth({t, PHY_DEV__TOOTH_LBS, 5}));
    KAV_EXPECT_PANIC("a fourth iterator on one position", fourth({PHY_TOOTH_INDEX__INVALID, 0, 0}));
    kavUmt_Run([&] {
        // Ending one iterator lowers the count to 2, so a new one may start there. The limit is on
        // iterators present at the same time.
        phyComb_EndItr(pComb, &itrs[2]);
        PhyCombItr again = {PHY_TOOTH_INDEX__INVALID, 0, 0};
        phyComb_StartIter(pComb, &again);
        EXPECT_EQ(again.toothIndex, t);
        phyComb_EndItr(pComb, &again);
        phyComb_EndItr(pComb, &itrs[0]);
        phyComb_EndItr(pComb, &itrs[1]);
    });
    EXPECT_EQ(phyToothList_GetActiveIter(phyComb_GetToothList(pComb, 5)), 0u);
}

// ---- Snapshot walk and copy-on-write -----------------------------------------------

struct Choice {
    PhyToothIndex tooth;
    PhyCombTooth newTooth;
    Mos_RC rc;
    UINT32 numTeeth;
    BOOL bUnused;
    std::vector<UINT32> counts;
};

// Adds one tree and one comb with helpers to ask for a version and to link a chosen tooth. First
// access is not run in these tests, so a position is empty until a test links a tooth, and teeth
// may also be linked outside the head's single column.
class PhyCombSnap : public PhyCombTest {
protected:
    void Start(const std::vector<Node> &nodes, VtoTime time, BOOL bThin = TRUE)
    {
        StartDevice(4ull << 30);
        pTree_ = Tree(kThin, bThin, nodes, time);
        Head(1, {{0, 1, kThin}});
        pComb_ = NewComb();
    }
    Choice Choose(VtoId vto, BOOL bWrite, BOOL bAllow = TRUE, UINT32 pos = 0)
    {
        Choice c = {};
        VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
        kavUmt_Run([&] {
            // Reads pass null for the new tooth, as they must not allocate. A write gives its
            // choice in newTooth: an invalid destination with a valid tooth means write in place,
            // a source means copy first.
            c.tooth = phyComb_GetToothIndexWithVtree(pComb_, &pTree_->vtree, vto, pos << 11, bWrite, bAllow,
                                                     bWrite ? &c.newTooth : nullptr, data, &c.numTeeth, &c.bUnused,
                                                     &c.rc);
        });
        for (UINT32 i = 0; i < c.numTeeth; i++) {
            c.counts.push_back(data[i].usedCounter);
        }
        return c;
    }
    // Links the tooth a write chose, as the writer does after its data write.
    void Commit(const Choice &c, UINT32 pos = 0)
    {
        // Uses the VTO, time and destination exactly as chosen. It fits only a choice with a new
        // destination tooth; after an in-place choice there is nothing to link.
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_UpdateTooth(pComb_, &pTree_->vtree, pos << 11, c.newTooth.vtoId, c.newTooth.time,
                                          c.newTooth.dstToothIndex, TRUE, TRUE, FALSE, FALSE),
                      MOS_RC__SUCCESS);
        });
    }
    // Position 0 of a new comb holding {11, 2} (no users: its writer is
    // deleted), {10, 3} (one user) and {11, 4} (no users but newer than the
    // tree's time), its list read with the users counted, as a clean takes it.
    struct ZeroRefPos {
        PhyCustomPendToothList pend = {};
        UINT32 update = 0;
        VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
        UINT32 n = 0;
        BOOL bUnused = FALSE;
        // Starts as an error so that a read which left it unset would fail the check in
        // StartZeroRefPos.
        Mos_RC rc = MOS_RC__ERROR;
    };
    // Its ASSERTs end only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test with it.
    void StartZeroRefPos(ZeroRefPos *p)
    {
        Start({{10, 0, 1}, {11, 10, 2, SNAP_DEL_STATE__LOGICALLY_DELETED}}, 3);
        Link(pComb_, pTree_, 0, 11, 2);
        Link(pComb_, pTree_, 0, 10, 3);
        Link(pComb_, pTree_, 0, 11, 4);
        // The list needs its own reset and cannot be left zeroed: 0 is the index of a real tooth,
        // the first one on the device.
        phyToothList_Reset(&p->pend.pendingFreeTeeth);
        kavUmt_Run([&] {
            phyComb_GetToothListWithRefCounts(pComb_, 0, &pTree_->vtree, &p->n, p->data, &p->bUnused, &p->rc);
        });
        ASSERT_EQ(p->rc, MOS_RC__SUCCESS);
        ASSERT_EQ(p->n, 3u);
    }
    ContVtree *pTree_ = nullptr;
    PhyComb *pComb_ = nullptr;
};

// Volume 10 (time 1) with snapshot 11 taken at time 2: the first write
// after the snapshot copies, the next goes in place, the snapshot keeps its
// version.
TEST_F(PhyCombSnap, WriteAfterSnapshotCopiesOnceThenWritesInPlace)
{
    Start({{10, 0, 1}}, 1);
    // No teeth: a read sees nothing, a write gets a new tooth with no source.
    Choice read = Choose(10, FALSE);
    // An empty position is a success with no tooth, which keeps it apart from a list that the walk
    // refuses.
    EXPECT_EQ(read.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(read.tooth, PHY_TOOTH_INDEX__INVALID);
    Choice first = Choose(10, TRUE);
    ASSERT_NE(first.tooth, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(first.newTooth.srcToothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(first.newTooth.dstToothIndex, first.tooth);
    EXPECT_EQ(first.newTooth.vtoId, 10u);
    Commit(first);
    const PhyToothIndex a = first.tooth;
    // Written before the snapshot: stamp {10, 1}, which the snapshot node
    // of time 2 then inherits.
    EXPECT_EQ(first.newTooth.time, 1u);
    // The record puts the parent before the node, so this makes 11 from 10 at time 2. The tree's
    // time is then moved to 2, so later writes of 10 are stamped after the split and stay out of
    // the snapshot's view.
    kavUmt_Run([&] {
        RudTgtReq_VtreeNode n = {kThin, 1, 10, 11, 2, SNAP_DEL_STATE__NORMAL};
        BOOL bMoved = FALSE;
        ASSERT_EQ(vtree_Update(&pTree_->vtree, 1, &n, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
        vtree_HandleExistingAddedVtree(&pTree_->vtree, 2);
    });
    Choice shared = Choose(10, TRUE);
    // The one tooth {10, 1} has two users, the volume and the snapshot. Writing it in place would
    // change the snapshot, so the write gets a new tooth stamped {10, 2} with the old one as its
    // copy source.
    EXPECT_EQ(shared.counts, std::vector<UINT32>({2}));
    EXPECT_EQ(shared.newTooth.srcToothIndex, a);
    ASSERT_NE(shared.newTooth.dstToothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(shared.newTooth.vtoId, 10u);
    EXPECT_EQ(shared.newTooth.time, 2u);
    Commit(shared);
    const PhyToothIndex b = shared.newTooth.dstToothIndex;
    Choice inPlace = Choose(10, TRUE);
    EXPECT_EQ(inPlace.tooth, b);
    // With each version down to one user, the newer tooth belongs to the volume alone. No
    // destination is given, and the write goes into b directly.
    EXPECT_EQ(inPlace.newTooth.dstToothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(inPlace.newTooth.vtoId, 10u);
    EXPECT_EQ(inPlace.newTooth.time, 2u);
    EXPECT_EQ(inPlace.counts, std::vector<UINT32>({1, 1}));
    EXPECT_EQ(Choose(11, FALSE).tooth, a);
    EXPECT_EQ(Choose(10, FALSE).tooth, b);
    // Not allowed to allocate: none instead of a copy.
    kavUmt_Run([&] { vtree_HandleExistingAddedVtree(&pTree_->vtree, 3); });
    // Position 1 is empty, so this write could only go to a new tooth. With allocation not allowed
    // it gets neither a tooth nor a destination.
    Choice notAllowed = Choose(10, TRUE, FALSE, 1);
    EXPECT_EQ(notAllowed.tooth, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(notAllowed.newTooth.dstToothIndex, PHY_TOOTH_INDEX__INVALID);
}

// A tree and a list of teeth with the version one reader should see. counts follows the order of
// teeth, and bUnused has to be TRUE exactly when a count is 0.
struct WalkCase {
    const char *pName;
    std::vector<Node> nodes;
    std::vector<VtoOnDev> teeth; // linked in this order
    VtoId reader;
    int seen; // index into teeth, -1 none
    std::vector<UINT32> counts;
    BOOL bUnused;
};

class PhyCombWalk : public PhyCombSnap, public testing::WithParamInterface<WalkCase> {};

TEST_P(PhyCombWalk, SeenVersionAndCounts)
{
    const WalkCase &w = GetParam();
    // Time 10 is past the stamps of most cases; the one at the highest time shows that a read does
    // not hide a tooth newer than the tree's time.
    Start(w.nodes, 10);
    std::vector<PhyToothIndex> idx;
    for (const VtoOnDev &v : w.teeth) {
        idx.push_back(Link(pComb_, pTree_, 0, v.vtoId, v.time));
    }
    Choice c = Choose(w.reader, FALSE);
    ASSERT_EQ(c.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(c.tooth, w.seen < 0 ? PHY_TOOTH_INDEX__INVALID : idx[w.seen]);
    EXPECT_EQ(c.counts, w.counts);
    EXPECT_EQ(c.bUnused, w.bUnused);
}

// In the example, node 11 split from 10 at time 2, so it sees teeth of 10 with a time below 2 and
// gets {10, 1}; volume 10 takes its newest, {10, 2}. Each tooth then has one user. A node being
// deleted adds nobody to a count.
INSTANTIATE_TEST_SUITE_P(
    Table, PhyCombWalk,
    testing::Values(
        // The example: A {10,1}, B {10,2}; node 11 of time 2 keeps A.
        WalkCase{"ExampleVolumeSeesNewer", {{10, 0, 1}, {11, 10, 2}}, {{10, 1}, {10, 2}}, 10, 1, {1, 1}, FALSE},
        WalkCase{"ExampleSnapshotSeesOlder", {{10, 0, 1}, {11, 10, 2}}, {{10, 1}, {10, 2}}, 11, 0, {1, 1}, FALSE},
        // A thick tooth belongs to the first node and to nodes made from it.
        WalkCase{"ThickSeenByFirstNode", {{10, 0, 1}, {11, 10, 2}}, {{1, 1}}, 10, 0, {2}, FALSE},
        WalkCase{"ThickSeenBySnapshot", {{10, 0, 1}, {11, 10, 2}}, {{1, 1}}, 11, 0, {2}, FALSE},
        // A writer that is a deletion candidate counts nobody.
        WalkCase{"CandidateWriterCountsZero",
                 {{10, 0, 1}, {11, 10, 2, SNAP_DEL_STATE__CANDIDATE}},
                 {{10, 1}, {11, 3}},
                 10,
                 0,
                 {1, 0},
                 TRUE},
        WalkCase{"LogicallyDeletedSnapshotDoesNotCount",
                 {{10, 0, 1}, {11, 10, 2, SNAP_DEL_STATE__LOGICALLY_DELETED}},
                 {{10, 1}},
                 10,
                 0,
                 {1},
                 FALSE},
        // A writer that left the tree counts nobody.
        WalkCase{"WriterNotInTree", {{10, 0, 1}}, {{99, 1}, {10, 2}}, 10, 1, {0, 1}, TRUE},
        // A node whose parent left the tree sees nothing of it.
        WalkCase{"ParentMissingCountsAsNone", {{10, 0, 1}, {12, 11, 3}}, {{10, 1}}, 12, -1, {1}, FALSE},
        // A tooth newer than the last node still belongs to its writer.
        WalkCase{"ToothAfterLastNode", {{10, 0, 1}, {11, 10, 2}}, {{10, 1}, {11, 9}}, 11, 1, {1, 1}, FALSE},
        // The limit after a node of the highest time does not wrap to 0.
        WalkCase{"NodeAtTheHighestTime",
                 {{10, 0, 1}, {11, 10, 0xFFFFFFFF}},
                 {{10, 1}, {11, 0xFFFFFFFF}},
                 11,
                 1,
                 {1, 1},
                 FALSE}),
    [](const testing::TestParamInfo<WalkCase> &i) { return std::string(i.param.pName); });

// Refusal returns MOS_RC__INVALID with no tooth and leaves the list alone, whether the tree has no
// nodes or lacks the asking VTO. The last read, for a VTO that is in the tree, works again on the
// same position.
TEST_F(PhyCombSnap, ListTheWalkCannotTakeIsRefusedWithNothingSeen)
{
    Start({}, 1);
    Link(pComb_, pTree_, 0, 10, 1);
    // A tree without nodes.
    Choice c = Choose(10, FALSE);
    EXPECT_EQ(c.rc, MOS_RC__INVALID);
    EXPECT_EQ(c.tooth, PHY_TOOTH_INDEX__INVALID);
    kavUmt_Run([&] {
        RudTgtReq_VtreeNode n = {kThin, 1, 0, 10, 1, SNAP_DEL_STATE__NORMAL};
        BOOL bMoved = FALSE;
        ASSERT_EQ(vtree_Update(&pTree_->vtree, 1, &n, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
    });
    // A VTO missing from its tree.
    c = Choose(42, TRUE);
    EXPECT_EQ(c.rc, MOS_RC__INVALID);
    EXPECT_EQ(c.tooth, PHY_TOOTH_INDEX__INVALID);
    // The refused write must not have allocated: a tooth given out here would be owned by nobody.
    EXPECT_EQ(c.newTooth.dstToothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(Stamps(pComb_, 0).size(), 1u);
    EXPECT_EQ(Choose(10, FALSE).rc, MOS_RC__SUCCESS);
}

// A position holds at most 64 teeth: the walk takes 64 and refuses a 65th.
TEST_F(PhyCombSnap, WalkTakesSixtyFourTeethAndRefusesMore)
{
    // The same VTO at times 1 to 64 gives distinct stamps. The single node uses just the newest,
    // so the last count is 1. Linking does not enforce the limit, which is how the 65th tooth gets
    // in; the walk is what refuses it.
    Start({{10, 0, 1}}, 1);
    for (VtoTime time = 1; time <= PHY_COMB__MAX_TEETH_PER_POS; time++) {
        Link(pComb_, pTree_, 1, 10, time);
    }
    Choice full = Choose(10, FALSE, FALSE, 1);
    EXPECT_EQ(full.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(full.numTeeth, PHY_COMB__MAX_TEETH_PER_POS);
    EXPECT_EQ(full.counts.back(), 1u);
    Link(pComb_, pTree_, 1, 10, PHY_COMB__MAX_TEETH_PER_POS + 1);
    Choice over = Choose(10, FALSE, FALSE, 1);
    EXPECT_EQ(over.rc, MOS_RC__INVALID);
    EXPECT_EQ(over.tooth, PHY_TOOTH_INDEX__INVALID);
}

// ---- Cleaning ---------------------------------------------------------------------

TEST_F(PhyCombSnap, CleanToothListKeepsOnlyThePeersTeeth)
{
    // The peer's list decides here, not the users on this side. The first call passes the comb's
    // own list and frees nothing.
    Start({{10, 0, 1}, {11, 10, 2}}, 3);
    Link(pComb_, pTree_, 0, 10, 1);
    Link(pComb_, pTree_, 0, 10, 2);
    Link(pComb_, pTree_, 0, 11, 3);
    PhyCustomPendToothList pend = {};
    phyToothList_Reset(&pend.pendingFreeTeeth);
    UINT32 update = 0;
    std::vector<VtoOnDev> same = Stamps(pComb_, 0);
    kavUmt_Run([&] {
        EXPECT_EQ(phyComb_CleanToothList(pComb_, 0, &pTree_->vtree, 3, same.data(), &pend, &update), MOS_RC__SUCCESS);
    });
    EXPECT_EQ(Stamps(pComb_, 0).size(), 3u);
    // A tooth is kept when both VTO and time match. {9, 1} does not save {10, 1} despite the equal
    // time, and {11, 3} has no entry, so only {10, 2} stays.
    const VtoOnDev peer[] = {{9, 1}, {10, 2}};
    kavUmt_Run([&] {
        EXPECT_EQ(phyComb_CleanToothList(pComb_, 0, &pTree_->vtree, 2, peer, &pend, &update), MOS_RC__SUCCESS);
    });
    std::vector<VtoOnDev> left = Stamps(pComb_, 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].time, 2u);
    EXPECT_EQ(pComb_->combUsageMB, 1u);
    EXPECT_EQ(Usage(pTree_), 1u);
    EXPECT_NE(update, 0u);
    // The caller gets the number of the map change that its frees belong to, the same one that the
    // pending list keeps for its harden.
    EXPECT_EQ(update, pend.pendingFreeListMapUpdate);
    kavUmt_Run([&] {
        // An empty peer list frees whatever is left. The position's last tooth goes with it, so
        // the base usage falls to 0 too.
        EXPECT_EQ(phyComb_CleanToothList(pComb_, 0, &pTree_->vtree, 0, nullptr, &pend, &update), MOS_RC__SUCCESS);
    });
    EXPECT_TRUE(Stamps(pComb_, 0).empty());
    EXPECT_EQ(pComb_->combBaseUsageMB, 0u);
    EXPECT_EQ(Base(pTree_), 0u);
    kavUmt_Run([&] {
        // The harden has to come before the reclaim. Freed teeth wait on the pending list until
        // their release is on the device; if they were reused earlier, a restart could find the
        // old owner on a tooth that another comb had already filled.
        ASSERT_TRUE(phyDev_HardenTeethInList(pDev_, &pend));
        phyToothMap_ReclaimFreeTeeth(&pDev_->toothMap, &pend);
    });
}

// With the peer's whole list, a tooth goes when the peer marks it unused
// or this side counts no users for it, never when it is newer than the
// tree's time; bByRemoteOnly frees nothing more (a tooth both sides use is
// live data that a back rebuild would not copy back whole).
struct ZeroRefCase {
    const char *pName;
    UINT8 peerBits; // entries {11, 2} {10, 3} {11, 4}, most significant bit first
    BOOL bByRemoteOnly;
    std::vector<VtoTime> left; // the times of the teeth kept
};

class PhyCombZeroRefClean : public PhyCombSnap, public testing::WithParamInterface<ZeroRefCase> {};

TEST_P(PhyCombZeroRefClean, ThePeersMarkDecidesWithThePeersWholeList)
{
    // The local list is {11, 2} with no users, {10, 3} with one and {11, 4} with none, and the
    // tree's time is 3. The peer's list below has the same three entries, so each local tooth has
    // a mark to go by.
    ZeroRefPos z;
    ASSERT_NO_FATAL_FAILURE(StartZeroRefPos(&z));
    const VtoOnDev peer[] = {{11, 2}, {10, 3}, {11, 4}};
    const UINT8 bits[1] = {GetParam().peerBits};
    kavUmt_Run([&] {
        z.rc = phyComb_CleanZeroRefTeeth(pComb_, 0, &pTree_->vtree, GetParam().bByRemoteOnly, 3, peer, bits, z.n,
                                         z.data, &z.pend, &z.update);
    });
    EXPECT_EQ(z.rc, MOS_RC__SUCCESS);
    std::vector<VtoTime> left;
    for (const VtoOnDev &v : Stamps(pComb_, 0)) {
        left.push_back(v.time);
    }
    EXPECT_EQ(left, GetParam().left);
    kavUmt_Run([&] {
        ASSERT_TRUE(phyDev_HardenTeethInList(pDev_, &z.pend));
        phyToothMap_ReclaimFreeTeeth(&pDev_->toothMap, &z.pend);
    });
}

// 0x00 marks nothing, so only {11, 2} goes, for want of local users. 0x40 is the second bit and
// adds {10, 3}, although it has a local user. 0xE0 marks all three, but {11, 4} is newer than time
// 3 and stays.
INSTANTIATE_TEST_SUITE_P(
    Marks, PhyCombZeroRefClean,
    testing::Values(ZeroRefCase{"PeerUsesAll", 0x00, FALSE, {3, 4}},
                    ZeroRefCase{"PeerUsesAllByRemoteOnly", 0x00, TRUE, {3, 4}},
                    ZeroRefCase{"PeerMarksTheUsedOne", 0x40, FALSE, {4}},
                    ZeroRefCase{"PeerMarksAllByRemoteOnly", 0xE0, TRUE, {4}}),
    [](const testing::TestParamInfo<ZeroRefCase> &info) { return info.param.pName; });

TEST_F(PhyCombSnap, ZeroRefCleanFreesUnseenTeethUpToTheStartTimeAndRefusesAShortPeerList)
{
    ZeroRefPos z;
    ASSERT_NO_FATAL_FAILURE(StartZeroRefPos(&z));
    EXPECT_TRUE(z.bUnused);
    // A peer list that lacks the local tooth {10, 3}: refused, nothing freed.
    const VtoOnDev shortPeer[] = {{11, 2}, {11, 4}};
    // 0xFF marks each entry of the short list as unused, so the refusal below is due to the
    // missing {10, 3} and not to a lack of marks.
    const UINT8 allZero[1] = {0xFF};
    kavUmt_Run([&] {
        z.rc = phyComb_CleanZeroRefTeeth(pComb_, 0, &pTree_->vtree, FALSE, 2, shortPeer, allZero, z.n, z.data,
                                         &z.pend, &z.update);
    });
    EXPECT_EQ(z.rc, MOS_RC__INVALID);
    EXPECT_EQ(Stamps(pComb_, 0).size(), 3u);
    // Without a peer list the local counts decide. {11, 2} has no users and is freed, {10, 3} has
    // one, and {11, 4} has none but is newer than time 3. The refused call left z.data as it was,
    // so it is used again here.
    kavUmt_Run([&] {
        z.rc = phyComb_CleanZeroRefTeeth(pComb_, 0, &pTree_->vtree, FALSE, 0, nullptr, nullptr, z.n, z.data,
                                         &z.pend, &z.update);
    });
    EXPECT_EQ(z.rc, MOS_RC__SUCCESS);
    std::vector<VtoOnDev> left = Stamps(pComb_, 0);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].time, 3u);
    EXPECT_EQ(left[1].time, 4u);
    // The entry of a freed tooth is made invalid in the caller's array, so that later use of the
    // array cannot reach a tooth that may soon have another owner.
    EXPECT_EQ(z.data[0].toothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(pComb_->combUsageMB, 2u);
    kavUmt_Run([&] {
        ASSERT_TRUE(phyDev_HardenTeethInList(pDev_, &z.pend));
        phyToothMap_ReclaimFreeTeeth(&pDev_->toothMap, &z.pend);
    });
}

// The state of a position and what cleaning it should do without asking the peer. bFreed and
// bNeedSync are opposites in the table: either the teeth can go at once, or the position has to be
// compared with the peer.
struct CleanCase {
    const char *pName;
    BOOL bThin;
    BOOL bDeleting;
    BOOL bNoTree;
    std::vector<VtoOnDev> teeth;
    BOOL bFreed;
    BOOL bNeedSync;
};

class PhyCombClean : public PhyCombSnap, public testing::WithParamInterface<CleanCase> {};

TEST_P(PhyCombClean, PositionDecision)
{
    const CleanCase &c = GetParam();
    Start({{10, 0, 1}}, 5, c.bThin);
    for (const VtoOnDev &v : c.teeth) {
        Link(pComb_, pTree_, 0, v.vtoId, v.time);
    }
    // Set only after the teeth are linked, so that the links are made on an ordinary tree. It is
    // put back at the end before the fixture takes the tree down.
    pTree_->vtree.bDeleting = c.bDeleting;
    PhyCustomPendToothList pend = {};
    phyToothList_Reset(&pend.pendingFreeTeeth);
    BOOL bNeedSync = FALSE;
    BOOL bRes = FALSE;
    kavUmt_Run([&] {
        bRes = phyComb_CleanToothInComb(pComb_, c.bNoTree ? nullptr : &pTree_->vtree, TRUE, 0, &pend, &bNeedSync);
    });
    // TRUE also when the teeth stay: needing a sync is a result and not a failure.
    EXPECT_TRUE(bRes);
    EXPECT_EQ(Stamps(pComb_, 0).empty(), (bool)c.bFreed);
    EXPECT_EQ(bNeedSync, c.bNeedSync);
    kavUmt_Run([&] {
        ASSERT_TRUE(phyDev_HardenTeethInList(pDev_, &pend));
        phyToothMap_ReclaimFreeTeeth(&pDev_->toothMap, &pend);
    });
    pTree_->vtree.bDeleting = FALSE;
    // With no tree passed, the call has no tree whose usage it could lower, so the tree and comb
    // counters are compared in the other cases only.
    if (!c.bNoTree) {
        EXPECT_EQ(Usage(pTree_), pComb_->combUsageMB);
        EXPECT_EQ(Base(pTree_), pComb_->combBaseUsageMB);
    }
}

// A lone thick tooth can go from a thin tree but must stay in a thick one. VTOs 77 and 78 are not
// in the tree, so their teeth are freed, yet one tooth of the live VTO 10 keeps the whole
// position. A deleting or absent tree frees even that VTO's tooth.
INSTANTIATE_TEST_SUITE_P(
    Table, PhyCombClean,
    testing::Values(CleanCase{"LoneThickToothOfThinTreeFreed", TRUE, FALSE, FALSE, {{1, 1}}, TRUE, FALSE},
                    CleanCase{"LoneThickToothOfThickTreeNeedsSync", FALSE, FALSE, FALSE, {{1, 1}}, FALSE, TRUE},
                    CleanCase{"OnlyGoneVtosFreed", TRUE, FALSE, FALSE, {{77, 1}, {78, 2}}, TRUE, FALSE},
                    CleanCase{"LiveVtoNeedsSync", TRUE, FALSE, FALSE, {{77, 1}, {10, 2}}, FALSE, TRUE},
                    CleanCase{"DeletingTreeFreed", TRUE, TRUE, FALSE, {{10, 2}}, TRUE, FALSE},
                    CleanCase{"NoTreeFreed", TRUE, FALSE, TRUE, {{10, 2}}, TRUE, FALSE}),
    [](const testing::TestParamInfo<CleanCase> &i) { return std::string(i.param.pName); });

// ---- Dirty-region logs of the comb ----------------------------------------------------

class PhyCombDrl : public PhyCombSnap {
protected:
    // Three nodes in a chain allow up to three live versions at one position. The buffer is
    // page-aligned and starts zeroed.
    void StartDrl()
    {
        Start({{10, 0, 1}, {11, 10, 2}, {12, 11, 3}}, 3);
        pRsp_ = static_cast<TgtRsp_ReadCombFineDrl *>(mos_AllocPageAlignedOrPanic(sizeof(TgtRsp_ReadCombFineDrl)));
        memset(pRsp_, 0, sizeof(*pRsp_));
    }
    void TearDown() override
    {
        // StartDrl may not have got as far as the allocation, so the pointer is checked. The base
        // teardown follows, since an override replaces it otherwise.
        if (pRsp_ != nullptr) {
            mos_FreePageAligned(pRsp_);
        }
        PhyCombSnap::TearDown();
    }
    BOOL Dirty(PhyToothIndex t, PhyDevDrlType type)
    {
        BOOL bClean = TRUE;
        kavUmt_Run([&] {
            // The log is addressed by device LB: tooth t begins t * 2048 LBs after the start of
            // the teeth, so tooth 3 begins at 6144. One dirty granule in that range is enough for
            // TRUE.
            bClean = phyDev_IsAllClean(pDev_, type, pDev_->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS,
                                       PHY_DEV__TOOTH_LBS);
        });
        return !bClean;
    }
    struct Imported {
        BOOL bRes = FALSE;
        BOOL bInteresting = FALSE;
        BOOL bNoTooth = FALSE;
        std::vector<UINT8> missing;
    };
    // pRsp_ applied to the rebuild log, the missing-tooth array starting as fill.
    Imported Import(UINT32 interesting, BOOL bFine, UINT8 fill)
    {
        // interesting is a position the caller asks about. The missing array is filled beforehand
        // so that a test can see the import write all of it: bytes without a missing tooth must
        // come back as 0 whatever they held.
        Imported r;
        r.missing.assign(PHY_COMB__MISSING_TEETH_BYTES, fill);
        kavUmt_Run([&] {
            r.bRes = phyComb_SetBits(pComb_, PHY_DEV_DRL_TYPE__REBUILD, pRsp_, interesting, &r.bInteresting,
                                     &r.bNoTooth, bFine, r.missing.data());
        });
        return r;
    }
    TgtRsp_ReadCombFineDrl *pRsp_ = nullptr;
};

// The only dirty tooth is the third version of position 7.
TEST_F(PhyCombDrl, DirtyIteratorStopsAtTheOnlyDirtyVersion)
{
    StartDrl();
    Link(pComb_, pTree_, 3, 10, 1);
    Link(pComb_, pTree_, 7, 10, 1);
    Link(pComb_, pTree_, 7, 11, 2);
    const PhyToothIndex third = Link(pComb_, pTree_, 7, 12, 3);
    Link(pComb_, pTree_, 9, 10, 1);
    PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
    BOOL bFound = FALSE;
    BOOL bFine = TRUE;
    BOOL bAll = FALSE;
    kavUmt_Run([&] {
        // Marks LBs 64 to 71 of the third version. The search then has to pass a clean tooth at
        // position 3 and two clean versions at 7, and stop at offset 64, not at the start of the
        // tooth.
        ASSERT_TRUE(phyComb_SetDirty(pComb_, third, PHY_DEV_DRL_TYPE__REBUILD, 64, 8));
        phyComb_StartIter(pComb_, &itr);
        bFound = phyComb_FindNextDirtyLb(pComb_, &itr, TRUE, FALSE, &bFine, &bAll);
    });
    ASSERT_TRUE(bFound);
    EXPECT_EQ(itr.toothInComb, 7u);
    EXPECT_EQ(itr.toothIndex, third);
    EXPECT_EQ(itr.offsetInTooth, 64u);
    EXPECT_TRUE(bFine);
    kavUmt_Run([&] {
        // Skipping a whole tooth's length passes the only dirty range. The clean tooth at position
        // 9 is not reported, and the iterator ends with no tooth and holds no position.
        phyComb_SkipNextLb(pComb_, &itr, PHY_DEV__TOOTH_LBS);
        bFound = phyComb_FindNextDirtyLb(pComb_, &itr, TRUE, FALSE, &bFine, &bAll);
        phyComb_EndItr(pComb_, &itr);
    });
    EXPECT_FALSE(bFound);
    EXPECT_EQ(itr.toothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(phyToothList_GetActiveIter(phyComb_GetToothList(pComb_, 7)), 0u);
}

TEST_F(PhyCombDrl, ExportAndImportCarryWholeAndFineTeethAndMissingVersions)
{
    StartDrl();
    const PhyToothIndex a = Link(pComb_, pTree_, 1, 10, 1);
    const PhyToothIndex b = Link(pComb_, pTree_, 2, 10, 1);
    kavUmt_Run([&] {
        // Tooth a is dirty over its full length and travels as one flag, bIsAllSet; b is dirty for
        // 8 LBs and travels with its fine bits.
        ASSERT_TRUE(phyComb_SetDirty(pComb_, a, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS));
        ASSERT_TRUE(phyComb_SetDirty(pComb_, b, PHY_DEV_DRL_TYPE__ACTIVE, 16, 8));
        ASSERT_TRUE(phyComb_ReadBits(pComb_, PHY_DEV_DRL_TYPE__ACTIVE, pRsp_, TRUE));
    });
    ASSERT_EQ(pRsp_->numOfBits, 2u);
    EXPECT_EQ(pRsp_->readCombDrlDataSize, 45u);
    EXPECT_EQ(pRsp_->data[0].data.toothInComb, 1u);
    EXPECT_EQ(pRsp_->data[0].bIsAllSet, 1);
    EXPECT_EQ(pRsp_->data[1].data.toothInComb, 2u);
    EXPECT_EQ(pRsp_->data[1].bIsAllSet, 0);
    EXPECT_EQ(pRsp_->data[1].FineDrlArray[0], 0x20) << "fine bit 2 of the tooth (LB 16..23)";
    // Applied to the rebuild log, with a third entry for a version this
    // server does not hold.
    pRsp_->data[2] = pRsp_->data[0];
    pRsp_->data[2].data.devVto = {10, 3};
    pRsp_->data[2].data.toothInComb = 5;
    pRsp_->numOfBits = 3;
    Imported r = Import(5, TRUE, 0xAA);
    ASSERT_TRUE(r.bRes);
    EXPECT_TRUE(r.bNoTooth);
    EXPECT_TRUE(r.bInteresting);
    // Positions count from the most significant bit: 0x80 >> 5 is 0x04 for position 5. The old
    // 0xAA is gone from both bytes.
    EXPECT_EQ(r.missing[0], 0x04);
    EXPECT_EQ(r.missing[1], 0x00);
    EXPECT_TRUE(Dirty(a, PHY_DEV_DRL_TYPE__REBUILD));
    EXPECT_TRUE(Dirty(b, PHY_DEV_DRL_TYPE__REBUILD));
    memset(pRsp_, 0, sizeof(*pRsp_));
    kavUmt_Run([&] { ASSERT_TRUE(phyComb_ReadBits(pComb_, PHY_DEV_DRL_TYPE__REBUILD, pRsp_, TRUE)); });
    ASSERT_EQ(pRsp_->numOfBits, 2u);
    EXPECT_EQ(pRsp_->data[0].bIsAllSet, 1);
    EXPECT_EQ(pRsp_->data[1].bIsAllSet, 0) << "the second entry keeps its fine bits";
    EXPECT_EQ(pRsp_->data[1].FineDrlArray[0], 0x20);
    // Asked for both logs: the rebuild log ends empty, the active log holds the union.
    memset(pRsp_, 0, sizeof(*pRsp_));
    kavUmt_Run([&] { ASSERT_TRUE(phyComb_GetBothDrl(pComb_, pRsp_, TRUE)); });
    EXPECT_EQ(pRsp_->numOfBits, 2u);
    EXPECT_FALSE(Dirty(a, PHY_DEV_DRL_TYPE__REBUILD));
    EXPECT_TRUE(Dirty(a, PHY_DEV_DRL_TYPE__ACTIVE));
    BOOL bReset = FALSE;
    // Agrees with the checks above: the rebuild log was emptied when both logs were read, so no
    // tooth of the comb is left in it.
    kavUmt_Run([&] { bReset = phyComb_IsEntireRebuildReset(pComb_); });
    EXPECT_TRUE(bReset);
}

TEST_F(PhyCombDrl, MoreThan1024DirtyTeethTravelAsTheWholeComb)
{
    StartDrl();
    std::vector<PhyToothIndex> teeth;
    for (UINT32 pos = 0; pos < 1025; pos++) {
        teeth.push_back(Link(pComb_, pTree_, pos, 10, 1));
    }
    // 1024 dirty teeth still fit as single entries. One more turns the count into the marker
    // TGT_MSG__READ_COMB_DRL__TOO_MANY, which stands for the whole comb.
    kavUmt_Run([&] {
        for (UINT32 i = 0; i < 1024; i++) {
            ASSERT_TRUE(phyComb_SetDirty(pComb_, teeth[i], PHY_DEV_DRL_TYPE__ACTIVE, 0, 8));
        }
        ASSERT_TRUE(phyComb_ReadBits(pComb_, PHY_DEV_DRL_TYPE__ACTIVE, pRsp_, FALSE));
    });
    EXPECT_EQ(pRsp_->numOfBits, 1024u);
    memset(pRsp_, 0, sizeof(*pRsp_));
    kavUmt_Run([&] {
        ASSERT_TRUE(phyComb_SetDirty(pComb_, teeth[1024], PHY_DEV_DRL_TYPE__ACTIVE, 0, 8));
        ASSERT_TRUE(phyComb_ReadBits(pComb_, PHY_DEV_DRL_TYPE__ACTIVE, pRsp_, FALSE));
    });
    EXPECT_EQ(pRsp_->numOfBits, TGT_MSG__READ_COMB_DRL__TOO_MANY);
    // The marker names no teeth, so the importer takes each position as dirty and as possibly
    // missing a version. The array is all ones and bNoTooth is TRUE even though this comb holds
    // the teeth that were marked.
    Imported r = Import(3, FALSE, 0);
    EXPECT_TRUE(r.bRes);
    EXPECT_TRUE(r.bNoTooth);
    EXPECT_TRUE(r.bInteresting);
    EXPECT_EQ(r.missing[0], 0xFF);
    EXPECT_EQ(r.missing[PHY_COMB__MISSING_TEETH_BYTES - 1], 0xFF);
    EXPECT_TRUE(Dirty(teeth[1024], PHY_DEV_DRL_TYPE__REBUILD));
}

// A peer record no export can be is refused before anything is marked.
TEST_F(PhyCombDrl, ImportRefusesCountsAndPositionsPastTheirLimits)
{
    StartDrl();
    const PhyToothIndex a = Link(pComb_, pTree_, 1, 10, 1);
    // Each value lies just past its limit or far beyond it: 1025 entries against 1024, position
    // 8192 against the last one, 8191.
    struct {
        UINT32 numOfBits;
        UINT32 toothInComb;
    } cases[] = {{1025, 1}, {0xFFFFFFFE, 1}, {2, 8192}, {2, 0xFFFFFFFF}};
    for (auto &c : cases) {
        memset(pRsp_, 0, sizeof(*pRsp_));
        pRsp_->readCombDrlDataSize = 45;
        pRsp_->numOfBits = c.numOfBits;
        // The first entry is valid and names a tooth this comb holds. With a bad second entry it
        // would get marked if the import checked entries one by one as it applied them, so a clean
        // tooth a shows that the checks run first.
        pRsp_->data[0].data.devVto = {10, 1};
        pRsp_->data[0].data.toothInComb = 1;
        pRsp_->data[1].data.devVto = {10, 1};
        pRsp_->data[1].data.toothInComb = c.toothInComb;
        EXPECT_FALSE(Import(1, TRUE, 0).bRes) << c.numOfBits << " " << c.toothInComb;
        EXPECT_FALSE(Dirty(a, PHY_DEV_DRL_TYPE__REBUILD));
    }
}

// The end of a dirty range from the iterator's offset, inside the second
// version of position 7 (rebuild log: LB 16..31, 48..55 and 2040..2047;
// active log: 32..39 and 200..207), whose next physical tooth is dirty from
// its first LB: the range never runs past the iterator's tooth.
struct LastDirtyCase {
    UINT32 offset;
    UINT32 range;
    BOOL bBoth;
    UINT32 last;
    UINT32 lastConsecutive;
    UINT32 wholeLast; // on a tooth dirty as a whole: the range's last fine granule
};

class PhyCombLastDirty : public PhyCombDrl, public testing::WithParamInterface<LastDirtyCase> {};

TEST_P(PhyCombLastDirty, EndOfTheDirtyRangeWithinTheTooth)
{
    const LastDirtyCase &c = GetParam();
    StartDrl();
    const PhyToothIndex whole = Link(pComb_, pTree_, 7, 10, 1);
    const PhyToothIndex t = Link(pComb_, pTree_, 7, 11, 2);
    const PhyToothIndex next = Link(pComb_, pTree_, 8, 10, 1);
    // The next tooth has to follow directly on the device; only then would a search running past
    // the end of t find dirty LBs there and give a wrong result.
    ASSERT_EQ(next, t + 1);
    UINT32 last = 0, consecutive = 0, wholeConsecutive = 0, wholeLast = 0;
    kavUmt_Run([&] {
        struct {
            PhyToothIndex tooth;
            PhyDevDrlType type;
            UINT32 offset, size;
        } marks[] = {{t, PHY_DEV_DRL_TYPE__REBUILD, 16, 8},     {t, PHY_DEV_DRL_TYPE__REBUILD, 24, 8},
                     {t, PHY_DEV_DRL_TYPE__REBUILD, 48, 8},     {t, PHY_DEV_DRL_TYPE__REBUILD, 2040, 8},
                     {t, PHY_DEV_DRL_TYPE__ACTIVE, 32, 8},      {t, PHY_DEV_DRL_TYPE__ACTIVE, 200, 8},
                     {next, PHY_DEV_DRL_TYPE__REBUILD, 0, 8},   {next, PHY_DEV_DRL_TYPE__ACTIVE, 0, 8},
                     {whole, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS}};
        for (auto &m : marks) {
            ASSERT_TRUE(phyComb_SetDirty(pComb_, m.tooth, m.type, m.offset, m.size));
        }
        // Built by hand and never started, so the position is not counted as held and no
        // phyComb_EndItr is needed.
        PhyCombItr itr = {t, c.offset, 7};
        last = phyComb_FindLastDirtyLb(pComb_, &itr, c.range, c.bBoth);
        consecutive = phyComb_FindLastConsecutiveDirtyLb(pComb_, &itr, c.range, c.bBoth);
        // A tooth dirty as a whole has no fine information: the run ends
        // where it starts, at the iterator.
        PhyCombItr onWhole = {whole, c.offset, 7};
        wholeConsecutive = phyComb_FindLastConsecutiveDirtyLb(pComb_, &onWhole, c.range, FALSE);
        wholeLast = phyComb_FindLastDirtyLb(pComb_, &onWhole, c.range, FALSE);
    });
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(consecutive, c.lastConsecutive);
    EXPECT_EQ(wholeConsecutive, c.offset);
    EXPECT_EQ(wholeLast, c.wholeLast);
}

// Range 1000 from 16 ends at LB 1015, in the granule at 1008. The rebuild log then gives 48 as
// last, and 24 as the end of the run since 32 is clean there. The active log fills 32 and adds
// 200, so with both logs the results are 200 and 32. Range 2048 from 16 would pass the tooth's end
// and stops at 2040.
INSTANTIATE_TEST_SUITE_P(Table, PhyCombLastDirty,
                         testing::Values(LastDirtyCase{16, 2048, FALSE, 2040, 24, 2040},
                                         LastDirtyCase{16, 1000, FALSE, 48, 24, 1008},
                                         LastDirtyCase{16, 1000, TRUE, 200, 32, 1008},
                                         LastDirtyCase{16, 20, TRUE, 32, 32, 32},
                                         LastDirtyCase{16, 10, FALSE, 24, 24, 24},
                                         LastDirtyCase{48, 100, TRUE, 48, 48, 144},
                                         LastDirtyCase{2040, 100, TRUE, 2040, 2040, 2040}),
                         [](const testing::TestParamInfo<LastDirtyCase> &i) {
                             // Names are made of offset, range and log choice, such as
                             // From16For1000BothLogs. Test names must be unique within the suite,
                             // so two rows may not share all three.
                             return "From" + std::to_string(i.param.offset) + "For" + std::to_string(i.param.range) +
                                    (i.param.bBoth ? "BothLogs" : "RebuildLog");
                         });

} // namespace
