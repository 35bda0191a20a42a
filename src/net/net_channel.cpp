/*
 * Keeps one channel per object id while connections come and go, and uses a channel's receive
 * number to decide whether a message may still be handled. netChannelManager_AddOrGet finds or
 * creates the channel and hands out a reference; dropping the last one through netChannel_DecRef
 * takes it off the table and frees it. An accepted message holds chanRwLock for reading from
 * netChannel_ValidateChanNum to netChannel_Done, so a message that brings a newer number waits for
 * those before it. Locks nest in a fixed order: the manager's fastLock before a channel's
 * chanFastLock, and changeChanRwLock before chanRwLock.
 */
#include "net/net_channel.h"

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

static_assert(offsetof(NetChannel, hashRecord) == 0, "the table record is the channel's start");

void netChannelManager_Init(PNetChannelManger pChannelMng)
{
    mosFastlock_Create(&pChannelMng->fastLock, NET_CHANNEL_MGR__LOCK_CLASS);
    BOOL bCreated = mosHash_CreateNamedHash(&pChannelMng->channelHash, NET_CHANNEL__HASH_BUCKETS,
                                            MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr,
                                            NET_CHANNEL_MGR__LOCK_CLASS, "net_channel_hash");
    MOS_ASSERT_DESC(bCreated, "channel table");
}

static void netChannel_Free(PNetChannel pChannel);

// Frees every channel whatever its reference count, so nobody may still hold or use one.
void netChannelManager_Destroy(PNetChannelManger pChannelMng)
{
    MosHash *pHash = &pChannelMng->channelHash;
    for (UINT32 i = 0; i < pHash->numOfBuckets; i++) {
        MosHash_Record *pRecord = nullptr;
        // Deleting the record moves the next one to the front, so the loop ends when the bucket is
        // empty.
        while ((pRecord = MOS_DLIST__GET_FIRST(&pHash->pBuckets[i])) != nullptr) {
            PNetChannel pChannel = reinterpret_cast<PNetChannel>(pRecord);
            mosHash_DeleteRecordByKeyAndPtr(pHash, pChannel->chanId, pRecord);
            netChannel_Free(pChannel);
        }
    }
    mosHash_Delete(&pChannelMng->channelHash);
    mosFastlock_Destroy(&pChannelMng->fastLock);
}

// Takes no lock itself: the caller holds the manager's fastLock, which keeps the channel found
// from being freed by netChannel_DecRef. When nothing is found, *ppChannel stays as it was.
BOOL netChannelManager_GetUnlocked(PNetChannelManger pChannelMng, ObjectId objId, PNetChannel *ppChannel)
{
    MosHash_Record *pRecord = mosHash_GetRecordByKey(&pChannelMng->channelHash, objId, 0, nullptr);
    if (pRecord == nullptr) {
        return FALSE;
    }
    *ppChannel = reinterpret_cast<PNetChannel>(pRecord);
    MOS_ASSERT(*ppChannel != nullptr);
    return TRUE;
}

// A new channel in the table with one reference; the manager's lock is held.
static PNetChannel netChannelManager_AddUnlocked(PNetChannelManger pChannelMng, ObjectId objId, HNetCon hCon)
{
    PNetChannel pChannel = static_cast<PNetChannel>(MOS_MEM_MALLOC(sizeof(NetChannel)));
    netChannel_Init(pChannel, hCon, objId);
    mosHash_Add(&pChannelMng->channelHash, &pChannel->hashRecord, objId, 0);
    // netChannel_Init leaves the count at 0; this makes it 1, the caller's reference. The
    // manager's lock hides the moment at which the channel is in the table with a count of 0.
    netChannel_IncRef(pChannel);
    return pChannel;
}

// The caller owns one reference to the result. Lookup and insertion share one hold of the lock, so
// two callers with the same objId get the same channel. For a channel that exists, hCon must
// differ from its present connection, or netChannel_UpdateCon asserts.
PNetChannel netChannelManager_AddOrGet(PNetChannelManger pChannelMng, ObjectId objId, HNetCon hCon,
                                       BOOL bIsClientCon)
{
    PNetChannel pChannel = nullptr;
    mosFastlock_Acquire(&pChannelMng->fastLock);
    if (netChannelManager_GetUnlocked(pChannelMng, objId, &pChannel)) {
        netChannel_UpdateCon(pChannel, hCon, bIsClientCon);
        netChannel_IncRef(pChannel);
    } else {
        pChannel = netChannelManager_AddUnlocked(pChannelMng, objId, hCon);
    }
    mosFastlock_Release(&pChannelMng->fastLock);
    return pChannel;
}

// Drops one reference, which the caller must own, by object id; an unknown id changes nothing.
void netChannelManager_Free(PNetChannelManger pChannelMng, ObjectId objId)
{
    PNetChannel pChannel = nullptr;
    mosFastlock_Acquire(&pChannelMng->fastLock);
    BOOL bFound = netChannelManager_GetUnlocked(pChannelMng, objId, &pChannel);
    // Released before the drop because netChannel_DecRef may take this same lock.
    mosFastlock_Release(&pChannelMng->fastLock);
    if (bFound) {
        netChannel_DecRef(pChannel, pChannelMng);
    }
}

UINT32 netChannelManager_Count(PNetChannelManger pChannelMng)
{
    return mosHash_GetRecNum(&pChannelMng->channelHash);
}

// The send-number rule: a newer number, or a resync to 0.
static BOOL netChannel_SendNumApplies(UINT32 current, UINT32 offered)
{
    return offered == NET_CHAN__INIT_SEQ_NUM || MOS_IS_FIRST_BIGGER_32(offered, current);
}

// Brings the connection's own copy and the shared channel up to date under one hold of the
// manager's lock. Each is tested against its own current number, so one may change while the other
// stays. With no channel in the table, the copy alone is updated.
void netChannelManager_UpdateSendId(PNetChannelManger pChannelMng, PNetConChannelData pChannelData,
                                    UINT32 sendChannelNum)
{
    if (pChannelData == nullptr) {
        return;
    }
    mosFastlock_Acquire(&pChannelMng->fastLock);
    if (netChannel_SendNumApplies(pChannelData->sendChannelNum, sendChannelNum)) {
        pChannelData->sendChannelNum = sendChannelNum;
    }
    PNetChannel pChannel = nullptr;
    if (netChannelManager_GetUnlocked(pChannelMng, pChannelData->channelId, &pChannel)) {
        netChannel_UpdateSendId(pChannel, sendChannelNum);
    }
    mosFastlock_Release(&pChannelMng->fastLock);
}

void netChannel_Init(PNetChannel pChannel, HNetCon hCon, ObjectId objId)
{
    *pChannel = NetChannel{};
    mosFastlock_Create(&pChannel->chanFastLock, NET_CHANNEL__LOCK_CLASS);
    mosUmtRWLock_Init(&pChannel->chanRwLock);
    mosUmtRWLock_Init(&pChannel->changeChanRwLock);
    pChannel->hCon = hCon;
    pChannel->chanId = objId;
    pChannel->sendCurrChanNum = NET_CHAN__INIT_SEQ_NUM;
    pChannel->recvCurrChanNum = NET_CHAN__INIT_SEQ_NUM;
}

// Moves the channel to a new connection. A client connection starts both numbers again from the
// initial value; otherwise the numbers carry on. syncNum is not touched.
void netChannel_UpdateCon(PNetChannel pChannel, HNetCon hCon, BOOL bIsClientCon)
{
    mosFastlock_Acquire(&pChannel->chanFastLock);
    if (bIsClientCon) {
        pChannel->sendCurrChanNum = NET_CHAN__INIT_SEQ_NUM;
        __atomic_store_n(&pChannel->recvCurrChanNum, NET_CHAN__INIT_SEQ_NUM, __ATOMIC_RELEASE);
    }
    MOS_ASSERT_DESC(pChannel->hCon != hCon, "a channel moves to a new connection only");
    // An atomic store, because netChannel_GetHCon reads the handle without chanFastLock.
    __atomic_store_n(&pChannel->hCon, hCon, __ATOMIC_RELEASE);
    mosFastlock_Release(&pChannel->chanFastLock);
}

void netChannel_IncRef(PNetChannel pChannel)
{
    mosFastlock_Acquire(&pChannel->chanFastLock);
    pChannel->refCnt++;
    mosFastlock_Release(&pChannel->chanFastLock);
}

static void netChannel_Free(PNetChannel pChannel)
{
    mosUmtRWLock_Destroy(&pChannel->changeChanRwLock);
    mosUmtRWLock_Destroy(&pChannel->chanRwLock);
    mosFastlock_Destroy(&pChannel->chanFastLock);
    mos_MemFree(pChannel);
}

// The caller must not touch the channel afterwards unless it holds another reference, nor hold the
// manager's lock or chanFastLock when calling.
void netChannel_DecRef(PNetChannel pChannel, PNetChannelManger pChannelMng)
{
    mosFastlock_Acquire(&pChannel->chanFastLock);
    MOS_ASSERT_DESC(pChannel->refCnt != 0, "channel reference count underflow");
    pChannel->refCnt--;
    BOOL bLast = pChannel->refCnt == 0;
    // Copied while the channel is surely alive: once the lock is released with the count at 0,
    // another thread may free it.
    ObjectId chanId = pChannel->chanId;
    mosFastlock_Release(&pChannel->chanFastLock);
    if (!bLast) {
        return;
    }
    // Someone may have taken a new reference through the table between the
    // release above and the manager's lock; look again under it.
    mosFastlock_Acquire(&pChannelMng->fastLock);
    PNetChannel pFound = nullptr;
    // The id is looked up first and the pointers compared, so a channel already freed by another
    // thread is not dereferenced.
    if (netChannelManager_GetUnlocked(pChannelMng, chanId, &pFound) && pFound == pChannel) {
        mosFastlock_Acquire(&pChannel->chanFastLock);
        // Example: A drops the count from 1 to 0, then B gets the channel through
        // netChannelManager_AddOrGet and makes it 1. A sees 1 here and leaves it; B's own drop
        // will free it.
        BOOL bStillUnused = pChannel->refCnt == 0;
        mosFastlock_Release(&pChannel->chanFastLock);
        if (bStillUnused) {
            mosHash_DeleteRecordByKeyAndPtr(&pChannelMng->channelHash, chanId, &pChannel->hashRecord);
            netChannel_Free(pChannel);
        }
    }
    mosFastlock_Release(&pChannelMng->fastLock);
}

UINT32 netChannel_GetSendNum(const NetChannel *pChannel)
{
    return __atomic_load_n(&pChannel->sendCurrChanNum, __ATOMIC_ACQUIRE);
}

UINT32 netChannel_GetRecvNum(const NetChannel *pChannel)
{
    return __atomic_load_n(&pChannel->recvCurrChanNum, __ATOMIC_ACQUIRE);
}

UINT32 netChannel_GetSyncNum(PNetChannel pChannel)
{
    mosFastlock_Acquire(&pChannel->chanFastLock);
    UINT32 syncNum = pChannel->syncNum;
    mosFastlock_Release(&pChannel->chanFastLock);
    return syncNum;
}

UINT32 netChannel_GetRefCnt(PNetChannel pChannel)
{
    mosFastlock_Acquire(&pChannel->chanFastLock);
    UINT32 refCnt = pChannel->refCnt;
    mosFastlock_Release(&pChannel->chanFastLock);
    return refCnt;
}

HNetCon netChannel_GetHCon(PNetChannel pChannel)
{
    return __atomic_load_n(&pChannel->hCon, __ATOMIC_ACQUIRE);
}

void netChannel_UpdateSendId(PNetChannel pChannel, UINT32 sendCurrChanNum)
{
    mosFastlock_Acquire(&pChannel->chanFastLock);
    if (netChannel_SendNumApplies(pChannel->sendCurrChanNum, sendCurrChanNum)) {
        __atomic_store_n(&pChannel->sendCurrChanNum, sendCurrChanNum, __ATOMIC_RELEASE);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Updated channel %p send num to %u", (void *)pChannel,
                  sendCurrChanNum);
    }
    mosFastlock_Release(&pChannel->chanFastLock);
}

// The send number follows its usual rule; the receive number is skipped when its locks are busy. A
// recvChannelNum of 0 counts as a resync and raises syncNum.
void netChannel_UpdateChanNums(PNetChannel pChannel, PNetConChannelData pChannelData)
{
    netChannel_UpdateSendId(pChannel, pChannelData->sendChannelNum);
    netChannel_ChangeChanNum(pChannel, pChannelData->recvChannelNum, FALSE);
}

// Both write locks are held.
static void netChannel_ApplyRecvNum(PNetChannel pChannel, UINT32 recvChanNum)
{
    if (recvChanNum == NET_CHAN__INIT_SEQ_NUM) {
        mosFastlock_Acquire(&pChannel->chanFastLock);
        // Each resync raises syncNum, which lets netChannel_ValidateChanNum tell messages from
        // before the resync from later ones.
        pChannel->syncNum++;
        UINT32 syncNum = pChannel->syncNum;
        mosFastlock_Release(&pChannel->chanFastLock);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Updated channel %p sync num to %u", (void *)pChannel, syncNum);
        __atomic_store_n(&pChannel->recvCurrChanNum, NET_CHAN__INIT_SEQ_NUM, __ATOMIC_RELEASE);
    } else if (MOS_IS_FIRST_BIGGER_32(recvChanNum, pChannel->recvCurrChanNum)) {
        __atomic_store_n(&pChannel->recvCurrChanNum, recvChanNum, __ATOMIC_RELEASE);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Updated channel %p recv num to %u (sync num %u)", (void *)pChannel,
                  recvChanNum, netChannel_GetSyncNum(pChannel));
    }
}

// With bFromRecvGroup the caller holds chanRwLock for reading and holds it again on return,
// whatever the result; in between it is given up, so the state may have changed. Without it the
// call never waits, and TRUE does not mean that the number was changed.
BOOL netChannel_ChangeChanNum(PNetChannel pChannel, UINT32 recvChanNum, BOOL bFromRecvGroup)
{
    if (bFromRecvGroup) {
        // The write lock waits for every message accepted under the old
        // number to be done: that wait is what orders the epochs.
        mosUmtRWLock_ReleaseReadLock(&pChannel->chanRwLock);
        // Changers queue here first, so one at a time goes on to wait for the readers.
        mosUmtRWLock_AcquireWriteLock(&pChannel->changeChanRwLock);
        mosUmtRWLock_AcquireWriteLock(&pChannel->chanRwLock);
    } else {
        BOOL bTaken = FALSE;
        if (mosUmtRWLock_TryAcquireWriteLock(&pChannel->changeChanRwLock) == MOS_RC__SUCCESS) {
            if (mosUmtRWLock_TryAcquireWriteLock(&pChannel->chanRwLock) == MOS_RC__SUCCESS) {
                bTaken = TRUE;
            } else {
                mosUmtRWLock_ReleaseWriteLock(&pChannel->changeChanRwLock);
            }
        }
        if (!bTaken) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Not updating channel %p recv num to %u (current %u)",
                      (void *)pChannel, recvChanNum, netChannel_GetRecvNum(pChannel));
            return TRUE;
        }
    }
    netChannel_ApplyRecvNum(pChannel, recvChanNum);
    mosUmtRWLock_ReleaseWriteLock(&pChannel->chanRwLock);
    if (!bFromRecvGroup) {
        mosUmtRWLock_ReleaseWriteLock(&pChannel->changeChanRwLock);
        return TRUE;
    }
    // changeChanRwLock is still held, so no other changer can slip in between giving up the write
    // lock and reading again.
    mosUmtRWLock_AcquireReadLock(&pChannel->chanRwLock);
    mosUmtRWLock_ReleaseWriteLock(&pChannel->changeChanRwLock);
    if (recvChanNum == NET_CHAN__INIT_SEQ_NUM) {
        return TRUE;
    }
    // FALSE when another changer got further during the wait. Example: a message with 7 finds 5,
    // but 8 is set before its turn; 7 is not applied and the message is refused. Had the other set
    // 7, the result would be TRUE.
    return !MOS_IS_FIRST_BIGGER_32(netChannel_GetRecvNum(pChannel), recvChanNum);
}

// The read lock is held; TRUE keeps it and takes a reference.
static BOOL netChannel_Accept(PNetChannel pChannel)
{
    netChannel_IncRef(pChannel);
    return TRUE;
}

// TRUE leaves the caller with the read lock and a reference, both given back by netChannel_Done;
// FALSE leaves it with neither. An equal number is accepted at once, 0 or a newer number first
// changes the channel, and an older one is refused.
BOOL netChannel_ValidateChanNum(PNetChannel pChannel, UINT32 recvChanNum, HNetCon hCon, UINT32 recvChanSyncNum)
{
    mosUmtRWLock_AcquireReadLock(&pChannel->chanRwLock);
    // A message from a connection the channel has since left is refused before its number is
    // looked at.
    if (netChannel_GetHCon(pChannel) != hCon) {
        mosUmtRWLock_ReleaseReadLock(&pChannel->chanRwLock);
        return FALSE;
    }
    UINT32 current = netChannel_GetRecvNum(pChannel);
    if (recvChanNum == current) {
        return netChannel_Accept(pChannel);
    }
    if (recvChanNum == NET_CHAN__INIT_SEQ_NUM) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__NET_CHAN_UPDATED);
        if (netChannel_ChangeChanNum(pChannel, recvChanNum, TRUE)) {
            return netChannel_Accept(pChannel);
        }
    } else if (MOS_IS_FIRST_BIGGER_32(recvChanNum, current) &&
               recvChanSyncNum >= netChannel_GetSyncNum(pChannel)) {
        if (!MOS_IS_FIRST_BIGGER_32(recvChanNum, netChannel_GetRecvNum(pChannel))) {
            return netChannel_Accept(pChannel);
        }
        mosDiagCounters_Count(MOS_DIAG_COUNTER__NET_CHAN_UPDATED);
        if (netChannel_ChangeChanNum(pChannel, recvChanNum, TRUE)) {
            return netChannel_Accept(pChannel);
        }
    }
    mosUmtRWLock_ReleaseReadLock(&pChannel->chanRwLock);
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__NET_CHAN_REJECTED_MSG, netChannel_GetHCon(pChannel));
    return FALSE;
}

// Call once for each TRUE from netChannel_ValidateChanNum. The read lock goes first, because
// dropping the reference may free the channel and the lock in it.
void netChannel_Done(PNetChannel pChannel, PNetChannelManger pChannelMng)
{
    mosUmtRWLock_ReleaseReadLock(&pChannel->chanRwLock);
    netChannel_DecRef(pChannel, pChannelMng);
}
