/*
 * Checks the I/O vector NetSmallIov: a list of memory slots with an optional header slot, whose
 * buffers sit inline up to a small count and beyond it in an overflow area from a pool or the
 * allocator. Most tests build a Message, which fills a known byte pattern and lists it in a
 * vector, run one operation, and compare flatten() of the result with slice() of the source. Slot
 * counts, types, the byte total and the free pool areas are checked beside the bytes. The fixture
 * NetIov sets up the global pool before a test and destroys it afterwards, so vectors must be gone
 * by the end of the test body. The misuse and limit tables expect a panic whose text names the
 * broken condition.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "mos_diag_counters.h"
#include "mos_mem_pool.h"
#include "probo/probo_exports.h"
#include "support/net_loopback.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_sock.h"
#include "usr/mos_net_iov.h"

namespace {

// The memory pool layer has to be up before netIovInfo_Init, which creates its pool of overflow
// areas through it.
KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ, KavTest_Layer{mosMemPoolLayer_Init, mosMemPoolLayer_Destroy});

// Kept small so that a test can use up the pool with a handful of vectors. The warning text
// expected in the empty-pool test contains this number as a literal 4, so the two change together.
constexpr UINT32 kPoolAreas = 4;

using Bytes = std::vector<UINT8>;

// A vector on its own, destroyed at the end of the scope when still alive.
struct Vec {
    // Tests pass the address of this member around. The vector records its own address and refuses
    // to work from another one, which is why copying Vec is deleted below.
    NetSmallIov iov;
    Vec()
    {
        // The memory starts out uninitialized, and NET_IOV__RESET looks at the mark of a live
        // vector. Clearing first keeps a leftover value from being taken for a vector that still
        // has to be destroyed.
        NET_IOV__ZERO_MEM_FAST(&iov);
        NET_IOV__RESET(&iov);
    }
    ~Vec()
    {
        // A test may already have destroyed the vector itself. Destroying clears the mark, so the
        // check avoids a second destroy, which would panic.
        if (iov.initializedMagic == NET_IOV__MAGIC) {
            netIov_Destroy(&iov);
        }
    }
    Vec(const Vec &) = delete;
    Vec &operator=(const Vec &) = delete;
};

// Gives each buffer index its own type, so a type that did not move along with its buffer shows up
// as a mismatch.
UINT32 typeOf(UINT32 i)
{
    return NET_IOV_BUF_TYPE__USER_FIRST + i;
}

// A message whose header and buffers lie one after the other in one block
// of bytes, each byte different from its neighbours (modulo 251), so that a
// slot that points a byte off, or a piece in the wrong order, shows in the
// bytes the vector yields.
struct Message {
    UINT32 headerLen;
    std::vector<UINT32> lens;
    // Declared before vec, so it is filled before the vector points into it and is still alive
    // when vec is destroyed. It must not be resized after construction, because the slots hold raw
    // pointers into it.
    Bytes block;
    Vec vec;

    // The size of the block is computed from the members headerLen and lens, since bufLens has
    // been moved from by then. This relies on both being declared before block.
    Message(UINT32 header, std::vector<UINT32> bufLens)
        : headerLen(header), lens(std::move(bufLens)),
          block(headerLen + std::accumulate(lens.begin(), lens.end(), 0U))
    {
        for (size_t i = 0; i < block.size(); i++) {
            // 7 and 251 have no common factor, so the values repeat only after 251 bytes and
            // neighbours differ: the block starts 3, 10, 17, 24.
            block[i] = (UINT8)((i * 7 + 3) % 251);
        }
        // A header length of 0 means a message without a header slot, since a buffer of length 0
        // is not a valid entry.
        if (headerLen != 0) {
            netIov_AddNetBuf(&vec.iov, block.data(), headerLen);
        }
        UINT32 offset = headerLen;
        for (UINT32 i = 0; i < lens.size(); i++) {
            // Buffer i starts where buffer i - 1 ends. With a header of 8 and lengths 10 and 20,
            // the buffers start at 8 and 18 and the block is 38 bytes long.
            netIov_AddBuffer(&vec.iov, block.data() + offset, lens[i], typeOf(i));
            offset += lens[i];
        }
    }
    NetSmallIov *iov() { return &vec.iov; }
    // count bytes from offset of the block (cut at its end).
    Bytes slice(size_t offset, size_t count) const
    {
        // The cut mirrors how a view that runs past its source is shortened: slice(280, 100) of a
        // 288-byte block yields the last 8 bytes. The offset itself must not exceed the block
        // size.
        const size_t end = std::min(block.size(), offset + count);
        return Bytes(block.begin() + (long)offset, block.begin() + (long)end);
    }
};

// The bytes that readv/writev would move: the slots from the header slot in
// use to the last buffer, as one array.
Bytes flatten(const NetSmallIov *pIov)
{
    Bytes out;
    // The slots are read as one array, so the result is right only if the header slot lies
    // directly in front of buffer 0, also after a move to the overflow area.
    const NetIovBuf *pSlots = netIov_lGetOsIov(pIov);
    for (UINT32 i = 0; i < netIov_lGetOsIovCount(pIov); i++) {
        const UINT8 *pBase = static_cast<const UINT8 *>(pSlots[i].iov_base);
        // A slot emptied by netIov_lFixIov has a null base and length 0 and adds nothing here.
        out.insert(out.end(), pBase, pBase + pSlots[i].iov_len);
    }
    return out;
}

UINT32 poolFree()
{
    // Reads the global pool directly, so it is meaningful only between netIovInfo_Init with a pool
    // and netIovInfo_Destroy.
    return mosMemPool_GetNumOfFreeEntries(&netIovParams_G.mempool);
}

INT64 threadMallocs()
{
    // The count goes down again when memory is freed, so tests compare it with an earlier reading.
    // It belongs to the calling thread; allocations by the standard containers do not show in it.
    return (INT64)mosOsThrd_GetCurrThrd()->numMallocs;
}

// Yields 10, 20, 30 and so on. All lengths differ, so swapped or lost buffers change the total or
// the bytes; lensOf(7) adds up to 280.
std::vector<UINT32> lensOf(UINT32 count)
{
    std::vector<UINT32> lens;
    for (UINT32 i = 0; i < count; i++) {
        lens.push_back(10 * (i + 1));
    }
    return lens;
}

class NetIov : public testing::Test {
protected:
    void SetUp() override
    {
        const MosNetSmallIov_InitParams params = {TRUE, kPoolAreas};
        ASSERT_EQ(netIovInfo_Init(&params), MOS_RC__SUCCESS);
    }
    void TearDown() override { netIovInfo_Destroy(); }
};

// --- Inline slots and the overflow area --------------------------------------------

struct BoundaryCase {
    UINT32 numBuffers;
    bool bDynamic;
};

// GoogleTest finds this overload through the namespace of the type and uses it to describe the
// parameter in its output, instead of dumping the raw bytes of the struct.
void PrintTo(const BoundaryCase &c, std::ostream *os)
{
    *os << c.numBuffers << " buffers";
}

class NetIovBoundary : public NetIov, public testing::WithParamInterface<BoundaryCase> {};

TEST_P(NetIovBoundary, BuffersKeepTheirSlotsAndTypesAcrossTheMoveToAnOverflowArea)
{
    const BoundaryCase &c = GetParam();
    // Earlier tests may have raised this counter, so only the difference from here on is compared.
    const UINT32 largeBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__NETSMALLIOV_LARGE);
    {
        // The inner scope ends the life of the vector before the last check, which needs the
        // overflow area to be back in the pool.
        Message msg(16, lensOf(c.numBuffers));
        NetSmallIov *pIov = msg.iov();
        EXPECT_EQ(pIov->bIsDynamic, c.bDynamic ? TRUE : FALSE);
        EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__NETSMALLIOV_LARGE) - largeBefore, c.bDynamic ? 1U : 0U);
        // An overflowed vector takes exactly one area whatever its count, and an inline one takes
        // none.
        EXPECT_EQ(poolFree(), kPoolAreas - (c.bDynamic ? 1 : 0));
        EXPECT_EQ(pIov->numOfUsedBuffers, c.numBuffers);
        EXPECT_EQ(NET_IOV__GET_SIZE(pIov), msg.block.size());
        UINT32 offset = 16;
        for (UINT32 i = 0; i < c.numBuffers; i++) {
            // The slots are compared by address, not only by content: adding a buffer lists the
            // caller's memory and copies no data.
            EXPECT_EQ(NET_IOV__GET(pIov, i)->iov_base, msg.block.data() + offset) << "buffer " << i;
            EXPECT_EQ(NET_IOV__GET_LEN_OF_ELEMENT(pIov, i), msg.lens[i]) << "buffer " << i;
            EXPECT_EQ(pIov->bufType[i], typeOf(i)) << "buffer " << i;
            offset += msg.lens[i];
        }
        // The header slot still sits right in front of buffer 0.
        EXPECT_EQ(flatten(pIov), msg.block);
    }
    EXPECT_EQ(poolFree(), kPoolAreas);
}

// Five buffers are the last count that fits inline and six the first that needs an area. The full
// array checks that an area can hold the largest allowed vector.
INSTANTIATE_TEST_SUITE_P(Counts, NetIovBoundary,
                         testing::Values(BoundaryCase{0, false}, BoundaryCase{1, false}, BoundaryCase{5, false},
                                         BoundaryCase{6, true}, BoundaryCase{7, true},
                                         BoundaryCase{NET_IOV__SIZE_OF_ARRAY, true}),
                         [](const testing::TestParamInfo<BoundaryCase> &info) {
                             return std::to_string(info.param.numBuffers) + "Buffers";
                         });

TEST_F(NetIov, HeaderAndBuffersOfAnOverflowedVectorCrossATcpConnectionInOneVectoredSend)
{
    int client = -1;
    int server = -1;
    ASSERT_TRUE(kavTest_ConnectedPair(AF_INET, &client, &server));
    // Seven buffers force the overflow area, so the system call reads header and buffers from
    // there. The message has 128 + 2800 = 2928 bytes in eight slots.
    Message msg(128, {100, 200, 300, 400, 500, 600, 700});
    ASSERT_TRUE(msg.iov()->bIsDynamic);
    UINT32 sent = 0;
    ASSERT_EQ(osNet_SendV(client, netIov_lGetOsIov(msg.iov()), netIov_lGetOsIovCount(msg.iov()), &sent),
              MOS_RC__SUCCESS);
    EXPECT_EQ(sent, msg.block.size());
    // TCP keeps no message boundaries, so the receiving side asks for the full length and compares
    // the bytes as one stream.
    Bytes received(msg.block.size());
    ASSERT_EQ(osNet_RcvFull(server, received.data(), (UINT32)received.size()), MOS_RC__SUCCESS);
    EXPECT_EQ(received, msg.block);
    close(client);
    close(server);
}

struct InsertCase {
    UINT32 numBefore;
    UINT32 index;
};

void PrintTo(const InsertCase &c, std::ostream *os)
{
    *os << "at " << c.index << " of " << c.numBefore;
}

class NetIovInsert : public NetIov, public testing::WithParamInterface<InsertCase> {};

TEST_P(NetIovInsert, InsertedBufferTakesItsIndexAndLaterOnesMoveUpWithTheirTypes)
{
    const InsertCase &c = GetParam();
    Message msg(8, lensOf(c.numBefore));
    UINT8 inserted[3] = {0xAA, 0xBB, 0xCC};
    // The type serves only as a value to find again after the insert; the memory itself is on the
    // stack.
    netIov_AddBufferInIndex(msg.iov(), inserted, sizeof(inserted), NET_IOV_BUF_TYPE__USER_MALLOC, c.index);

    ASSERT_EQ(msg.iov()->numOfUsedBuffers, c.numBefore + 1);
    // The insert itself can be what moves the vector: with five buffers before it, the sixth slot
    // no longer fits inline.
    EXPECT_EQ(msg.iov()->bIsDynamic, c.numBefore + 1 > NET_IOV__SMALL_BUFFERS ? TRUE : FALSE);
    EXPECT_EQ(NET_IOV__GET_SIZE(msg.iov()), msg.block.size() + sizeof(inserted));
    Bytes expected = msg.slice(0, 8);
    UINT32 offset = 8;
    for (UINT32 i = 0; i <= c.numBefore; i++) {
        // Maps a slot of the result to the buffer it held before the insert. With index 1 of 3,
        // slots 0, 2 and 3 come from buffers 0, 1 and 2. For i == index == 0 the subtraction
        // wraps, but the branch below leaves before the value is used.
        const UINT32 source = i < c.index ? i : i - 1;
        if (i == c.index) {
            EXPECT_EQ(msg.iov()->bufType[i], NET_IOV_BUF_TYPE__USER_MALLOC);
            expected.insert(expected.end(), inserted, inserted + sizeof(inserted));
            continue;
        }
        EXPECT_EQ(msg.iov()->bufType[i], typeOf(source)) << "buffer " << i;
        const Bytes piece = msg.slice(offset, msg.lens[source]);
        expected.insert(expected.end(), piece.begin(), piece.end());
        // Advances only for original buffers, because the inserted bytes are not part of the
        // block.
        offset += msg.lens[source];
    }
    EXPECT_EQ(flatten(msg.iov()), expected);
}

// Covers front, middle and end of an inline vector, the same places where the insert causes the
// move to an area (five before), and an insert into a vector that already has one (nine before).
INSTANTIATE_TEST_SUITE_P(Places, NetIovInsert,
                         testing::Values(InsertCase{0, 0}, InsertCase{3, 0}, InsertCase{3, 1}, InsertCase{3, 3},
                                         InsertCase{5, 0}, InsertCase{5, 2}, InsertCase{5, 5},
                                         InsertCase{9, 4}),
                         [](const testing::TestParamInfo<InsertCase> &info) {
                             return "At" + std::to_string(info.param.index) + "Of" +
                                    std::to_string(info.param.numBefore);
                         });

TEST_F(NetIov, PoppingKeepsTheOverflowAreaAndTheTotalFollowsWhatIsLeft)
{
    // 16 header bytes plus 280 in buffers make 296; after popping 70 and 60 bytes, 166 remain.
    Message msg(16, lensOf(7));
    netIov_PopBuffer(msg.iov());
    netIov_PopBuffer(msg.iov());
    EXPECT_EQ(msg.iov()->numOfUsedBuffers, 5U);
    // Five buffers would fit inline again, but the vector does not move back when it shrinks.
    EXPECT_TRUE(msg.iov()->bIsDynamic);
    EXPECT_EQ(NET_IOV__GET_SIZE(msg.iov()), msg.block.size() - 70 - 60);
    EXPECT_EQ(flatten(msg.iov()), msg.slice(0, msg.block.size() - 70 - 60));

    // Growing again takes no second area.
    netIov_AddBuffer(msg.iov(), msg.block.data(), 1, NET_IOV_BUF_TYPE__STATIC);
    EXPECT_EQ(poolFree(), kPoolAreas - 1);

    // Leaves the six buffers alone: the system array then starts at buffer 0, and the total falls
    // from 167 to 151.
    netIov_PopNetBuf(msg.iov());
    EXPECT_EQ(netIov_lGetOsIovCount(msg.iov()), 6U);
    EXPECT_EQ(NET_IOV__GET_SIZE(msg.iov()), msg.block.size() - 70 - 60 - 16 + 1);
    EXPECT_EQ(msg.iov()->netBuf->iov_base, nullptr);
}

// --- The limits ---------------------------------------------------------------------

struct LimitCase {
    const char *name;
    UINT32 numBefore; // buffers added first, each of lenBefore bytes
    UINT32 lenBefore;
    UINT32 len;       // the buffer then added
    BOOL bNullBuffer;
    UINT32 bufType;
    // A part of the failed condition as it appears in the panic message, with macros already
    // expanded. Rewriting such a macro in another form changes the text and needs a change here
    // too.
    const char *pPanic; // NULL: accepted
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class NetIovLimit : public NetIov, public testing::WithParamInterface<LimitCase> {};

// Nothing reads the listed memory, so large lengths need no real buffer.
UINT8 fakeBuffer_G[1];

// Lists the same one-byte array for each buffer. The lengths are only added up, so overlapping
// entries do no harm as long as the vector is never sent or flattened.
void addPerCase(NetSmallIov *pIov, const LimitCase &c)
{
    for (UINT32 i = 0; i < c.numBefore; i++) {
        netIov_AddBuffer(pIov, fakeBuffer_G, c.lenBefore, NET_IOV_BUF_TYPE__STATIC);
    }
    netIov_AddBuffer(pIov, c.bNullBuffer ? nullptr : fakeBuffer_G, c.len, c.bufType);
}

TEST_P(NetIovLimit, BufferIsAcceptedOrRefusedAtTheLimit)
{
    const LimitCase &c = GetParam();
    if (c.pPanic != nullptr) {
        // The vector is built inside the guarded block, so the panic can come from the last call
        // on a vector set up from scratch there.
        KAV_EXPECT_PANIC(c.pPanic, {
            Vec vec;
            addPerCase(&vec.iov, c);
        });
        return;
    }
    Vec vec;
    addPerCase(&vec.iov, c);
    EXPECT_EQ(vec.iov.numOfUsedBuffers, c.numBefore + 1);
    // Widened before multiplying, so the expected total cannot wrap in 32 bits and hide a wrong
    // result.
    EXPECT_EQ(NET_IOV__GET_SIZE(&vec.iov), (UINT64)c.numBefore * c.lenBefore + c.len);
    EXPECT_EQ(vec.iov.bufType[c.numBefore], c.bufType);
}

// Cases come in pairs around a limit: 38 buffers pass and the 39th fails, 536870912 bytes pass and
// one more fails, type 255 passes and 256 fails. For the total, 7 * 536870912 = 3758096384 fits in
// 32 bits, while eight times gives exactly 2^32.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetIovLimit,
    testing::Values(
        LimitCase{"ThirtyEighthBuffer", 37, 1, 1, FALSE, 4, nullptr},
        LimitCase{"ThirtyNinthBuffer", 38, 1, 1, FALSE, 4, "!(pIov->numOfUsedBuffers == ((32 + 1 + 3) + 1 + 1))"},
        LimitCase{"LargestBuffer", 0, 0, 536870912, FALSE, 4, nullptr},
        LimitCase{"OneByteTooLarge", 0, 0, 536870913, FALSE, 4, "!(len > 512 * (2 * 1024) * (512))"},
        LimitCase{"EmptyBuffer", 0, 0, 0, FALSE, 4, "len != 0"},
        LimitCase{"NullBuffer", 0, 0, 1, TRUE, 4, "pBuff != nullptr"},
        LimitCase{"LargestType", 0, 0, 1, FALSE, 255, nullptr},
        LimitCase{"TypeBeyondAByte", 0, 0, 1, FALSE, 256, "bufType <= 0xFF"},
        // Seven buffers of the largest size still fit the 32-bit total, the
        // eighth would wrap it.
        LimitCase{"SeventhLargestBuffer", 6, 536870912, 536870912, FALSE, 4, nullptr},
        LimitCase{"TotalWouldWrap", 7, 536870912, 536870912, FALSE, 4, "- pIov->totalSizeOfData"}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// --- The pool of overflow areas -------------------------------------------------------

TEST_F(NetIov, EmptyPoolLendsAreasFromTheAllocatorAndEachGoesBackWhereItCameFrom)
{
    std::string traces = kavTest_TracesOf([] {
        const INT64 mallocsBefore = threadMallocs();
        // Held by pointer because a Message cannot be moved: its vector is tied to its address.
        // Six buffers are the smallest count that takes an area, so the loop empties the pool.
        std::vector<std::unique_ptr<Message>> fromPool;
        for (UINT32 i = 0; i < kPoolAreas; i++) {
            fromPool.push_back(std::make_unique<Message>(8, lensOf(6)));
        }
        EXPECT_EQ(poolFree(), 0U);
        // Taking areas from the pool must not allocate; the pool got its memory when it was
        // created.
        EXPECT_EQ(threadMallocs(), mallocsBefore);

        // Uses the full number of buffers to check that a lent area is as large as one from the
        // pool.
        auto lent = std::make_unique<Message>(8, lensOf(NET_IOV__SIZE_OF_ARRAY));
        EXPECT_TRUE(lent->iov()->bIsDynamic);
        EXPECT_EQ(flatten(lent->iov()), lent->block);
        EXPECT_EQ(netIovInfo_GetNumPoolFallbacks(), 1U);
        EXPECT_EQ(threadMallocs(), mallocsBefore + 1);

        // The vector has to remember where its area came from: putting a lent one into the pool
        // would leave poolFree() at 1 here.
        lent.reset();
        EXPECT_EQ(threadMallocs(), mallocsBefore) << "the lent area must go back to the allocator";
        EXPECT_EQ(poolFree(), 0U) << "the lent area must not enter the pool";

        // A second shortage is counted but not warned about again.
        lent = std::make_unique<Message>(8, lensOf(6));
        EXPECT_EQ(netIovInfo_GetNumPoolFallbacks(), 2U);

        // Once the pool has an area again, it is used first.
        fromPool.pop_back();
        EXPECT_EQ(poolFree(), 1U);
        auto again = std::make_unique<Message>(8, lensOf(6));
        EXPECT_EQ(poolFree(), 0U);
        EXPECT_EQ(netIovInfo_GetNumPoolFallbacks(), 2U);

        // Releases a lent area and pool areas in mixed order; the pool must end with its original
        // four and the allocation count where it started.
        lent.reset();
        again.reset();
        fromPool.clear();
        EXPECT_EQ(poolFree(), kPoolAreas);
        EXPECT_EQ(threadMallocs(), mallocsBefore);
    });
    const std::string warning = "WARNING: Pool SmallIOVPool of 4 I/O vector overflow areas is empty";
    const size_t first = traces.find(warning);
    EXPECT_NE(first, std::string::npos) << traces;
    // Searching again just behind the first hit proves that the second shortage printed no further
    // warning.
    EXPECT_EQ(traces.find(warning, first + 1), std::string::npos) << traces;
}

struct InitCase {
    const char *name;
    const MosNetSmallIov_InitParams *pParams;
    UINT32 poolAreas; // 0: no pool
};

void PrintTo(const InitCase &c, std::ostream *os)
{
    *os << c.name;
}

// Both settings name seven areas, so the PoolOff case also shows that the number has no effect
// when the first field is FALSE.
const MosNetSmallIov_InitParams kSevenAreas = {TRUE, 7};
const MosNetSmallIov_InitParams kNoPool = {FALSE, 7};

// Not derived from NetIov, whose SetUp would already have initialized the global state; each case
// here runs init and destroy with its own settings.
class NetIovInit : public testing::TestWithParam<InitCase> {};

TEST_P(NetIovInit, SettingsChooseThePoolOrTheAllocator)
{
    const InitCase &c = GetParam();
    ASSERT_EQ(netIovInfo_Init(c.pParams), MOS_RC__SUCCESS);
    if (c.poolAreas == 0) {
        EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL), 0U);
    } else {
        ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL), 1U);
        const MosMemPool_Query record = kavTest_QueryObj<MosMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL, 0);
        // The name is a fixed-size field, so the read is bounded in case no terminator fits in it.
        EXPECT_EQ(std::string(record.name, strnlen(record.name, sizeof(record.name))), "SmallIOVPool");
        // Pins the size of one overflow area. Changing what an area holds changes this number.
        EXPECT_EQ(record.objSize, 664U);
        EXPECT_EQ(record.objNum, c.poolAreas);
    }
    const INT64 mallocsBefore = threadMallocs();
    {
        Message msg(8, lensOf(6));
        // Without a pool, the sixth buffer costs one allocation. That is the chosen setting and
        // not a shortage, so the fallback counter below stays 0.
        EXPECT_EQ(threadMallocs(), mallocsBefore + (c.poolAreas == 0 ? 1 : 0));
        EXPECT_EQ(flatten(msg.iov()), msg.block);
    }
    EXPECT_EQ(threadMallocs(), mallocsBefore);
    EXPECT_EQ(netIovInfo_GetNumPoolFallbacks(), 0U);
    // The message is already gone at this point, so its area has returned before the pool is
    // destroyed.
    netIovInfo_Destroy();
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL), 0U);
}

INSTANTIATE_TEST_SUITE_P(Settings, NetIovInit,
                         testing::Values(InitCase{"Defaults", nullptr, NET_IOV__DEFAULT_POOL_SIZE},
                                         InitCase{"SevenAreas", &kSevenAreas, 7},
                                         InitCase{"PoolOff", &kNoPool, 0}),
                         [](const testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

// --- Views and copies -----------------------------------------------------------------

// Header of 8 bytes and seven buffers of 10 to 70 bytes: 288 bytes.
const std::vector<UINT32> kViewLens = {10, 20, 30, 40, 50, 60, 70};
constexpr UINT32 kViewTotal = 288;

struct ViewCase {
    const char *name;
    UINT32 offset;
    UINT32 size;
    UINT32 headerLen;  // of the view
    UINT32 numBuffers; // of the view
    UINT32 firstLen;   // of its buffer 0
};

void PrintTo(const ViewCase &c, std::ostream *os)
{
    *os << c.name;
}

class NetIovView : public NetIov, public testing::WithParamInterface<ViewCase> {};

// Source and target each hold an area at the start. Building the view releases the one of the
// target, and a new one is taken only if the view has more than five buffers, so just the whole
// view ends with two areas in use.
TEST_P(NetIovView, ViewHoldsTheRequestedBytesAsSlotsIntoTheSource)
{
    const ViewCase &c = GetParam();
    Message src(8, kViewLens);
    // A view is built on a vector in use: its old overflow area goes back.
    Message dst(4, lensOf(7));
    EXPECT_EQ(poolFree(), kPoolAreas - 2);

    netIov_PrepareNewIov(dst.iov(), src.iov(), c.offset, c.size);

    EXPECT_EQ(dst.iov()->numOfNetBufs, c.headerLen != 0 ? 1 : 0);
    if (c.headerLen != 0) {
        EXPECT_EQ(dst.iov()->netBuf->iov_len, c.headerLen);
    }
    ASSERT_EQ(dst.iov()->numOfUsedBuffers, c.numBuffers);
    if (c.numBuffers != 0) {
        EXPECT_EQ(NET_IOV__GET_LEN_OF_ELEMENT(dst.iov(), 0), c.firstLen);
    }
    const Bytes expected = src.slice(c.offset, c.size);
    EXPECT_EQ(flatten(dst.iov()), expected);
    EXPECT_EQ(NET_IOV__GET_SIZE(dst.iov()), expected.size());
    EXPECT_EQ(poolFree(), kPoolAreas - 1 - (c.numBuffers > NET_IOV__SMALL_BUFFERS ? 1 : 0));
    // Each piece keeps the type of the buffer it comes from.
    for (UINT32 i = 0; i < c.numBuffers; i++) {
        const UINT8 *pBase = static_cast<const UINT8 *>(NET_IOV__GET(dst.iov(), i)->iov_base);
        UINT32 source = 0;
        // Finds the source buffer by address; start is the end of buffer number source. A piece at
        // byte 43 passes 18 and 38 and stops below 68, so it belongs to buffer 2.
        for (UINT32 start = 8 + kViewLens[0]; pBase >= src.block.data() + start; start += kViewLens[source]) {
            source++;
        }
        EXPECT_EQ(dst.iov()->bufType[i], typeOf(source)) << "piece " << i;
    }
}

// In the source the buffers start at 8, 18, 38, 68, 108, 158 and 218. Offset 3 with size 19 takes
// 5 header bytes, all 10 of buffer 0 and 4 of buffer 1. Offset 280 is 62 bytes into the last
// buffer, so only 8 of the 100 requested bytes exist.
INSTANTIATE_TEST_SUITE_P(
    Ranges, NetIovView,
    testing::Values(ViewCase{"Whole", 0, kViewTotal, 8, 7, 10},
                    // 8 + 10 + 20 + 5: five bytes into the third buffer.
                    ViewCase{"FromInsideTheThirdBuffer", 43, kViewTotal - 43, 0, 5, 25},
                    ViewCase{"FromInsideTheHeader", 3, 5 + 10 + 4, 5, 2, 10},
                    ViewCase{"OneWholeBufferAtABoundary", 18, 20, 0, 1, 20},
                    ViewCase{"ShorterThanTheRestOfTheHeader", 2, 3, 3, 0, 0},
                    ViewCase{"EndingInsideABuffer", 8, 15, 0, 2, 10},
                    ViewCase{"RunningPastTheEnd", 280, 100, 0, 1, 8}),
    [](const testing::TestParamInfo<ViewCase> &info) { return std::string(info.param.name); });

// Compares addresses and lengths slot by slot, header included, where the byte comparison of the
// other view test would also accept a different split.
TEST_F(NetIov, WholeViewReproducesTheSourceSlots)
{
    Message src(8, kViewLens);
    Vec dst;
    netIov_PrepareNewIov(&dst.iov, src.iov(), 0, kViewTotal);
    ASSERT_EQ(netIov_lGetOsIovCount(&dst.iov), netIov_lGetOsIovCount(src.iov()));
    for (UINT32 i = 0; i < netIov_lGetOsIovCount(&dst.iov); i++) {
        EXPECT_EQ(netIov_lGetOsIov(&dst.iov)[i].iov_base, netIov_lGetOsIov(src.iov())[i].iov_base);
        EXPECT_EQ(netIov_lGetOsIov(&dst.iov)[i].iov_len, netIov_lGetOsIov(src.iov())[i].iov_len);
    }
    for (UINT32 i = 0; i < dst.iov.numOfUsedBuffers; i++) {
        EXPECT_EQ(dst.iov.bufType[i], src.iov()->bufType[i]);
    }
}

struct FixCase {
    UINT32 offset;
    std::vector<NetIovBuf> slots; // expected, as offsets into the buffers' bytes (base -1: null)
};

void PrintTo(const FixCase &c, std::ostream *os)
{
    *os << "by " << c.offset;
}

class NetIovFix : public NetIov, public testing::WithParamInterface<FixCase> {};

// Models a partly sent vector: consumed buffers keep their place as empty slots and the first
// unfinished one is shortened from the front, so count and total stay the same while the remaining
// bytes can be sent on.
TEST_P(NetIovFix, ConsumedBytesLeaveEmptySlotsAndAShortenedFirstBuffer)
{
    const FixCase &c = GetParam();
    Message msg(0, {10, 20, 30});
    netIov_lFixIov(msg.iov(), c.offset);
    EXPECT_EQ(NET_IOV__GET_SIZE(msg.iov()), 60U) << "the total stays";
    ASSERT_EQ(msg.iov()->numOfUsedBuffers, 3U);
    for (UINT32 i = 0; i < 3; i++) {
        const NetIovBuf *pSlot = NET_IOV__GET(msg.iov(), i);
        // The base field of an expected slot carries a number, not an address, and is turned back
        // here; a negative one stands for a null pointer.
        const intptr_t offset = (intptr_t)c.slots[i].iov_base;
        EXPECT_EQ(pSlot->iov_base, offset < 0 ? nullptr : msg.block.data() + offset) << "slot " << i;
        EXPECT_EQ(pSlot->iov_len, c.slots[i].iov_len) << "slot " << i;
    }
    EXPECT_EQ(flatten(msg.iov()), msg.slice(c.offset, 60));
}

NetIovBuf slotAt(intptr_t offset, size_t len)
{
    return NetIovBuf{reinterpret_cast<void *>(offset), len};
}

// With lengths 10, 20 and 30, offset 10 ends exactly at a boundary and leaves the second buffer
// whole, 15 cuts it to 15 bytes, and 59 leaves one byte of the last.
INSTANTIATE_TEST_SUITE_P(Offsets, NetIovFix,
                         testing::Values(FixCase{1, {slotAt(1, 9), slotAt(10, 20), slotAt(30, 30)}},
                                         FixCase{10, {slotAt(-1, 0), slotAt(10, 20), slotAt(30, 30)}},
                                         FixCase{15, {slotAt(-1, 0), slotAt(15, 15), slotAt(30, 30)}},
                                         FixCase{59, {slotAt(-1, 0), slotAt(-1, 0), slotAt(59, 1)}}),
                         [](const testing::TestParamInfo<FixCase> &info) {
                             return "By" + std::to_string(info.param.offset);
                         });

struct RangeCase {
    UINT32 offset; // into the buffers, the header not counted
    UINT32 size;
    UINT32 numPieces;
};

void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << c.size << " from " << c.offset;
}

class NetIovAddRange : public NetIov, public testing::WithParamInterface<RangeCase> {};

TEST_P(NetIovAddRange, AppendedPiecesHoldTheRangeOfTheSourceBuffers)
{
    const RangeCase &c = GetParam();
    Message src(8, {10, 20, 30});
    // Starts with one buffer of its own, which shows that the range is appended and does not
    // replace what is there.
    Message dst(0, {5});
    netIov_AddIovFromOffset(dst.iov(), src.iov(), c.offset, c.size);
    ASSERT_EQ(dst.iov()->numOfUsedBuffers, 1 + c.numPieces);
    Bytes expected = dst.block;
    // The range counts from buffer 0, so the 8 header bytes are added to find it in the block.
    const Bytes range = src.slice(8 + c.offset, c.size);
    expected.insert(expected.end(), range.begin(), range.end());
    EXPECT_EQ(flatten(dst.iov()), expected);
    EXPECT_EQ(NET_IOV__GET_SIZE(dst.iov()), expected.size());
}

// Offset 5 with size 10 takes 5 bytes from each of the first two buffers. A range past the end
// stops there (30 bytes of the requested 100), and size 0 adds nothing.
INSTANTIATE_TEST_SUITE_P(Ranges, NetIovAddRange,
                         testing::Values(RangeCase{0, 60, 3}, RangeCase{5, 10, 2}, RangeCase{10, 20, 1},
                                         RangeCase{12, 1, 1}, RangeCase{30, 100, 1}, RangeCase{3, 0, 0}),
                         [](const testing::TestParamInfo<RangeCase> &info) {
                             return "From" + std::to_string(info.param.offset) + "Size" +
                                    std::to_string(info.param.size);
                         });

class NetIovFromIndex : public NetIov, public testing::WithParamInterface<UINT32> {};

TEST_P(NetIovFromIndex, AppendsTheBuffersFromTheIndexOnWithTheirTypes)
{
    const UINT32 start = GetParam();
    Message src(8, lensOf(7));
    Vec dst;
    netIov_AddIovFromIndex(&dst.iov, src.iov(), start);
    ASSERT_EQ(dst.iov.numOfUsedBuffers, 7 - start);
    for (UINT32 i = 0; i < dst.iov.numOfUsedBuffers; i++) {
        EXPECT_EQ(dst.iov.buf[i].iov_base, src.iov()->buf[start + i].iov_base);
        EXPECT_EQ(dst.iov.bufType[i], typeOf(start + i));
    }
    // For start 3 this is 10 + 20 + 30 = 60, so the expected bytes begin at 68. For start 7 they
    // begin at the end of the block and are empty, as is the vector.
    const UINT32 skipped = std::accumulate(src.lens.begin(), src.lens.begin() + start, 0U);
    EXPECT_EQ(flatten(&dst.iov), src.slice(8 + skipped, src.block.size()));
}

INSTANTIATE_TEST_SUITE_P(Starts, NetIovFromIndex, testing::Values(0U, 3U, 7U));

TEST_F(NetIov, CopySharesTheHeaderSlotAlsoWhenItsBuffersNeedAnOverflowArea)
{
    Message src(16, lensOf(7));
    int tag = 0;
    const NetIovUserContext ctx = {&tag, 12, 3};
    netIov_AttachUserCtx(src.iov(), &ctx);
    Vec dst;
    // The copy points to the header slot inside the source instead of owning one, so the source
    // has to outlive it and stay in place; src is declared first and therefore destroyed last.
    netIov_Copy(&dst.iov, src.iov());

    EXPECT_TRUE(dst.iov.bIsDynamic);
    EXPECT_EQ(dst.iov.netBuf, src.iov()->netBuf);
    EXPECT_EQ(dst.iov.numOfNetBufs, 1);
    EXPECT_EQ(NET_IOV__GET_SIZE(&dst.iov), src.block.size() - 16) << "the shared header stays out of the total";
    ASSERT_EQ(dst.iov.numOfUsedBuffers, 7U);
    for (UINT32 i = 0; i < 7; i++) {
        EXPECT_EQ(dst.iov.buf[i].iov_base, src.iov()->buf[i].iov_base);
        EXPECT_EQ(dst.iov.buf[i].iov_len, src.iov()->buf[i].iov_len);
        EXPECT_EQ(dst.iov.bufType[i], src.iov()->bufType[i]);
    }
    EXPECT_EQ(netIov_GetUserCtx(&dst.iov)->pUserCtx, &tag);
    EXPECT_EQ(netIov_GetUserCtx(&dst.iov)->userCtxSize, 12U);
    EXPECT_EQ(netIov_GetUserCtx(&dst.iov)->userCtxType, 3U);
}

// --- User context and dump --------------------------------------------------------------

TEST_F(NetIov, UserContextIsStoredAsACopyAndCleared)
{
    Vec vec;
    int tag = 0;
    NetIovUserContext ctx = {&tag, 40, 7};
    netIov_AttachUserCtx(&vec.iov, &ctx);
    // Changes the caller's struct after attaching. The vector still reports 40, so the caller need
    // not keep the struct alive.
    ctx.userCtxSize = 1;
    EXPECT_EQ(netIov_GetUserCtx(&vec.iov)->userCtxSize, 40U);
    netIov_ResetUserCtx(&vec.iov);
    EXPECT_EQ(netIov_GetUserCtx(&vec.iov)->pUserCtx, nullptr);
    EXPECT_EQ(netIov_GetUserCtx(&vec.iov)->userCtxSize, 0U);
    EXPECT_EQ(netIov_GetUserCtx(&vec.iov)->userCtxType, 0U);
}

TEST_F(NetIov, DumpListsTheBuffersAndTheUserContext)
{
    Message msg(8, {10, 20});
    const NetIovUserContext ctx = {reinterpret_cast<void *>(0x1234), 16, 2};
    netIov_AttachUserCtx(msg.iov(), &ctx);
    char text[512];
    const UINT32 last = netIov_Dump(msg.iov(), text, sizeof(text));

    char expected[512];
    snprintf(expected, sizeof(expected),
             "pIov at %p: {[elem 0] base=%p, len=10}, {[elem 1] base=%p, len=20}, "
             "pUserCtx={p=0x1234, size=16, type=2}",
             (void *)msg.iov(), (void *)(msg.block.data() + 8), (void *)(msg.block.data() + 18));
    EXPECT_STREQ(text, expected);
    // The return value is the length of the last piece written, not of the whole text.
    EXPECT_EQ(last, strlen("pUserCtx={p=0x1234, size=16, type=2}"));
}

// --- Misuse -------------------------------------------------------------------------------

struct MisuseCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table capture nothing and build their
    // vectors themselves.
    void (*body)(void);
    const char *pPanic;
};

void PrintTo(const MisuseCase &c, std::ostream *os)
{
    *os << c.name;
}

class NetIovMisuse : public NetIov, public testing::WithParamInterface<MisuseCase> {};

TEST_P(NetIovMisuse, EndsTheProcessNamingTheBrokenRule)
{
    // The body is handed over as an expression, so that it runs inside the macro and not before
    // it.
    KAV_EXPECT_PANIC(GetParam().pPanic, GetParam().body());
}

const MisuseCase kMisuse[] = {
    {"UseAfterDestroy",
     [] {
         Vec vec;
         netIov_Destroy(&vec.iov);
         netIov_AddBuffer(&vec.iov, fakeBuffer_G, 1, NET_IOV_BUF_TYPE__STATIC);
     },
     "initializedMagic == 0xBABA"},
    {"BitCopyElsewhere",
     [] {
         Vec vec;
         NetSmallIov copy;
         // A byte copy takes over a valid mark but also the address stored in the original, which
         // no longer matches its own.
         memcpy(static_cast<void *>(&copy), &vec.iov, sizeof(copy));
         (void)NET_IOV__GET_SIZE(&copy);
     },
     "localityMagic == (void *)(pIov)"},
    {"DestroyOfABitCopyOfAnOverflowedVector",
     [] {
         Message msg(0, lensOf(6));
         NetSmallIov copy;
         memcpy(static_cast<void *>(&copy), msg.iov(), sizeof(copy));
         // The copied mark makes the reset treat the copy as a live vector. The address check has
         // to stop it, because copy and original refer to the same overflow area.
         NET_IOV__RESET(&copy);
     },
     "localityMagic == (void *)(pIov)"},
    {"PopWithoutBuffers", [] { Vec vec; netIov_PopBuffer(&vec.iov); }, "pIov->numOfUsedBuffers > 0"},
    {"PopOfAFreeHeaderSlot", [] { Vec vec; netIov_PopNetBuf(&vec.iov); }, "pIov->numOfNetBufs == 1"},
    {"SecondHeader",
     [] {
         Message msg(8, {});
         netIov_AddNetBuf(msg.iov(), fakeBuffer_G, 1);
     },
     "pIov->numOfNetBufs == 0"},
    {"InsertBeyondTheCount",
     [] {
         Message msg(0, {1, 1});
         // Index 2 would still be allowed and append at the end; 3 would leave a gap.
         netIov_AddBufferInIndex(msg.iov(), fakeBuffer_G, 1, NET_IOV_BUF_TYPE__STATIC, 3);
     },
     "index <= pIov->numOfUsedBuffers"},
    {"LengthOfAVectorOfTwo", [] { Message msg(0, {1, 2}); (void)NET_IOV__GET_LEN(msg.iov()); },
     "pIov->numOfUsedBuffers == 1"},
    {"ElementBeyondTheCount", [] { Message msg(0, {1, 2}); (void)NET_IOV__GET(msg.iov(), 2); },
     "pIov->numOfUsedBuffers > index"},
    {"ViewFromTheEnd",
     [] {
         Message src(8, {10});
         Vec dst;
         // 8 + 10 = 18 bytes, so offset 18 is the first one with nothing left to view.
         netIov_PrepareNewIov(&dst.iov, src.iov(), 18, 1);
     },
     "offset < pSrc->totalSizeOfData"},
    {"ViewOfAnEmptyVector",
     [] {
         Vec src;
         Vec dst;
         netIov_PrepareNewIov(&dst.iov, &src.iov, 0, 1);
     },
     "pSrc->numOfNetBufs + pSrc->numOfUsedBuffers > 0"},
    {"FixByNothing", [] { Message msg(0, {10}); netIov_lFixIov(msg.iov(), 0); }, "offset > 0"},
    {"FixByTheWholeTotal", [] { Message msg(0, {10}); netIov_lFixIov(msg.iov(), 10); },
     "offset < pSrc->totalSizeOfData"},
    {"RangeAcrossAnEmptyBuffer",
     [] {
         Message src(0, {10, 20});
         // Consumes the first buffer whole and leaves an empty slot, which the range starting at 0
         // then runs into.
         netIov_lFixIov(src.iov(), 10);
         Vec dst;
         netIov_AddIovFromOffset(&dst.iov, src.iov(), 0, 15);
     },
     "pSlot->iov_len != 0"},
    {"DumpIntoTooSmallABuffer",
     [] {
         Message msg(0, {10});
         char text[40];
         netIov_Dump(msg.iov(), text, sizeof(text));
     },
     "!((UINT32)wrBytes >= len)"},
};

INSTANTIATE_TEST_SUITE_P(Rules, NetIovMisuse, testing::ValuesIn(kMisuse),
                         [](const testing::TestParamInfo<MisuseCase> &info) { return std::string(info.param.name); });

TEST_F(NetIov, ClearedMarkLetsABitCopyBeRebuiltEmpty)
{
    Message msg(8, {10, 20});
    NetSmallIov copy;
    memcpy(static_cast<void *>(&copy), msg.iov(), sizeof(copy));
    // Clearing the copied mark first is what makes the reset below legal: it then sees no live
    // vector and sets up an empty one for this address. Skipping this step panics as in the
    // bit-copy case of the misuse table.
    NET_IOV__ZERO_MEM_FAST(&copy);
    NET_IOV__RESET(&copy);
    EXPECT_TRUE(NET_IOV__IS_EMPTY(&copy));
    EXPECT_EQ(netIov_lGetOsIovCount(&copy), 0U);
    netIov_AddBuffer(&copy, fakeBuffer_G, 1, NET_IOV_BUF_TYPE__STATIC);
    EXPECT_EQ(NET_IOV__GET_DATA(&copy), fakeBuffer_G);
    // The copy is a bare NetSmallIov without the Vec wrapper, so nothing else destroys it.
    netIov_Destroy(&copy);
    // The original is untouched.
    EXPECT_EQ(flatten(msg.iov()), msg.block);
}

} // namespace
