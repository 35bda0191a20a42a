// The read cache's DIF shadow: one 16-bit guard per LB of user data (the
// guard of LB k of the area at index k), and the pool of buffers into which
// the guards of a hit made of several pieces are copied so that the reply
// carries them as one slice.
#pragma once

#include "mos_mem_pool.h"
#include "mos_rc.h"
#include "mos_t10dif.h"
#include "mos_types.h"
#include "rcache/rcache_def.h"
#include "rcache/rcache_def.h"

#define RCACHE_DIF__POOL_NAME "RCache T10DIF Hit Coalesce Buffers"

typedef struct _CacheDif {
    T10Dif *pDifBuf;
    UINT64 sizeToAlloc; // S x 2 rounded up to 4096; 0 while there is no shadow
    MosMemPool t10DifHitCoaleceBufferPool;
    BOOL bPoolCreated;
    BOOL bCoreDumpExcluded;
} CacheDif, *PCacheDif;

// Creates the coalescing pool (one buffer per message the server receives
// at once: tgt_net__max_rcv_msg); the shadow is empty.
void rcacheDif_Init(PCacheDif pCacheDif);
// Frees the shadow and the pool.
void rcacheDif_Destroy(PCacheDif pCacheDif);
// Frees the shadow and makes one for cacheSizeInLb (0: none):
// MOS_RC__SUCCESS or MOS_RC__NO_RESOURCES.
Mos_RC rcacheDif_ChangeSize(PCacheDif pCacheDif, UINT32 cacheSizeInLb);
// The guard of LB index; beyond the shadow is a broken invariant.
T10Dif *rcacheDif_GetDifBufIndexPtr(PCacheDif pCacheDif, UINT64 index);
// A coalescing buffer of 512 bytes; none free is a broken invariant.
PUINT8 rcacheDif_AllocT10DifBufForReadHitCoalescing(PCacheDif pCacheDif);
void rcacheDif_FreeT10DifBufReadHitCoalescing(PCacheDif pCacheDif, PUINT8 pDifBuf);
BOOL rcacheDif_IsT10DifCoalesceUsed(PCacheDif pCacheDif);
void rcacheDif_AssertValid(PCacheDif pCacheDif);
