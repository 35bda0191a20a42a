// Zero-pad pool: preallocated, zero-filled buffers that the device layer
// writes as padding when a tooth is written only in part. The buffers are
// zeroed once, when the pool is made; handing one out clears only the free
// list's link word, and whoever writes into a buffer restores the zeros
// before giving it back (zmp_Free checks the first word). The root object
// owns two pools, for primary and secondary writes, each of buffers of a
// tooth of data and its guards (2048 + 8 LB).
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

#define ZMP__LB_SIZE 512u
// The buffer the server's pools hand out: one tooth of data and 8 LB for its
// 2048 two-byte guards.
#define ZMP__TOOTH_BUFFER_SIZE_IN_LBS (2048u + 8u)

// The debug-query record (type PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP).
typedef struct _ZmpQuery {
    UINT32 numOfAllocations;   // buffers now out
    UINT32 numOfAllocated;     // buffers ever handed out
    UINT32 sizeOfBuffer;       // in LB
    UINT32 totalSizeOfBuffers; // number of buffers
} ZmpQuery;

static_assert(sizeof(ZmpQuery) == 16);
static_assert(offsetof(ZmpQuery, numOfAllocated) == 4);
static_assert(offsetof(ZmpQuery, sizeOfBuffer) == 8);
static_assert(offsetof(ZmpQuery, totalSizeOfBuffers) == 12);

// A free buffer carries its link in its first 8 bytes.
MOS_SLIST__TYPEDEF_NODE(ZmpFreeBuf);
MOS_SLIST__TYPEDEF_ANCHOR(ZmpFreeAnchor, ZmpFreeBuf);

typedef struct _Zmp {
    MosFastlock_Base fastlock; // guards dbgQuery and freeListAnchor
    ZmpQuery dbgQuery;
    ZmpFreeAnchor freeListAnchor;
    MosUmt_Sem freeWaitSem;    // free buffers
    MosObj proboObj;
    void *pMemory;             // the one allocation all buffers live in
    MosObj_Type *pObjType;     // the debug type proboObj is registered under
} Zmp;

// Makes a pool of numOfBuffers zeroed buffers of bufferSizeInLbs LB in one
// page-aligned allocation and registers it under pObjType, the server's
// zero-pad debug type (must not be null). A failed allocation ends the
// process.
void zmp_Init(Zmp *pZmp, UINT32 bufferSizeInLbs, UINT32 numOfBuffers, MosObj_Type *pObjType);
// Frees the buffers; every buffer must be back and nobody waiting.
void zmp_Destroy(Zmp *pZmp);

// A zeroed buffer of the pool (the caller holds it until zmp_Free), or null
// without bWait when none is free now; with bWait the calling uthread waits
// without limit. bufferSizeInLbs above the pool's buffer size is a broken
// invariant.
void *zmp_Allocate(Zmp *pZmp, UINT32 bufferSizeInLbs, BOOL bWait);
// Gives a buffer back, zeroed again by its user: a first word that is not
// zero, or a pool with nothing out, is a broken invariant.
void zmp_Free(Zmp *pZmp, void *pData);
// Debug-query callback: copies the ZmpQuery of the pool pObj belongs to.
void zmp_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
