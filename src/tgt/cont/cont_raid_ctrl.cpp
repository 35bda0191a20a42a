/*
 * Keeps a bounded table of RAID controller records, unique by serial number among those added,
 * behind one fast lock. Records are added one at a time or replaced as a whole from another table,
 * and readers get a heap copy, so they need no lock while using it.
 */
#include "cont/cont_raid_ctrl.h"

#include <cstring>

#include "usr/linux/mos_mem.h"

#define CONT_RAID_CTRL__LOCK_ID 0

void contRaidCtrl_Init(ContRaidCtrl *pContRaidCtrl)
{
    memset(static_cast<void *>(pContRaidCtrl), 0, sizeof(*pContRaidCtrl));
    mosFastlock_Create(&pContRaidCtrl->fastlock, CONT_RAID_CTRL__LOCK_ID);
}

void contRaidCtrl_Reset(ContRaidCtrl *pContRaidCtrl)
{
    MosFastlockGuard guard(&pContRaidCtrl->fastlock);
    // Only the count is cleared; old entries stay in the array but lie beyond what the other
    // functions read.
    pContRaidCtrl->raidCtrlNum = 0;
}

// The serial number as text, bounded by its field (the agent's record need
// not terminate it).
static size_t contRaidCtrl_SerialLen(const MosMedia_RaidController *pRaid)
{
    return strnlen(pRaid->serialNumber, sizeof(pRaid->serialNumber));
}

void contRaidCtrl_Add(ContRaidCtrl *pContRaidCtrl, const MosMedia_RaidController *pRaid)
{
    // The serial number is the key for finding duplicates, so a record without one is dropped.
    if (pRaid == nullptr || contRaidCtrl_SerialLen(pRaid) == 0) {
        return;
    }
    MosFastlockGuard guard(&pContRaidCtrl->fastlock);
    for (UINT16 i = 0; i < pContRaidCtrl->raidCtrlNum; i++) {
        const MosMedia_RaidController *pHave = &pContRaidCtrl->raidCtrls[i];
        // Equal lengths are required first, or "AB" would match the start of a stored "ABC".
        if (contRaidCtrl_SerialLen(pHave) == contRaidCtrl_SerialLen(pRaid) &&
            memcmp(pHave->serialNumber, pRaid->serialNumber, contRaidCtrl_SerialLen(pRaid)) == 0) {
            return;
        }
    }
    if (pContRaidCtrl->raidCtrlNum >= CONT_RAID_CTRL__MAX) {
        return;
    }
    pContRaidCtrl->raidCtrls[pContRaidCtrl->raidCtrlNum++] = *pRaid;
}

void contRaidCtrl_Replace(ContRaidCtrl *pContRaidCtrl, const ContRaidCtrl *pFrom)
{
    // Only the destination is locked: pFrom must stay unchanged during the copy, with a count of
    // at most CONT_RAID_CTRL__MAX.
    MosFastlockGuard guard(&pContRaidCtrl->fastlock);
    memcpy(pContRaidCtrl->raidCtrls, pFrom->raidCtrls, sizeof(MosMedia_RaidController) * pFrom->raidCtrlNum);
    pContRaidCtrl->raidCtrlNum = pFrom->raidCtrlNum;
}

MosMedia_RaidController *contRaidCtrl_GetMetadata(ContRaidCtrl *pContRaidCtrl, UINT16 *pNumRaidCtrls)
{
    *pNumRaidCtrls = 0;
    MosFastlockGuard guard(&pContRaidCtrl->fastlock);
    const UINT16 n = pContRaidCtrl->raidCtrlNum;
    if (n == 0) {
        return nullptr;
    }
    // Allocated under the lock so that n still fits the table when it is copied. The caller owns
    // the result; an empty table and a failed allocation both give NULL and a count of 0.
    MosMedia_RaidController *pCopy =
        static_cast<MosMedia_RaidController *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(MosMedia_RaidController) * n));
    if (pCopy == nullptr) {
        return nullptr;
    }
    memcpy(pCopy, pContRaidCtrl->raidCtrls, sizeof(MosMedia_RaidController) * n);
    *pNumRaidCtrls = n;
    return pCopy;
}
