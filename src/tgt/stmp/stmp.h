// Scratch-memory budget: bounds the memory the server takes for transient
// buffers that come from no pool (device headers, scan counters, identity
// checks, disk tests, the copies that harden the comb and tooth maps, some
// receive buffers of server control). The budget counts 512-byte blocks
// (LB), not buffers, in a uthread semaphore: a request waits until enough
// blocks are free, and waiters are served in arrival order, so a large
// request holds back later small ones until it is served.
//
// A request larger than the whole budget can never be served; it is refused
// with null at once instead of waiting for ever. Callers with more to do
// than the budget holds work in slices of at most stmp_GetTotalSizeInLbs.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

#define TGT_STMP__INIT_MAGIC 0x12349876u
#define TGT_STMP__LB_SIZE 512u

// The debug-query record (type PROBO_EXPORTS_OBJ_TYPE__TGT_STMP).
typedef struct _StmpQuery {
    UINT32 numOfAllocations;      // buffers now out
    UINT32 currentAllocatedInLbs;
    UINT32 maxAllocatedInLbs;     // high-water mark
    UINT32 numOfAllocated;        // buffers ever allocated
    UINT32 numOfWaitings;         // uthreads now waiting; changed atomically
    UINT32 totalSizeInLbs;        // the budget
} StmpQuery;

static_assert(sizeof(StmpQuery) == 24);
static_assert(offsetof(StmpQuery, currentAllocatedInLbs) == 4);
static_assert(offsetof(StmpQuery, maxAllocatedInLbs) == 8);
static_assert(offsetof(StmpQuery, numOfAllocated) == 12);
static_assert(offsetof(StmpQuery, numOfWaitings) == 16);
static_assert(offsetof(StmpQuery, totalSizeInLbs) == 20);

typedef struct _Stmp {
    MosFastlock_Base fastlock; // guards dbgQuery but numOfWaitings
    StmpQuery dbgQuery;
    MosUmt_Sem freeWaitSem;    // free LB of the budget
    MosObj proboObj;
    UINT32 dbgMagic;           // TGT_STMP__INIT_MAGIC once initialised
    MosObj_Type *pObjType;     // the debug type proboObj is registered under
} Stmp;

// The process's budget.
extern Stmp stmp_g;

// Does nothing on a budget already initialised. Otherwise clears it and
// makes a budget of sizeInLbs LB (at least 1), registered under pObjType,
// the server's scratch debug type (must not be null: registered first).
void stmp_Init(Stmp *pStmp, UINT32 sizeInLbs, MosObj_Type *pObjType);
// Undoes stmp_Init; nothing may be out or waiting.
void stmp_Destroy(Stmp *pStmp);

// A buffer of sizeInLbs LB (page-aligned with bAlign) that the caller owns
// and gives back with stmp_Free, or null: when sizeInLbs is above the
// budget, or without bWait when the blocks are not free now. With bWait the
// calling uthread waits without limit for the blocks. sizeInLbs 0 is a
// broken invariant.
void *stmp_Allocate(Stmp *pStmp, UINT32 sizeInLbs, BOOL bWait, BOOL bAlign);
// Gives back a buffer of stmp_Allocate with the size and alignment it was
// asked with; the blocks go to the waiters first.
void stmp_Free(Stmp *pStmp, void *pData, UINT32 sizeInLbs, BOOL bAligned);

// A page-aligned buffer of the process's budget (stmp_g) for the life of a
// scope: the calling uthread waits for the blocks, which go back when the
// scope ends. With bZero the buffer starts zeroed. A request larger than the
// whole budget is a broken invariant.
class StmpScratch {
public:
    explicit StmpScratch(UINT32 sizeInLbs, BOOL bZero = FALSE);
    // Takes over a buffer that an earlier guard released.
    StmpScratch(void *pReleased, UINT32 sizeInLbs) : p_(pReleased), sizeInLbs_(sizeInLbs) {}
    ~StmpScratch();
    StmpScratch(const StmpScratch &) = delete;
    StmpScratch &operator=(const StmpScratch &) = delete;
    void *get() const { return p_; }
    // The buffer, no longer freed by this guard: for a buffer that outlives
    // the scope and is given back through a later guard that adopts it.
    void *Release()
    {
        void *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    void *p_;
    UINT32 sizeInLbs_;
};

// The largest request that can be served: the whole budget in LB.
UINT32 stmp_GetTotalSizeInLbs(const Stmp *pStmp);
// Debug-query callback: copies the StmpQuery of the budget pObj belongs to.
void stmp_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
