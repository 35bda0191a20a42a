// The link to the node's installation agent: one loopback messaging
// connection (127.0.0.1:9099) over which the server asks for the media
// records of its disks (GET_MEDIA_INFO, 7031) and switches a disk's locate
// LED (CHANGE_MEDIA_LED, 7032). A poller uthread collects the records of
// every device once a period, storing them in the devices and the RAID
// controllers they name in the root object's controller list. That list
// changes only between rounds: a round that waits on the agent (up to its
// time-out per device) must not show the manager's queries a list that
// lacks the controllers of the devices not yet asked.
#pragma once

#include <cstddef>

#include "cont/cont_dev.h"
#include "cont/cont_raid_ctrl.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "net/net.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_media.h"

#define CONT_IXO__HOST "127.0.0.1"
#define CONT_IXO__PORT 9099u
#define CONT_IXO__CON_ID 1200ull
// The agent tells the server's processes apart by this id: process id + 1024.
#define CONT_IXO__INDEPENDENT_ID_BASE 1024ull
#define CONT_IXO__RECV_GROUP 26u

#define IXO_MSG_TYPE__GET_MEDIA_INFO 7031u
#define IXO_MSG_TYPE__CHANGE_MEDIA_LED 7032u
#define CONT_IXO__MEDIA_TIMEOUT MOS_TIMER_QUEUE_ID__10SEC
#define CONT_IXO__LED_TIMEOUT MOS_TIMER_QUEUE_ID__5SEC

// A successful GET_MEDIA_INFO reply: the disk's record, then its controller's.
#define CONT_IXO__MEDIA_REPLY_LEN (sizeof(MosMedia_Metadata) + sizeof(MosMedia_RaidController))
static_assert(CONT_IXO__MEDIA_REPLY_LEN == 5850);

// Failed collections in a row after which the poller slows down.
#define CONT_IXO__MAX_FAIL_COUNT 5u
// Room of the poller's path buffer: one path per possible device.
#define CONT_IXO__MAX_PATHS MAX_NUM_DEV_PER_TGT
static_assert(CONT_IXO__MAX_PATHS * CONT_DEV__PATH_LEN == 4096);

typedef struct _MosMedia_LedCmdReq {
    UINT32 bLedOn;
    UINT32 subDevNum;
    CHAR_A path[64];
    UINT8 padding[16];
} MOS_PACKED MosMedia_LedCmdReq;
static_assert(sizeof(MosMedia_LedCmdReq) == 88);
static_assert(offsetof(MosMedia_LedCmdReq, subDevNum) == 4);
static_assert(offsetof(MosMedia_LedCmdReq, path) == 8);
static_assert(offsetof(MosMedia_LedCmdReq, padding) == 72);

struct _Cont;

typedef struct _ContIxo {
    struct _Cont *pCont;
    HNetCon hCon;               // NET_CON__INVALID_HCON until the poller has connected once
    MosFastlock_Base fastLock;  // guards bAbort
    MosMedia_Metadata metadata; // the poller's buffer of the last media reply
    BOOL bAbort;                // stops the poller: set by the server's stop
    ContRaidCtrl roundRaidCtrl; // the controllers of the round under way (the poller's own)
} ContIxo;

// Starts the metadata poller when tgt_dev__enable_metadata_polling is TRUE.
void contIxo_Init(ContIxo *pIxo, struct _Cont *pCont);
// Closes the agent connection (the poller must have ended).
void contIxo_Destroy(ContIxo *pIxo);
// Allocates the connection with its independent id and starts connecting:
// MOS_RC__ERROR when it cannot be allocated or started.
Mos_RC contIxo_Connect(ContIxo *pIxo);
BOOL contIxo_ShouldAbort(ContIxo *pIxo);
// Tells the poller to end: it closes the agent connection at its next
// wake-up (within one polling period) and polls no more.
void contIxo_Abort(ContIxo *pIxo);
void contIxo_GetIxoHost(NetCon_RemoteHosts *pHost);

// One GET_MEDIA_INFO for devPath: the agent's code, MOS_RC__NOT_CONN without
// a connection, the exchange's failure, or MOS_RC__INTERFACE_ERROR for a
// successful reply shorter than both records (nothing of it is used). On
// success *pMetadata and, when given, *pRaidCtrl are filled.
Mos_RC contIxo_GetMediaInfo(ContIxo *pIxo, const CHAR_A *devPath, MosMedia_Metadata *pMetadata,
                            MosMedia_RaidController *pRaidCtrl);
// Queries each of devCount devices (paths CONT_DEV__PATH_LEN apart), storing
// each success in its device and its controller in the round's list: SUCCESS when
// at least one query succeeded or the list is empty, else MOS_RC__ERROR.
Mos_RC contIxo_CollectMetadata(ContIxo *pIxo, const UINT64 *pDevIds, const CHAR_A (*pPaths)[CONT_DEV__PATH_LEN],
                               UINT32 devCount, BOOL bFcacheDevs);
// The poller's failure count after a collection that ended with rc.
UINT32 contIxo_UpdatePollerFailCount(UINT32 failCount, Mos_RC rc);
// The poller's body (a uthread of class TGT_METADATA_POLLER).
void contIxo_CollectMetadataLoop(ContIxo *pIxo);
// CHANGE_MEDIA_LED with *pLedCmd: the agent's code, or the exchange's
// failure (MOS_RC__NOT_CONN without a connection).
Mos_RC contIxo_ChangeLedMode(ContIxo *pIxo, const MosMedia_LedCmdReq *pLedCmd);
// CHANGE_MEDIA_LED for sub-device 0 of the disk at pPath.
Mos_RC contIxo_LightDevLed(ContIxo *pIxo, const CHAR_A *pPath, BOOL bLedOn);
