// The receive buffers of the messaging glue, called as the messaging layer
// calls them: the memory each group and write type is received into, the
// write sizes, the freeing rules by kind, and receiving blocked while a
// pool is dry.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "support/file_env.h"
#include "cont/cont.h"
#include "net_msg_types.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "tgt/cont/kav_manager.h"
#include "tgt_conf/tgt_conf.h"

namespace {

constexpr UINT32 kCtxs = 64;
constexpr UINT32 kCopyUnits = 4; // 2 units per block, at most 2 blocks

Cont cont_t;
MosObj_Type stmpType_G;

void SetBlocked(void *pArg, BOOL bBlocked)
{
    net_SetBlockState(&static_cast<Cont *>(pArg)->contNet.net, bBlocked);
}

class BufEnv : public testing::Environment {
public:
    void SetUp() override
    {
        kavPeer_LayersStart();
        tgtInitParam_G.netParam = kavPeer_Conf();
        tgtInitParam_G.bProboExtraInfo = TRUE;
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        mosFastlock_Create(&cont_t.fastLock, 0);
        mosMemPool_CreateEx(&cont_t.ioCtxPool, "ctx", nullptr, nullptr, sizeof(KAVIOCtx), kCtxs, 0, FALSE,
                            MOS_TIMER__FREE_HANDLER_LIST);
        rcacheNetBuf_Init(&cont_t.cachePri, &cont_t, TRUE, "Primary", 1, nullptr);
        rcacheNetBuf_Init(&cont_t.cacheSec, &cont_t, FALSE, "Secondary", 1, nullptr);
        ASSERT_EQ(mosDynamicMemPool_Create(&cont_t.copyRcvBufferPool, "", CONT__TOOTH_UNIT_BYTES, 2, 2, 1,
                                           4096),
                  MOS_RC__SUCCESS);
        mosObjType_RegObjType(&stmpType_G, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
        stmp_Init(&stmp_g, 262144, &stmpType_G); // the server's default scratch budget, in LB
        contNet_Init(&cont_t, &cont_t.contNet, 0, FALSE);
        rcacheNetBuf_SetBlockStateCK(&cont_t.cachePri, SetBlocked, &cont_t);
        rcacheNetBuf_SetBlockStateCK(&cont_t.cacheSec, SetBlocked, &cont_t);
    }
};

KAV_TEST_FILE_ENV(env_G, new BufEnv());

struct Buf {
    UINT32 len;
    UINT32 kind;
};

class ContNetBufTest : public testing::Test {
protected:
    void TearDown() override
    {
        for (NetSmallIov &iov : iovs) {
            contNet_FreeBufferIov(&cont_t, &iov);
        }
        EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&cont_t.ioCtxPool), kCtxs) << "a context was not returned";
        EXPECT_EQ(cont_t.cachePri.stats.numOfAllocations, 0u);
        EXPECT_EQ(cont_t.cacheSec.stats.numOfAllocations, 0u);
        EXPECT_FALSE(net_IsPaused(&cont_t.contNet.net));
    }

    // A write record as the sender puts it into the lead block.
    static Socket_ExtendedHeader Lead(UINT32 type, UINT32 sizeInLbs, UINT32 flags, BOOL bSec,
                                      UINT32 inlineLen = 100)
    {
        Socket_ExtendedHeader ext{};
        ext.header.prop = SOCKET_HEADER_TYPE__SND_RCV;
        ext.header.context = type;
        ext.header.dataLenInExt = inlineLen;
        memcpy(&ext.metaData[8], &sizeInLbs, 4);
        memcpy(&ext.metaData[bSec ? 36 : 56], &flags, 4);
        return ext;
    }

    // Asks for the buffers of one message; its vector stays until TearDown.
    std::vector<Buf> Alloc(UINT32 grpId, UINT32 length, UINT32 type, const Socket_ExtendedHeader &ext,
                           UINT32 headerType = SOCKET_HEADER_TYPE__SND_RCV)
    {
        iovs.emplace_back();
        NetSmallIov *pIov = &iovs.back();
        memset(static_cast<void *>(pIov), 0, sizeof(*pIov));
        netIov_Reset(pIov);
        EXPECT_EQ(contNet_AllocBuffer(&cont_t, grpId, pIov, length, type, headerType,
                                      const_cast<Socket_ExtendedHeader *>(&ext)),
                  MOS_RC__SUCCESS);
        std::vector<Buf> bufs;
        for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
            bufs.push_back({(UINT32)pIov->buf[i].iov_len, pIov->bufType[i]});
        }
        if (!bufs.empty()) {
            EXPECT_EQ(netIov_lGetSize(pIov), length);
        }
        return bufs;
    }
    KAVIOCtx *Ctx() { return static_cast<KAVIOCtx *>(netIov_GetUserCtx(&iovs.back())->pUserCtx); }
    void FreeLast()
    {
        contNet_FreeBufferIov(&cont_t, &iovs.back());
        iovs.pop_back();
    }

    std::deque<NetSmallIov> iovs; // vectors must not move
};

bool operator==(const Buf &a, const Buf &b)
{
    return a.len == b.len && a.kind == b.kind;
}

TEST(ContNetWriteSizeTest, LengthMustBeWholeBlocksOfTheRecordsSize)
{
    struct Case {
        UINT32 msgLen, flags, cmdLbs;
        BOOL bZero, bTestASet;
        UINT32 expected;
    };
    const Case cases[] = {
        {4212, 0x4, 8, FALSE, FALSE, 8},   // 100 + 8 x 514
        {4196, 0x0, 8, FALSE, FALSE, 8},   // 100 + 8 x 512
        {4212, 0x0, 8, FALSE, FALSE, 0},   // not whole 512-byte blocks
        {4196, 0x4, 8, FALSE, FALSE, 0},   // not whole 514-byte blocks
        {4196, 0x0, 7, FALSE, FALSE, 0},   // the record says otherwise
        {100, 0x0, 0, FALSE, FALSE, 0},    // no data
        {99, 0x0, 0, FALSE, FALSE, 0},     // shorter than the record
        {100, 0x4, 8, TRUE, FALSE, 8},     // zero write: the record's size
        {100, 0x0, 0, TRUE, FALSE, 0},
        {100 + 16 * 514, 0x4, 8, FALSE, TRUE, 16}, // test-and-set: half is the record's
        {100 + 16 * 514, 0x4, 16, FALSE, TRUE, 0},
        {100 + 2048 * 514, 0x4, 2048, FALSE, FALSE, 2048},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(contNet_GetWriteIoSizeInLbs(c.msgLen, c.flags, c.cmdLbs, c.bZero, c.bTestASet), c.expected)
            << c.msgLen << " " << c.cmdLbs;
    }
}

TEST_F(ContNetBufTest, ControlGroupsReceiveIntoOneHeapBuffer)
{
    const Socket_ExtendedHeader ext{};
    for (UINT32 grpId : {20u, 21u, 25u, 26u, 27u}) {
        EXPECT_EQ(Alloc(grpId, 77, TGT_MSG_TYPE__GET_VER, ext), (std::vector<Buf>{{77, CONT_NET_BUF_TYPE__NET_ALLOC}}));
        EXPECT_EQ(Ctx()->rcvGrp, (GlbRcvGrp)grpId);
        EXPECT_TRUE(Ctx()->bRequest);
    }
    EXPECT_TRUE(Alloc(13, 77, TGT_MSG_TYPE__GET_VER, ext).empty()); // group 13 receives nothing
}

TEST_F(ContNetBufTest, ClientWritesIntoPrimaryBuffersWithTheirGuardsOnTheWireOrLocal)
{
    EXPECT_EQ(Alloc(22, 4212, TGT_MSG_TYPE__IO_WRITE_PRI, Lead(TGT_MSG_TYPE__IO_WRITE_PRI, 8, 0x4, FALSE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}, {4096, CONT_NET_BUF_TYPE__PRI},
                                {16, CONT_NET_BUF_TYPE__PRI_DIF}}));
    EXPECT_EQ(Ctx()->localDifBuf.buffer, nullptr);

    EXPECT_EQ(Alloc(22, 4196, TGT_MSG_TYPE__IO_WRITE_PRI, Lead(TGT_MSG_TYPE__IO_WRITE_PRI, 8, 0x0, FALSE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}, {4096, CONT_NET_BUF_TYPE__PRI}}));
    EXPECT_EQ(Ctx()->localDifBuf.sizeInBytes, 16u);
    EXPECT_EQ(Ctx()->localDifBuf.bufferType, CONT_NET_BUF_TYPE__PRI_DIF);

    EXPECT_EQ(Alloc(22, 100, TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, Lead(TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, 8, 0x4, FALSE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}}));
    const IOBufferElement data = Ctx()->localDataBuf;
    ASSERT_NE(data.buffer, nullptr);
    EXPECT_EQ(data.sizeInBytes, 4096u);
    EXPECT_EQ(std::vector<UINT8>(data.buffer, data.buffer + 4096), std::vector<UINT8>(4096, 0));
    EXPECT_EQ(cont_t.cachePri.stats.numOfAllocations, 3u);
}

TEST_F(ContNetBufTest, PeerWritesIntoSecondaryBuffers)
{
    EXPECT_EQ(Alloc(23, 4212, TGT_MSG_TYPE__IO_WRITE_SEC, Lead(TGT_MSG_TYPE__IO_WRITE_SEC, 8, 0x4, TRUE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}, {4096, CONT_NET_BUF_TYPE__SEC},
                                {16, CONT_NET_BUF_TYPE__SEC_DIF}}));
    EXPECT_EQ(cont_t.cacheSec.stats.numOfAllocations, 1u);
    const Socket_ExtendedHeader other{};
    EXPECT_EQ(Alloc(23, 50, TGT_MSG_TYPE__IO_READ_SEC, other, SOCKET_HEADER_TYPE__NOTIF),
              (std::vector<Buf>{{50, CONT_NET_BUF_TYPE__NET_ALLOC}}));
    EXPECT_TRUE(Alloc(23, 50, TGT_MSG_TYPE__IO_READ_SEC, other, SOCKET_HEADER_TYPE__KEEPALIVE).empty());
}

// Such a write is taken whole into one heap buffer, so that the I/O
// handler answers it (its buffers do not match the record) instead of the
// path waiting for buffers that never come.
TEST_F(ContNetBufTest, WritesThatDisagreeWithTheirRecordAreReceivedWholeIntoOneHeapBuffer)
{
    struct Case {
        UINT32 length, sizeInLbs, flags, inlineLen;
    };
    const Case cases[] = {
        {4212, 8, 0x0, 100},      // not whole blocks without guards
        {4212, 9, 0x4, 100},      // the record names another size
        {4212, 8, 0x4, 40},       // the record did not travel in the lead block
        {100 + 4096 * 514, 4096, 0x4, 100}, // more than a tooth
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Alloc(22, c.length, TGT_MSG_TYPE__IO_WRITE_PRI,
                        Lead(TGT_MSG_TYPE__IO_WRITE_PRI, c.sizeInLbs, c.flags, FALSE, c.inlineLen)),
                  (std::vector<Buf>{{c.length, CONT_NET_BUF_TYPE__NET_ALLOC}}))
            << c.length << " " << c.sizeInLbs;
    }
    EXPECT_EQ(cont_t.cachePri.stats.numOfAllocations, 0u) << "no I/O buffer for them";
}

// A test-and-set of 8 LB: both halves and their guards in one primary
// buffer, the local compare buffer and its guards from the scratch pool.
TEST_F(ContNetBufTest, TestAndSetTakesBothHalvesAndLocalCompareBuffers)
{
    const UINT32 length = 100 + 16 * 514;
    EXPECT_EQ(Alloc(22, length, TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, Lead(TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, 8, 0x4, FALSE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}, {8192, CONT_NET_BUF_TYPE__PRI},
                                {32, CONT_NET_BUF_TYPE__PRI_DIF}}));
    EXPECT_EQ(Ctx()->localDataBuf.sizeInBytes, 4096u);
    EXPECT_EQ(Ctx()->localDataBuf.bufferType, CONT_NET_BUF_TYPE_STMP);
    EXPECT_EQ(Ctx()->localDifBuf.sizeInBytes, 16u);
    EXPECT_EQ(Ctx()->localDifBuf.bufferType, CONT_NET_BUF_TYPE_STMP);
    EXPECT_EQ(Ctx()->localTestASetDifBuf.buffer, nullptr);
    // Without guards on the wire, its guard buffer stays local.
    EXPECT_EQ(Alloc(22, 100 + 16 * 512, TGT_MSG_TYPE__IO_WRITE_TEST_A_SET,
                    Lead(TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, 8, 0x0, FALSE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}, {8192, CONT_NET_BUF_TYPE__PRI}}));
    EXPECT_EQ(Ctx()->localTestASetDifBuf.sizeInBytes, 32u);
    EXPECT_EQ(Ctx()->localTestASetDifBuf.bufferType, CONT_NET_BUF_TYPE__PRI_DIF);
    // An odd payload is not two halves of the record's size.
    EXPECT_EQ(Alloc(22, 100 + 15 * 514, TGT_MSG_TYPE__IO_WRITE_TEST_A_SET,
                    Lead(TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, 8, 0x4, FALSE)),
              (std::vector<Buf>{{100 + 15 * 514, CONT_NET_BUF_TYPE__NET_ALLOC}}));
    EXPECT_EQ(stmp_g.dbgQuery.numOfAllocated, 4u);
}

TEST_F(ContNetBufTest, CopyWriteOfAWholeToothTakesOneUnitWithItsGuardsInTheTail)
{
    const UINT32 length = 100 + 2048 * 514;
    EXPECT_EQ(Alloc(24, length, TGT_MSG_TYPE__IO_WRITE_SEC, Lead(TGT_MSG_TYPE__IO_WRITE_SEC, 2048, 0x4, TRUE)),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}, {1048576, CONT_NET_BUF_TYPE__COPY_RCV_POOL},
                                {4096, CONT_NET_BUF_TYPE__COPY_RCV_POOL_DIF}}));
    NetSmallIov &iov = iovs.back();
    EXPECT_EQ(static_cast<UINT8 *>(iov.buf[2].iov_base), static_cast<UINT8 *>(iov.buf[1].iov_base) + 1048576);
    const Socket_ExtendedHeader small{};
    EXPECT_EQ(Alloc(24, 100, TGT_MSG_TYPE__IO_WRITE_SEC, small),
              (std::vector<Buf>{{100, CONT_NET_BUF_TYPE__NET_ALLOC}}));
}

TEST_F(ContNetBufTest, CopyWritesThatDisagreeWithTheirRecordOrCarryNoDataGetNoUnit)
{
    struct Case {
        UINT32 type, length, sizeInLbs;
    };
    const Case cases[] = {
        {TGT_MSG_TYPE__IO_WRITE_SEC, 100 + 2048 * 514, 2047},      // the record names another size
        {TGT_MSG_TYPE__IO_WRITE_SEC, 100 + 4096 * 514, 4096},      // more than a unit holds
        {TGT_MSG_TYPE__IO_WRITE_SEC_ZERO, 100 + 8 * 514, 8},       // a zero write has no data to copy
        {TGT_MSG_TYPE__IO_WRITE_SEC_ZERO, 200, 8},
    };
    // Received whole into one heap buffer, answered by the I/O handler.
    for (const Case &c : cases) {
        EXPECT_EQ(Alloc(24, c.length, c.type, Lead(c.type, c.sizeInLbs, 0x4, TRUE)),
                  (std::vector<Buf>{{c.length, CONT_NET_BUF_TYPE__NET_ALLOC}}))
            << c.type << " " << c.length;
    }
    EXPECT_EQ(mosDynamicMemPool_GetUsage(&cont_t.copyRcvBufferPool), 0u);
}

TEST_F(ContNetBufTest, DryCopyPoolBlocksReceivingUntilAUnitReturns)
{
    const UINT32 length = 100 + 2048 * 514;
    const Socket_ExtendedHeader ext = Lead(TGT_MSG_TYPE__IO_WRITE_SEC, 2048, 0x4, TRUE);
    for (UINT32 i = 0; i < kCopyUnits; i++) {
        ASSERT_FALSE(Alloc(24, length, TGT_MSG_TYPE__IO_WRITE_SEC, ext).empty());
    }
    EXPECT_TRUE(Alloc(24, length, TGT_MSG_TYPE__IO_WRITE_SEC, ext).empty());
    iovs.pop_back();
    EXPECT_TRUE(cont_t.bCopyRcvAllocFailed);
    EXPECT_TRUE(net_IsPaused(&cont_t.contNet.net));
    EXPECT_TRUE(Alloc(24, length, TGT_MSG_TYPE__IO_WRITE_SEC, ext).empty());
    iovs.pop_back();
    FreeLast();
    EXPECT_FALSE(cont_t.bCopyRcvAllocFailed);
    EXPECT_FALSE(net_IsPaused(&cont_t.contNet.net));
}

TEST_F(ContNetBufTest, DryPrimaryPoolBlocksReceivingUntilABufferOfItReturns)
{
    const UINT32 length = 100 + 2048 * 514;
    const Socket_ExtendedHeader ext = Lead(TGT_MSG_TYPE__IO_WRITE_PRI, 2048, 0x4, FALSE);
    const UINT32 blocks = mosMemPool_GetSize(&cont_t.cachePri.cacheMemPool.memPoolPairArray[4].dataPool);
    for (UINT32 i = 0; i < blocks; i++) {
        ASSERT_FALSE(Alloc(22, length, TGT_MSG_TYPE__IO_WRITE_PRI, ext).empty());
    }
    EXPECT_TRUE(Alloc(22, length, TGT_MSG_TYPE__IO_WRITE_PRI, ext).empty());
    iovs.pop_back();
    EXPECT_TRUE(net_IsPaused(&cont_t.contNet.net));
    FreeLast();
    EXPECT_FALSE(net_IsPaused(&cont_t.contNet.net));
}

} // namespace
