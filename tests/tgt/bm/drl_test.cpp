// Dirty-region logs: coarse bits with fine 8-LB bits beside them, the
// whole-tooth fall-back when a write covers a tooth or the pool of fine
// objects is empty, the searches, the consecutive run over two logs, a
// restart, and readers that wait for the fine log's lock.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bm/bits.h"
#include "bm/drl.h"
#include "support/tgt_dev_env.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"

KAV_UMT_TEST_ENV(2);

namespace {

constexpr UINT32 kGrn = 2048;
constexpr UINT64 kProtected = 4096; // first LB of the first tooth
constexpr UINT64 kTeeth = 12000;    // more than the fine pool holds

// Tooth 5 starts at 4096 + 5 * 2048 = LB 14336.
UINT64 ToothLb(UINT32 tooth)
{
    return kProtected + (UINT64)tooth * kGrn;
}

// Holds one log under index 0, drl_, and room for a second, rebuild_, which a test must initialize
// itself and announce through bRebuild_. Log calls that change state go through kavUmt_Run, while
// the plain queries run on the test thread.
class DrlTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The layers come up before the first log and go down after the last one is destroyed.
        pLayers_ = std::make_unique<KavTestDevLayers>();
        // Memory mode, under a device id of this run alone.
        devId_ = 0x7E58000000000000ULL | ((UINT64)getpid() << 8);
        Init(&drl_, 0, TRUE, FALSE);
    }
    void TearDown() override
    {
        kavUmt_Run([&] {
            // rebuild_ is left uninitialized by most tests, so it may be destroyed only when the
            // flag says that Init ran on it.
            if (bRebuild_) {
                drl_Destroy(&rebuild_);
            }
            drl_Destroy(&drl_);
        });
        pLayers_.reset();
    }
    // The device id and index together name a log: index 1 gives a separate one, while index 0
    // again finds the state of drl_, which the restart test relies on.
    void Init(Drl *pDrl, UINT32 index, BOOL bWrite, BOOL bStartDirty)
    {
        kavUmt_Run([&] {
            ASSERT_EQ(drl_Init(pDrl, kTeeth * kGrn, kProtected, 0, kGrn, nullptr, nullptr, nullptr, bWrite,
                               bStartDirty, devId_, index),
                      MOS_RC__SUCCESS);
        });
    }
    // The offset goes in twice, inside the absolute LB and by itself, and the two must agree. A
    // write may run past the end of its tooth.
    BOOL SetDirty(Drl *pDrl, UINT32 tooth, UINT32 offsetInTooth, UINT32 size)
    {
        BOOL bOk = FALSE;
        kavUmt_Run([&] { bOk = drl_SetDirty(pDrl, ToothLb(tooth) + offsetInTooth, size, TRUE, offsetInTooth, TRUE); });
        return bOk;
    }
    // Null means that the tooth has no fine object, which holds for a clean tooth and for one
    // dirty as a whole; Fallback tells these apart. Fetch the pointer again after a write or
    // reset, since either can free the object.
    ToothDirtyBitArray *Obj(Drl *pDrl, UINT32 tooth)
    {
        ToothDirtyBitArray *pObj = nullptr;
        (void)fineDrl_GetToothArrayByIndex(&pDrl->FineGranularityDrl, &pObj, tooth);
        return pObj;
    }
    BOOL Fallback(Drl *pDrl, UINT32 tooth) { return fineDrl_CheckFallBackSetBit(&pDrl->FineGranularityDrl, tooth); }

    std::unique_ptr<KavTestDevLayers> pLayers_;
    UINT64 devId_ = 0;
    Drl drl_;
    Drl rebuild_;
    bool bRebuild_ = false;
};

TEST_F(DrlTest, APartialWriteSetsFineBitsAndAWholeToothWriteFallsBack)
{
    // Offset 24 is fine bit 24 / 8 = 3, and 16 LBs make two bits, 3 and 4.
    ASSERT_TRUE(SetDirty(&drl_, 5, 24, 16));
    EXPECT_FALSE(drl_IsClean(&drl_, ToothLb(5)));
    ToothDirtyBitArray *pObj = Obj(&drl_, 5);
    ASSERT_NE(pObj, nullptr);
    EXPECT_EQ(pObj->setBitsCounter, 2u);
    EXPECT_TRUE(bits_IsBitSet(pObj->bitArray, 3));
    EXPECT_TRUE(bits_IsBitSet(pObj->bitArray, 4));
    // Recounts the array to show that the counter kept beside it agrees.
    EXPECT_EQ(bits_CountSetBits(pObj->bitArray, 0, 256), 2u);
    EXPECT_FALSE(Fallback(&drl_, 5));

    ASSERT_TRUE(SetDirty(&drl_, 5, 0, kGrn));
    EXPECT_EQ(Obj(&drl_, 5), nullptr);
    EXPECT_TRUE(Fallback(&drl_, 5));
    // Only teeth with a fine object count as marked, so the answer is 0 although tooth 5 is still
    // dirty.
    EXPECT_EQ(fineDrl_GetMarkedTeethNum(&drl_.FineGranularityDrl), 0u);
}

TEST_F(DrlTest, AWriteAcrossTwoTeethMarksThePartInEach)
{
    // The write starts at offset 2040: 8 LBs fill bit 255 of tooth 7, and the other 16 are bits 0
    // and 1 of tooth 8.
    ASSERT_TRUE(SetDirty(&drl_, 7, kGrn - 8, 24));
    ToothDirtyBitArray *pFirst = Obj(&drl_, 7);
    ToothDirtyBitArray *pSecond = Obj(&drl_, 8);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(bits_FindNextSetBit(pFirst->bitArray, 0, 256), 255u);
    EXPECT_EQ(pFirst->setBitsCounter, 1u);
    EXPECT_EQ(bits_FindNextSetBit(pSecond->bitArray, 0, 256), 0u);
    EXPECT_EQ(bits_FindLastSetBit(pSecond->bitArray, 0, 256), 1u);
}

TEST_F(DrlTest, WithThePoolEmptyAPartialWriteMarksTheWholeTooth)
{
    FineDrl *pFine = &drl_.FineGranularityDrl;
    UINT32 pool = fineDrl_GetNumOfSupportedTeeth(pFine);
    ASSERT_EQ(pool, 10922u) << "1 MiB per log of 32-byte teeth";
    // The test needs teeth beyond the pool, namely those numbered pool and pool + 1.
    ASSERT_LT(pool, kTeeth);
    kavUmt_Run([&] {
        for (UINT32 tooth = 0; tooth < pool; tooth++) {
            // Eight LBs are less than a tooth, so each write takes one fine object and the loop
            // uses up the pool exactly.
            ASSERT_TRUE(drl_SetDirty(&drl_, ToothLb(tooth) + 8, 8, FALSE, 8, TRUE));
        }
    });
    EXPECT_EQ(fineDrl_GetFreeObjects(pFine), 0u);
    // Taking the last object is no failure; the counter moves only when the next write asks for
    // one in vain.
    EXPECT_EQ(pFine->failedTeethAllocs, 0u);
    // The write still succeeds. Its dirtiness is widened to the whole tooth rather than lost.
    ASSERT_TRUE(SetDirty(&drl_, pool, 8, 8));
    EXPECT_EQ(Obj(&drl_, pool), nullptr);
    EXPECT_TRUE(Fallback(&drl_, pool));
    EXPECT_EQ(pFine->failedTeethAllocs, 1u);
    EXPECT_FALSE(drl_IsClean(&drl_, ToothLb(pool)));

    // Cleaning a tooth gives its object back for the next partial write.
    kavUmt_Run([&] { ASSERT_TRUE(drl_ResetDirty(&drl_, ToothLb(0), kGrn, TRUE, TRUE)); });
    EXPECT_TRUE(drl_IsClean(&drl_, ToothLb(0)));
    EXPECT_EQ(fineDrl_GetFreeObjects(pFine), 1u);
    ASSERT_TRUE(SetDirty(&drl_, pool + 1, 8, 8));
    EXPECT_NE(Obj(&drl_, pool + 1), nullptr);
}

TEST_F(DrlTest, ResettingAToothClearsItsFallbackAndFreesItsObject)
{
    // One tooth of either kind: tooth 2 has only its fallback bit, tooth 3 only a fine object. The
    // reset has to clear both forms.
    ASSERT_TRUE(SetDirty(&drl_, 2, 0, kGrn));
    ASSERT_TRUE(SetDirty(&drl_, 3, 64, 8));
    kavUmt_Run([&] {
        ASSERT_TRUE(drl_ResetDirty(&drl_, ToothLb(2), kGrn, TRUE, TRUE));
        ASSERT_TRUE(drl_ResetDirty(&drl_, ToothLb(3), kGrn, TRUE, TRUE));
    });
    EXPECT_FALSE(Fallback(&drl_, 2));
    EXPECT_EQ(Obj(&drl_, 3), nullptr);
    EXPECT_TRUE(drl_IsAllClean(&drl_, ToothLb(0), 10 * kGrn));
    EXPECT_EQ(fineDrl_GetMarkedTeethNum(&drl_.FineGranularityDrl), 0u);
}

TEST_F(DrlTest, FindNextDirtyLbAnswersByGranuleOrByFineBit)
{
    ASSERT_TRUE(SetDirty(&drl_, 10, 24, 16));      // fine bits 3 and 4
    ASSERT_TRUE(SetDirty(&drl_, 11, 0, kGrn));     // whole tooth
    // Offsets 800 to 879 are fine bits 100 to 109. Ten bits make the search report bAllDirty,
    // where the two bits of tooth 10 do not.
    for (UINT32 fine = 0; fine < 10; fine++) {     // ten fine bits: too dirty
        ASSERT_TRUE(SetDirty(&drl_, 12, 800 + fine * 8, 8));
    }
    struct Case {
        const char *pName;
        UINT64 offset;
        UINT32 size;
        BOOL bFineAsked;
        BOOL bReturnCurrent;
        UINT64 expected;
        BOOL bFine;
        BOOL bAllDirty;
    };
    // A whole-tooth answer is the start of the tooth, even when that lies before the offset asked:
    // offset 100 in tooth 11 gives offset 0. The row behind the fine bits starts at 48, past bit
    // 4, which ends at 39.
    const Case cases[] = {
        {"clean range", ToothLb(20), kGrn, TRUE, FALSE, DRL__NO_DIRTY_LB, TRUE, FALSE},
        {"coarse answer asked", ToothLb(10), kGrn, FALSE, FALSE, ToothLb(10), FALSE, FALSE},
        {"first fine bit", ToothLb(10), kGrn, TRUE, FALSE, ToothLb(10) + 24, TRUE, FALSE},
        {"fine bits behind the range", ToothLb(10) + 48, 100, TRUE, FALSE, DRL__NO_DIRTY_LB, TRUE, FALSE},
        {"whole tooth", ToothLb(11) + 100, 50, TRUE, FALSE, ToothLb(11), FALSE, FALSE},
        {"too dirty, current offset", ToothLb(12) + 16, 1000, TRUE, TRUE, ToothLb(12) + 16, TRUE, TRUE},
        {"too dirty, first fine bit", ToothLb(12) + 16, 1000, TRUE, FALSE, ToothLb(12) + 800, TRUE, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // Goes in as the wish for a fine answer and comes back saying whether the answer is one.
        BOOL bFine = c.bFineAsked;
        // Starts as TRUE so that the rows expecting FALSE prove that the search writes it.
        BOOL bAllDirty = TRUE;
        EXPECT_EQ(drl_FindNextDirtyLb(&drl_, c.offset, c.size, c.bReturnCurrent, &bFine, &bAllDirty), c.expected);
        // Without a dirty LB there is no granularity to report, so bFine is left unchecked.
        if (c.expected != DRL__NO_DIRTY_LB) {
            EXPECT_EQ(bFine, c.bFine);
        }
        EXPECT_EQ(bAllDirty, c.bAllDirty);
    }
    // The answer is the first LB of the last dirty fine granule: bit 4 gives 4 * 8 = 32.
    EXPECT_EQ(drl_FindLastDirtyLb(&drl_, ToothLb(10), kGrn), ToothLb(10) + 32);
    // 24 LBs cover bits 0 to 2 and stop just short of bit 3.
    EXPECT_EQ(drl_FindLastDirtyLb(&drl_, ToothLb(10), 24), DRL__NO_DIRTY_LB);
    EXPECT_EQ(drl_FindLastDirtyLb(&drl_, ToothLb(13), kGrn), DRL__NO_DIRTY_LB);
    // A tooth dirty as a whole ends at the range's last fine granule, never
    // before the range.
    EXPECT_EQ(drl_FindLastDirtyLb(&drl_, ToothLb(11) + 100, 50), ToothLb(11) + 144);
    EXPECT_EQ(drl_FindLastDirtyLb(&drl_, ToothLb(11) + 100, kGrn - 100), ToothLb(11) + kGrn - 8);
}

TEST_F(DrlTest, TheConsecutiveRunStepsThroughBothLogs)
{
    Init(&rebuild_, 1, TRUE, FALSE);
    bRebuild_ = true;
    ASSERT_TRUE(SetDirty(&rebuild_, 4, 5 * 8, 16)); // rebuild bits 5, 6
    ASSERT_TRUE(SetDirty(&drl_, 4, 7 * 8, 8));      // active bit 7
    ASSERT_TRUE(SetDirty(&drl_, 4, 9 * 8, 8));      // active bit 9, after a hole
    // The run may take each bit from either log: 5 and 6 from the rebuild log, 7 from the active
    // one. Bit 8 is clear in both, so bit 9 is not reached.
    EXPECT_EQ(fineDrl_FindLastConsSetBit(Obj(&rebuild_, 4), Obj(&drl_, 4), 5, 255), 7u);
    EXPECT_EQ(fineDrl_FindLastConsSetBit(Obj(&rebuild_, 4), nullptr, 5, 255), 6u);
    // The last argument bounds the run, which stops at bit 6 although bit 7 is dirty.
    EXPECT_EQ(fineDrl_FindLastConsSetBit(Obj(&rebuild_, 4), Obj(&drl_, 4), 5, 6), 6u);
    // Offset 40 is bit 5. With the second log included the run ends at bit 7, LB 56; without it at
    // bit 6, LB 48.
    EXPECT_EQ(drl_FindLastConsecutiveDirtyLb(&rebuild_, &drl_, TRUE, ToothLb(4) + 40, kGrn - 40), ToothLb(4) + 56);
    EXPECT_EQ(drl_FindLastConsecutiveDirtyLb(&rebuild_, &drl_, FALSE, ToothLb(4) + 40, kGrn - 40), ToothLb(4) + 48);
    // With nothing dirty the start offset itself comes back, not DRL__NO_DIRTY_LB.
    EXPECT_EQ(drl_FindLastConsecutiveDirtyLb(&rebuild_, &drl_, TRUE, ToothLb(30), kGrn), ToothLb(30));
}

TEST_F(DrlTest, CopyingFineBitsCarriesFallbackAndObjects)
{
    Init(&rebuild_, 1, TRUE, FALSE);
    bRebuild_ = true;
    ASSERT_TRUE(SetDirty(&drl_, 1, 0, kGrn));
    ASSERT_TRUE(SetDirty(&drl_, 2, 16, 8));
    ASSERT_TRUE(SetDirty(&rebuild_, 2, 80, 8));
    UINT32 numBits = drl_GetFineDrlNumBits(&drl_);
    // The copy merges into the target: tooth 2 keeps its own bit 10 and gains bit 2. Tooth 3,
    // clean in both logs, must gain neither an object nor a fallback.
    drl_CopyFineBits(&drl_, &rebuild_, 1, numBits);
    drl_CopyFineBits(&drl_, &rebuild_, 2, numBits);
    drl_CopyFineBits(&drl_, &rebuild_, 3, numBits);
    EXPECT_TRUE(Fallback(&rebuild_, 1));
    ToothDirtyBitArray *pObj = Obj(&rebuild_, 2);
    ASSERT_NE(pObj, nullptr);
    EXPECT_EQ(pObj->setBitsCounter, 2u);
    EXPECT_TRUE(bits_IsBitSet(pObj->bitArray, 2));
    EXPECT_TRUE(bits_IsBitSet(pObj->bitArray, 10));
    EXPECT_EQ(Obj(&rebuild_, 3), nullptr);
    EXPECT_FALSE(Fallback(&rebuild_, 3));
}

TEST_F(DrlTest, AfterARestartADirtyToothIsWholeToothDirty)
{
    ASSERT_TRUE(SetDirty(&drl_, 6, 24, 16));
    // The restarted server finds the shared object of the same device and index.
    Drl again;
    // Only the coarse bits come back. With the fine detail gone, the tooth has to count as dirty
    // throughout, or changed LBs could be missed.
    Init(&again, 0, FALSE, TRUE);
    EXPECT_FALSE(drl_IsClean(&again, ToothLb(6)));
    EXPECT_TRUE(drl_IsClean(&again, ToothLb(7)));
    EXPECT_EQ(Obj(&again, 6), nullptr);
    EXPECT_TRUE(Fallback(&again, 6));
    BOOL bFine = TRUE;
    BOOL bAllDirty = FALSE;
    EXPECT_EQ(drl_FindNextDirtyLb(&again, ToothLb(6), kGrn, FALSE, &bFine, &bAllDirty), ToothLb(6));
    EXPECT_FALSE(bFine);
    // TearDown does not know this log, so the test destroys it here.
    kavUmt_Run([&] { drl_Destroy(&again); });
}

// A reader of fine objects must not run while a writer holds the fine lock:
// the object it reads may be freed and handed to another tooth meanwhile.
TEST_F(DrlTest, ReadersOfFineObjectsWaitForTheFineLock)
{
    ASSERT_TRUE(SetDirty(&drl_, 9, 24, 16));
    FineDrl *pFine = &drl_.FineGranularityDrl;
    struct Reader {
        const char *pName;
        std::function<UINT64()> read;
        UINT64 expected;
    };
    const Reader readers[] = {
        {"next",
         [&] {
             BOOL bFine = TRUE;
             BOOL bAllDirty = FALSE;
             return drl_FindNextDirtyLb(&drl_, ToothLb(9), kGrn, FALSE, &bFine, &bAllDirty);
         },
         ToothLb(9) + 24},
        {"last", [&] { return drl_FindLastDirtyLb(&drl_, ToothLb(9), kGrn); }, ToothLb(9) + 32},
    };
    for (const Reader &r : readers) {
        SCOPED_TRACE(r.pName);
        std::atomic<bool> bDone{false};
        UINT64 result = 0;
        // Taken before the thread starts, so the reader cannot slip through ahead of the lock.
        mosFastlock_Acquire(&pFine->fDrlFastLock);
        std::thread reader([&] {
            result = r.read();
            bDone = true;
        });
        // Gives a reader that ignores the lock time to finish and be noticed. A reader that waits
        // for it cannot fail here, however slow the machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Does not leave the test on failure: the lock must still be released and the thread
        // joined.
        EXPECT_FALSE(bDone.load()) << "read the fine object without the lock";
        mosFastlock_Release(&pFine->fDrlFastLock);
        // The join must follow the release, or both threads would wait forever. It also makes the
        // plain result variable readable here.
        reader.join();
        EXPECT_EQ(result, r.expected);
    }
}

TEST_F(DrlTest, CalcDataSizeGivesBitsAndWholeWriteUnits)
{
    UINT32 bits = 0;
    UINT32 lbs = 0;
    // 8704 GiB in one bit per 1024 LB; a unit of 8 LB holds 32768 bits.
    EXPECT_EQ(drl_CalcDataSize(8704ULL * 2097152, 1024, &bits, &lbs), 4352u);
    EXPECT_EQ(bits, 17825792u);
    EXPECT_EQ(lbs, 4352u);
    // One LB beyond three teeth needs a fourth bit, and four bits still take a whole unit of 8
    // LBs.
    EXPECT_EQ(drl_CalcDataSize(2048 * 3 + 1, 2048, &bits, &lbs), 8u);
    EXPECT_EQ(bits, 4u);
}

} // namespace
