// Protected handles: 64-bit handles to objects whose owner may invalidate
// them at any time. A handle carries the generation its entry had when it was
// given out, so a stale handle is refused instead of reaching freed memory;
// references taken before an invalidation stay valid until dropped, and the
// last one hands the object back to its owner through the free callback.
#pragma once

#include <atomic>

#include "mos_mem_pool.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// generation << 32 | entry index; 0 is never a valid handle.
typedef UINT64 HMosPMem;
#define MOS_PMEM__INVALID_HANDLE ((HMosPMem)0)
#define MOS_PMEM__GENERATION_OF(hMem) ((UINT32)((hMem) >> 32))
#define MOS_PMEM__INDEX_OF(hMem) ((UINT32)(hMem))

// Called with the object when its last reference goes.
typedef void (*PMosPMem_FreeDoneCK)(void *pMem);

// One entry of the factory's pool.
typedef struct _MosPMem {
    void *pMem;          // the object
    UINT32 ref;          // references, the owner's included
    UINT32 generation;   // 0 while the entry is free
    MosFastlock_Base lock; // guards the three fields above
} MosPMem;

typedef struct _MosPMem_Factory {
    MosMemPool pool; // MosPMem entries
    std::atomic<UINT32> generationIndex; // shared by every entry; wraps, skipping 0
    PMosPMem_FreeDoneCK pFreeCK;
} MosPMem_Factory;

// Creates a factory of maxObjects entries; MOS_RC__SUCCESS.
Mos_RC mosPMemFactory_Create(MosPMem_Factory *pFactory, PMosPMem_FreeDoneCK pFree, UINT32 maxObjects);
void mosPMemFactory_Destroy(MosPMem_Factory *pFactory);
// A fresh handle to pMem holding one reference (the owner's), or
// MOS_PMEM__INVALID_HANDLE when every entry is in use.
HMosPMem mosPMemFactory_AllocHandle(MosPMem_Factory *pFactory, void *pMem);

// Takes a reference and stores the object in *ppMem: MOS_RC__SUCCESS;
// MOS_RC__WRONG_STATE_TRANS for a stale handle; MOS_RC__INVALID for a handle
// that no factory gives out (generation 0 or index beyond the pool).
Mos_RC mosPMem_Ref(MosPMem_Factory *pFactory, HMosPMem hMem, void **ppMem);
// Makes hMem stale for later mosPMem_Ref calls; references already taken stay.
// Results as mosPMem_Ref.
Mos_RC mosPMem_Invalidate(MosPMem_Factory *pFactory, HMosPMem hMem);
// Drops one reference of the entry hMem names (stale or not); the last one
// frees the entry and calls the free callback with the object.
void mosPMem_Deref(MosPMem_Factory *pFactory, HMosPMem hMem);
// Stores the entry's reference count in *pUsage (when given). Results as
// mosPMem_Ref; *pUsage is left alone for MOS_RC__INVALID.
Mos_RC mosPMem_QueryHandle(MosPMem_Factory *pFactory, HMosPMem hMem, UINT32 *pUsage);
