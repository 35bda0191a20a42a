// POSIX shared memory: named objects that outlive the process (the
// in-memory dirty-region bit maps), opened, sized, mapped and removed.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

typedef int HMosShm_File;

#define MOS_SHM__CLOSED_FD (-1)

typedef struct _MosShm {
    const CHAR_A *pName; // the caller's; must live until mosShmUmt_Destroy
    HMosShm_File shmFD;  // MOS_SHM__CLOSED_FD when closed
    void *pMem;          // the mapping, NULL when unmapped
    UINT32 memSize;      // bytes
} MosShm;

// Keys "shm_server_on" and "shm_server_port"; accepted, change nothing.
typedef struct _MosShm_InitParams {
    BOOL bShmServer;
    UINT32 serverPort;
} MosShm_InitParams;

Mos_RC mosShmLayer_Create(const MosShm_InitParams *pArg);
void mosShmLayer_Destroy(void);

// Opens the object read-write with owner-only permission, creating it when
// bCreate (memSize must then not be 0) and failing on an existing one when
// bExclusive; sizes it to memSize (0: keep its size). MOS_RC__ERROR, with
// nothing left open or created, on failure.
Mos_RC mosShmUmt_Create(MosShm *pShm, const CHAR_A *pName, UINT32 memSize, BOOL bCreate, BOOL bExclusive);
// Maps the whole object shared read-write, locked in RAM when bLock;
// MOS_RC__ERROR when refused.
Mos_RC mosShm_Map(MosShm *pShm, BOOL bLock);
// Removes the mapping; memSize becomes 0.
void mosShm_Unmap(MosShm *pShm);
// Unmaps if mapped and closes; the object persists.
void mosShm_Close(MosShm *pShm);
// Closes, unmaps and removes the named object, then clears the record.
void mosShmUmt_Destroy(MosShm *pShm);
