/*
 * Runs the block devices of one container from set-up to teardown. A ContDev starts out listed
 * with its own scan uthread, enters service when contDev_Add opens its file and sets pPhyDev, and
 * leaves service through contDev_Rem before it is destroyed. The manager's fastlock guards the
 * device list for single steps, while itrRwLock held for read keeps devices from being unlinked
 * during a walk; work that outlives a walk holds a registry reference by id instead. Errors and
 * slow I/O seen on a device are reported to the manager as RUD requests, and a device's combs sit
 * on two lists, one for scanning and one for cleaning.
 */
#include "cont/cont_dev.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_list.h"
#include "mos_assert.h"
#include "probo/tgt_probo.h"
#include "usr/mos_debug.h"
#include "rcache/rcache.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_DEV__LOCK_ID 0
#define CONT_DEV__RUD_RECV_GROUP CONT_NET__RECV_GROUP__RUD_CONTROL

// ---- Error word -----------------------------------------------------------------------

static std::atomic_ref<UINT32> contDev_ErrorWord(ContDev *pDev)
{
    // While an atomic_ref to an object exists, the object may be accessed only through such
    // references. New code must therefore reach deviceErrorState through here and not by a plain
    // read or write.
    return std::atomic_ref<UINT32>(pDev->deviceErrorState);
}

ContDevState contDev_GetErrorState(ContDev *pDev)
{
    return contDev_ErrorWord(pDev).load();
}

// Wipes the whole word, notify bit included, so a report still waiting to be sent again is dropped
// together with the error bits. The next error then counts as a new one and arms the notification
// afresh.
void contDev_ClearErrorState(ContDev *pDev)
{
    contDev_ErrorWord(pDev).store(0);
}

// The notify bit is masked out because it says nothing about the device's health: it only records
// that a report is still owed to the manager.
BOOL contDev_IsDeviceInError(ContDev *pDev)
{
    return (contDev_GetErrorState(pDev) & (CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR)) != 0;
}

BOOL contDev_IsInWriteError(ContDev *pDev)
{
    return (contDev_GetErrorState(pDev) & CONT_DEV_STATE__WRITE_ERROR) != 0;
}

Mos_RC contDev_SendDeviceError(ContDev *pDev, struct _Cont *pCont, BOOL bReadError, BOOL bWriteError)
{
    // Success is returned although nothing was sent, so that contDev_NotifyIfArmed does not arm
    // the bit again and keep retrying while the container goes down.
    if (pCont->bWasShutdownCalled) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Skipping device error notification due to shutdown process");
        return MOS_RC__SUCCESS;
    }
    RudTgtReq_UpdateDevState rec = {};
    rec.devId = pDev->devId;
    rec.bReadError = bReadError ? 1 : 0;
    rec.bWriteError = bWriteError ? 1 : 0;
    const Mos_RC rc =
        contRud_SendRequest(pCont, RUD_MSG_TYPE__UPDATE_DEV_STATE, CONT_DEV__RUD_RECV_GROUP, &rec, sizeof(rec));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx error state read %u write %u sent: %s",
              (unsigned long)pDev->devId, rec.bReadError, rec.bWriteError, mosRC_GetStr(rc));
    return rc;
}

// Clears an armed notify bit and sends; arms it again when the manager did
// not take the report. Only the sender that cleared the bit sends.
static void contDev_NotifyIfArmed(ContDev *pDev, struct _Cont *pCont)
{
    std::atomic_ref<UINT32> word = contDev_ErrorWord(pDev);
    // fetch_and hands back the word as it was before the bit was cleared, so when several callers
    // race here exactly one finds the bit set and the others return.
    const UINT32 before = word.fetch_and(~CONT_DEV_STATE__NOTIFY_NEEDED);
    if ((before & CONT_DEV_STATE__NOTIFY_NEEDED) == 0) {
        return;
    }
    // The word is read again instead of using before, so that error bits added since the exchange
    // go out with this report. An error raised after this load arms the bit itself and is sent by
    // its own caller.
    const UINT32 now = word.load();
    const Mos_RC rc = contDev_SendDeviceError(pDev, pCont, (now & CONT_DEV_STATE__READ_ERROR) != 0,
                                              (now & CONT_DEV_STATE__WRITE_ERROR) != 0);
    if (rc != MOS_RC__SUCCESS) {
        // The owed report is recorded again; it goes out with the next
        // contDev_SendDeviceErrorIfNeeded or contDev_UpdateDeviceError on this device.
        word.fetch_or(CONT_DEV_STATE__NOTIFY_NEEDED);
    }
}

// Adds error bits and reports them once. If the word holds READ and WRITE comes in, it becomes
// READ, WRITE and NOTIFY in one exchange and a report is sent. If READ comes in again, the word is
// left alone, yet the notify step still runs and so retries a report that failed earlier. Bits are
// only added here; contDev_ClearErrorState takes them away.
void contDev_UpdateDeviceError(ContDev *pDev, struct _Cont *pCont, ContDevState newState)
{
    const UINT32 errorBits = newState & (CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR);
    std::atomic_ref<UINT32> word = contDev_ErrorWord(pDev);
    UINT32 old = word.load();
    // A failed exchange reloads old, so the loop ends without a write when another caller has set
    // the same bits in the meantime. The weak form may also fail for no reason, which is one more
    // cause for looping.
    while ((old & errorBits) != errorBits) {
        if (word.compare_exchange_weak(old, old | errorBits | CONT_DEV_STATE__NOTIFY_NEEDED)) {
            break;
        }
    }
    contDev_NotifyIfArmed(pDev, pCont);
}

void contDev_SendDeviceErrorIfNeeded(ContDev *pDev)
{
    contDev_NotifyIfArmed(pDev, pDev->pCont);
}

BOOL contDev_CheckDevAfterError(ContDev *pDev)
{
    return pDev->pPhyDev != nullptr && phyDev_CheckDevAfterError(pDev->pPhyDev);
}

// ---- Manager -----------------------------------------------------------------------------

static void contDev_InitBinarySem(MosUmt_Sem *pSem)
{
    // Semaphores used as signals, such as scanSleepSem, get only the init and so start with
    // nothing to take. The unit added here turns this one into a lock: the first taker passes and
    // the next finds it held until the unit is given back.
    mosUmtSem_Init(pSem);
    mosUmtSem_Inc(pSem, 1);
}

// The memset does part of the set-up: it leaves devAnchor as an empty list and bIsLowThresh and
// bDiskTestInProg as FALSE, and no later step sets them. It must stay ahead of the lock and
// semaphore inits, which it would otherwise wipe.
void contDevMngr_Init(ContDevMngr *pDevMngr, struct _Cont *pCont)
{
    memset(static_cast<void *>(pDevMngr), 0, sizeof(*pDevMngr));
    pDevMngr->pCont = pCont;
    mosFastlock_Create(&pDevMngr->fastlock, CONT_DEV__LOCK_ID);
    pDevMngr->pEmptyBuff = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(CONT_DEV__EMPTY_BUFF_BYTES));
    memset(pDevMngr->pEmptyBuff, 0, CONT_DEV__EMPTY_BUFF_BYTES);
    contDev_InitBinarySem(&pDevMngr->addRemDevSem);
    mosUmtRWLock_Init(&pDevMngr->itrRwLock);
    contDev_InitBinarySem(&pDevMngr->longIoSem);
    // Starts the interval for unforced slow-I/O checks now, so the first of them does its work
    // only after a full notify threshold has passed.
    pDevMngr->lastLongIoTestTick = mosTicks_GetCurrentTick();
}

// Every device must have gone through contDevMngr_DevDestroy before, because the list is not
// emptied here, only asserted to be empty.
void contDevMngr_Destroy(ContDevMngr *pDevMngr)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pDevMngr->devAnchor), "devices left at destroy");
    mosUmtSem_Destroy(&pDevMngr->longIoSem);
    mosUmtRWLock_Destroy(&pDevMngr->itrRwLock);
    mosUmtSem_Destroy(&pDevMngr->addRemDevSem);
    mos_FreePageAligned(pDevMngr->pEmptyBuff);
    mosFastlockBase_Destroy(&pDevMngr->fastlock);
    memset(static_cast<void *>(pDevMngr), 0, sizeof(*pDevMngr));
}

// The number may be out of date on return, as contDevMngr_DevInit adds under fastlock alone. A
// caller that holds itrRwLock for read can rely on it not shrinking through a locking destroy, but
// it may still grow.
UINT32 contDevMngr_GetDevCount(ContDevMngr *pDevMngr)
{
    mosFastlock_Acquire(&pDevMngr->fastlock);
    const UINT32 n = MOS_DLIST__GET_COUNT(&pDevMngr->devAnchor);
    mosFastlock_Release(&pDevMngr->fastlock);
    return n;
}

// First half of a batched walk: mark all devices, then call contDevMngr_TakeMarkedIds until it
// returns 0. With 5 devices and room for 2 ids the calls return 2, 2, 1 and 0. No lock is held
// between the calls, and a device added meanwhile comes in unmarked, so it does not prolong the
// walk.
void contDevMngr_MarkAllDevs(ContDevMngr *pDevMngr)
{
    mosFastlock_Acquire(&pDevMngr->fastlock);
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pDevMngr->devAnchor); pNode != nullptr;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        contList_Owner(pNode, &ContDev::listNode)->bMark = TRUE;
    }
    mosFastlock_Release(&pDevMngr->fastlock);
}

// Taking an id clears its mark, and the loop stops once pIds is full, so the remaining marks wait
// for the next call. An id may belong to a device destroyed since, so callers have to look it up
// again.
UINT32 contDevMngr_TakeMarkedIds(ContDevMngr *pDevMngr, UINT64 *pIds, UINT32 maxIds)
{
    UINT32 n = 0;
    mosFastlock_Acquire(&pDevMngr->fastlock);
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pDevMngr->devAnchor); pNode != nullptr && n < maxIds;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        ContDev *pDev = contList_Owner(pNode, &ContDev::listNode);
        if (pDev->bMark) {
            pDev->bMark = FALSE;
            pIds[n++] = pDev->devId;
        }
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    return n;
}

// Takes a plain UINT32 so that a value from a request can be checked before it is cast to the
// enum. The range test relies on the valid flavors lying without gaps between OFF and
// READ_AND_COMPARE.
static BOOL contDev_IsScanFlavorValid(UINT32 scanFlavor)
{
    return scanFlavor >= TGT_SCAN_FLAVOR__OFF && scanFlavor <= TGT_SCAN_FLAVOR__READ_AND_COMPARE;
}

// Prepares the device and gives it a place on the manager's list; it is not in service until
// contDev_Add succeeds. The flavor is checked before contDev_Init, which asserts on a bad one
// instead of returning an error.
Mos_RC contDevMngr_DevInit(ContDevMngr *pDevMngr, ContDev *pDev, UINT64 devId, TgtBackgroundScanFlavor scanFlavor,
                           const MosOscCnt_CounterParams *pOscCntParams)
{
    if (!contDev_IsScanFlavorValid(scanFlavor)) {
        return MOS_RC__INVALID;
    }
    contDev_Init(pDevMngr->pCont, pDev, devId, scanFlavor, pOscCntParams);
    // The count is checked and the place taken under one lock, so that
    // additions running in parallel never pass the per-device arrays' size.
    mosFastlock_Acquire(&pDevMngr->fastlock);
    const BOOL bFull = MOS_DLIST__GET_COUNT(&pDevMngr->devAnchor) >= MAX_NUM_DEV_PER_TGT;
    if (!bFull) {
        MOS_DLIST__ADD_NODE_AT_TAIL(&pDevMngr->devAnchor, &pDev->listNode);
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    if (bFull) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx refused: %u devices already", (unsigned long)devId,
                  MAX_NUM_DEV_PER_TGT);
        // contDev_Init has already started the scan uthread and created the counters, so a refused
        // device needs the full destroy. It runs outside fastlock because it waits for that
        // uthread to end.
        contDev_Destroy(pDev);
        return MOS_RC__TOO_MANY_DEVICES;
    }
    return MOS_RC__SUCCESS;
}

// With bLock the write lock waits until no walk stands on the device, since contDevMngr_Next
// asserts that the node it steps from is still linked. A caller passing FALSE has to rule out such
// walks itself.
void contDevMngr_DevDestroy(ContDevMngr *pDevMngr, ContDev *pDev, BOOL bLock)
{
    if (bLock) {
        mosUmtRWLock_AcquireWriteLock(&pDevMngr->itrRwLock);
    }
    mosFastlock_Acquire(&pDevMngr->fastlock);
    MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pDev->listNode), "device not on the list");
    MOS_DLIST__REMOVE_NODE(&pDevMngr->devAnchor, &pDev->listNode);
    mosFastlock_Release(&pDevMngr->fastlock);
    if (bLock) {
        mosUmtRWLock_ReleaseWriteLock(&pDevMngr->itrRwLock);
    }
    // Done after both locks are released: the destroy waits for the scan uthread, which may be in
    // the middle of a comb, and walks over the other devices need not stand still for that.
    contDev_Destroy(pDev);
}

// ---- Object ---------------------------------------------------------------------------------

// Sleeps up to millis, woken early by the destroy; TRUE when the scan is to end.
static BOOL contDev_ScanSleep(ContDev *pDev, UINT32 millis)
{
    (void)mosUmtSem_DecTimed(&pDev->scanSleepSem, 1, millis);
    // The flag decides, not the result of the timed wait, so a timeout and an early wake are
    // handled alike.
    return pDev->bAbortScan;
}

// The first comb of the scan list taken off it, with a registry reference; NULL
// when the list is empty or its first comb is gone.
static ContComb *contDev_TakeFirstComb(ContDev *pDev)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pDev->combAnchor);
    // Only the id leaves the lock. A pointer to the comb could go stale as soon as the lock is
    // released, while an id that is gone is simply not found by the registry. The value 0 stands
    // for an empty list, so no listed comb may have that id.
    const CombId combId = pNode == nullptr ? 0 : contList_Owner(pNode, &ContComb::nodeInDevCombList)->combId;
    mosFastlock_Release(&pDev->addRemCombFastlock);
    if (combId == 0) {
        return nullptr;
    }
    // The registry is asked without addRemCombFastlock held; the reference it returns keeps the
    // comb in place during the scan, and the caller must release it.
    ContComb *pComb = static_cast<ContComb *>(contObj_Acquire(&pDev->pCont->objs, combId, CONT_OBJ_TYPE__COMB));
    if (pComb == nullptr) {
        return nullptr;
    }
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    // Tested again because the lock was released in between, and contDev_RemCombFromList may have
    // unlinked the comb by then.
    if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombList)) {
        MOS_DLIST__REMOVE_NODE(&pDev->combAnchor, &pComb->nodeInDevCombList);
    }
    mosFastlock_Release(&pDev->addRemCombFastlock);
    return pComb;
}

// One uthread per device: after a first wait, one comb a second, round robin
// from a random start, while the flavor asks for a scan and the manager link
// is alive; mirroring scans the comb.
static void contDev_BackgroundScan(void *pArg)
{
    ContDev *pDev = static_cast<ContDev *>(pArg);
    BOOL bEnd = contDev_ScanSleep(pDev, CONT_DEV__SCAN_FIRST_SLEEP_MS);
    while (!bEnd) {
        // This first loop waits until the device has a comb and then turns the list once by a
        // random amount, so that devices started together do not all begin with the comb at the
        // head.
        mosFastlock_Acquire(&pDev->addRemCombFastlock);
        const UINT32 n = MOS_DLIST__GET_COUNT(&pDev->combAnchor);
        if (n != 0) {
            const UINT64 r = (UINT64)lrand48();
            // lrand48 yields 0 to 2^31 - 1, so the product shifted by 31 lands in 0 to n - 1. With
            // n = 4, r = 2^30 gives 2 and the largest r gives 3. The 64-bit product keeps a large
            // n from overflowing.
            MOS_DLIST__SHIFT_FROM_HEAD_TO_TAIL(&pDev->combAnchor, (UINT32)((n * r) >> 31));
        }
        mosFastlock_Release(&pDev->addRemCombFastlock);
        if (n != 0) {
            break;
        }
        bEnd = contDev_ScanSleep(pDev, CONT_DEV__SCAN_ROUND_MS);
    }
    // The sleep is part of the condition, so each continue below passes through it as well. That
    // keeps a device with the scan off, a blocked link or an empty list from spinning.
    while (!bEnd && !contDev_ScanSleep(pDev, CONT_DEV__SCAN_ROUND_MS)) {
        if (pDev->scanFlavor == TGT_SCAN_FLAVOR__OFF || cont_IsRudBlocked(pDev->pCont)) {
            continue;
        }
        ContComb *pComb = contDev_TakeFirstComb(pDev);
        if (pComb == nullptr) {
            continue;
        }
        // Kept for the release at the end of the round, which goes by id.
        const CombId combId = pComb->combId;
        raidScan_Start(pDev->pCont, pDev, &pComb->raidComb, pDev->scanFlavor == TGT_SCAN_FLAVOR__READ_AND_COMPARE);
        mosFastlock_Acquire(&pDev->addRemCombFastlock);
        if (!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombList)) {
            // Putting the comb at the tail gives the round robin: the combs ahead of it get their
            // turn first.
            MOS_DLIST__ADD_NODE_AT_TAIL(&pDev->combAnchor, &pComb->nodeInDevCombList);
        }
        mosFastlock_Release(&pDev->addRemCombFastlock);
        contObj_Release(&pDev->pCont->objs, combId, CONT_OBJ_TYPE__COMB);
    }
    // The last use of pDev in this uthread. contDev_Destroy waits for this unit and then tears
    // down the semaphores and wipes the struct, so nothing that touches pDev may be added after
    // it.
    mosUmtSem_Inc(&pDev->waitForScanToEndSem, 1);
}

// Brings the device to a state where it can be listed but is not in service: the memset leaves
// pPhyDev null and both comb lists empty. pOscCntParams must point to two entries, the first for
// long I/Os and the second for long successful ones.
void contDev_Init(struct _Cont *pCont, ContDev *pDev, UINT64 devId, TgtBackgroundScanFlavor scanFlavor,
                  const MosOscCnt_CounterParams *pOscCntParams)
{
    memset(static_cast<void *>(pDev), 0, sizeof(*pDev));
    MOS_ASSERT_DESC(contDev_IsScanFlavorValid(scanFlavor), "scan flavor out of range");
    pDev->devId = devId;
    pDev->pCont = pCont;
    pDev->scanFlavor = scanFlavor;
    // This order ties three things together by index: the counter type, the field in counters and
    // the caller's entry in pOscCntParams. Changing one means changing all of them.
    const MosOscCnt_CounterType types[] = {MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS,
                                           MOS_OSC_CNT_TYPE__DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS};
    MosOscCnt_Counter *counters[] = {&pDev->longIoOscCnt, &pDev->longSuccessfulIoOscCnt};
    for (UINT32 i = 0; i < 2; i++) {
        MosOscCnt_CounterDescriptor desc = {};
        desc.type = types[i];
        desc.descriptorSize = 32;
        desc.OSCDesc.devDesc.devId = devId;
        const Mos_RC rc = mosOscCnt_Create(counters[i], &pOscCntParams[i], &desc);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "device counter not created");
    }
    mosUmtSem_Init(&pDev->waitForScanToEndSem);
    mosUmtSem_Init(&pDev->scanSleepSem);
    for (auto &pair : pDev->devBwc.bwcIoArray) {
        for (TgtBwc &bwc : pair) {
            tgtBwc_Init(&bwc);
        }
    }
    for (TgtBwc &bwc : pDev->devBwc.bwcBmArray) {
        tgtBwc_Init(&bwc);
    }
    file_Init(&pDev->file, pCont, pDev);
    mosFastlock_Create(&pDev->addRemCombFastlock, CONT_DEV__LOCK_ID);
    mosUmtRWLock_Init(&pDev->addRemCombRwLock);
    // Started last because the uthread uses the sleep semaphore, the comb list and its fastlock,
    // all of which have to be set up before it can run.
    HMosUmt_UThread h = mosUmt_CreateUThreadEx(contDev_BackgroundScan, pDev, nullptr, nullptr, FALSE,
                                               tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_BACKGROUND_SCAN));
    MOS_ASSERT_DESC(h != nullptr, "scan uthread not started");
}

// Ends the scan uthread first and then takes apart what it uses. The device-layer object is not
// removed here, so a device in service has to pass through contDev_Rem before; the final memset
// would otherwise drop the last pointer to it.
void contDev_Destroy(ContDev *pDev)
{
    TGT_PROBO__UNREG_OBJ(devObjType, &pDev->proboObj);
    // Set before the wake-up, since contDev_ScanSleep reads the flag right after waking. In the
    // other order the uthread could see FALSE and sleep through another round. A comb scan under
    // way is not cut short by the flag; the wait below lasts until it returns.
    pDev->bAbortScan = TRUE;
    mosUmtSem_Inc(&pDev->scanSleepSem, 1);
    (void)mosUmtSem_Dec(&pDev->waitForScanToEndSem, 1);
    mosUmtSem_Destroy(&pDev->scanSleepSem);
    mosUmtSem_Destroy(&pDev->waitForScanToEndSem);
    mosOscCnt_Destroy(&pDev->longIoOscCnt);
    mosOscCnt_Destroy(&pDev->longSuccessfulIoOscCnt);
    mosUmtRWLock_Destroy(&pDev->addRemCombRwLock);
    mosFastlockBase_Destroy(&pDev->addRemCombFastlock);
    file_Destroy(&pDev->file);
    for (auto &pair : pDev->devBwc.bwcIoArray) {
        for (TgtBwc &bwc : pair) {
            tgtBwc_Destroy(&bwc);
        }
    }
    for (TgtBwc &bwc : pDev->devBwc.bwcBmArray) {
        tgtBwc_Destroy(&bwc);
    }
    memset(static_cast<void *>(pDev), 0, sizeof(*pDev));
}

UINT64 contDev_GetTgtDevId(ContDev *pDev)
{
    return pDev->devId;
}

const CHAR_A *contDev_GetDevPath(ContDev *pDev)
{
    return file_GetPath(&pDev->file);
}

// No size is passed, so the caller must bring a buffer large enough for the path;
// contDev_ValidateIfNeeded uses one of CONT_DEV__PATH_LEN bytes.
void contDev_CopyDevPath(ContDev *pDev, CHAR_A *pDevPath)
{
    file_CopyPath(&pDev->file, pDevPath);
}

void contDev_SetCombIdInScan(ContDev *pDev, UINT64 combId)
{
    pDev->combIdInScan = combId;
}

void contDev_GetMaxNumOfCombs(ContDev *pDev, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth)
{
    *pNumOfCombs = 0;
    *pNumOfTeeth = 0;
    // A device not in service reports no room at all: both results keep the zeros written above.
    if (pDev->pPhyDev != nullptr) {
        phyDev_GetMaxNumOfCombs(pDev->pPhyDev, pNumOfCombs, pNumOfTeeth);
    }
}

// The scan uthread reads the flavor anew each round, so a change counts from the next comb on,
// while a comb being scanned keeps the compare setting it was started with. OFF only makes the
// uthread skip its rounds; it does not end it.
Mos_RC contDev_SetScanFlavor(ContDev *pDev, UINT32 scanFlavor)
{
    if (!contDev_IsScanFlavorValid(scanFlavor)) {
        return MOS_RC__INVALID;
    }
    pDev->scanFlavor = (TgtBackgroundScanFlavor)scanFlavor;
    return MOS_RC__SUCCESS;
}

// ---- Comb lists -----------------------------------------------------------------------------

void contDev_AddCombToList(ContDev *pDev, ContComb *pComb)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    // The cleaning list tells whether a comb belongs to the device. The scan list cannot, because
    // contDev_BackgroundScan takes a comb off it for as long as it works on that comb.
    MOS_ASSERT_DESC(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombListForCleanCombs), "comb already listed");
    MOS_DLIST__ADD_NODE_AT_TAIL(&pDev->combAnchor, &pComb->nodeInDevCombList);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pDev->combListForCleanCombsAnchor, &pComb->nodeInDevCombListForCleanCombs);
    mosFastlock_Release(&pDev->addRemCombFastlock);
}

void contDev_RemCombFromList(ContDev *pDev, ContComb *pComb)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombListForCleanCombs), "comb not listed");
    // The scan holds the comb off its list while it works on it.
    if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombList)) {
        MOS_DLIST__REMOVE_NODE(&pDev->combAnchor, &pComb->nodeInDevCombList);
    }
    MOS_DLIST__REMOVE_NODE(&pDev->combListForCleanCombsAnchor, &pComb->nodeInDevCombListForCleanCombs);
    mosFastlock_Release(&pDev->addRemCombFastlock);
}

// Taken by callers around longer stretches of work; the list functions above do not take it and
// rely on addRemCombFastlock alone. The release must be given the same bWrite as the acquire,
// since read and write holds are released by different calls.
void contDev_AcquireAddRemCombRwLock(ContDev *pDev, BOOL bWrite)
{
    if (bWrite) {
        mosUmtRWLock_AcquireWriteLock(&pDev->addRemCombRwLock);
    } else {
        mosUmtRWLock_AcquireReadLock(&pDev->addRemCombRwLock);
    }
}

void contDev_ReleaseAddRemCombRwLock(ContDev *pDev, BOOL bWrite)
{
    if (bWrite) {
        mosUmtRWLock_ReleaseWriteLock(&pDev->addRemCombRwLock);
    } else {
        mosUmtRWLock_ReleaseReadLock(&pDev->addRemCombRwLock);
    }
}

// ---- Takeover decision ------------------------------------------------------------------

// TRUE when devId is a data or flash-cache device of this server.
static BOOL contDev_IsHeldHere(struct _Cont *pCont, UINT64 devId)
{
    // Read-locking the entry serves as the lookup, and the lock is given back at once. The answer
    // is thus only a snapshot, as the device may be added or removed right after.
    for (ContObjType type : {CONT_OBJ_TYPE__DEV, CONT_OBJ_TYPE__FCACHE}) {
        if (contObj_AcquireReadLock(&pCont->objs, devId, type) != nullptr) {
            contObj_ReleaseReadLock(&pCont->objs, devId, type);
            return TRUE;
        }
    }
    return FALSE;
}

// Decides whether a new device may overwrite what its header says. Take server 7 adding device 5.
// A header of another server is refused, and so is one of server 7 with device 5 or with a device
// 6 not registered here; force lifts these three. A header of server 7 with a device 6 that is
// registered here is refused even with force.
Mos_RC contDev_ValidateNoOtherSignatures(struct _Cont *pCont, UINT64 tgtDevId, const CHAR_A *pPath,
                                        BOOL bForceDeviceTakeover, UINT32 objDevType)
{
    UINT64 hdrDevId = 0;
    UINT64 hdrTgtId = 0;
    const Mos_RC readRc = phyDevMap_ReadDevId(pPath, &pCont->phy.devMap, pCont, &hdrDevId, &hdrTgtId);
    // A missing signature is no read error: it is expected on a fresh disk and goes on to the id
    // test below. Other failures leave it unknown who owns the disk, so the device is refused even
    // with force.
    if (readRc != MOS_RC__SUCCESS && readRc != MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx type %u at %s: header unreadable (%s)",
                  (unsigned long)tgtDevId, objDevType, pPath, mosRC_GetStr(readRc));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    const BOOL bForced = bForceDeviceTakeover || tgtInitParam_G.bAlwaysForceDeviceTakeover;
    // Both ids start at 0, and a header in which either is 0 counts as unowned.
    if (hdrTgtId == 0 || hdrDevId == 0) {
        return MOS_RC__SUCCESS;
    }
    const UINT64 ownTgtId = cont_GetTgtId(pCont);
    Mos_RC rc = MOS_RC__SUCCESS;
    if (hdrTgtId != ownTgtId) {
        rc = bForced ? MOS_RC__SUCCESS : MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER;
    } else if (hdrDevId == tgtDevId) {
        rc = bForced ? MOS_RC__SUCCESS : MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER;
    } else if (contDev_IsHeldHere(pCont, hdrDevId)) {
        // Force is not looked at here, because the disk belongs to a device this server holds at
        // this moment and a takeover would overwrite it.
        rc = MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE;
    } else {
        rc = bForced ? MOS_RC__SUCCESS : MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx at %s carries server %lx device %lx: %s%s",
              (unsigned long)tgtDevId, pPath, (unsigned long)hdrTgtId, (unsigned long)hdrDevId, mosRC_GetStr(rc),
              !bForced                ? ""
              : bForceDeviceTakeover ? " (forced: flag in command)"
                                     : " (forced: flag in config file)");
    return rc;
}

// Unlike contDev_ValidateNoOtherSignatures this wants proof of ownership: a failed read, a foreign
// server id or another device id all count as no match.
BOOL contDev_CheckIfSigMatches(struct _Cont *pCont, UINT64 tgtDevId, const CHAR_A *pPath)
{
    UINT64 hdrDevId = 0;
    UINT64 hdrTgtId = 0;
    const Mos_RC rc = phyDevMap_ReadDevId(pPath, &pCont->phy.devMap, pCont, &hdrDevId, &hdrTgtId);
    return rc == MOS_RC__SUCCESS && hdrDevId == tgtDevId && hdrTgtId == cont_GetTgtId(pCont);
}

// ---- Addition -------------------------------------------------------------------------------

static PMosAsyncIO contDev_Aio(struct _Cont *pCont)
{
    return phyMultiDev_GetAsyncIO(&pCont->phy.multiDev);
}

// Uses the monotonic clock, so setting the wall clock does not distort a measured step. 2 s and
// 5000 ns become 2000005.
static UINT64 contDev_NowMicros(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (UINT64)ts.tv_sec * 1000000ull + (UINT64)ts.tv_nsec / 1000ull;
}

static void contDev_StepDone(OperExecTime *pStep, UINT64 start, const CHAR_A *pDesc, UINT64 devId)
{
    pStep->start = start;
    pStep->end = contDev_NowMicros();
    // Kept in 32 bits, which holds steps of up to about 4294 seconds.
    pStep->diff = (UINT32)(pStep->end - pStep->start);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddDevProgress device %lx %s: %u us", (unsigned long)devId, pDesc,
              pStep->diff);
}

// The device becomes a source of the flash read cache. A source the cache
// cannot take (its lists are full) leaves the device in service without it.
static void contDev_AddToFcache(struct _Cont *pCont, ContDev *pDev)
{
    OperExecTime addDevToFCache = {};
    const UINT64 start = contDev_NowMicros();
    CHAR_A path[FCACHE__PATH_LEN] = {};
    file_CopyPath(&pDev->file, path);
    path[FCACHE__PATH_LEN - 1] = '\0';
    const Mos_RC rc = fcache_AddSourceDevice(&pCont->fcache, &pDev->devId, &path, 1, TRUE);
    contDev_StepDone(&addDevToFCache, start, "Add Dev to FCache", pDev->devId);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx not taken as a flash-cache source: %s",
                  (unsigned long)pDev->devId, mosRC_GetStr(rc));
    }
}

// Puts the device into service in the order file, device layer, flash cache, pPhyDev, debug
// object, and a failing step undoes those before it. Code that tests pPhyDev therefore skips the
// device until the device layer has accepted it. Both counts are 0 on each failure.
static Mos_RC contDev_AddIntern(struct _Cont *pCont, ContDev *pDev, const CHAR_A *pPath, UINT32 *pNumOfCombs,
                                UINT64 *pNumOfTeeth, BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bDevZeroPadEnabled,
                                BOOL bChecksumEnabled, BOOL bNew, BOOL bUseCache, UINT32 ramcacheWriteMode,
                                const RudTgtThrottlingInfo *pThrottlingInfo, UINT32 scanBWLimitKb, BOOL bUseFcache)
{
    *pNumOfCombs = 0;
    *pNumOfTeeth = 0;
    AddDevProgress progress = {};
    progress.devId = pDev->devId;
    OperExecTime devOpen = {};
    const UINT64 openStart = contDev_NowMicros();
    Mos_RC rc = file_Open(&pDev->file, pPath, contDev_Aio(pCont));
    contDev_StepDone(&devOpen, openStart, "Device Open", pDev->devId);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    const UINT64 sizeInLbs = file_GetSize(&pDev->file);
    if (sizeInLbs == 0) {
        file_Close(&pDev->file);
        return MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM;
    }
    UINT32 sectorSize = 0;
    // Only a sector size that is known and differs from 512 refuses the device; when the size
    // cannot be read, the addition goes on.
    if (file_GetSectorSizeInBytes(&pDev->file, &sectorSize) == MOS_RC__SUCCESS && sectorSize != 512) {
        file_Close(&pDev->file);
        return MOS_RC__SECTOR_SIZE_NOT_SUPPORTED;
    }
    PhyDev *pPhyDev = nullptr;
    rc = phy_AddDev(&pCont->phy, pCont, &pDev->file, sizeInLbs, (UINT32)tgtInitParam_G.phyDevDirtyGranularityInLbs,
                    cont_GetTgtId(pCont), pDev->devId, bMemDrl, snapReservedTeeth, bNew, pThrottlingInfo, &pPhyDev,
                    FALSE, bDevZeroPadEnabled, bChecksumEnabled, &pDev->devBwc, bUseCache, ramcacheWriteMode,
                    &progress, scanBWLimitKb);
    if (rc != MOS_RC__SUCCESS) {
        // phy_AddDev can fail and still hand back an object. It was given &pDev->file, so it is
        // removed before the file is closed.
        if (pPhyDev != nullptr) {
            const BOOL bRemoved = phy_RemDev(&pCont->phy, pPhyDev, cont_GetTgtId(pCont), pDev->devId);
            MOS_ASSERT_DESC(bRemoved, "device-layer rollback refused");
        }
        file_Close(&pDev->file);
        return rc;
    }
    if (bUseFcache) {
        contDev_AddToFcache(pCont, pDev);
    }
    pDev->pPhyDev = pPhyDev;
    contDev_GetMaxNumOfCombs(pDev, pNumOfCombs, pNumOfTeeth);
    MOS_ASSERT_DESC(*pNumOfCombs != 0, "device with room for no comb");
    // Registered after pPhyDev is set, because from here on contDev_Query can run and read it.
    TGT_PROBO__REG_OBJ(devObjType, &pDev->proboObj);
    return MOS_RC__SUCCESS;
}

// A new device has to show a header without a conflicting owner, while a known one is looked up by
// id and may have moved to another path. pPath works both ways: it may be overwritten with the
// path found, so it must hold CONT_DEV__PATH_LEN bytes.
Mos_RC contDev_Add(struct _Cont *pCont, ContDev *pDev, CHAR_A *pPath, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth,
                   BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, BOOL bNew,
                   BOOL bForceDeviceTakeover, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   const RudTgtThrottlingInfo *pThrottlingInfo, UINT32 scanBWLimitKb, BOOL bUseFcache)
{
    *pNumOfCombs = 0;
    *pNumOfTeeth = 0;
    if (bNew) {
        const Mos_RC rc =
            contDev_ValidateNoOtherSignatures(pCont, pDev->devId, pPath, bForceDeviceTakeover, CONT_OBJ_TYPE__DEV);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    } else {
        CHAR_A found[CONT_DEV__PATH_LEN] = {};
        UINT32 numOfDevices = 0;
        if (phy_GetDevPath(&pCont->phy, pDev->devId, found, &numOfDevices)) {
            strncpy(pPath, found, CONT_DEV__PATH_LEN - 1);
            pPath[CONT_DEV__PATH_LEN - 1] = '\0';
            // Without multipath support there is no rule for choosing among several paths to one
            // device, so the device is refused.
            if (numOfDevices != 1 && !tgtInitParam_G.bPhyDevEnableMultipath) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx on %u paths without multipath",
                          (unsigned long)pDev->devId, numOfDevices);
                return MOS_RC__TGT_ADD_DEV_OPEN_ERROR;
            }
        } else {
            // The map does not know the device, so the caller's path is the only lead. It is
            // accepted only if the header there names this server and this device.
            if (!contDev_CheckIfSigMatches(pCont, pDev->devId, pPath)) {
                return MOS_RC__NOT_FOUND;
            }
            // Brings the map up to date for this path before the device is opened, now that the
            // header has shown the device to be there.
            const Mos_RC rc = phyDevMap_ReloadSpecific(&pCont->phy.devMap, pCont, pPath);
            if (rc != MOS_RC__SUCCESS) {
                // A timeout is passed on as an I/O error of the device; other codes go through
                // unchanged.
                return rc == MOS_RC__TIMEOUT ? MOS_RC__TGT_ADD_DEV_IO_ERROR : rc;
            }
        }
    }
    return contDev_AddIntern(pCont, pDev, pPath, pNumOfCombs, pNumOfTeeth, bMemDrl, snapReservedTeeth,
                             bDevZeroPadEnabled, bChecksumEnabled, bNew, bUseCache, ramcacheWriteMode,
                             pThrottlingInfo, scanBWLimitKb, bUseFcache);
}

// ---- Validation of a registered device --------------------------------------------------

static BOOL contDev_Reopen(struct _Cont *pCont, ContDev *pDev, const CHAR_A *pPath, BOOL bRefresh)
{
    // Opens the file again and has the device layer validate it. TRUE means the device is back in
    // use. With bRefresh the disk must also pass the check after an error before its header and
    // size are looked at.
    if (file_ReopenStart(&pDev->file, pPath, contDev_Aio(pCont)) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    if (bRefresh && !contDev_CheckDevAfterError(pDev)) {
        return FALSE;
    }
    // Rounded down to whole teeth, so a remainder at the end of the disk is left out. If a tooth
    // had 8 LBs, 21 LBs would count as 16.
    const UINT64 sizeInLbs = file_GetSize(&pDev->file) / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS;
    const Mos_RC rc = phyDev_Validate(pDev->pPhyDev, sizeInLbs, (UINT32)tgtInitParam_G.phyDevDirtyGranularityInLbs,
                                      cont_GetTgtId(pCont), pDev->devId);
    if (rc == MOS_RC__SUCCESS && phyDev_HardenToothArr(pDev->pPhyDev, 0)) {
        // Reached only when the tooth map could also be written. It ends the state that a refused
        // contDev_Rem left behind, so later validations no longer ask for a reopen.
        pDev->bRemInProg = FALSE;
        return TRUE;
    }
    // A success code at this point means the validation passed and the write of the tooth map
    // failed. That and an I/O error are disk trouble and are reported; the other codes only make
    // the result FALSE.
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__TGT_ADD_DEV_IO_ERROR) {
        contDev_UpdateDeviceError(pDev, pCont, CONT_DEV_STATE__READ_ERROR);
    }
    return FALSE;
}

// Checks that a device in service is still where its file points. If the map knows the device, an
// unchanged path is enough unless a reopen is asked for, and a changed path leads to a reopen
// there. If the map does not know it, the header at the current path is consulted and the map
// reloaded from it.
BOOL contDev_ValidateIfNeeded(struct _Cont *pCont, ContDev *pDev, BOOL bRefresh)
{
    MOS_ASSERT_DESC(pDev->pPhyDev != nullptr, "validation of a device not in service");
    CHAR_A current[CONT_DEV__PATH_LEN] = {};
    contDev_CopyDevPath(pDev, current);
    CHAR_A found[CONT_DEV__PATH_LEN] = {};
    UINT32 numOfDevices = 0;
    // bRemInProg on a device that still has its pPhyDev comes from a removal that was refused, and
    // such a device has to be reopened even if its path is unchanged.
    const BOOL bReopenAsked = pDev->bRemInProg || bRefresh;
    if (phy_GetDevPath(&pCont->phy, pDev->devId, found, &numOfDevices)) {
        if (numOfDevices != 1 && !tgtInitParam_G.bPhyDevEnableMultipath) {
            return FALSE;
        }
        if (strncmp(found, current, CONT_DEV__PATH_LEN) == 0 && !bReopenAsked) {
            return TRUE;
        }
        return contDev_Reopen(pCont, pDev, found, bRefresh);
    }
    if (!contDev_CheckIfSigMatches(pCont, pDev->devId, current)) {
        return !bReopenAsked;
    }
    if (phyDevMap_ReloadSpecific(&pCont->phy.devMap, pCont, current) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    return bReopenAsked ? contDev_Reopen(pCont, pDev, current, bRefresh) : TRUE;
}

// ---- Removal ----------------------------------------------------------------------------------

void contDev_PrepareRem(struct _Cont *pCont, ContDev *pDev)
{
    (void)pCont;
    if (pDev->pPhyDev != nullptr) {
        // Seen by contDev_MakeDevOperaional before each chunk, so zeroing under way stops and lets
        // go of the device. If the removal is then refused, contDev_Rem lowers the flag again.
        pDev->pPhyDev->bAbortTest = TRUE;
    }
}

// Takes the device out of service; the ContDev itself stays listed until it is destroyed. FALSE
// means the device layer refused: the file is still open, pPhyDev is still set and neither cache
// was touched. Only bRemInProg stays set, which makes the next contDev_ValidateIfNeeded reopen the
// device.
BOOL contDev_Rem(struct _Cont *pCont, ContDev *pDev)
{
    pDev->bRemInProg = TRUE;
    // Out of the debug query before the device-layer object goes: unlinking
    // waits for a query that reads it.
    TGT_PROBO__UNREG_OBJ(devObjType, &pDev->proboObj);
    if (pDev->pPhyDev != nullptr) {
        if (!phy_RemDev(&pCont->phy, pDev->pPhyDev, cont_GetTgtId(pCont), pDev->devId)) {
            // The device stays in service: the abort that the preparation
            // raised would otherwise stop every later zeroing and disk test.
            pDev->pPhyDev->bAbortTest = FALSE;
            TGT_PROBO__REG_OBJ(devObjType, &pDev->proboObj);
            return FALSE;
        }
        pDev->pPhyDev = nullptr;
    }
    // Both caches know the device by its id and not by pDev. What they keep for it is dropped
    // here, before the file is closed.
    rcache_RemoveDevice(cont_GetReadCache(pCont), pDev->devId);
    if (fcache_IsInitialized(&pCont->fcache) && fcache_IsFcacheEnabledOnDevice(&pCont->fcache, pDev->devId)) {
        fcache_RemoveSourceDevice(&pCont->fcache, pDev->devId, TRUE);
    }
    file_Close(&pDev->file);
    return TRUE;
}

// ---- Zeroing ------------------------------------------------------------------------------------

BOOL contDev_IsDeviceZeroingDone(ContDev *pDev)
{
    // The flag lives in the device header, so it also tells of zeroing done before the device was
    // last added. A device not in service counts as not zeroed.
    return pDev->pPhyDev != nullptr && (pDev->pPhyDev->header.flags & PHY_DEV_HDR_FLAG__MD_ZEROED) != 0;
}

// Writes zeroes from the start of the free space to the end of the metadata area and then marks
// the header. No progress is kept: after an abort or a failed write the next call begins again at
// freeSpaceOffset. With bWriteZeroesToNewDev off only the header is written.
Mos_RC contDev_MakeDevOperaional(struct _Cont *pCont, UINT64 devId, ContDev *pDev)
{
    PhyDev *pPhyDev = pDev->pPhyDev;
    MOS_ASSERT_DESC(pPhyDev != nullptr, "zeroing of a device not in service");
    const UINT64 start = pPhyDev->header.devOffsets.freeSpaceOffset;
    MOS_ASSERT_DESC(start < CONT_DEV__ZERO_END_LBS, "free space beyond the metadata area");
    if (tgtInitParam_G.bWriteZeroesToNewDev) {
        for (UINT64 offset = start; offset < CONT_DEV__ZERO_END_LBS;) {
            // Zeroing gives way to a disk test, looking again each second. The abort flag is part
            // of the condition so that a removal does not have to wait for the test to finish.
            while (pCont->devMngr.bDiskTestInProg && !pPhyDev->bAbortTest) {
                mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__1SEC);
            }
            if (pPhyDev->bAbortTest) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Zeroing of device %lx aborted at LB %lu",
                          (unsigned long)devId, (unsigned long)offset);
                return MOS_RC__ERROR;
            }
            // The last chunk is cut to what is left. From 100 to 1000 in chunks of 400 the writes
            // are 400, 400 and 100.
            const UINT64 size = CONT_DEV__ZERO_END_LBS - offset < CONT_DEV__ZERO_CHUNK_LBS
                                    ? CONT_DEV__ZERO_END_LBS - offset
                                    : CONT_DEV__ZERO_CHUNK_LBS;
            if (file_WriteZero(&pDev->file, offset, size, FILE_IO_TYPE__GENERAL, WrZeIoFlags{}) != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Zeroing of device %lx failed at LB %lu",
                          (unsigned long)devId, (unsigned long)offset);
                return MOS_RC__TGT_ADD_DEV_IO_ERROR;
            }
            offset += size;
        }
    }
    // Comes after the last chunk, because the flag has consequences: contDevMngr_CheckDevice
    // begins to watch the device's I/O once it is set.
    pPhyDev->header.flags |= PHY_DEV_HDR_FLAG__MD_ZEROED;
    const Mos_RC rc = phyDev_WriteHeader(pPhyDev, &pPhyDev->header);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Io error %d on device %s", (int)rc, contDev_GetDevPath(pDev));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Sleeps first and looks the device up by id afterwards, since it may be removed during the sleep.
// That case is no error: there is nothing left to zero, so success is returned.
Mos_RC contDev_MakeDevOperaionalDelayedZeroingEx(struct _Cont *pCont, UINT64 devId, MosTimerQ_ID sleepQ)
{
    mosUmt_SleepByQ(sleepQ);
    ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "UMT cannot find device for metadata zeroing");
        return MOS_RC__SUCCESS;
    }
    pDev->pPhyDev->bZeroingInProgress = TRUE;
    const Mos_RC rc = contDev_MakeDevOperaional(pCont, devId, pDev);
    // Drops the gaps that the zeroing writes have piled up. Otherwise contDevMngr_CheckDevice,
    // which watches the device once it is marked as zeroed, would take them for slow I/O.
    file_ClearDeviceStateGapCounters(&pDev->file, 0, TRUE);
    pDev->pPhyDev->bZeroingInProgress = FALSE;
    contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
    return rc;
}

Mos_RC contDev_MakeDevOperaionalDelayedZeroing(struct _Cont *pCont, UINT64 devId)
{
    return contDev_MakeDevOperaionalDelayedZeroingEx(pCont, devId, MOS_TIMER_QUEUE_ID__10SEC);
}

// ---- Walking the device list ---------------------------------------------------------------
// The caller holds itrRwLock (read): no device is destroyed meanwhile, so a
// node stays linked; fastlock is held only to step.

static ContDev *contDevMngr_Next(ContDevMngr *pDevMngr, ContDev *pDev)
{
    mosFastlock_Acquire(&pDevMngr->fastlock);
    GenericListNode *pNode = nullptr;
    // nullptr begins a walk and also ends it. Additions take fastlock alone and go to the tail, so
    // a device added during a walk is visited too; a caller filling an array sized beforehand
    // needs its own bound.
    if (pDev == nullptr) {
        pNode = MOS_DLIST__GET_FIRST(&pDevMngr->devAnchor);
    } else {
        MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pDev->listNode), "device unlinked during a walk");
        pNode = MOS_DLIST__GET_NEXT(&pDev->listNode);
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    return pNode == nullptr ? nullptr : contList_Owner(pNode, &ContDev::listNode);
}

// At most maxIds device ids, in list order, taken under one hold of fastlock
// so that a device added meanwhile is either counted and listed or neither.
static UINT32 contDevMngr_SnapshotIds(ContDevMngr *pDevMngr, UINT64 *pIds, UINT32 maxIds)
{
    UINT32 n = 0;
    mosFastlock_Acquire(&pDevMngr->fastlock);
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pDevMngr->devAnchor); pNode != nullptr && n < maxIds;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        pIds[n++] = contList_Owner(pNode, &ContDev::listNode)->devId;
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    return n;
}

// Each non-null result must be given back with contDev_ReleaseById under the same id. Copy the id
// beforehand if pDev may be gone by then.
static ContDev *contDev_AcquireById(struct _Cont *pCont, UINT64 devId)
{
    return static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
}

static void contDev_ReleaseById(struct _Cont *pCont, UINT64 devId)
{
    contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
}

// ---- Slow I/O ---------------------------------------------------------------------------------

BOOL contDev_GetDeviceState(ContDev *pDev, RudTgtReq_UpdateDevStateExt *pDeviceState, UINT32 *pMillisInflight)
{
    // FALSE means that there is no state to send; the record's remaining fields are then left
    // unset.
    if (!file_GetFileState(&pDev->file, &pDeviceState->fileState, pMillisInflight)) {
        return FALSE;
    }
    pDeviceState->devId = pDev->devId;
    pDeviceState->devType = pDev->pPhyDev != nullptr ? pDev->pPhyDev->header.type : (UINT32)DEV_TYPE__NONE;
    // The record is sent as raw bytes, so the padding is cleared here and does not depend on the
    // caller having zeroed it.
    memset(pDeviceState->zeroPad, 0, sizeof(pDeviceState->zeroPad));
    return TRUE;
}

void contDev_ClearDeviceStateGapCounters(ContDev *pDev, UINT64 updateGenNum, BOOL bForce)
{
    file_ClearDeviceStateGapCounters(&pDev->file, updateGenNum, bForce);
}

Mos_RC contDev_SendDeviceState(struct _Cont *pCont, const RudTgtReq_UpdateDevStateExt *pDeviceState)
{
    return contRud_SendRequest(pCont, RUD_MSG_TYPE__UPDATE_DEV_STATE_EXT, CONT_DEV__RUD_RECV_GROUP, pDeviceState,
                               sizeof(*pDeviceState));
}

Mos_RC contDev_SendDelayReconfig(struct _Cont *pCont, UINT32 timeToDelayInSec)
{
    RudTgtReq_DelayTgtReconfig rec = {};
    rec.tgtId = cont_GetTgtId(pCont);
    rec.timeToDelayInSec = timeToDelayInSec;
    return contRud_SendRequest(pCont, RUD_MSG_TYPE__DELAY_TGT_RECONFIG, CONT_DEV__RUD_RECV_GROUP, &rec, sizeof(rec));
}

// Counts as a check just done: unforced calls of contDevMngr_CheckLongInflightIos return early
// until another full notify threshold has passed.
void contDevMngr_UpdateLongInflightTime(ContDevMngr *pDevMngr)
{
    pDevMngr->lastLongIoTestTick = mosTicks_GetCurrentTick();
}

// Runs argv (a fixed path, no shell) and waits for it: MOS_RC__SUCCESS when
// it ran. Its exit status says nothing the crash that follows would heed.
static Mos_RC contDev_RunHostCommand(const char *pPath, const char *pArg0)
{
    char *const argv[] = {const_cast<char *>(pArg0), const_cast<char *>("-f"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, pPath, nullptr, nullptr, argv, environ) != 0) {
        return MOS_RC__ERROR;
    }
    int status = 0;
    // Only an interrupted wait is repeated. Another wait error leaves status at 0, which reads as
    // a normal exit and so as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 127: the spawned process could not run the program.
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? MOS_RC__ERROR : MOS_RC__SUCCESS;
}

static Mos_RC contDev_HostAction(ContDevHostAction action)
{
    return action == CONT_DEV_HOST_ACTION__REBOOT ? contDev_RunHostCommand("/sbin/reboot", "reboot")
                                                  : contDev_RunHostCommand("/sbin/poweroff", "poweroff");
}

// Atomic because contDev_SetHostActionSeam may swap the function while another uthread loads it.
static std::atomic<PContDev_HostActionFunc> contDevHostAction_G{contDev_HostAction};

// Passing nullptr puts the real host action back.
void contDev_SetHostActionSeam(PContDev_HostActionFunc pFunc)
{
    contDevHostAction_G.store(pFunc != nullptr ? pFunc : contDev_HostAction);
}

// Being noreturn, it relies on the planned crash not coming back; if that call returned, the
// behaviour would be undefined.
[[noreturn]] static void contDev_LongIoCrash(struct _Cont *pCont)
{
    net_Pause(&pCont->contNet.net, TRUE, TRUE);
    mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__1SEC);
    mosDbg_PlannedCrashModuleWithDesc("Long inflight IO passed high threshold");
}

static void contDev_RunHostAction(ContDevHostAction action, const char *pName)
{
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Planned crash, %s", pName);
    // A failed host action is only traced, as the caller goes on to the planned crash in either
    // case.
    if (contDevHostAction_G.load()(action) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Planned crash, %s failed", pName);
    }
}

// Low: the network, the connection monitor and the keepalive are paused and the process lives on.
// High: the device is reported as failed if so configured, and then, unless the action is NONE,
// the host is rebooted or powered off and the process crashes.
void contDevMngr_HandleLongInflightIoViolation(struct _Cont *pCont, ContDev *pDev, UINT32 millisInflight,
                                               BOOL bIsLowThresh)
{
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "IO on devId: %lx (%s) took too long, %s threshold exceeded - waited for reaper %lu millis",
              (unsigned long)pDev->devId, contDev_GetDevPath(pDev), bIsLowThresh ? "Low" : "High",
              (unsigned long)millisInflight);
    if (bIsLowThresh) {
        net_Pause(&pCont->contNet.net, TRUE, TRUE);
        cmonitor_Pause(&pCont->rud.conMonitor, TRUE);
        kalive_Pause(&pCont->rud.kalive, TRUE);
        return;
    }
    if (tgtInitParam_G.bInflightLongIosReportDevErr) {
        // Sent ahead of the host action and the crash, after which this process can no longer
        // report anything.
        contDev_UpdateDeviceError(pDev, pCont, CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR);
    }
    switch (tgtInitParam_G.devInflightLongIosErrorAction) {
    case CONT_DEV__LONG_IO_ACTION_NONE:
        return;
    case CONT_DEV__LONG_IO_ACTION_REBOOT:
        contDev_RunHostAction(CONT_DEV_HOST_ACTION__REBOOT, "reboot -f");
        break;
    case CONT_DEV__LONG_IO_ACTION_POWER_OFF:
        contDev_RunHostAction(CONT_DEV_HOST_ACTION__POWER_OFF, "poweroff -f");
        break;
    // An unknown setting still leads to the crash, just without a host action.
    default:
        break;
    }
    contDev_LongIoCrash(pCont);
}

// Steps a to c for one device: its pending gap in ms (0 when it is not
// watched or has nothing to report), the 1009 sent when there is a state.
static UINT32 contDevMngr_CheckDevice(ContDevMngr *pDevMngr, ContDev *pDev)
{
    // Gaps of an unwatched device are thrown away by force, so that those caused by a disk test
    // are not reported once the test is over.
    if (pDev->pPhyDev == nullptr || pDevMngr->bDiskTestInProg) {
        file_ClearDeviceStateGapCounters(&pDev->file, 0, TRUE);
        return 0;
    }
    RudTgtReq_UpdateDevStateExt state = {};
    UINT32 millis = 0;
    BOOL bFilled = FALSE;
    // The file lock keeps the open flags and the state consistent with each other. The state is
    // copied into a local record, so the send can take place after the unlock.
    file_Lock(&pDev->file);
    if ((pDev->file.bOpen || pDev->file.bMosOpenInProcess) && contDev_IsDeviceZeroingDone(pDev)) {
        bFilled = contDev_GetDeviceState(pDev, &state, &millis);
    }
    file_UnLock(&pDev->file);
    if (!bFilled) {
        return 0;
    }
    if (contDev_SendDeviceState(pDevMngr->pCont, &state) == MOS_RC__SUCCESS) {
        // Cleared only after a successful send, so unreported gaps go out with the next check.
        // Handing back the generation that was read with the state ties the clear to what was
        // really sent.
        file_ClearDeviceStateGapCounters(&pDev->file, state.fileState.updateGenNum, FALSE);
    }
    return millis;
}

// Steps d to f over every device: TRUE when one is above the notify threshold.
static BOOL contDevMngr_CheckAllDevices(ContDevMngr *pDevMngr)
{
    // Each device is held against three thresholds on its own. With notify at 3000, low at 10000
    // and high at 20000, a gap of 4000 only makes the result TRUE, 12000 also runs the low
    // handling, and 25000 runs low and then high.
    BOOL bSlow = FALSE;
    for (ContDev *pDev = contDevMngr_Next(pDevMngr, nullptr); pDev != nullptr;
         pDev = contDevMngr_Next(pDevMngr, pDev)) {
        const UINT32 millis = contDevMngr_CheckDevice(pDevMngr, pDev);
        if (millis > tgtInitParam_G.devInflightLongIosNotifyThreas) {
            bSlow = TRUE;
        }
        if (millis > tgtInitParam_G.devInflightLongIosLowThreas) {
            // bIsLowThresh belongs to the manager and not to the device, so the pauses are made
            // once however many devices are slow and however many checks find them so.
            if (!pDevMngr->bIsLowThresh) {
                contDevMngr_HandleLongInflightIoViolation(pDevMngr->pCont, pDev, millis, TRUE);
            }
            pDevMngr->bIsLowThresh = TRUE;
        }
        if (millis > tgtInitParam_G.devInflightLongIosHighThreas) {
            contDevMngr_HandleLongInflightIoViolation(pDevMngr->pCont, pDev, millis, FALSE);
        }
    }
    return bSlow;
}

// The slow-I/O watchdog. Expects notify <= low <= high. With notify at 5000 and low at 3000, a gap
// of 4000 would set bIsLowThresh without counting as slow, and the same pass would end in the
// planned crash below.
void contDevMngr_CheckLongInflightIos(ContDevMngr *pDevMngr, BOOL bForce)
{
    if (!tgtInitParam_G.bInflightLongIosCheck) {
        return;
    }
    if (!bForce) {
        const MosTicks_Cnt now = mosTicks_GetCurrentTick();
        const MosTicks_Cnt last = pDevMngr->lastLongIoTestTick;
        // An unforced call does its work only after a full notify threshold since the last check,
        // so it can be called often. The comparison first rules out a last tick that is not in the
        // past, for which the difference would be meaningless.
        if (!mosTicks_IsFirstBigger(now, last) ||
            mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, last)) < tgtInitParam_G.devInflightLongIosNotifyThreas) {
            return;
        }
    }
    // One check at a time: a second caller leaves instead of waiting, since the running check
    // covers the same devices.
    if (mosUmtSem_TryDec(&pDevMngr->longIoSem, 1) != MOS_RC__SUCCESS) {
        return;
    }
    mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
    pDevMngr->lastLongIoTestTick = mosTicks_GetCurrentTick();
    struct _Cont *pCont = pDevMngr->pCont;
    // While a device is slow, the keepalive is paused and a delay of the reconfiguration is
    // requested. Once none is slow after the low threshold was passed, the module ends in a
    // planned crash, as the pauses made by the low handling are not taken back here.
    if (contDevMngr_CheckAllDevices(pDevMngr)) {
        kalive_Pause(&pCont->rud.kalive, TRUE);
        (void)contDev_SendDelayReconfig(pCont, CONT_DEV__DELAY_RECONFIG_SEC);
    } else if (pDevMngr->bIsLowThresh) {
        pDevMngr->bIsLowThresh = FALSE;
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Low threshold crossed");
        mosDbg_PlannedCrashModuleWithDesc("Long in-flight IO passed threshold");
    }
    mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
    mosUmtSem_Inc(&pDevMngr->longIoSem, 1);
}

// ---- Header validation -------------------------------------------------------------------------

static void contDevMngr_ValidateDevHeaderUmt(void *pArg)
{
    contDevMngr_ThreadedValidateDevHeader(static_cast<ContDev *>(pArg));
}

// Runs in its own uthread on the reference that contDevMngr_ValidateDevHeader took, and gives it
// back at the end. It must therefore not be called without such a reference.
void contDevMngr_ThreadedValidateDevHeader(ContDev *pDev)
{
    struct _Cont *pCont = pDev->pCont;
    const Mos_RC rc = phyDev_ValidateDeviceHeader(pDev->pPhyDev, cont_GetTgtId(pCont), pDev->devId);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx header invalid: %s", (unsigned long)pDev->devId,
                  mosRC_GetStr(rc));
        contDev_UpdateDeviceError(pDev, pCont, CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR);
    }
    // The id is copied and the flag lowered before the release, because pDev may be destroyed as
    // soon as the reference is gone.
    const UINT64 devId = pDev->devId;
    __atomic_store_n(&pDev->bValidateHeaderScannerInProgress, FALSE, __ATOMIC_RELEASE);
    contDev_ReleaseById(pCont, devId);
}

// Starts one uthread per device in service and does not wait for them; results show up as device
// errors. tgtId is not used, since the uthread asks the container for its id.
void contDevMngr_ValidateDevHeader(struct _Cont *pCont, ContDevMngr *pDevMngr, UINT64 tgtId)
{
    (void)tgtId;
    mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
    for (ContDev *pDev = contDevMngr_Next(pDevMngr, nullptr); pDev != nullptr;
         pDev = contDevMngr_Next(pDevMngr, pDev)) {
        if (pDev->pPhyDev == nullptr || __atomic_load_n(&pDev->bValidateHeaderScannerInProgress, __ATOMIC_ACQUIRE)) {
            continue;
        }
        // The uthread outlives this walk and its lock, so the device is held through a registry
        // reference. A device that is listed but no longer registered is passed over.
        if (contDev_AcquireById(pCont, pDev->devId) == nullptr) {
            continue;
        }
        // Must precede the creation: a uthread that finished first would lower the flag before it
        // was raised, and the device would then be skipped in later passes.
        pDev->bValidateHeaderScannerInProgress = TRUE;
        HMosUmt_UThread h = mosUmt_CreateUThreadEx(
            contDevMngr_ValidateDevHeaderUmt, pDev, nullptr, nullptr, FALSE,
            tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_CONT_DEV_MNGR_VALIDATE_DEV_HEADER));
        MOS_ASSERT_DESC(h != nullptr, "header validation uthread not started");
    }
    mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
}

// ---- Oscillation counters ------------------------------------------------------------------------

static MosOscCnt_Counter *contDev_OscCounterOf(ContDev *pDev, UINT32 type)
{
    // An unknown type gives nullptr, which contDev_UpdateOscCounter returns as an invalid request
    // and contDev_GetMosOscCntArr treats as a programming error.
    switch (type) {
    case MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS:
        return &pDev->longIoOscCnt;
    case MOS_OSC_CNT_TYPE__DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS:
        return &pDev->longSuccessfulIoOscCnt;
    default:
        return nullptr;
    }
}

MosOscCnt_Counter *contDev_GetMosOscCntArr(ContDev *pDev, MosOscCnt_CounterType type)
{
    MOS_ASSERT_DESC(pDev != nullptr, "no device");
    MosOscCnt_Counter *pCounter = contDev_OscCounterOf(pDev, type);
    MOS_ASSERT_DESC(pCounter != nullptr, "not a device counter type");
    return pCounter;
}

Mos_RC contDev_UpdateOscCounter(ContDev *pDev, MosOscCnt_CounterType type, const MosOscCnt_CounterParams *pParams,
                                BOOL bReset)
{
    MosOscCnt_Counter *pCounter = contDev_OscCounterOf(pDev, type);
    if (pCounter == nullptr) {
        return MOS_RC__INVALID;
    }
    // A reset ignores pParams altogether, so a request that only resets need not carry a valid
    // window.
    if (bReset) {
        mosOscCnt_ResetCounter(pCounter);
        return MOS_RC__SUCCESS;
    }
    // Checked first, so that a refused window leaves all three as they were.
    if (mosOscCnt_CheckParams(pParams) != MOS_RC__SUCCESS) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    return mosOscCnt_SetParams(pCounter, pParams);
}

void contDev_LongIoOscOccurrence(ContDev *pDev)
{
    if (pDev != nullptr) {
        mosOscCnt_FailureOccurrence(&pDev->longIoOscCnt, 1);
    }
}

void contDev_LongSuccessfulIoOscOccurrence(ContDev *pDev)
{
    if (pDev != nullptr) {
        mosOscCnt_FailureOccurrence(&pDev->longSuccessfulIoOscCnt, 1);
    }
}

// The update of one device by id: MOS_RC__NOT_FOUND when it is not registered.
static Mos_RC contDevMngr_UpdateOscCounterOf(ContDevMngr *pDevMngr, UINT64 devId,
                                             const RudTgtReq_OscCounterParams *pParams, BOOL bReset)
{
    ContDev *pDev = contDev_AcquireById(pDevMngr->pCont, devId);
    if (pDev == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    MosOscCnt_CounterParams params;
    // Copied by bytes, so nothing here depends on how counterParams is aligned within the request.
    memcpy(&params, reinterpret_cast<const UINT8 *>(pParams) + offsetof(RudTgtReq_OscCounterParams, counterParams),
           sizeof(params));
    const Mos_RC rc = contDev_UpdateOscCounter(pDev, (MosOscCnt_CounterType)pParams->counterType, &params, bReset);
    contDev_ReleaseById(pDevMngr->pCont, devId);
    return rc;
}

// Applies one request to the named devices, or resets all of them when bResetAll is set; pDevIds
// and numDevs are then ignored. A failure on one device does not stop the others.
Mos_RC contDevMngr_UpdateOscCounter(ContDevMngr *pDevMngr, const RudTgtReq_OscCounterParams *pParams,
                                    const UINT64 *pDevIds, UINT32 numDevs, BOOL bResetAll)
{
    UINT64 allIds[MAX_NUM_DEV_PER_TGT];
    BOOL bReset = pParams->shouldReset;
    if (bResetAll) {
        mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
        // The ids are copied and the lock is released before the updates. A device removed in
        // between then shows up as MOS_RC__NOT_FOUND.
        numDevs = contDevMngr_SnapshotIds(pDevMngr, allIds, MAX_NUM_DEV_PER_TGT);
        mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
        pDevIds = allIds;
        bReset = TRUE;
    }
    Mos_RC result = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < numDevs; i++) {
        const Mos_RC rc = contDevMngr_UpdateOscCounterOf(pDevMngr, pDevIds[i], pParams, bReset);
        // An unregistered device outranks other failures, and among those the first one stays.
        // INVALID, NOT_FOUND, INVALID therefore gives NOT_FOUND.
        if (rc == MOS_RC__NOT_FOUND || (rc != MOS_RC__SUCCESS && result == MOS_RC__SUCCESS)) {
            result = rc;
        }
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Oscillation counter %u of device %lx not updated: %s",
                      pParams->counterType, (unsigned long)pDevIds[i], mosRC_GetStr(rc));
        }
    }
    return result;
}

// Collects the counters that changed within the time span, up to two per device. Changed counters
// beyond maxCounters are left out without notice, so twice the number of devices is room enough.
UINT32 contDevMngr_GatherOscCounters(ContDevMngr *pDevMngr, MosOscCnt_QueryCounter *pQCountersArr,
                                     UINT32 maxCounters, UINT64 timeDeltaMillis)
{
    UINT32 n = 0;
    mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
    for (ContDev *pDev = contDevMngr_Next(pDevMngr, nullptr); pDev != nullptr;
         pDev = contDevMngr_Next(pDevMngr, pDev)) {
        for (MosOscCnt_Counter *pCounter : {&pDev->longIoOscCnt, &pDev->longSuccessfulIoOscCnt}) {
            if (n < maxCounters && mosOscCnt_HasCounterChanged(pCounter, timeDeltaMillis)) {
                mosOscCnt_GetCounter(pCounter, &pQCountersArr[n++]);
            }
        }
    }
    mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
    return n;
}

// ---- Setting fan-outs ------------------------------------------------------------------------------

Mos_RC contDev_ValidateBmWorkMode(ContDev *pDev, BOOL bMemDrl)
{
    MOS_ASSERT_DESC(pDev->pPhyDev != nullptr, "device not in service");
    return phyDev_ValidateBmWorkMode(pDev->pPhyDev, bMemDrl);
}

Mos_RC contDev_UpdateDevScanConf(ContDev *pDev, const TgtBackgroundScanInfo *pScanInfo)
{
    // The flavor goes first, so that a request with an invalid one leaves the bandwidth limit as
    // it was.
    const Mos_RC rc = contDev_SetScanFlavor(pDev, pScanInfo->flavor);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (pDev->pPhyDev != nullptr) {
        phyDev_UpdateScanBWLimit(pDev->pPhyDev, pScanInfo->scanBWLimitKb);
    }
    return MOS_RC__SUCCESS;
}

// Runs step on every named device in service that is registered; the ids
// not registered are skipped.
template <typename Step>
static void contDevMngr_ForNamed(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr, Step step)
{
    for (UINT32 i = 0; i < numDevs; i++) {
        ContDev *pDev = contDev_AcquireById(pDevMngr->pCont, pDevArr[i]);
        if (pDev == nullptr) {
            continue;
        }
        if (pDev->pPhyDev != nullptr) {
            step(pDev->pPhyDev);
        }
        contDev_ReleaseById(pDevMngr->pCont, pDevArr[i]);
    }
}

// Runs step on every device of the list, under itrRwLock read.
template <typename Step>
static void contDevMngr_ForAll(ContDevMngr *pDevMngr, Step step)
{
    // The read lock is held while step runs, so a step must not destroy a device with bLock set:
    // the write lock would wait for this very walk.
    mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
    for (ContDev *pDev = contDevMngr_Next(pDevMngr, nullptr); pDev != nullptr;
         pDev = contDevMngr_Next(pDevMngr, pDev)) {
        step(pDev);
    }
    mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
}

void contDevMngr_UpdateDevRamcacheUse(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr,
                                      BOOL bUseCache)
{
    // Read once, so that all named devices are updated with the same view of the reconfiguration.
    const BOOL bReconfig = pDevMngr->pCont->bReconfigInProgress;
    contDevMngr_ForNamed(pDevMngr, numDevs, pDevArr,
                         [&](PhyDev *pPhyDev) { phyDev_UpdateDevRamcacheUse(pPhyDev, bUseCache, bReconfig); });
}

void contDevMngr_UpdateDevT10DIFNonPersistentMode(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr,
                                                  BOOL bChecksumEnabled)
{
    contDevMngr_ForNamed(pDevMngr, numDevs, pDevArr, [&](PhyDev *pPhyDev) {
        (void)phyDev_UpdateT10DIFNonPersistent(pPhyDev, bChecksumEnabled);
    });
}

void contDevMngr_UpdateDevRamcacheWriteMode(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr,
                                            UINT32 mode)
{
    contDevMngr_ForNamed(pDevMngr, numDevs, pDevArr,
                         [&](PhyDev *pPhyDev) { phyDev_UpdateDevRamcacheWriteMode(pPhyDev, mode); });
}

// The elements must lie inside the record, counted in 64 bits: a count and a
// stride from the wire may multiply past 32.
static BOOL contDevMngr_DestLimitsFit(const RudTgtReq_SetRebuildRebalanceDestLimits *pHdr, UINT32 recordLen)
{
    // In 32 bits 268435456 elements of 16 bytes would come to 0 and pass; in 64 bits they come to
    // 4294967296 and fail. A stride larger than the struct is allowed and the additional bytes are
    // skipped, while the offset must keep the elements clear of the header.
    return pHdr->sizeofDeviceDestRebBwLimits >= sizeof(RudTgt_DeviceDestRebBwLimits) &&
           pHdr->perDeviceDestRebBwLimitsOffset >= sizeof(RudTgtReq_SetRebuildRebalanceDestLimits) &&
           (UINT64)pHdr->perDeviceDestRebBwLimitsOffset +
                   (UINT64)pHdr->devicesToUpdateNum * pHdr->sizeofDeviceDestRebBwLimits <=
               recordLen;
}

// The record is checked as a whole before the first device is touched, so a malformed one changes
// nothing. After that an unregistered device makes the result MOS_RC__NOT_FOUND, but the elements
// after it are still applied.
Mos_RC contDevMngr_SetRebuildRebalanceDestLimits(ContDevMngr *pDevMngr, const UINT8 *pRecord, UINT32 recordLen)
{
    RudTgtReq_SetRebuildRebalanceDestLimits hdr;
    if (recordLen < sizeof(hdr)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&hdr, pRecord, sizeof(hdr));
    if (!contDevMngr_DestLimitsFit(&hdr, recordLen)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Destination limits: %u elements of %u bytes at %u in %u bytes",
                  hdr.devicesToUpdateNum, hdr.sizeofDeviceDestRebBwLimits, hdr.perDeviceDestRebBwLimitsOffset,
                  recordLen);
        return MOS_RC__INTERFACE_ERROR;
    }
    struct _Cont *pCont = pDevMngr->pCont;
    Mos_RC result = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < hdr.devicesToUpdateNum; i++) {
        RudTgt_DeviceDestRebBwLimits limits;
        // Each element is copied out, because the offset and the stride come from the sender and
        // need not leave it aligned.
        memcpy(&limits, pRecord + hdr.perDeviceDestRebBwLimitsOffset + (UINT64)i * hdr.sizeofDeviceDestRebBwLimits,
               sizeof(limits));
        ContDev *pDev = static_cast<ContDev *>(contObj_AcquireReadLock(&pCont->objs, limits.devId, CONT_OBJ_TYPE__DEV));
        if (pDev == nullptr) {
            result = MOS_RC__NOT_FOUND;
            continue;
        }
        if (pDev->pPhyDev != nullptr) {
            phyDev_SetDestBwLimits(pDev->pPhyDev, &limits);
        }
        contObj_ReleaseReadLock(&pCont->objs, limits.devId, CONT_OBJ_TYPE__DEV);
    }
    return result;
}

// Runs step on every device that can be read-locked through the registry.
template <typename Step>
static void contDevMngr_ForAllLocked(ContDevMngr *pDevMngr, Step step)
{
    struct _Cont *pCont = pDevMngr->pCont;
    contDevMngr_ForAll(pDevMngr, [&](ContDev *pDev) {
        const UINT64 devId = pDev->devId;
        // itrRwLock only keeps the device from being unlinked. The registry read lock also shuts
        // out those that change it under the write lock, as contDevMngr_SetMetadata does.
        if (contObj_AcquireReadLock(&pCont->objs, devId, CONT_OBJ_TYPE__DEV) == nullptr) {
            return;
        }
        step(pDev);
        contObj_ReleaseReadLock(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
    });
}

void contDevMngr_UpdateDrlModeOnAll(ContDevMngr *pDevMngr, BOOL bMemDrl)
{
    contDevMngr_ForAllLocked(pDevMngr, [&](ContDev *pDev) {
        if (pDev->pPhyDev != nullptr) {
            (void)contDev_ValidateBmWorkMode(pDev, bMemDrl);
        }
    });
}

void contDevMngr_SetFileMaxInflight(ContDevMngr *pDevMngr, UINT32 maxInFlight)
{
    contDevMngr_ForAll(pDevMngr, [&](ContDev *pDev) {
        if (pDev->pPhyDev != nullptr) {
            phyDev_SetFileMaxInflight(pDev->pPhyDev, maxInFlight);
        }
    });
}

void contDevMngr_UpdateDevThrottlingConfForAllDevices(ContDevMngr *pDevMngr, RudTgtThrottlingInfo *pThrottlingInfo)
{
    contDevMngr_ForAll(pDevMngr, [&](ContDev *pDev) {
        if (pDev->pPhyDev != nullptr) {
            phyDev_UpdateDevThrottlingConf(pDev->pPhyDev, pThrottlingInfo);
        }
    });
}

static BOOL contDev_HoldsComb(ContDev *pDev)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    // Asks the cleaning list, since a device whose one comb is being scanned has an empty scan
    // list.
    const BOOL bHolds = !MOS_DLIST__IS_EMPTY(&pDev->combListForCleanCombsAnchor);
    mosFastlock_Release(&pDev->addRemCombFastlock);
    return bHolds;
}

// FALSE when the harden failed on a device that holds a comb.
static BOOL contDev_HardenToothMap(ContDev *pDev)
{
    // The order matters: a device in service always gets its write attempt, and whether it holds a
    // comb is asked only after that fails. A failure on a device without combs is let pass.
    return pDev->pPhyDev == nullptr || phyDev_HardenToothArr(pDev->pPhyDev, 0) || !contDev_HoldsComb(pDev);
}

BOOL contDevMngr_HardenDevToothMaps(ContDevMngr *pDevMngr)
{
    BOOL bAll = TRUE;
    contDevMngr_ForAll(pDevMngr, [&](ContDev *pDev) {
        // Goes on after a failure, so that one bad device does not keep the maps of the others
        // from being written.
        if (!contDev_HardenToothMap(pDev)) {
            bAll = FALSE;
        }
    });
    return bAll;
}

// ---- Cleaning after volume-tree deletions -------------------------------------------------------------

// The first comb of the cleaning list moved to the tail; its id, 0 when the
// list is empty.
static CombId contDev_RotateCleanList(ContDev *pDev)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pDev->combListForCleanCombsAnchor);
    CombId combId = 0;
    if (pNode != nullptr) {
        // Reading the id and turning the list happen under one hold, so each call moves on by one
        // comb: A B C returns A and leaves B C A.
        combId = contList_Owner(pNode, &ContComb::nodeInDevCombListForCleanCombs)->combId;
        MOS_DLIST__SHIFT_FROM_HEAD_TO_TAIL(&pDev->combListForCleanCombsAnchor, 1);
    }
    mosFastlock_Release(&pDev->addRemCombFastlock);
    return combId;
}

// One comb against M: MOS_RC__SUCCESS when it is clean up to M, else
// MOS_RC__ABORTED. A secondary comb is cleaned one pass after it first saw
// a generation, so that its primary has cleaned first. *pbRemoved: the comb
// went away while the clean let go of it, and with it the caller's
// reference.
static Mos_RC contDev_CleanComb(ContComb *pComb, UINT64 maxPendDelGen, VtreeWriteBuildData *pBuildData,
                                BOOL *pbRemoved)
{
    *pbRemoved = FALSE;
    // The comb has already been cleaned up to this generation or a later one, so a repeated pass
    // costs next to nothing.
    if (pComb->doneCleanGen >= maxPendDelGen) {
        return MOS_RC__SUCCESS;
    }
    // Say M is 8 and a secondary comb has seen nothing yet: this pass stores 8 and reports
    // ABORTED, and the next pass with 8 cleans it. If M has risen to 9 by then, the comb waits one
    // more pass.
    if (pComb->prevCleanCombGen != maxPendDelGen && !raidComb_IsPrimary(&pComb->raidComb, TRUE)) {
        pComb->prevCleanCombGen = maxPendDelGen;
        return MOS_RC__ABORTED;
    }
    const CombId combId = pComb->combId;
    if (!raidComb_CleanComb(&pComb->raidComb, maxPendDelGen, pBuildData, pbRemoved)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Comb clean skipped: comb %lx generation %lu",
                  (unsigned long)combId, (unsigned long)maxPendDelGen);
        return MOS_RC__ABORTED;
    }
    // After a removal the comb may be freed, so pComb must not be touched. Otherwise the
    // generation is recorded and the wait mark reset for the next one.
    if (!*pbRemoved) {
        pComb->doneCleanGen = maxPendDelGen;
        pComb->prevCleanCombGen = 0;
    }
    return MOS_RC__SUCCESS;
}

static void contDev_CleanCombs(void *pArg)
{
    // Body of one cleaning worker, serving one device. A comb that could not be cleaned makes the
    // result ABORTED but does not stop the loop, so each pass gets as far as it can.
    ContDevCleanCombsContext *pCtx = static_cast<ContDevCleanCombsContext *>(pArg);
    ContDev *pDev = pCtx->pDev;
    struct _Cont *pCont = pDev->pCont;
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    // The count fixes the length of the pass. Without it the rotating list would have no end;
    // combs added later may be left for the next pass.
    const UINT32 numCombs = MOS_DLIST__GET_COUNT(&pDev->combListForCleanCombsAnchor);
    mosFastlock_Release(&pDev->addRemCombFastlock);
    // The positions' counts, kept off the worker's stack.
    VtreeWriteBuildData *pBuildData = numCombs == 0 ? nullptr
                                                    : static_cast<VtreeWriteBuildData *>(MOS_MEM_CALLOC(
                                                          sizeof(VtreeWriteBuildData) * PHY_COMB__MAX_TEETH_PER_POS));
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < numCombs; i++) {
        const CombId combId = contDev_RotateCleanList(pDev);
        if (combId == 0) {
            break;
        }
        if ((i + 1) % CONT_DEV__CLEAN_YIELD_EVERY == 0) {
            mosUmt_YieldIfShould();
        }
        ContComb *pComb = static_cast<ContComb *>(contObj_Acquire(&pCont->objs, combId, CONT_OBJ_TYPE__COMB));
        // The comb was removed after its id was read. There is nothing left to clean, so this does
        // not spoil the result.
        if (pComb == nullptr) {
            continue;
        }
        BOOL bRemoved = FALSE;
        if (contDev_CleanComb(pComb, pCtx->maxPendDelGen, pBuildData, &bRemoved) != MOS_RC__SUCCESS) {
            rc = MOS_RC__ABORTED;
        }
        if (!bRemoved) {
            contObj_Release(&pCont->objs, combId, CONT_OBJ_TYPE__COMB);
        }
    }
    if (pBuildData != nullptr) {
        mos_MemFree(pBuildData);
    }
    // The tooth map is written after the cleaning, so that it takes in what the cleaning changed.
    // A failure here replaces the result of the combs.
    if (!contDev_HardenToothMap(pDev)) {
        rc = MOS_RC__ERROR;
    }
    // Stored before the semaphore is raised. Once the last worker has raised it, the caller reads
    // the results, releases the devices and destroys the semaphore, so neither pCtx nor pDev may
    // be used after that.
    pCtx->rc = rc;
    mosUmtSem_Inc(pCtx->pSem, 1);
}

// Cleans the devices in parallel, one worker each, and waits for all of them. pContexts must have
// room for MAX_NUM_DEV_PER_TGT entries. FALSE is normal on a first pass, because secondary combs
// wait for a second one; the caller has to repeat with the same generation.
BOOL contDevMngr_CleanCombs(ContDevMngr *pDevMngr, UINT64 maxPendDelGen, ContDevCleanCombsContext *pContexts)
{
    struct _Cont *pCont = pDevMngr->pCont;
    MosUmt_Sem doneSem;
    mosUmtSem_Init(&doneSem);
    mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
    // The ids are taken in one hold of fastlock: a device added after the
    // count is not in the pass, and never one more than the contexts hold.
    UINT64 ids[MAX_NUM_DEV_PER_TGT];
    const UINT32 numDevs = contDevMngr_SnapshotIds(pDevMngr, ids, MAX_NUM_DEV_PER_TGT);
    UINT32 started = 0;
    for (UINT32 i = 0; i < numDevs; i++) {
        ContDev *pDev = contDev_AcquireById(pCont, ids[i]);
        if (pDev == nullptr) {
            continue;
        }
        // Indexed by started and not by i, so that devices that are gone leave no holes: with the
        // second of three ids missing, entries 0 and 1 are used.
        ContDevCleanCombsContext *pCtx = &pContexts[started];
        *pCtx = {pDev, maxPendDelGen, numDevs, started, &doneSem, MOS_RC__NO_RESULTS_RETURNED};
        started++;
        HMosUmt_UThread h = mosUmt_CreateUThreadEx(contDev_CleanCombs, pCtx, nullptr, nullptr, FALSE,
                                                   tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_WATCHDOG_RARE));
        MOS_ASSERT_DESC(h != nullptr, "cleaning uthread not started");
        mosUmt_Yield();
    }
    // Released before the wait, since from here the registry references keep the devices in place.
    // Holding it would block device destruction for the whole pass.
    mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
    if (started != 0) {
        (void)mosUmtSem_Dec(&doneSem, started);
    }
    BOOL bAll = TRUE;
    for (UINT32 i = 0; i < started; i++) {
        // Each context starts with this code, so finding it here means that a worker raised the
        // semaphore without storing a result.
        MOS_ASSERT_DESC(pContexts[i].rc != MOS_RC__NO_RESULTS_RETURNED, "cleaning worker left no result");
        bAll = bAll && pContexts[i].rc == MOS_RC__SUCCESS;
        contDev_ReleaseById(pCont, pContexts[i].pDev->devId);
    }
    mosUmtSem_Destroy(&doneSem);
    return bAll;
}

// ---- Media metadata ---------------------------------------------------------------------------------

UINT16 contDevMngr_GetPaths(ContDevMngr *pDevMngr, UINT64 *pDevIds, CHAR_A (*pDevPaths)[CONT_DEV__PATH_LEN])
{
    // Fills both arrays under the same index, so pDevIds[n] goes with pDevPaths[n]. Each must have
    // room for MAX_NUM_DEV_PER_TGT entries. Devices that cannot be read-locked are left out.
    UINT16 n = 0;
    ContObj *pObjs = &pDevMngr->pCont->objs;
    contDevMngr_ForAll(pDevMngr, [&](ContDev *pDev) {
        if (n >= MAX_NUM_DEV_PER_TGT || contObj_AcquireReadLock(pObjs, pDev->devId, CONT_OBJ_TYPE__DEV) == nullptr) {
            return;
        }
        pDevIds[n] = pDev->devId;
        memset(pDevPaths[n], 0, CONT_DEV__PATH_LEN);
        file_CopyPath(&pDev->file, pDevPaths[n]);
        pDevPaths[n][CONT_DEV__PATH_LEN - 1] = '\0';
        n++;
        contObj_ReleaseReadLock(pObjs, pDev->devId, CONT_OBJ_TYPE__DEV);
    });
    return n;
}

// Replaces the whole metadata under the write lock, so readers holding the read lock do not see a
// mix of old and new. FALSE means that the device is not registered.
BOOL contDevMngr_SetMetadata(ContDevMngr *pDevMngr, UINT64 devId, const MosMedia_Metadata *pMetadata)
{
    ContObj *pObjs = &pDevMngr->pCont->objs;
    ContDev *pDev = static_cast<ContDev *>(contObj_AcquireWriteLock(pObjs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev == nullptr) {
        return FALSE;
    }
    pDev->devMetadata = *pMetadata;
    contObj_ReleaseWriteLock(pObjs, devId, CONT_OBJ_TYPE__DEV);
    return TRUE;
}

// Returns a newly allocated array that the caller has to free, holding the constant and the
// infrequent part for each device. The result is nullptr with a count of 0 when there are no
// devices, when the allocation fails, or when no device could be locked.
RudTgt_DevMetadata *contDevMngr_GetMetadata(ContDevMngr *pDevMngr, UINT16 *pNumDevs)
{
    *pNumDevs = 0;
    ContObj *pObjs = &pDevMngr->pCont->objs;
    RudTgt_DevMetadata *pArr = nullptr;
    UINT16 n = 0;
    mosUmtRWLock_AcquireReadLock(&pDevMngr->itrRwLock);
    const UINT32 count = contDevMngr_GetDevCount(pDevMngr);
    if (count != 0) {
        pArr = static_cast<RudTgt_DevMetadata *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(RudTgt_DevMetadata) * count));
    }
    if (pArr != nullptr) {
        memset(static_cast<void *>(pArr), 0, sizeof(RudTgt_DevMetadata) * count);
        // The bound on n is needed although the count was taken under itrRwLock: additions do not
        // take that lock, so the list may have grown since. Entries are filled without gaps, as n
        // moves on only after a device was copied.
        for (ContDev *pDev = contDevMngr_Next(pDevMngr, nullptr); pDev != nullptr && n < count;
             pDev = contDevMngr_Next(pDevMngr, pDev)) {
            if (contObj_AcquireReadLock(pObjs, pDev->devId, CONT_OBJ_TYPE__DEV) == nullptr) {
                continue;
            }
            pArr[n].devId = pDev->devId;
            pArr[n].constMetadata = pDev->devMetadata.constMetadata;
            pArr[n].infrequentMetadata = pDev->devMetadata.infrequentMetadata;
            n++;
            contObj_ReleaseReadLock(pObjs, pDev->devId, CONT_OBJ_TYPE__DEV);
        }
    }
    mosUmtRWLock_ReleaseReadLock(&pDevMngr->itrRwLock);
    if (n == 0) {
        mos_MemFree(pArr);
        return nullptr;
    }
    *pNumDevs = n;
    return pArr;
}

// Copies just the frequently changing part, which contDevMngr_GetMetadata leaves out. On FALSE
// *pOut is not written.
BOOL contDevMngr_GetFrequentMetadata(ContDevMngr *pDevMngr, UINT64 devId, MosMedia_FrequentMetadata *pOut)
{
    ContObj *pObjs = &pDevMngr->pCont->objs;
    ContDev *pDev = static_cast<ContDev *>(contObj_AcquireReadLock(pObjs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev == nullptr) {
        return FALSE;
    }
    *pOut = pDev->devMetadata.frequentMetadata;
    contObj_ReleaseReadLock(pObjs, devId, CONT_OBJ_TYPE__DEV);
    return TRUE;
}

// contDev_Query copies the counters as raw bytes into the query record; if the struct grows, the
// constant has to grow with it, and the build stops here until it does.
static_assert(CONT_DEV__FCACHE_COUNTERS_SIZE == sizeof(TgtFcacheSourceDeviceCounters));

// Debug query callback. pObj is embedded in the device, so the ContDev is found by its offset, and
// pData must have room for a whole PDevQuery. contDev_Rem unregisters the object before the device
// layer is removed, which is what allows pPhyDev to be read here.
void contDev_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    ContDev *pDev = MOS_START_OF_STRUCT(pObj, ContDev, proboObj);
    PDevQuery *pQuery = static_cast<PDevQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    pQuery->devId = pDev->devId;
    // Registered only while pPhyDev is set (see contDev_Rem).
    if (pDev->pPhyDev != nullptr) {
        phyDev_Query(pDev->pPhyDev, &pQuery->phyDev);
    }
    TgtFcacheSourceDeviceCounters source;
    fcache_GetSourceCounters(&pDev->pCont->fcache, pDev->devId, &source);
    memcpy(pQuery->fcacheCounters, &source, sizeof(pQuery->fcacheCounters));
}
