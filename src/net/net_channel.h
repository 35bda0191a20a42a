// Channels: the messages between this process and one peer, kept in epochs.
// After a connection to a peer is lost and rebuilt, no message of an older
// epoch may be handled after one of a newer epoch. Every data frame carries
// the sender's channel number; the receiver accepts the current number,
// moves to a newer one only once every message of the current one has been
// handled (the write lock below waits for their read locks), and refuses
// older numbers, frames of a replaced connection and frames taken in before
// the last synchronisation.
//
// There is one channel per peer id. It outlives the peer's connections and
// is freed when its last reference (the connection's, or a received message
// still held by the application) goes.
//
// Lock order: the manager's lock, then a channel's chanFastLock;
// changeChanRwLock, then chanRwLock. netChannel_DecRef is the only path that
// takes the manager's lock after a channel lock, and it drops the channel
// lock first.
#pragma once

#include "mos_hash.h"
#include "mos_types.h"
#include "net/net_con.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"


// The first number of both directions; as a received number, the signal
// that the peer synchronises.
#define NET_CHAN__INIT_SEQ_NUM 0u

// Serial comparison on 32 bits: TRUE when a is newer than b. Numbers half
// the ring apart are ordered so that exactly one of the two is newer.
constexpr BOOL MOS_IS_FIRST_BIGGER_32(UINT32 a, UINT32 b)
{
    return (a > b && a - b <= 0x7FFFFFFFu) || (a < b && b - a > 0x7FFFFFFFu);
}
static_assert(MOS_IS_FIRST_BIGGER_32(5, 0xFFFFFFF0u));
static_assert(!MOS_IS_FIRST_BIGGER_32(0xFFFFFFE0u, 0xFFFFFFF0u));
static_assert(!MOS_IS_FIRST_BIGGER_32(7, 7));

#define NET_CHANNEL__HASH_BUCKETS 1024
#define NET_CHANNEL__LOCK_CLASS ((MosContentionId)76)
#define NET_CHANNEL_MGR__LOCK_CLASS ((MosContentionId)77)

typedef struct _NetChannel {
    MosHash_Record hashRecord;     // link in the manager's table; the channel's start
    MosFastlock_Base chanFastLock; // guards sendCurrChanNum, refCnt, syncNum
    MosUmt_RWLock chanRwLock;      // read: an accepted message being handled; write: a receive-number change
    MosUmt_RWLock changeChanRwLock; // serialises receive-number changes
    HNetCon hCon;                  // the connection now carrying this peer
    ObjectId chanId;               // the peer's id, the table key
    UINT32 sendCurrChanNum;        // stamped on outgoing frames
    UINT32 recvCurrChanNum;        // accepted on incoming frames
    UINT32 refCnt;                 // the connection, held received messages, accepted messages not done
    UINT32 syncNum;                // synchronisations seen; received messages are stamped with it
} NetChannel, *PNetChannel;

typedef struct _NetChannelManger {
    MosHash channelHash;
    MosFastlock_Base fastLock;
} NetChannelManger, *PNetChannelManger;

// ---- Manager -------------------------------------------------------------
// Creates the lock and the table ("net_channel_hash"); a table that cannot
// be created ends the process.
void netChannelManager_Init(PNetChannelManger pChannelMng);
// At the instance's end: frees the channels still in the table.
void netChannelManager_Destroy(PNetChannelManger pChannelMng);
// The channel of objId with one more reference: an existing one moves to
// hCon, otherwise a new one is made. The manager owns the channel; the
// caller owns the reference.
PNetChannel netChannelManager_AddOrGet(PNetChannelManger pChannelMng, ObjectId objId, HNetCon hCon,
                                       BOOL bIsClientCon);
// Drops the connection's reference of the channel of objId, if there is one.
void netChannelManager_Free(PNetChannelManger pChannelMng, ObjectId objId);
// Table lookup; the caller holds the manager's lock. FALSE when absent.
BOOL netChannelManager_GetUnlocked(PNetChannelManger pChannelMng, ObjectId objId, PNetChannel *ppChannel);
// Applies the send-number rule to pChannelData->sendChannelNum and to the
// channel of pChannelData->channelId if there is one.
void netChannelManager_UpdateSendId(PNetChannelManger pChannelMng, PNetConChannelData pChannelData,
                                    UINT32 sendChannelNum);
// Channels in the table.
UINT32 netChannelManager_Count(PNetChannelManger pChannelMng);

// ---- One channel -----------------------------------------------------------
// Clears the record; locks, numbers 0, no references.
void netChannel_Init(PNetChannel pChannel, HNetCon hCon, ObjectId objId);
// A client connection starts both numbers again from 0; hCon must differ
// from the channel's handle.
void netChannel_UpdateCon(PNetChannel pChannel, HNetCon hCon, BOOL bIsClientCon);
void netChannel_IncRef(PNetChannel pChannel);
// The last reference removes the channel from the table and frees it.
void netChannel_DecRef(PNetChannel pChannel, PNetChannelManger pChannelMng);
UINT32 netChannel_GetSendNum(const NetChannel *pChannel);
UINT32 netChannel_GetRecvNum(const NetChannel *pChannel);
UINT32 netChannel_GetSyncNum(PNetChannel pChannel);
UINT32 netChannel_GetRefCnt(PNetChannel pChannel);
HNetCon netChannel_GetHCon(PNetChannel pChannel);
// Takes sendCurrChanNum when it is newer than the current one, or 0.
void netChannel_UpdateSendId(PNetChannel pChannel, UINT32 sendCurrChanNum);
// The application's numbers after a server connect (not from a receive group).
void netChannel_UpdateChanNums(PNetChannel pChannel, PNetConChannelData pChannelData);
// Called by a receive-group worker uthread: TRUE when the message may be
// handled now, with the read lock held and a reference taken until
// netChannel_Done; FALSE when it is refused (nothing held).
BOOL netChannel_ValidateChanNum(PNetChannel pChannel, UINT32 recvChanNum, HNetCon hCon, UINT32 recvChanSyncNum);
// Ends an accepted message: the read lock and the reference.
void netChannel_Done(PNetChannel pChannel, PNetChannelManger pChannelMng);
// Switches the receive number. From a receive group the caller holds the
// read lock, which is held again on return; then TRUE for 0, else TRUE when
// recvChanNum is not older than the number now current. Otherwise (not from
// a receive group) the change is skipped when either lock is busy; TRUE.
BOOL netChannel_ChangeChanNum(PNetChannel pChannel, UINT32 recvChanNum, BOOL bFromRecvGroup);
