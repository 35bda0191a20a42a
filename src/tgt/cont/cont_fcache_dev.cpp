/*
 * Keeps the registered flash-cache devices of a server and the header on each device that marks it
 * as that server's. Adding a device puts it on the manager's list, publishes it in the object
 * registry and then writes its header. Removal runs from the registry through the header to the
 * list, and frees the object last. Header reads and writes go through a temporary PhyDev and File
 * that exist for one operation. A mark-and-sweep pass drops the devices that a new configuration
 * no longer names, and the remaining functions copy device data and media records out under the
 * matching lock.
 */
#include "cont/cont_fcache_dev.h"

#include <strings.h>

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_list.h"
#include "file/file.h"
#include "mos_assert.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_FCACHE_DEV__LOCK_ID 0

void contFcacheDevMngr_Init(ContFcacheDevMngr *pMngr)
{
    // The zeroed anchor serves as the empty list; no other list setup is done here.
    memset(static_cast<void *>(pMngr), 0, sizeof(*pMngr));
    mosFastlock_Create(&pMngr->fastlock, CONT_FCACHE_DEV__LOCK_ID);
}

ContFcacheDev *cont_AcquireFcacheCacheDev(Cont *pCont, FcacheDevId id)
{
    return static_cast<ContFcacheDev *>(contObj_Acquire(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE));
}

void cont_ReleaseFcacheCacheDev(Cont *pCont, FcacheDevId id)
{
    contObj_Release(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE);
}

FcacheDevId contDev_GetTgtCacheDevIdFromDriverHandle(Cont *pCont, UINT64 handle)
{
    // Stays 0 when no device matches, so 0 cannot serve as the id of a real device for callers of
    // this lookup.
    FcacheDevId found = 0;
    // Lock order is the manager's fastlock first, then a device's fastLock. Code that holds a
    // device's fastLock must not ask for the manager's, or it can deadlock with this walk.
    MosFastlockGuard guard(&pCont->fcacheDevMngr.fastlock);
    contList_ForEach(&pCont->fcacheDevMngr.objAnchor, &ContFcacheDev::listNode, [&](ContFcacheDev *p) {
        MosFastlockGuard devGuard(&p->fastLock);
        // A match does not end the walk. If two devices carried the same handle, the one visited
        // later would decide the result.
        if (p->cacheDevData.fcacheDriverHandle == handle) {
            found = p->cacheDevData.tgtCacheDevId;
        }
    });
    return found;
}

Mos_RC contFcacheDev_ValidateNoOtherSignatures(Cont *pCont, FcacheDevId devId, const CHAR_A *pPath,
                                              BOOL bForceDeviceTakeover)
{
    const Mos_RC rc =
        contDev_ValidateNoOtherSignatures(pCont, devId, pPath, bForceDeviceTakeover, CONT_OBJ_TYPE__FCACHE);
    // Only the general I/O error is translated, so the caller can tell a flash-cache device from a
    // data device; every other result passes through unchanged.
    return rc == MOS_RC__TGT_ADD_DEV_IO_ERROR ? MOS_RC__TGT_ADD_FCACHE_DEV_IO_ERROR : rc;
}

// ---- The header -----------------------------------------------------------------------

// A private device-layer object with its File, for one header operation.
struct ContFcacheHeaderIo {
    PhyDev *pPhyDev = nullptr;
    File *pFile = nullptr;
    // Set only after file_Open succeeded, and tells contFcacheDev_IoClose whether file_Close is
    // due.
    BOOL bOpen = FALSE;
};

// Prepares a File and a PhyDev bound to it, so that the phyDev header functions can work on a path
// without touching the container's own device objects. It frees nothing on failure: the caller
// runs contFcacheDev_IoClose after either result. The reason for a FALSE is left in *pRc.
static BOOL contFcacheDev_IoOpen(Cont *pCont, ContFcacheHeaderIo *pIo, const CHAR_A *pPath, Mos_RC *pRc)
{
    pIo->pPhyDev = static_cast<PhyDev *>(MOS_MEM_MALLOC_CAN_FAIL(phyDev_GetStructSize()));
    pIo->pFile = static_cast<File *>(MOS_MEM_MALLOC_CAN_FAIL(file_GetStructSize()));
    if (pIo->pPhyDev == nullptr || pIo->pFile == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "failed to allocate %u bytes",
                  phyDev_GetStructSize() + file_GetStructSize());
        *pRc = MOS_RC__NO_MEMORY;
        return FALSE;
    }
    memset(static_cast<void *>(pIo->pPhyDev), 0, phyDev_GetStructSize());
    file_Init(pIo->pFile, pCont, nullptr);
    // The header functions are given only the PhyDev, so it must know its File before the first
    // read or write.
    phyDev_SetFile(pIo->pPhyDev, pIo->pFile);
    *pRc = file_Open(pIo->pFile, pPath, phyMultiDev_GetAsyncIO(&pCont->phy.multiDev));
    if (*pRc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "failed to open file: path=%s, %s", pPath, mosRC_GetStr(*pRc));
        return FALSE;
    }
    pIo->bOpen = TRUE;
    return TRUE;
}

// Undoes contFcacheDev_IoOpen in reverse. After a failed file_Open the File was initialised but
// never opened, so file_Close is skipped while file_Destroy and the free still happen.
static void contFcacheDev_IoClose(ContFcacheHeaderIo *pIo)
{
    if (pIo->pFile != nullptr) {
        if (pIo->bOpen) {
            file_Close(pIo->pFile);
        }
        file_Destroy(pIo->pFile);
        mos_MemFree(pIo->pFile);
    }
    if (pIo->pPhyDev != nullptr) {
        mos_MemFree(pIo->pPhyDev);
    }
}

// Writes the header that claims the device for this server and reduces failures to three results:
// no memory is passed on as it is, any other opening failure becomes the open error, and any write
// failure becomes the I/O error. The detailed code survives only in the trace.
static Mos_RC contFcacheDevMngr_WriteDeviceHeader(Cont *pCont, FcacheDevId devId, const CHAR_A *pPath)
{
    ContFcacheHeaderIo io;
    Mos_RC rc = MOS_RC__SUCCESS;
    if (!contFcacheDev_IoOpen(pCont, &io, pPath, &rc)) {
        contFcacheDev_IoClose(&io);
        return rc == MOS_RC__NO_MEMORY ? rc : MOS_RC__TGT_ADD_FCACHE_DEV_OPEN_ERROR;
    }
    // Starts from zeros, so fields that the builder does not set reach the device as zero.
    PhyDevHeader header = {};
    phyDev_BuildFcachePhyDevHeader(pCont, &header, devId);
    rc = phyDev_WriteHeader(io.pPhyDev, &header);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "write header to file: path=%s, %s", pPath, mosRC_GetStr(rc));
    // Closed before the result is examined, so the success and failure paths both release the File
    // and the PhyDev.
    contFcacheDev_IoClose(&io);
    if (rc != MOS_RC__SUCCESS) {
        return MOS_RC__TGT_ADD_FCACHE_DEV_IO_ERROR;
    }
    // The device map is reloaded only once the new header has been written and the private File
    // closed.
    phy_ReloadDevMap(&pCont->phy, pCont, nullptr);
    return MOS_RC__SUCCESS;
}

// Decides whether a header belongs to the given server and device. Version and both signatures
// must match in any case, while a 0 for tgtId or devId switches off that one comparison. For
// example, tgtId 0 with devId 7 accepts device 7 of any server, and tgtId 3 with devId 7 accepts
// only a header that carries both numbers.
Mos_RC contFcacheDevMngr_ValidateDeviceHeaderIntrn(const PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId)
{
    // The header is not looked at when both I/O switches are off. One of them being on is enough
    // to require a real match.
    if (!tgtInitParam_G.bPhyDevIoEnabled && !tgtInitParam_G.bPhyDevIoEnabledMd) {
        return MOS_RC__SUCCESS;
    }
    if (pHeader->devVersion == PHY_DEV__STRUCT_VERSION && pHeader->sigStart == PHY_DEV__SIGNATURE &&
        pHeader->sigEnd == PHY_DEV__SIGNATURE && (tgtId == 0 || pHeader->tgtId == tgtId) &&
        (devId == 0 || pHeader->devId == devId)) {
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "Wrong device ,disk signature %lx (expected %lx) ,version %lu (expected %lu) ,comb size %u "
              "(expected %u) ,tgt id %lx (expected %lx) ,dev id %lx (expected %lx)",
              (unsigned long)pHeader->sigStart, (unsigned long)PHY_DEV__SIGNATURE, (unsigned long)pHeader->devVersion,
              (unsigned long)PHY_DEV__STRUCT_VERSION, pHeader->combSizeInLbs, 0u, (unsigned long)pHeader->tgtId,
              (unsigned long)tgtId, (unsigned long)pHeader->devId, (unsigned long)devId);
    return MOS_RC__ERROR;
}

// Erases the ownership header when a device is given up. It returns nothing, so removal goes on
// even if the device cannot be opened, read or written. The header is read back and checked first:
// if another server or another device id has claimed the disk since, its header must survive.
static void contFcacheDevMngr_CleanDeviceHeader(Cont *pCont, FcacheDevId devId, const CHAR_A *pPath)
{
    ContFcacheHeaderIo io;
    Mos_RC rc = MOS_RC__SUCCESS;
    if (contFcacheDev_IoOpen(pCont, &io, pPath, &rc)) {
        PhyDevHeader header = {};
        if (phyDev_ReadHeader(io.pPhyDev, &header) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Io error");
        } else if (contFcacheDevMngr_ValidateDeviceHeaderIntrn(&header, cont_GetTgtId(pCont), devId) ==
                   MOS_RC__SUCCESS) {
            // Reached only after the header just read has passed the check against this server's
            // id and devId.
            rc = phyDev_WriteZeroHeaderAndCounters(io.pPhyDev);
            if (rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "failed to write zero header to file: path=%s, %s",
                          pPath, mosRC_GetStr(rc));
                contFcacheDev_IoClose(&io);
                return;
            }
        }
        contFcacheDev_IoClose(&io);
        phy_ReloadDevMap(&pCont->phy, pCont, nullptr);
        return;
    }
    contFcacheDev_IoClose(&io);
}

// ---- Objects ------------------------------------------------------------------------------

static void contFcacheDevMngr_ObjInit(ContFcacheDevMngr *pMngr, Cont *pCont, ContFcacheDev *pDev, FcacheDevId id,
                                      const CHAR_A *pPath, UINT64 driverHandle)
{
    memset(static_cast<void *>(pDev), 0, sizeof(*pDev));
    pDev->pCont = pCont;
    pDev->cacheDevData.tgtCacheDevId = id;
    pDev->cacheDevData.fcacheDriverHandle = driverHandle;
    // Copies at most FCACHE__PATH_LEN - 1 characters. The last byte keeps its zero from the
    // memset, so the stored path is terminated even when pPath is longer.
    strncpy(pDev->cacheDevData.cacheDevPath, pPath, FCACHE__PATH_LEN - 1);
    mosFastlock_Create(&pDev->fastLock, CONT_FCACHE_DEV__LOCK_ID);
    TGT_PROBO__REG_OBJ(fcacheDevObjType, &pDev->proboObj);
    // Linking comes last, because a list walk may take the device's fastLock and read its data as
    // soon as the node is on the list.
    MosFastlockGuard guard(&pMngr->fastlock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pMngr->objAnchor, &pDev->listNode);
}

// Takes the device apart but leaves the memory to the caller. It must already be out of the
// registry, so that no lookup by id can still reach it.
static void contFcacheDevMngr_ObjDestroy(ContFcacheDevMngr *pMngr, ContFcacheDev *pDev)
{
    {
        // Unlinking comes first and in its own scope. List walks take a device's fastLock while
        // holding the manager's fastlock, so once this block ends no walk can be using the lock
        // that is destroyed below.
        MosFastlockGuard guard(&pMngr->fastlock);
        MOS_DLIST__REMOVE_NODE(&pMngr->objAnchor, &pDev->listNode);
    }
    TGT_PROBO__UNREG_OBJ(fcacheDevObjType, &pDev->proboObj);
    mosFastlock_Destroy(&pDev->fastLock);
    memset(static_cast<void *>(pDev), 0, sizeof(*pDev));
}

// A registered device named again: unmarked and MOS_RC__ALREADY_EXISTS when
// the sweep had marked it or handle and path match; another handle or path
// is a second device claiming the id.
static Mos_RC contFcacheDev_NamedAgain(ContFcacheDev *pDev, const CHAR_A *pPath, UINT64 driverHandle)
{
    MosFastlockGuard guard(&pDev->fastLock);
    // For a marked device the comparison is skipped and the stored handle and path are kept as
    // they were. For an unmarked one both must agree: the same path written in other letter case
    // passes, but the same path with another handle is refused.
    if (!pDev->bMark && (pDev->cacheDevData.fcacheDriverHandle != driverHandle ||
                         strncasecmp(pDev->cacheDevData.cacheDevPath, pPath, FCACHE__PATH_LEN) != 0)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
                  "Cache device %lx named with path %s handle %lx, known as %s handle %lx",
                  (unsigned long)pDev->cacheDevData.tgtCacheDevId, pPath, (unsigned long)driverHandle,
                  pDev->cacheDevData.cacheDevPath, (unsigned long)pDev->cacheDevData.fcacheDriverHandle);
        return MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER;
    }
    pDev->bMark = FALSE;
    return MOS_RC__ALREADY_EXISTS;
}

// Registers a device and then writes its header. The registry decides between the two cases: an id
// already present is only checked and unmarked, without any header I/O, while a new id goes
// through building, publication and the header write.
Mos_RC contFcacheDevMngr_AddCacheDev(Cont *pCont, FcacheDevId id, const CHAR_A *pPath, UINT64 driverHandle)
{
    MOS_ASSERT_DESC(pPath != nullptr, "flash-cache device without a name");
    // Allocated first: between a start that finds nothing and the
    // publication nothing may wait.
    ContFcacheDev *pFresh = static_cast<ContFcacheDev *>(MOS_MEM_CALLOC(sizeof(ContFcacheDev)));
    // A non-null result is the registered object, held with its write lock until the release
    // below. Null means this call now has to complete the add with contObj_AddSyncDone and
    // contObj_AddDone.
    void *pExisting = contObj_AddStart(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE);
    if (pExisting != nullptr) {
        // The id was already registered, so the object allocated in advance is not needed.
        mos_MemFree(pFresh);
        const Mos_RC rc = contFcacheDev_NamedAgain(static_cast<ContFcacheDev *>(pExisting), pPath, driverHandle);
        contObj_ReleaseWriteLock(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE);
        return rc;
    }
    contFcacheDevMngr_ObjInit(&pCont->fcacheDevMngr, pCont, pFresh, id, pPath, driverHandle);
    // The object must be completely built by now, since this call hands it to the registry where
    // others can find it.
    contObj_AddSyncDone(&pCont->objs, &pFresh->accessLock, id, CONT_OBJ_TYPE__FCACHE, pFresh, &pFresh->hashRecord);
    contObj_AddDone(&pCont->objs, &pFresh->accessLock, id, CONT_OBJ_TYPE__FCACHE);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add cache device, FcacheDevId(%lu),FcacheDevPath(%s)",
              (unsigned long)id, pPath);
    // Device I/O starts only after the add has been completed. A failure is reported but not
    // rolled back; a caller that does not want to keep such a device has to remove it with
    // contFcacheDevMngr_RemCacheDev.
    return contFcacheDevMngr_WriteDeviceHeader(pCont, id, pPath);
}

// Shared removal path. bRollback matters only when the id is not registered: a rollback asserts,
// because it undoes an add that must have happened, while a plain removal just reports
// MOS_RC__NOT_FOUND.
static Mos_RC contFcacheDevMngr_RemCacheDevIntern(Cont *pCont, FcacheDevId id, BOOL bRollback)
{
    // Taking the object out of the registry comes first, so nobody can acquire it by id while its
    // header is erased and its memory released.
    ContFcacheDev *pDev = static_cast<ContFcacheDev *>(contObj_Rem(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE));
    if (pDev == nullptr) {
        MOS_ASSERT_DESC(!bRollback, "rollback of a flash-cache device not registered");
        return MOS_RC__NOT_FOUND;
    }
    CHAR_A path[FCACHE__PATH_LEN] = {};
    memcpy(path, pDev->cacheDevData.cacheDevPath, FCACHE__PATH_LEN - 1);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Remove cache device, FcacheDevId(%lu),FcacheDevPath(%s)",
              (unsigned long)id, path);
    // The device is still on the manager's list during this I/O, so counts and path listings
    // include it until contFcacheDevMngr_ObjDestroy unlinks it.
    contFcacheDevMngr_CleanDeviceHeader(pCont, id, path);
    contFcacheDevMngr_ObjDestroy(&pCont->fcacheDevMngr, pDev);
    mos_MemFree(pDev);
    return MOS_RC__SUCCESS;
}

Mos_RC contFcacheDevMngr_RemCacheDev(Cont *pCont, FcacheDevId id)
{
    return contFcacheDevMngr_RemCacheDevIntern(pCont, id, FALSE);
}

// Mark and sweep: mark every listed device, unmark those named in pIds, remove what is still
// marked. With devices 1, 2 and 3 registered and ids 1 and 3 given, only 2 is removed. With count
// 0 pIds is not read and every device goes.
void contFcacheDevMngr_RemUnusedCacheDev(Cont *pCont, const FcacheDevId *pIds, UINT32 count)
{
    ContFcacheDevMngr *pMngr = &pCont->fcacheDevMngr;
    {
        MosFastlockGuard guard(&pMngr->fastlock);
        contList_ForEach(&pMngr->objAnchor, &ContFcacheDev::listNode, [](ContFcacheDev *p) { p->bMark = TRUE; });
    }
    for (UINT32 i = 0; i < count; i++) {
        ContFcacheDev *pDev =
            static_cast<ContFcacheDev *>(contObj_AcquireReadLock(&pCont->objs, pIds[i], CONT_OBJ_TYPE__FCACHE));
        // An id that is not registered is skipped; this function never adds devices.
        if (pDev != nullptr) {
            {
                MosFastlockGuard guard(&pDev->fastLock);
                pDev->bMark = FALSE;
            }
            contObj_ReleaseReadLock(&pCont->objs, pIds[i], CONT_OBJ_TYPE__FCACHE);
        }
    }
    // Removes one device per turn and searches again from the list, since the list may change
    // while the lock is free. Each removal takes a marked device off the list, which brings the
    // loop to its end.
    for (;;) {
        FcacheDevId id = 0;
        {
            MosFastlockGuard guard(&pMngr->fastlock);
            ContFcacheDev *pMarked =
                contList_RotateToMarked(&pMngr->objAnchor, &ContFcacheDev::listNode, &ContFcacheDev::bMark);
            if (pMarked == nullptr) {
                return;
            }
            // Only the id leaves the locked block. The removal takes the same fastlock to unlink
            // the device and does device I/O, so it must run after the guard has been released.
            id = pMarked->cacheDevData.tgtCacheDevId;
        }
        const Mos_RC rc = contFcacheDevMngr_RemCacheDevIntern(pCont, id, FALSE);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "unused flash-cache device not removed");
    }
}

UINT32 contFcacheDevMngr_GetCount(ContFcacheDevMngr *pMngr)
{
    MosFastlockGuard guard(&pMngr->fastlock);
    return MOS_DLIST__GET_COUNT(&pMngr->objAnchor);
}

UINT16 contFcacheDevMngr_GetPaths(ContFcacheDevMngr *pMngr, FcacheDevId *pIds, CHAR_A (*pPaths)[FCACHE__PATH_LEN],
                                  UINT32 maxDevs)
{
    UINT16 n = 0;
    MosFastlockGuard guard(&pMngr->fastlock);
    contList_ForEach(&pMngr->objAnchor, &ContFcacheDev::listNode, [&](ContFcacheDev *p) {
        // Once the arrays are full the walk continues without writing. With five devices and
        // maxDevs 3, the first three are copied and 3 is returned.
        if (n < maxDevs) {
            pIds[n] = p->cacheDevData.tgtCacheDevId;
            memcpy(pPaths[n], p->cacheDevData.cacheDevPath, FCACHE__PATH_LEN);
            n++;
        }
    });
    return n;
}

void contFcacheDev_GetData(ContFcacheDev *pDev, FcacheFlashDev *pData)
{
    // Copying under the lock keeps the handle, id and path of one moment together while another
    // thread fills the data.
    MosFastlockGuard guard(&pDev->fastLock);
    *pData = pDev->cacheDevData;
}

void contFcacheDev_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The query receives only the embedded proboObj, and the enclosing device is computed from its
    // position in the structure.
    ContFcacheDev *pDev = MOS_START_OF_STRUCT(pObj, ContFcacheDev, proboObj);
    contFcacheDev_GetData(pDev, static_cast<FcacheFlashDev *>(pData));
}

// ---- Media metadata ---------------------------------------------------------------------------------

BOOL contFcacheDevMngr_SetMetadata(struct _Cont *pCont, FcacheDevId id, const MosMedia_Metadata *pMetadata)
{
    // Media records are protected by the access lock, not by fastLock: this writer excludes the
    // two readers below, which take the read lock.
    ContFcacheDev *pDev =
        static_cast<ContFcacheDev *>(contObj_AcquireWriteLock(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE));
    if (pDev == nullptr) {
        return FALSE;
    }
    pDev->cacheDevMetadata = *pMetadata;
    contObj_ReleaseWriteLock(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE);
    return TRUE;
}

// Works in two steps, first collecting ids under the list lock and then reading each device under
// its own read lock. A device may therefore disappear in between, which the second step allows
// for.
RudTgt_DevMetadata *contFcacheDevMngr_GetMetadata(ContFcacheDevMngr *pMngr, struct _Cont *pCont,
                                                  UINT16 *pNumFcacheDevs)
{
    *pNumFcacheDevs = 0;
    // The control keeps at most FCACHE__MAX_CACHE_DEVS devices.
    FcacheDevId ids[FCACHE__MAX_CACHE_DEVS];
    UINT16 n = 0;
    {
        // The guard ends with this block, so that no device's access lock is requested while the
        // list is locked.
        MosFastlockGuard guard(&pMngr->fastlock);
        contList_ForEach(&pMngr->objAnchor, &ContFcacheDev::listNode, [&](ContFcacheDev *p) {
            if (n < FCACHE__MAX_CACHE_DEVS) {
                ids[n++] = p->cacheDevData.tgtCacheDevId;
            }
        });
    }
    if (n == 0) {
        return nullptr;
    }
    RudTgt_DevMetadata *pArr =
        static_cast<RudTgt_DevMetadata *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(RudTgt_DevMetadata) * n));
    if (pArr == nullptr) {
        return nullptr;
    }
    memset(static_cast<void *>(pArr), 0, sizeof(RudTgt_DevMetadata) * n);
    for (UINT16 i = 0; i < n; i++) {
        ContFcacheDev *pDev =
            static_cast<ContFcacheDev *>(contObj_AcquireReadLock(&pCont->objs, ids[i], CONT_OBJ_TYPE__FCACHE));
        // A device removed since the ids were collected leaves its record zeroed, and the count is
        // not reduced. With ids 4, 6 and 9 and device 6 gone, the caller gets three records, the
        // second with devId 0, and has to skip that one.
        if (pDev == nullptr) {
            continue;
        }
        pArr[i].devId = ids[i];
        pArr[i].constMetadata = pDev->cacheDevMetadata.constMetadata;
        pArr[i].infrequentMetadata = pDev->cacheDevMetadata.infrequentMetadata;
        contObj_ReleaseReadLock(&pCont->objs, ids[i], CONT_OBJ_TYPE__FCACHE);
    }
    *pNumFcacheDevs = n;
    return pArr;
}

// Copies only the frequently refreshed part, which contFcacheDevMngr_GetMetadata leaves out of its
// records.
BOOL contFcacheDevMngr_GetFrequentMetadata(struct _Cont *pCont, FcacheDevId id, MosMedia_FrequentMetadata *pOut)
{
    ContFcacheDev *pDev =
        static_cast<ContFcacheDev *>(contObj_AcquireReadLock(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE));
    if (pDev == nullptr) {
        return FALSE;
    }
    *pOut = pDev->cacheDevMetadata.frequentMetadata;
    contObj_ReleaseReadLock(&pCont->objs, id, CONT_OBJ_TYPE__FCACHE);
    return TRUE;
}
