/*
 * Keeps a named POSIX shared memory object in a MosShm record: mosShmUmt_Create opens and sizes
 * it, mosShm_Map makes it addressable, and mosShm_Close or mosShmUmt_Destroy ends its use. The
 * descriptor, mapping and size in the record tell each step what has been done, so the calls must
 * come in that order. Closing leaves the object for a later open, while destroying also removes
 * its name. No lock is taken here, so two threads must not work on one record at once.
 */
#include "usr/linux/mos_shm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_SHM__MODE 0600

Mos_RC mosShmLayer_Create(const MosShm_InitParams *)
{
    return MOS_RC__SUCCESS;
}

void mosShmLayer_Destroy(void) {}

static void mosShm_CloseFd(MosShm *pShm)
{
    int ret = close(pShm->shmFD);
    MOS_ASSERT(ret == 0);
    pShm->shmFD = MOS_SHM__CLOSED_FD;
}

// Undoes a half-done create: the descriptor, and the object if this call
// made it.
static Mos_RC mosShm_FailCreate(MosShm *pShm, BOOL bCreatedHere)
{
    mosShm_CloseFd(pShm);
    // Must come before pName is cleared. An object that existed before the call keeps its name.
    if (bCreatedHere) {
        (void)shm_unlink(pShm->pName);
    }
    pShm->pName = nullptr;
    pShm->memSize = 0;
    return MOS_RC__ERROR;
}

// The descriptor of the object, or -1; *pbCreatedHere tells whether this
// call made the object (and a failure must therefore remove it).
static int mosShm_Open(const CHAR_A *pName, BOOL bCreate, BOOL bExclusive, BOOL *pbCreatedHere)
{
    *pbCreatedHere = FALSE;
    if (!bCreate) {
        return shm_open(pName, O_RDWR, MOS_SHM__MODE);
    }
    // The exclusive attempt comes first even when an existing object would do: plain O_CREAT
    // succeeds either way and would not tell who made the object.
    int fd = shm_open(pName, O_RDWR | O_CREAT | O_EXCL, MOS_SHM__MODE);
    if (fd != -1) {
        *pbCreatedHere = TRUE;
        return fd;
    }
    if (errno != EEXIST || bExclusive) {
        return -1;
    }
    return shm_open(pName, O_RDWR, MOS_SHM__MODE);
}

Mos_RC mosShmUmt_Create(MosShm *pShm, const CHAR_A *pName, UINT32 memSize, BOOL bCreate, BOOL bExclusive)
{
    MOS_ASSERT(!bCreate || memSize != 0);
    pShm->pName = pName;
    pShm->pMem = nullptr;
    pShm->memSize = 0;
    BOOL bCreatedHere = FALSE;
    pShm->shmFD = mosShm_Open(pName, bCreate, bExclusive, &bCreatedHere);
    if (pShm->shmFD == -1) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "shm_open failed, name %s, errno %u, size %u\n", pName, (UINT32)errno,
                  memSize);
        pShm->shmFD = MOS_SHM__CLOSED_FD;
        pShm->pName = nullptr;
        return MOS_RC__ERROR;
    }
    // Adopts the size of an existing object. It must fit the 32-bit memSize: 4 GiB (0x100000000)
    // would be cut to 0 by the cast, so it is refused.
    if (memSize == 0) {
        struct stat info;
        if (fstat(pShm->shmFD, &info) != 0 || info.st_size <= 0 || (UINT64)info.st_size > 0xFFFFFFFFULL) {
            return mosShm_FailCreate(pShm, bCreatedHere);
        }
        memSize = (UINT32)info.st_size;
    }
    // Applies to existing objects too: a smaller memSize cuts off the data beyond it, a larger one
    // adds zero bytes.
    if (ftruncate(pShm->shmFD, memSize) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "ftruncate failed, errno %u, size %u\n", (UINT32)errno, memSize);
        return mosShm_FailCreate(pShm, bCreatedHere);
    }
    pShm->memSize = memSize;
    return MOS_RC__SUCCESS;
}

Mos_RC mosShm_Map(MosShm *pShm, BOOL bLock)
{
    MOS_ASSERT(pShm->shmFD != -1);
    MOS_ASSERT(pShm->memSize != 0);
    MOS_ASSERT(pShm->pMem == nullptr);
    int flags = MAP_SHARED | (bLock == 1 ? MAP_LOCKED : 0);
    void *pMem = mmap(nullptr, pShm->memSize, PROT_READ | PROT_WRITE, flags, pShm->shmFD, 0);
    if (pMem == MAP_FAILED) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mmap failed, name %s, errno %u, size %u\n", pShm->pName, (UINT32)errno,
                  pShm->memSize);
        return MOS_RC__ERROR;
    }
    pShm->pMem = pMem;
    return MOS_RC__SUCCESS;
}

void mosShm_Unmap(MosShm *pShm)
{
    MOS_ASSERT(pShm->pMem != nullptr);
    int ret = munmap(pShm->pMem, pShm->memSize);
    MOS_ASSERT(ret == 0);
    pShm->pMem = nullptr;
    // With the size gone, mosShm_Map asserts on this record until mosShmUmt_Create has filled it
    // again.
    pShm->memSize = 0;
}

void mosShm_Close(MosShm *pShm)
{
    if (pShm->pMem != nullptr) {
        mosShm_Unmap(pShm);
    }
    MOS_ASSERT(pShm->shmFD != -1);
    mosShm_CloseFd(pShm);
}

void mosShmUmt_Destroy(MosShm *pShm)
{
    if (pShm->shmFD != MOS_SHM__CLOSED_FD) {
        mosShm_Close(pShm);
    }
    // mosShm_Close keeps pName, so a record closed earlier still gets its object removed; after a
    // failed create pName is NULL and nothing is removed.
    if (pShm->pName != nullptr) {
        (void)shm_unlink(pShm->pName);
    }
    memset(pShm, 0, sizeof(*pShm));
    // The zero left by memset is a valid descriptor number, which a second destroy would close.
    pShm->shmFD = MOS_SHM__CLOSED_FD;
}
