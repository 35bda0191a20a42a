/*
 * Builds, links, walks and destroys the combs of a server, and answers the multi-head statistics
 * query from them. A comb is built by CombInit, linked by CombAdd, unlinked by CombRem and then
 * torn down by CombDestroy, in that order. Code that holds only an id reaches a comb through the
 * registry, with an acquire and a matching release, while the passes go through the manager's
 * lists. Both lists are guarded by itrRwLock, and abortItr is how a waiting writer asks the
 * running walks to leave. Inside a lock already held, addRemFastlock orders the changes to the
 * lists.
 */
#include "cont/cont_comb.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd.h"
#include "mos_assert.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"

#define CONT_COMB__LOCK_ID 0
#define CONT_COMB__PRINT_POLL_MICROS 1000u

// The result points into the ContComb, so the object stays acquired until cont_ReleaseIohComb is
// called with the same pointer. NULL is tested first because the address of a member of a NULL
// comb need not be NULL.
IohComb *cont_AcquireIohComb(Cont *pCont, CombId combId)
{
    ContComb *pComb = static_cast<ContComb *>(contObj_Acquire(&pCont->objs, combId, CONT_OBJ_TYPE__COMB));
    return pComb == nullptr ? nullptr : &pComb->iohComb;
}

void cont_ReleaseIohComb(Cont *pCont, IohComb *pIohComb)
{
    // The registry is keyed by comb id, so the enclosing ContComb is recovered from the member's
    // address. This holds only for an IohComb embedded in a ContComb. The id is read before the
    // release, while the comb is still held.
    contObj_Release(&pCont->objs, MOS_START_OF_STRUCT(pIohComb, ContComb, iohComb)->combId, CONT_OBJ_TYPE__COMB);
}

RaidComb *cont_AcquireRaidComb(Cont *pCont, CombId combId)
{
    ContComb *pComb = static_cast<ContComb *>(contObj_Acquire(&pCont->objs, combId, CONT_OBJ_TYPE__COMB));
    return pComb == nullptr ? nullptr : &pComb->raidComb;
}

void cont_ReleaseRaidComb(Cont *pCont, RaidComb *pRaidComb)
{
    contObj_Release(&pCont->objs, MOS_START_OF_STRUCT(pRaidComb, ContComb, raidComb)->combId, CONT_OBJ_TYPE__COMB);
}

// ---- Manager ---------------------------------------------------------------------

void contCombMngr_Init(ContCombMngr *pCombMngr, Cont *pCont)
{
    // The two list anchors get no other set-up: all zeros is their empty state. It also starts
    // abortItr at 0, so that walks may run, and bCombStatsIsItering at FALSE.
    memset(static_cast<void *>(pCombMngr), 0, sizeof(*pCombMngr));
    mosUmtRWLock_Init(&pCombMngr->itrRwLock);
    mosFastlock_Create(&pCombMngr->addRemFastlock, CONT_COMB__LOCK_ID);
    mosFastlock_Create(&pCombMngr->combStatsFastlock, CONT_COMB__LOCK_ID);
    pCombMngr->pCont = pCont;
}

void contCombMngr_Destroy(ContCombMngr *pCombMngr)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pCombMngr->combAnchor) && MOS_DLIST__IS_EMPTY(&pCombMngr->combFirstAccessAnchor),
                    "combs left at destruction");
    mosUmtRWLock_Destroy(&pCombMngr->itrRwLock);
    mosFastlock_Destroy(&pCombMngr->addRemFastlock);
    mosFastlock_Destroy(&pCombMngr->combStatsFastlock);
    memset(static_cast<void *>(pCombMngr), 0, sizeof(*pCombMngr));
}

void contCombMngr_CombInit(ContCombMngr *, ContComb *pComb, Cont *pCont, ObjectId devId, CombId combId,
                           TgtId raidTgtId, TgtId maintTgtId, UINT16 tgtCombCmdGenNum, BOOL bTKav)
{
    // Zeroing leaves the list nodes unlinked, which CombAdd asserts, and bMark FALSE, so a comb
    // added during a sweep is passed over by contCombMngr_GetNextMarkedNode.
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
    // The order follows the pointers: the mirrored part is given the extent locks, and the
    // I/O-path part is given both. CombDestroy takes them down in the reverse order.
    elockComb_Init(&pComb->elockComb);
    raidComb_Init(&pComb->raidComb, pCont, &pComb->elockComb, combId, raidTgtId, maintTgtId, tgtCombCmdGenNum,
                  bTKav);
    iohComb_Init(&pComb->iohComb, &pComb->raidComb, &pComb->elockComb);
    pComb->devId = devId;
    pComb->combId = combId;
    pComb->pCont = pCont;
    // Registered last, because contComb_Query reads the extent locks, the mirrored part and
    // combId, which must all be set by then.
    TGT_PROBO__REG_OBJ(combObjType, &pComb->lists.proboObj);
}

// A writer of the lists: announced before it waits, so that the walks
// holding the lock stop.
static void contCombMngr_WriteLock(ContCombMngr *pCombMngr)
{
    // A count and not a flag, since several writers may wait at once. With two waiting it is 2;
    // the first to get the lock lowers it to 1, and the walks still see that a writer is waiting.
    __atomic_add_fetch(&pCombMngr->abortItr, 1, __ATOMIC_SEQ_CST);
    mosUmtRWLock_AcquireWriteLock(&pCombMngr->itrRwLock);
    // Lowered as soon as the lock is held, so a holder that later finds the count nonzero knows
    // that it is another writer's.
    __atomic_sub_fetch(&pCombMngr->abortItr, 1, __ATOMIC_SEQ_CST);
}

// Without bLock the caller already holds the write lock, and taking it again here would wait on
// itself. The unlock must be given the same bLock, as it picks the lock to release from it.
static void contCombMngr_LockLists(ContCombMngr *pCombMngr, BOOL bLock)
{
    if (bLock) {
        contCombMngr_WriteLock(pCombMngr);
    } else {
        mosFastlock_Acquire(&pCombMngr->addRemFastlock);
    }
}

static void contCombMngr_UnlockLists(ContCombMngr *pCombMngr, BOOL bLock)
{
    if (bLock) {
        mosUmtRWLock_ReleaseWriteLock(&pCombMngr->itrRwLock);
    } else {
        mosFastlock_Release(&pCombMngr->addRemFastlock);
    }
}

void contCombMngr_CombAdd(ContCombMngr *pCombMngr, ContComb *pComb, BOOL bLock)
{
    contCombMngr_LockLists(pCombMngr, bLock);
    MOS_ASSERT_DESC(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->lists.listNode), "comb added twice");
    MOS_DLIST__ADD_NODE_AT_TAIL(&pCombMngr->combAnchor, &pComb->lists.listNode);
    // A new comb goes on both lists under one hold of the lock, so no walk sees it on one of them
    // only.
    MOS_DLIST__ADD_NODE_AT_TAIL(&pCombMngr->combFirstAccessAnchor, &pComb->lists.firstAccesslistNode);
    contCombMngr_UnlockLists(pCombMngr, bLock);
}

void contCombMngr_CombRem(ContCombMngr *pCombMngr, ContComb *pComb, BOOL bLock)
{
    contCombMngr_LockLists(pCombMngr, bLock);
    MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->lists.listNode), "removal of a comb not in the list");
    MOS_DLIST__REMOVE_NODE(&pCombMngr->combAnchor, &pComb->lists.listNode);
    // contCombMngr_WalkFirstAccess may have taken the comb off this list long before, so being
    // absent here is normal, unlike in the comb list above.
    if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->lists.firstAccesslistNode)) {
        MOS_DLIST__REMOVE_NODE(&pCombMngr->combFirstAccessAnchor, &pComb->lists.firstAccesslistNode);
    }
    contCombMngr_UnlockLists(pCombMngr, bLock);
}

void contCombMngr_CombDestroy(ContCombMngr *, ContComb *pComb)
{
    MOS_ASSERT_DESC(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->lists.listNode), "destroying a linked comb");
    // Unregistered before the parts go, so that a debug query is not led to a comb half taken
    // down.
    TGT_PROBO__UNREG_OBJ(combObjType, &pComb->lists.proboObj);
    iohComb_Destroy(&pComb->iohComb);
    raidComb_Destroy(&pComb->raidComb);
    elockComb_Destroy(&pComb->elockComb);
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
}

void contCombMngr_CombPrepareDestroy(ContCombMngr *, ContComb *pComb)
{
    raidComb_PrepareDestroy(&pComb->raidComb);
}

void contComb_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    ContComb *pComb = MOS_START_OF_STRUCT(pObj, ContComb, lists.proboObj);
    ContCombQuery *pQuery = static_cast<ContCombQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    elockComb_Query(&pComb->elockComb, &pQuery->elockQuery);
    RaidQuery raidQuery;
    raidComb_Query(&pComb->raidComb, &raidQuery);
    pQuery->raidQuery = raidQuery;
    pQuery->combId = pComb->combId;
}

UINT64 contComb_GetDoneCleanGen(IohComb *pIohComb)
{
    return MOS_START_OF_STRUCT(pIohComb, ContComb, iohComb)->doneCleanGen;
}

void contCombMngr_MarkAllCombs(ContCombMngr *pCombMngr)
{
    // The lock is still held on return. The caller must end the sweep with
    // contCombMngr_FinishCombLoop, or every walk and every add or removal with bLock waits for
    // good.
    contCombMngr_WriteLock(pCombMngr);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Number of combs %u", MOS_DLIST__GET_COUNT(&pCombMngr->combAnchor));
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pCombMngr->combAnchor); pNode != nullptr;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        MOS_START_OF_STRUCT(pNode, ContComb, lists.listNode)->bMark = TRUE;
    }
}

// The search goes on from pComb's own list node, so pComb must still be linked. A sweep that
// removes combs has to fetch the next one before it unlinks the current one. With A, B, C in the
// list and B unmarked, passing A returns C.
ContComb *contCombMngr_GetNextMarkedNode(ContCombMngr *pCombMngr, ContComb *pComb)
{
    GenericListNode *pNode = pComb == nullptr ? MOS_DLIST__GET_FIRST(&pCombMngr->combAnchor)
                                              : MOS_DLIST__GET_NEXT(&pComb->lists.listNode);
    for (; pNode != nullptr; pNode = MOS_DLIST__GET_NEXT(pNode)) {
        ContComb *pNext = MOS_START_OF_STRUCT(pNode, ContComb, lists.listNode);
        if (pNext->bMark) {
            return pNext;
        }
    }
    return nullptr;
}

void contCombMngr_FinishCombLoop(ContCombMngr *pCombMngr)
{
    mosUmtRWLock_ReleaseWriteLock(&pCombMngr->itrRwLock);
}

void contCombMngr_AbortOldItr(ContCombMngr *pCombMngr)
{
    // The lock is taken only to wait for the readers to leave and guards no change, so it is given
    // back at once. A walk that starts afterwards runs normally.
    contCombMngr_WriteLock(pCombMngr);
    mosUmtRWLock_ReleaseWriteLock(&pCombMngr->itrRwLock);
}

// ---- Walks -------------------------------------------------------------------------

static BOOL contCombMngr_IsAborted(ContCombMngr *pCombMngr)
{
    return __atomic_load_n(&pCombMngr->abortItr, __ATOMIC_SEQ_CST) != 0;
}

// Gives the OS thread away once a slice of work is over and starts the next.
static void contCombMngr_YieldAfterSlice(UINT64 *pSliceStartMillis)
{
    // The test is strict: after exactly 100 ms the walk goes on, after 101 ms it yields. The start
    // is read again after the yield, so time spent away does not count as work. The caller's read
    // lock stays held across the yield.
    if (mosTicks_MonotonicMillis() - *pSliceStartMillis > CONT_COMB__PASS_SLICE_MILLIS) {
        mosUmt_Yield();
        *pSliceStartMillis = mosTicks_MonotonicMillis();
    }
}

BOOL contCombMngr_WalkCombs(ContCombMngr *pCombMngr, const CHAR_A *pName, ContCombStep step, void *pArg)
{
    BOOL bDone = TRUE;
    UINT64 sliceStart = mosTicks_MonotonicMillis();
    mosUmtRWLock_AcquireReadLock(&pCombMngr->itrRwLock);
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pCombMngr->combAnchor); pNode != nullptr;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        // Combs stepped before the abort stay as the step left them, and no position is kept: the
        // next walk starts again from the head.
        if (contCombMngr_IsAborted(pCombMngr)) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Abort %s", pName);
            bDone = FALSE;
            break;
        }
        // The step runs under the read lock, so it must not add or remove combs with bLock: that
        // would wait for the very walk that called it.
        step(MOS_START_OF_STRUCT(pNode, ContComb, lists.listNode), pArg);
        contCombMngr_YieldAfterSlice(&sliceStart);
    }
    mosUmtRWLock_ReleaseReadLock(&pCombMngr->itrRwLock);
    return bDone;
}

void contCombMngr_PrintAllCombs(ContCombMngr *pCombMngr, FILE *pFile)
{
    FILE *pOut = pFile != nullptr ? pFile : stdout;
    // An OS thread cannot wait on the uthread lock: it polls for the read
    // side, which a waiting writer keeps it from taking.
    const BOOL bInUmt = mosUmt_GetUThreadHdlNoAssert() != nullptr;
    if (bInUmt) {
        mosUmtRWLock_AcquireReadLock(&pCombMngr->itrRwLock);
    } else {
        while (mosUmtRWLock_TryAcquireReadLock(&pCombMngr->itrRwLock) != MOS_RC__SUCCESS) {
            usleep(CONT_COMB__PRINT_POLL_MICROS);
        }
    }
    fprintf(pOut, "Total # of combs: %u\n\n", (UINT32)MOS_DLIST__GET_COUNT(&pCombMngr->combAnchor));
    // This loop does not look at abortItr, so a writer waits until the whole list is printed.
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pCombMngr->combAnchor); pNode != nullptr;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        raidComb_PrintComb(&MOS_START_OF_STRUCT(pNode, ContComb, lists.listNode)->raidComb, pOut);
    }
    mosUmtRWLock_ReleaseReadLock(&pCombMngr->itrRwLock);
}

BOOL contCombMngr_WalkFirstAccess(ContCombMngr *pCombMngr, ContCombStep step, void *pArg)
{
    BOOL bDone = TRUE;
    UINT64 sliceStart = mosTicks_MonotonicMillis();
    mosUmtRWLock_AcquireReadLock(&pCombMngr->itrRwLock);
    for (;;) {
        // Tested before a comb is taken off, so a walk that stops here loses none: the combs not
        // yet tried stay on the list for the next pass.
        if (contCombMngr_IsAborted(pCombMngr)) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Abort first access combs");
            bDone = FALSE;
            break;
        }
        // Walks share the read lock: taking a comb off the list is theirs to order.
        mosFastlock_Acquire(&pCombMngr->addRemFastlock);
        // Removing the node rather than stepping over it gives each comb to one walk only, even
        // with two running. It is not put back, whatever the step's outcome.
        GenericListNode *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pCombMngr->combFirstAccessAnchor);
        mosFastlock_Release(&pCombMngr->addRemFastlock);
        if (pNode == nullptr) {
            break;
        }
        // Run after the fastlock is released, so a slow step does not hold up other walks that
        // want the next comb.
        step(MOS_START_OF_STRUCT(pNode, ContComb, lists.firstAccesslistNode), pArg);
        contCombMngr_YieldAfterSlice(&sliceStart);
    }
    mosUmtRWLock_ReleaseReadLock(&pCombMngr->itrRwLock);
    return bDone;
}

// ---- Periodic passes ------------------------------------------------------------------

void contCombMngr_UpdateCombs(ContCombMngr *pCombMngr)
{
    (void)contCombMngr_WalkCombs(
        pCombMngr, "update combs",
        [](ContComb *pComb, void *) {
            // Both calls are made on one comb before the walk moves on, and the result of the
            // validation is dropped, so one comb's outcome does not end the pass.
            raidComb_ResetDrlOnQuiet(&pComb->raidComb);
            (void)raidComb_ValidateTeethInComb(&pComb->raidComb, TRUE);
        },
        nullptr);
}

void contCombMngr_UpdateAllCombFirstAccess(ContCombMngr *pCombMngr)
{
    // A look without the lock that spares an idle pass from taking it. A comb added just
    // afterwards is found by the next pass.
    if (MOS_DLIST__IS_EMPTY(&pCombMngr->combFirstAccessAnchor)) {
        return;
    }
    (void)contCombMngr_WalkFirstAccess(
        pCombMngr,
        [](ContComb *pComb, void *) { (void)raidComb_FirstAccess(&pComb->raidComb, &pComb->pCont->phy); }, nullptr);
}

void contCombMngr_UpdateRudOnAllCombs(ContCombMngr *pCombMngr, Cont *pCont)
{
    contCombMngr_WriteLock(pCombMngr);
    // The list is rotated and has no natural end, so the count taken here bounds the pass. With A,
    // B, C the rounds leave B C A, then C A B, then A B C. If B is removed after the first round,
    // the third reaches A a second time; a comb added meanwhile may wait for the next pass.
    const UINT32 numOfCombs = MOS_DLIST__GET_COUNT(&pCombMngr->combAnchor);
    for (UINT32 i = 0; i < numOfCombs; i++) {
        // The lock is held here, so a nonzero count means another writer. Combs already handled
        // are at the tail, so the next pass begins with those this one did not reach.
        if (contCombMngr_IsAborted(pCombMngr)) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Abort update combs state");
            break;
        }
        // The list may have shrunk while the lock was given away.
        GenericListNode *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pCombMngr->combAnchor);
        if (pNode == nullptr) {
            break;
        }
        // Linked again before the lock is given away, so contCombMngr_CombRem finds the comb in
        // the list if it runs meanwhile.
        MOS_DLIST__ADD_NODE_AT_TAIL(&pCombMngr->combAnchor, pNode);
        // The id is copied while the lock is held: once it is released the comb may be destroyed,
        // and pNode must not be used again.
        const CombId combId = MOS_START_OF_STRUCT(pNode, ContComb, lists.listNode)->combId;
        // The report may wait on the manager: the comb is reached again
        // through the registry, so that it may be removed meanwhile.
        mosUmtRWLock_ReleaseWriteLock(&pCombMngr->itrRwLock);
        mosUmt_YieldIfShould();
        RaidComb *pRaidComb = cont_AcquireRaidComb(pCont, combId);
        // NULL means that the comb was removed since the lock was released, and it is simply
        // passed over.
        if (pRaidComb != nullptr) {
            (void)raidComb_UpdateRud(pRaidComb);
            cont_ReleaseRaidComb(pCont, pRaidComb);
        }
        contCombMngr_WriteLock(pCombMngr);
    }
    mosUmtRWLock_ReleaseWriteLock(&pCombMngr->itrRwLock);
}

// The step is a plain function pointer, so the lambda cannot capture pCont and receives it through
// pArg.
void contCombMngr_ResetRemoteDrls(ContCombMngr *pCombMngr, Cont *pCont)
{
    (void)contCombMngr_WalkCombs(
        pCombMngr, "reset remote DRL",
        [](ContComb *pComb, void *pArg) { raidComb_ResetRemoteDrl(static_cast<Cont *>(pArg), &pComb->raidComb); },
        pCont);
}

// ---- Multi-head statistics ------------------------------------------------------------

// One comb's sizes into its multi-head's slot; FALSE when the comb is left out.
static BOOL contCombMngr_AddCombStat(ContCombMngr *pCombMngr, CombId combId, UINT32 sizeMb, UINT32 baseSizeMb,
                                     UINT32 *pNumMultiHeads)
{
    const UINT32 mhId = COMBID__GET_MULTI_HEAD_ID(combId);
    // The mask keeps the low 16 bits, up to 65535, while the table has 2048 slots, hence the range
    // check. Multi-head 0x10005 goes to slot 5, which it would share with multi-head 5; multi-head
    // 2304 has no slot.
    const UINT32 slot = mhId & CONT_COMB__STATS_SLOT_MASK;
    if (slot >= CONT_COMB__STATS_SLOTS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH, "Comb 0x%lx left out of the statistics: MH ID %u slot %u", combId,
                  mhId, slot);
        return FALSE;
    }
    MH_CombSizeStats *pStats = &pCombMngr->combSizeStats[slot];
    if (!pCombMngr->combSizeStatsUsed[slot]) {
        // The first comb of a multi-head sets both minimum and maximum. The flag and the count
        // change together, and contCombMngr_AddStatsReply sizes its buffer on that.
        pCombMngr->combSizeStatsUsed[slot] = TRUE;
        *pStats = {mhId, sizeMb, baseSizeMb, sizeMb, baseSizeMb};
        (*pNumMultiHeads)++;
    } else if (pStats->multiHeadId != mhId) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH,
                  "Comb 0x%lx left out of the statistics: MH ID %u shares slot %u with MH ID %u", combId, mhId, slot,
                  pStats->multiHeadId);
        return FALSE;
    } else if (sizeMb < pStats->minCombSizeMb) {
        // The base size follows the comb that set the extreme and is not a minimum of its own. On
        // a tie the earlier comb stays: sizes 10, 30, 10 with bases 4, 8, 2 give minimum 10 with
        // base 4 and maximum 30 with base 8.
        pStats->minCombSizeMb = sizeMb;
        pStats->minCombBaseSizeMb = baseSizeMb;
    } else if (sizeMb > pStats->maxCombSizeMb) {
        pStats->maxCombSizeMb = sizeMb;
        pStats->maxCombBaseSizeMb = baseSizeMb;
    }
    if (tgtInitParam_G.bCombCntTrace) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Comb 0x%lx size %u MB, baseSize %u MB,  MH ID %d index %d", combId,
                  sizeMb, baseSizeMb, mhId, slot);
    }
    return TRUE;
}

static void contCombMngr_AddStatsReply(ContCombMngr *pCombMngr, UINT32 numMultiHeads, ContCmdRsp *pRsp)
{
    // The count must equal the number of used slots, or the loop below would write past the
    // buffer. Three multi-heads take 26 + 3 * 44 = 158 bytes; none gives the 26-byte header alone.
    const UINT32 len = (UINT32)(sizeof(RudTgt_CombSizeStatsHdr) + numMultiHeads * sizeof(RudTgt_CombSizeStats));
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_CALLOC(len));
    MOS_ASSERT(pBuf != nullptr);
    // At most 2048 slots can be in use, so the count fits in 16 bits. The reserved header bytes
    // stay zero from the allocation.
    const UINT16 count = (UINT16)numMultiHeads;
    memcpy(pBuf, &count, sizeof(count));
    UINT8 *pOut = pBuf + sizeof(RudTgt_CombSizeStatsHdr);
    for (UINT32 slot = 0; slot < CONT_COMB__STATS_SLOTS; slot++) {
        if (!pCombMngr->combSizeStatsUsed[slot]) {
            continue;
        }
        const MH_CombSizeStats *pStats = &pCombMngr->combSizeStats[slot];
        RudTgt_CombSizeStats rec = {};
        rec.multiHeadId = pStats->multiHeadId;
        rec.maxCombSizeMb = pStats->maxCombSizeMb;
        rec.maxCombBaseSizeMb = pStats->maxCombBaseSizeMb;
        rec.minCombSizeMb = pStats->minCombSizeMb;
        rec.minCombBaseSizeMb = pStats->minCombBaseSizeMb;
        memcpy(pOut, &rec, sizeof(rec));
        pOut += sizeof(rec);
    }
    contCmdRsp_AddBuf(pRsp, pBuf, len);
}

Mos_RC contCombMngr_GetCombStats(ContCombMngr *pCombMngr, ContCombUsageRead readUsage, void *pArg, ContCmdRsp *pRsp)
{
    {
        // The fastlock covers only the test and set of the flag. The flag then keeps other
        // requests out of the shared table during the walk, which may yield its thread and is too
        // long for a fastlock.
        MosFastlockGuard guard(&pCombMngr->combStatsFastlock);
        if (pCombMngr->bCombStatsIsItering) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Older request in progress. Aborting");
            return MOS_RC__ABORTED;
        }
        pCombMngr->bCombStatsIsItering = TRUE;
    }
    // Cleared only once the flag is ours, since until then the table may belong to a request still
    // running.
    memset(pCombMngr->combSizeStats, 0, sizeof(pCombMngr->combSizeStats));
    memset(pCombMngr->combSizeStatsUsed, 0, sizeof(pCombMngr->combSizeStatsUsed));
    UINT32 numMultiHeads = 0;
    struct Walk {
        ContCombMngr *pCombMngr;
        ContCombUsageRead readUsage;
        void *pArg;
        UINT32 *pNumMultiHeads;
    } walk = {pCombMngr, readUsage, pArg, &numMultiHeads};
    if (!contCombMngr_WalkCombs(
            pCombMngr, "comb stats loop",
            [](ContComb *pComb, void *p) {
                Walk *pWalk = static_cast<Walk *>(p);
                UINT32 sizeMb = 0;
                UINT32 baseSizeMb = 0;
                // The reader is passed in by the caller, so the gathering does not depend on where
                // the sizes come from.
                pWalk->readUsage(pComb, &sizeMb, &baseSizeMb, pWalk->pArg);
                MOS_ASSERT_DESC(baseSizeMb <= sizeMb, "comb base size above its size");
                (void)contCombMngr_AddCombStat(pWalk->pCombMngr, pComb->combId, sizeMb, baseSizeMb,
                                               pWalk->pNumMultiHeads);
            },
            &walk)) {
        // A walk cut short still leads to a reply, which then covers the combs stepped before the
        // writer came.
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Comb stats loop aborted");
    }
    contCombMngr_AddStatsReply(pCombMngr, numMultiHeads, pRsp);
    // The flag is dropped only after the reply is built, because building it reads the table that
    // the next request clears.
    MosFastlockGuard guard(&pCombMngr->combStatsFastlock);
    pCombMngr->bCombStatsIsItering = FALSE;
    return MOS_RC__SUCCESS;
}

void contComb_ReadUsage(ContComb *pComb, UINT32 *pSizeMb, UINT32 *pBaseSizeMb, void *)
{
    // Both figures are read under one hold of the lock so that they belong together;
    // contCombMngr_GetCombStats asserts that the base size is not above the size.
    raidComb_LockCombUsage(&pComb->raidComb);
    *pSizeMb = pComb->raidComb.phyComb.combUsageMB;
    *pBaseSizeMb = pComb->raidComb.phyComb.combBaseUsageMB;
    raidComb_UnlockCombUsage(&pComb->raidComb);
}

Mos_RC contCmd_QueryMultiheadCombStats(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    // The NULL argument is passed through to contComb_ReadUsage, which does not use it.
    return contCombMngr_GetCombStats(&pCont->combMngr, contComb_ReadUsage, nullptr, pRsp);
}
