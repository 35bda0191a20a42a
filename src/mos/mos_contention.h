// Lock-contention tracking hooks. Every lock of the runtime calls them at
// creation, acquire and release; this build keeps no contention data, so the
// hooks do nothing and the lock paths pay only for the calls.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// Identifies the creation site of a lock (one constant per lock kind).
typedef UINT16 MosContentionId;

typedef enum MosContentionLockType : UINT32 {
    MOS_CONT_LOCK_TYPE__FASTLOCK = 0,
    MOS_CONT_LOCK_TYPE__SEMAPHORE = 1,
    MOS_CONT_LOCK_TYPE__COND_VAR = 2,
    MOS_CONT_LOCK_TYPE__TIMER = 3,
    MOS_CONT_LOCK_TYPE__LAST = 4,
} MosContentionLockType;

// Embedded in every lock; stays zero.
typedef struct _MosContentionLock {
    UINT64 startAcquireTime;
    BOOL bHadOsThrdCtx;
} MosContentionLock;

// Always MOS_RC__SUCCESS.
Mos_RC MosContention_Init(MosContentionLock *pContLock, MosContentionId creationId,
                          MosContentionLockType lockType, const char *pFile, UINT32 line);
void MosContention_Destroy(MosContentionLock *pContLock);
void MosContention_AfterAcquire(MosContentionLock *pContLock);
void MosContention_BeforeRelease(MosContentionLock *pContLock);
void MosContention_GotContentionDuringAcquire(MosContentionLock *pContLock);
void MosContention_Reset(void);
// Always TRUE.
BOOL MosContention_IsEnabled(void);
void MosContention_Enable(BOOL bEnable);

// Per-OS-thread context: none is kept, *ppCtx becomes NULL; MOS_RC__SUCCESS.
Mos_RC MosContention_ThreadCtxCreate(void **ppCtx);
void MosContention_ThreadCtxDestroy(void *pCtx);

// Layer hooks of the runtime start-up; MOS_RC__SUCCESS.
Mos_RC MosContentionLayer_Create(void);
void MosContentionLayer_Destroy(void);
Mos_RC mosContention_RegisterProbo(void);
void mosContention_UnregisterProbo(void);
