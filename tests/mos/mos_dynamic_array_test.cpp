/*
 * Checks an array whose storage is made in chunks, through its calls and by looking straight at
 * its block table. A chunk appears when an index inside it is first allocated or when a resize
 * covers it, and its elements then keep their addresses. The fixture builds one array per test,
 * and its init callback notes each element in a shared list that set-up empties, so a test can
 * tell how many elements were initialised and in what order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mos_dynamic_array.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"

namespace {

KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ, KavTest_Layer{mosDynamicArrayLayer_Init, mosDynamicArrayLayer_Destroy});

struct Element {
    UINT32 a;
    UINT32 b;
    UINT64 c;
};

std::vector<void *> inits_g;

void initElement(void *pElement, UINT32 size)
{
    // The 0xB0B left in b tells an initialised element from memory that was merely zeroed.
    EXPECT_EQ(size, sizeof(Element));
    // Handed over zeroed.
    const Element *pE = static_cast<const Element *>(pElement);
    EXPECT_EQ(pE->a | pE->b | pE->c, 0u);
    static_cast<Element *>(pElement)->b = 0xB0B;
    inits_g.push_back(pElement);
}

class DynArray : public testing::Test {
protected:
    // 4 chunks of 8 elements.
    void SetUp() override
    {
        inits_g.clear();
        ASSERT_EQ(mosDynamicArray_Create(&arr_, "arr", initElement, sizeof(Element), 8, 4), MOS_RC__SUCCESS);
    }
    void TearDown() override { mosDynamicArray_Destroy(&arr_); }
    MosDynamicArray arr_;
};

TEST_F(DynArray, ChunksAppearOnFirstUseInitialisedAndNeverMove)
{
    // Index 9 belongs to chunk 1 (9 / 8), which does not exist yet; a lookup answers null and does
    // not create it.
    EXPECT_EQ(mosDynamicArray_GetElement(&arr_, 9), nullptr);
    ASSERT_EQ(mosDynamicArray_Alloc(&arr_, 9), MOS_RC__SUCCESS);
    EXPECT_EQ(arr_.pBlocks[0], nullptr);
    ASSERT_NE(arr_.pBlocks[1], nullptr);
    ASSERT_EQ(inits_g.size(), 8u);
    for (UINT32 i = 0; i < 8; i++) {
        EXPECT_EQ(inits_g[i], mosDynamicArray_GetElement(&arr_, 8 + i));
    }

    Element *pE = static_cast<Element *>(mosDynamicArray_GetElement(&arr_, 9));
    EXPECT_EQ(pE->b, 0xB0Bu);
    pE->a = 42;
    // The macros readers use name the same place.
    UINT8 *pChunk = arr_.pBlocks[MOS_DYNAMIC_ARRAY_GET_BLOCK(&arr_, 9)];
    EXPECT_EQ(reinterpret_cast<Element *>(pChunk + MOS_DYNAMIC_ARRAY_GET_OFFSET_IN_BLOCK(&arr_, 9)), pE);

    // Allocating again, freeing, and growing elsewhere leave it in place.
    ASSERT_EQ(mosDynamicArray_Alloc(&arr_, 15), MOS_RC__SUCCESS);
    mosDynamicArray_Free(&arr_, 9);
    ASSERT_EQ(mosDynamicArray_Alloc(&arr_, 30), MOS_RC__SUCCESS);
    // Index 15 shares chunk 1 with index 9 and adds no init calls; index 30 opens chunk 3 and adds
    // eight, giving 8 + 8 = 16.
    EXPECT_EQ(inits_g.size(), 16u);
    EXPECT_EQ(mosDynamicArray_GetElement(&arr_, 9), pE);
    EXPECT_EQ(pE->a, 42u);
}

TEST_F(DynArray, ResizeCreatesEveryChunkUpToTheNewSize)
{
    struct Case {
        UINT32 newSize;
        std::vector<bool> chunks;
    };
    // The size is rounded up to whole chunks: 8 elements fit in one, 9 need two.
    for (const Case &c : {Case{0, {false, false, false, false}}, Case{1, {true, false, false, false}},
                          Case{8, {true, false, false, false}}, Case{9, {true, true, false, false}},
                          Case{32, {true, true, true, true}}}) {
        SCOPED_TRACE(c.newSize);
        // An array already exists here, from SetUp or the previous case, and must go before arr_
        // is created again.
        mosDynamicArray_Destroy(&arr_);
        ASSERT_EQ(mosDynamicArray_Create(&arr_, "arr", nullptr, sizeof(Element), 8, 4), MOS_RC__SUCCESS);
        ASSERT_EQ(mosDynamicArray_Resize(&arr_, c.newSize), MOS_RC__SUCCESS);
        for (UINT32 k = 0; k < 4; k++) {
            EXPECT_EQ(arr_.pBlocks[k] != nullptr, c.chunks[k]) << "chunk " << k;
        }
    }
}

TEST_F(DynArray, LastIndexIsAllocatedAndOnePastEndsTheProcess)
{
    ASSERT_EQ(mosDynamicArray_Alloc(&arr_, 31), MOS_RC__SUCCESS);
    EXPECT_NE(arr_.pBlocks[3], nullptr);
    // 32 / 8 is chunk 4, one past the last valid chunk 3.
    KAV_EXPECT_PANIC("maxNumOfBlocks", mosDynamicArray_Alloc(&arr_, 32));
}

TEST_F(DynArray, QueryRecordMatchesItsLayoutByteByByte)
{
    ASSERT_EQ(mosDynamicArray_Alloc(&arr_, 0), MOS_RC__SUCCESS);
    ASSERT_EQ(mosDynamicArray_Alloc(&arr_, 20), MOS_RC__SUCCESS);
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_ARRARY), 1u);
    MosDynamic_Array__Query q = kavTest_QueryObj<MosDynamic_Array__Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_ARRARY, 0);
    UINT8 expected[48] = {'a', 'r', 'r'};
    // arraySize grows by the element size per chunk; lastIndex is always 0.
    const UINT32 fields[4] = {2 * sizeof(Element), 0, sizeof(Element), 8};
    for (int f = 0; f < 4; f++) {
        for (int i = 0; i < 4; i++) {
            // The name takes 32 bytes, and four little-endian fields of 4 bytes make up the 48.
            expected[32 + 4 * f + i] = (UINT8)(fields[f] >> (8 * i));
        }
    }
    EXPECT_EQ(memcmp(&q, expected, sizeof(expected)), 0);
}

} // namespace
