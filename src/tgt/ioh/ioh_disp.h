// The data-path dispatcher: the one entry of every data-path message that
// reaches the server. It checks the message's shape and ranges, arms a
// guard timer, runs the road of the type, attaches the reply buffers and
// writes the reply code; server control then sends the reply unless a
// quiesced volume holds it.
//
// Checks, in this order, each answered before any lock, buffer or I/O:
//   1. a type the table does not list (control types among them): 46;
//   2. a peer type from a sender that is not a data server: 46 (clients
//      must not write a secondary copy or reset its logs);
//   3. the number of buffers and the length of each against the table and
//      the record's sizeInLbs: MOS_RC__INVALID (11);
//   4. the record's range (offsetInComb + sizeInLbs in 64 bits) past the
//      comb, across a tooth or over 2048 LB, a trim not at a tooth start,
//      a copy write of reason 0 or from 8 up, both guard flags, a zero write
//      that failed to attach guards: 11.
// Reply buffers belong to the reply from the moment they are attached.
#pragma once

#include "ioh/ioh_resp.h"
#include "ioh/ioh_road.h"
#include "mos_timer.h"
#include "net/net.h"

// A sender whose version is unknown is served as this version (1.32.0).
#define IOH__UNKNOWN_PEER_VERSION 0xFFFFFFFFu
#define IOH__UNKNOWN_PEER_VERSION_AS 0x01200000u
// A data-path request still running this long ends the process.
#define IOH__GUARD_TIMER_Q MOS_TIMER_QUEUE_ID__5MIN

struct _Cont;

// The guard timer of one request, on the handling uthread's stack.
typedef struct _IohIoTimer {
    MosTimer_Req timerReq;
    PNetRpcData pReq;
    void *pUmt;
} IohIoTimer;

// Handles one data-path request; on return the code is in the context word
// of pIoRes->pRes, its buffers are attached, and pIoRes->bDelayResp says
// whether a quiesced volume holds the reply. hCon is the connection it
// came on (its owner type decides whether peer types are served).
void ioh_NewRequest(struct _Cont *pCont, PNetRpcData pReq, IohResp *pIoRes, HNetCon hCon);
// TRUE for the types that read: 2101, 2102, 2112, 2201, 2218 and 2227.
BOOL ioh_NewRequestIsRead(struct _Cont *pCont, PNetRpcData pReq);
// The guard timer's callback: a hung data-path request is not survived.
void iohIo_TimerExpired(MosAsyncObj *pAsyncObj);
// TRUE when an I/O bypasses the RAM read cache, at the first of: the
// cache's own rule (size, alignment, state), no such volume, a volume that
// does not use the cache, no such comb, a comb whose device does not use
// it, and for a write a device whose writes are not cached. Volume and comb
// are held only while looked at.
BOOL ioh_IsCacheSkip(struct _Cont *pCont, VolId volId, CombId combId, UINT32 sizeInLbs, UINT32 offsetInComb,
                     BOOL bWrite);
// One I/O's data and guards (pDifBuf may be null) in a new dump file whose
// name carries pFileNameAdd; nothing when the dump manager gives no file.
void ioh_DumpIoBufToFile(const CHAR_A *pFileNameAdd, struct _Cont *pCont, const void *pData, const T10Dif *pDifBuf,
                         CombId combId, UINT32 offsetInComb, UINT32 sizeInLbs);
// Reads a range of the data version (vtoId, time) as secondary and writes
// its raw data to the dump manager's compare file of the range and side.
void ioh_PrintDataToFile(struct _Cont *pCont, UINT32 sizeInLbs, CombId combId, UINT32 offsetInComb,
                         CombGenNum combGenNum, VtoId vtoId, VtoTime time, CombCopyReason copyReason,
                         const CHAR_A *pSide);
