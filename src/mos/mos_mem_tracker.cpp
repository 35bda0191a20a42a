/*
 * Keeps one global list of tracked blocks and converts between raw allocations and the blocks
 * handed out. A caller asks for the padded size, allocates it, and passes the raw pointer to
 * mos_TrackMemAlloc, which writes a header just below the returned block and links it;
 * mos_TrackMemFree unlinks the block and gives the raw pointer back for release. The query, dump,
 * reset and leak trace walk the same list under the same lock, so mosMemTrackerLayer_Init has to
 * run before any of them.
 */
#include "mos_mem_tracker.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "mos_assert.h"
#include "mos_osc_cnt.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define MOS_MEM_TRACK__LOCK_ID 83

namespace {

typedef struct MosMemTrackLockedListAnchor {
    MosMemTrackLockedListNode *pFirst;
    MosMemTrackLockedListNode *pLast;
    UINT32 counter;
    MosFastlock_Base lock;
} MosMemTrackLockedListAnchor;

// The list and the succeeded / freed counters change under the list lock;
// failures are counted without it, so that count is atomic.
struct MosMemoryTracker_Layer {
    MosMemTrackLockedListAnchor mosMemTrackerAllocList;
    MosObj_Type memoryTrackerObjType;
    MosObj memoryTrackerObj;
    UINT64 numAllocationsSucceeded;
    UINT64 numAllocationsFreed;
    std::atomic<UINT64> numAllocationsFailed;
};

MosMemoryTracker_Layer memoryTrackerLayer_G;

// The header sits a fixed 128 bytes below the block whatever the alignment, so the block pointer
// alone is enough to find it. Padding for larger alignments goes in front of the header: with
// alignment 4096 the block is at raw + 4096 and its header at raw + 3968.
MemTrackEntry *mosMemTracker_Header(void *pBlock)
{
    return reinterpret_cast<MemTrackEntry *>(static_cast<char *>(pBlock) - MOS_MEM_TRACK__HEADER_SIZE);
}

void *mosMemTracker_Block(MemTrackEntry *pEntry)
{
    return reinterpret_cast<char *>(pEntry) + MOS_MEM_TRACK__HEADER_SIZE;
}

// One trace line per listed block, as a leak at unload or as a dump line;
// the caller holds the list lock.
void mosMemTracker_TraceBlocksLocked(BOOL bLeaked)
{
    MosMemTrackLockedListNode *pNode;
    MOS_DLIST__SCAN_FORWARD(&memoryTrackerLayer_G.mosMemTrackerAllocList, pNode)
    {
        // The list links nodes embedded in the headers, so the entry is recovered from the node's
        // address and tracking needs no allocation of its own.
        MemTrackEntry *pEntry = MOS_START_OF_STRUCT(pNode, MemTrackEntry, node);
        void *pBlock = mosMemTracker_Block(pEntry);
        const UINT64 tick = (UINT64)pEntry->timestamp;
        if (bLeaked) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Memory %p leaked: allocated at %s:%u time %lu size %lu", pBlock,
                      pEntry->fileName, pEntry->line, tick, pEntry->size);
        } else {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Memory %p: allocated at %s:%u time %lu size %lu bytes", pBlock,
                      pEntry->fileName, pEntry->line, tick, pEntry->size);
        }
    }
}

// Blocks and bytes on the list; the caller holds the list lock.
void mosMemTracker_CountLocked(UINT64 *pNumBlocks, UINT64 *pTotalBytes)
{
    *pNumBlocks = 0;
    *pTotalBytes = 0;
    MosMemTrackLockedListNode *pNode;
    MOS_DLIST__SCAN_FORWARD(&memoryTrackerLayer_G.mosMemTrackerAllocList, pNode)
    {
        (*pNumBlocks)++;
        *pTotalBytes += MOS_START_OF_STRUCT(pNode, MemTrackEntry, node)->size;
    }
}

} // namespace

Mos_RC mosMemTrackerLayer_Init(void *)
{
    MOS_DLIST__RESET_LIST(&memoryTrackerLayer_G.mosMemTrackerAllocList);
    memoryTrackerLayer_G.numAllocationsSucceeded = 0;
    memoryTrackerLayer_G.numAllocationsFreed = 0;
    memoryTrackerLayer_G.numAllocationsFailed.store(0, std::memory_order_relaxed);
    // Nothing above is guarded, because the lock exists only from here on; no other thread may use
    // the tracker until this returns.
    mosFastlock_Create(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock, MOS_MEM_TRACK__LOCK_ID);
    return MOS_RC__SUCCESS;
}

void mosMemTrackerLayer_Destroy(void)
{
    {
        // The inner scope releases the lock before mosFastlock_Destroy takes it apart. Tracing
        // comes before the assertion so that the leaked blocks are already named when it fails.
        MosFastlockGuard guard(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
        mosMemTracker_TraceBlocksLocked(TRUE);
    }
    MOS_ASSERT(MOS_DLIST__GET_COUNT(&memoryTrackerLayer_G.mosMemTrackerAllocList) == 0);
    mosFastlock_Destroy(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
    MOS_DLIST__RESET_LIST(&memoryTrackerLayer_G.mosMemTrackerAllocList);
}

Mos_RC mosMemTrackerLayer_ProboRegister(void *)
{
    // The type goes first because registering the object refers to it; unregistering runs in the
    // reverse order.
    mosObjType_RegObjType(&memoryTrackerLayer_G.memoryTrackerObjType, mos_TrackMemQuery, mos_TrackMemBackDoor,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_MEMORY_TRACKER, sizeof(MosMemoryTracker_Query));
    mosObjType_RegObj(&memoryTrackerLayer_G.memoryTrackerObjType, &memoryTrackerLayer_G.memoryTrackerObj, nullptr);
    return MOS_RC__SUCCESS;
}

void mosMemTrackerLayer_ProboUnregister(void)
{
    mosObjType_UnregObj(&memoryTrackerLayer_G.memoryTrackerObjType, &memoryTrackerLayer_G.memoryTrackerObj);
    mosObjType_UnregObjType(&memoryTrackerLayer_G.memoryTrackerObjType);
}

// Hands the pointer back unchanged, so it can be wrapped around an allocation; the size is not
// used. A failure that arrives through mos_TrackMemAlloc is also added to numAllocationsFailed,
// while a direct call only sends the notification.
void *mos_CheckMemAllocStatus(void *pMem, UINT64)
{
    if (pMem == nullptr) {
        mosOscCnt_FailureOccurrenceNotify(MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES, 1);
    }
    return pMem;
}

UINT32 mos_TrackMemGetHeadroom(UINT32 alignment)
{
    // Zero fails the single-bit test too. It would turn the mask below into 0 and leave a headroom
    // of 0, with no room for the header.
    MOS_ASSERT_DESC(std::has_single_bit(alignment) && alignment <= MOS_MEM_TRACK__MAX_ALIGNMENT,
                    "tracked alignment must be a power of two up to 32768");
    // Rounds 128 up to a multiple of the alignment. Alignment 16 gives 143 & ~15 = 128, and 256
    // gives 383 & ~255 = 256.
    return (alignment + MOS_MEM_TRACK__HEADER_SIZE - 1) & ~(alignment - 1);
}

UINT64 mos_TrackMemGetAllocSizeBytesAligned(UINT64 userSizeBytes, UINT32 alignment)
{
    return userSizeBytes + mos_TrackMemGetHeadroom(alignment);
}

UINT64 mos_TrackMemGetAllocSizePages(UINT64 userSizePages)
{
    const UINT32 pageSize = mos_PageSize();
    // The division is exact because the headroom is a multiple of the page size. With 4096-byte
    // pages it adds one page, so 10 pages become 11.
    return userSizePages + mos_TrackMemGetHeadroom(pageSize) / pageSize;
}

void *mos_TrackMemGetReAllocOriginalAddress(void *pPtr, UINT32 alignment)
{
    MOS_ASSERT(pPtr != nullptr);
    // Recomputes the headroom instead of reading it from the header, so the alignment must be the
    // one the block was allocated with.
    return static_cast<char *>(pPtr) - mos_TrackMemGetHeadroom(alignment);
}

void *mos_TrackMemAlloc(void *pMem, UINT64 size, UINT32 alignment, const CHAR_A *pFileName, int line)
{
    if (mos_CheckMemAllocStatus(pMem, size) == nullptr) {
        memoryTrackerLayer_G.numAllocationsFailed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // Adding a multiple of the alignment preserves alignment but does not create it: pMem must
    // already be aligned for the block to be.
    const UINT32 headroom = mos_TrackMemGetHeadroom(alignment);
    void *pBlock = static_cast<char *>(pMem) + headroom;
    MemTrackEntry *pEntry = mosMemTracker_Header(pBlock);
    // Raw memory can hold anything, so the node is cleared before it is linked. The zeroes also
    // terminate the file name, since at most 87 of its 88 bytes are copied; a null name stays an
    // empty string.
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->headroomSize = headroom;
    pEntry->size = size;
    pEntry->line = (UINT32)line;
    pEntry->timestamp = mosTicks_GetCurrentTick();
    if (pFileName != nullptr) {
        strncpy(pEntry->fileName, pFileName, MOS_MEM_TRACK__FILE_NAME_LEN - 1);
    }
    // The header is complete before the block is linked, so a thread walking the list cannot see a
    // half-filled entry.
    MosFastlockGuard guard(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&memoryTrackerLayer_G.mosMemTrackerAllocList, &pEntry->node);
    memoryTrackerLayer_G.numAllocationsSucceeded++;
    return pBlock;
}

void *mos_TrackMemFree(void *pMem)
{
    if (pMem == nullptr) {
        return nullptr;
    }
    MemTrackEntry *pEntry = mosMemTracker_Header(pMem);
    // Every accepted alignment gives a headroom of at least 128, so a smaller value means that no
    // tracked header lies in front of pMem.
    MOS_ASSERT_DESC(pEntry->headroomSize >= MOS_MEM_TRACK__HEADER_SIZE, "ALWAYS_ASSERT");
    {
        MosFastlockGuard guard(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
        // After mos_TrackMemReset a block can still be allocated but no longer listed. Counting
        // its free would raise numAllocationsFreed above numAllocationsSucceeded and break the
        // check in mosMemTracker_GetQuery.
        if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&pEntry->node)) {
            MOS_DLIST__REMOVE_NODE(&memoryTrackerLayer_G.mosMemTrackerAllocList, &pEntry->node);
            memoryTrackerLayer_G.numAllocationsFreed++;
        }
    }
    return static_cast<char *>(pMem) - pEntry->headroomSize;
}

void mosMemTracker_GetQuery(MosMemoryTracker_Query *pQuery)
{
    memset(pQuery, 0, sizeof(*pQuery));
    UINT64 numBlocks;
    UINT64 totalBytes;
    // The list and both counters are read under one hold of the lock; otherwise an allocation in
    // between could make the check below fail.
    MosFastlockGuard guard(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
    mosMemTracker_CountLocked(&numBlocks, &totalBytes);
    // Five successes and two frees must leave three listed blocks. Failures play no part, as they
    // link nothing.
    MOS_ASSERT(numBlocks == memoryTrackerLayer_G.numAllocationsSucceeded - memoryTrackerLayer_G.numAllocationsFreed);
    pQuery->numAllocatedMemoryBlocks = numBlocks;
    // Rounds down: 1572864 bytes read as 1, and less than 1048576 as 0. The bytes are the callers'
    // sizes, without headroom.
    pQuery->totalAllocatedMemorySizeMB = totalBytes >> 20;
    pQuery->numAllocationsSucceeded = memoryTrackerLayer_G.numAllocationsSucceeded;
    pQuery->numAllocationsFreed = memoryTrackerLayer_G.numAllocationsFreed;
    pQuery->numAllocationsFailed = memoryTrackerLayer_G.numAllocationsFailed.load(std::memory_order_relaxed);
}

void mos_TrackMemReset(void)
{
    {
        MosFastlockGuard guard(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
        // The condition does the unlinking, so the body is empty. The counters are zeroed under
        // the same hold of the lock, which keeps them in step with the emptied list.
        while (MOS_DLIST__REMOVE_NODE_AT_HEAD(&memoryTrackerLayer_G.mosMemTrackerAllocList) != nullptr) {
        }
        memoryTrackerLayer_G.numAllocationsSucceeded = 0;
        memoryTrackerLayer_G.numAllocationsFreed = 0;
        memoryTrackerLayer_G.numAllocationsFailed.store(0, std::memory_order_relaxed);
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Finished reset memory tracker contents");
}

void mos_TrackMemDump(void)
{
    {
        // Held through the whole dump so that the totals and the block lines describe the same
        // list; other threads' tracked allocations and frees wait meanwhile.
        MosFastlockGuard guard(&memoryTrackerLayer_G.mosMemTrackerAllocList.lock);
        UINT64 numBlocks;
        UINT64 totalBytes;
        mosMemTracker_CountLocked(&numBlocks, &totalBytes);
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
                  "Dumping memory tracker contents - allocated blocks %lu, allocated memory %luMB\n total num success "
                  "allocations %lu, total num freed allocations %lu, total num failed allocations %lu",
                  numBlocks, totalBytes >> 20, memoryTrackerLayer_G.numAllocationsSucceeded,
                  memoryTrackerLayer_G.numAllocationsFreed,
                  memoryTrackerLayer_G.numAllocationsFailed.load(std::memory_order_relaxed));
        mosMemTracker_TraceBlocksLocked(FALSE);
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Finished dumping memory tracker contents");
}

void mos_TrackMemQuery(MosObj *, const CHAR_A *, void *pData)
{
    mosMemTracker_GetQuery(static_cast<MosMemoryTracker_Query *>(pData));
}

void mos_TrackMemBackDoor(MosObj *, UINT32 backdoorOp, UINT32, ProboConfStr *)
{
    if (backdoorOp == MOS_MEM_TRACK__BACKDOOR_OP_DUMP) {
        mos_TrackMemDump();
    }
}
