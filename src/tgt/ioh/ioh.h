// The I/O handler's own state: the data path's counters and latency
// histograms (read through the debug-query port), the server-wide quiesce
// state that the metadata manager moves with generation numbers, and the
// flush bookkeeping that tells the manager whether the server is quiet and
// its dirty-region logs are flushed. IohComb ties a comb's extent lock to its
// mirrored comb object.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "net/net_con.h"
#include "usr/linux/mos_fastlock.h"

#define IOH__MIN_IO_SIZE_IN_LBS 8u
#define IOH__MAX_IO_SIZE_IN_LBS 2048u
#define IOH__POWER_OF_MIN_IO_SIZE_IN_LBS 3u
#define IOH__POWER_OF_MAX_IO_SIZE_IN_LBS 11u
#define IOH__NUM_IO_SIZE_CLASSES (IOH__POWER_OF_MAX_IO_SIZE_IN_LBS - IOH__POWER_OF_MIN_IO_SIZE_IN_LBS + 1)
#define IOH__POWER_OF_MIN_IO_LAT_IN_USEC 6u
#define IOH__POWER_OF_MAX_IO_LAT_IN_USEC 17u
#define IOH__NUM_LAT_BUCKETS (IOH__POWER_OF_MAX_IO_LAT_IN_USEC - IOH__POWER_OF_MIN_IO_LAT_IN_USEC + 1)
static_assert(1u << IOH__POWER_OF_MIN_IO_SIZE_IN_LBS == IOH__MIN_IO_SIZE_IN_LBS);
static_assert(1u << IOH__POWER_OF_MAX_IO_SIZE_IN_LBS == IOH__MAX_IO_SIZE_IN_LBS);
static_assert(IOH__NUM_IO_SIZE_CLASSES == 9 && IOH__NUM_LAT_BUCKETS == 12);

// Data-path messages now in each phase (kept while tgt_probo__extra is set).
typedef struct _IohIoFlowQuery {
    UINT32 allocBuffer;
    UINT32 startToRun;
    UINT32 read;
    UINT32 write;
    UINT32 send;
    UINT32 sendRsp;
    UINT32 cacheAlloc;
    UINT32 cacheInsert;
    UINT32 devRead;
} IohIoFlowQuery;
static_assert(sizeof(IohIoFlowQuery) == 36);

// The debug-query record of the I/O handler (type PROBO_EXPORTS_OBJ_TYPE__TGT_IOH).
typedef struct _IohQuery {
    IohIoFlowQuery ioFlow;
    UINT32 ioCount[IOH__NUM_IO_SIZE_CLASSES];
    UINT32 writeCountPri;
    UINT32 writeZeroCountPri;
    UINT32 writeTestAndSetCountPri;
    UINT32 trimCountPri;
    UINT32 readCountPri;
    UINT32 writeCountSec;
    UINT32 writeZeroCountSec;
    UINT32 trimCountSec;
    UINT32 readCountSec;
    UINT32 smallIosCount; // below the smallest or above the largest size class
    UINT32 totalInLbs;    // wraps
    UINT32 ioLatRead[IOH__NUM_LAT_BUCKETS];
    UINT32 ioLatWrite[IOH__NUM_LAT_BUCKETS];
    UINT32 ioLatReadCache[IOH__NUM_LAT_BUCKETS];
} IohQuery;
static_assert(sizeof(IohQuery) == 260);
static_assert(offsetof(IohQuery, ioCount) == 36);
static_assert(offsetof(IohQuery, writeCountPri) == 72);
static_assert(offsetof(IohQuery, smallIosCount) == 108);
static_assert(offsetof(IohQuery, totalInLbs) == 112);
static_assert(offsetof(IohQuery, ioLatRead) == 116);
static_assert(offsetof(IohQuery, ioLatWrite) == 164);
static_assert(offsetof(IohQuery, ioLatReadCache) == 212);

typedef struct _IohFlushInfo {
    MosFastlock_Base fastLock;
    UINT32 currentIoCnt;           // reads and writes now inside mirroring
    UINT32 ioStartedWhileFlushCnt; // reads and writes started since the last flush began
    BOOL bIsFlushed;
} IohFlushInfo;

struct _NetPerfTest;
typedef struct _NetPerfTest *PNetPerfTest;

typedef struct _Ioh {
    IohQuery query;
    MosObj proboObj;
    MosObj_Type *pObjType;         // the type proboObj is registered under, or NULL
    PNetPerfTest pNetPerfTestPriR; // owned and set by server control
    PNetPerfTest pNetPerfTestPriW;
    PNetPerfTest pNetPerfTestSecW;
    IohFlushInfo flushInfo;
    MosFastlock_Base fastLock; // guards bQuiesced and quiesceGenerationNum
    BOOL bQuiesced;            // read without the lock by the data path (one aligned word)
    UINT32 quiesceGenerationNum;
} Ioh;

struct _ElockComb;
struct _RaidComb;
typedef struct _IohComb {
    struct _ElockComb *pElock;
    struct _RaidComb *pRaid;
} IohComb;

// Zeroes the handler, creates its locks and registers it under pObjType (the
// server's I/O-handler debug type; NULL registers nothing).
void ioh_Init(Ioh *pIoh, MosObj_Type *pObjType);
// Unregisters the handler and destroys its locks (tests).
void ioh_Destroy(Ioh *pIoh);
// Debug-query callback: copies the 260-byte IohQuery of the handler that
// embeds pObj to pData.
void ioh_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

void iohComb_Init(IohComb *pComb, struct _RaidComb *pRaidComb, struct _ElockComb *pElock);
void iohComb_Destroy(IohComb *pComb);

// Counts one I/O of msgType (ioLatMicro 0) or one latency (ioLatMicro not 0),
// atomically. A type that is not a data-path read, write or trim, or one
// counted with the wrong direction or role, is a broken invariant.
void ioh_UpdateStats(Ioh *pIoh, UINT32 sizeInLbs, UINT32 msgType, BOOL bWrite, BOOL bPrimary, UINT32 ioLatMicro);
// Counts one latency of a read through the read cache.
void ioh_UpdateReadCacheStats(Ioh *pIoh, UINT32 ioLatMicro);
// The element of ioCount for an I/O of sizeInLbs, or -1 when it is counted
// as small; the histogram bucket of a latency.
INT32 ioh_SizeClass(UINT32 sizeInLbs);
UINT32 ioh_LatBucket(UINT32 ioLatMicro);

// Bracket every read and write handed to mirroring, and every flush of all
// dirty-region logs.
void ioh_UpdateFlushInfoStartQuery(Ioh *pIoh);
void ioh_UpdateFlushInfoEndQuery(Ioh *pIoh);
void ioh_UpdateFlushInfoStartFlush(Ioh *pIoh);
void ioh_UpdateFlushInfoEndFlush(Ioh *pIoh);
// TRUE when no I/O is inside mirroring and the last flush saw none start.
BOOL ioh_QueryIsQuietAndFlushed(Ioh *pIoh);

// MOS_RC__SUCCESS for a newer generation (serial comparison across the wrap)
// or the current one while quiesced; else MOS_RC__WRONG_QUIESCE_GEN.
Mos_RC ioh_StartQuiesce(Ioh *pIoh, UINT32 quiesceGenerationNum);
// MOS_RC__SUCCESS for the current generation (also when already stopped);
// else MOS_RC__WRONG_QUIESCE_GEN, the state unchanged.
Mos_RC ioh_StopQuiesce(Ioh *pIoh, UINT32 quiesceGenerationNum);
// Sets generation and state without checks (an accepted registration).
void ioh_UpdateQuiesce(Ioh *pIoh, UINT32 quiesceGenerationNum, BOOL bQuiesced);
UINT32 ioh_GetQuiesceGenNum(Ioh *pIoh);
BOOL ioh_IsQuiesced(Ioh *pIoh);
// The in-flight counters, for the parts that keep them.
IohIoFlowQuery *ioh_GetIoFlow(Ioh *pIoh);

// ---- Tooth-list and dirty-region messages of peers (ioh_peer.cpp) ----------------------
//
// The data path hands these peer messages over after its length table
// passed. Each handler acquires the comb by the record's combId, checks in
// order the receiver's role, the manager link and the comb generation (an
// older one fails, a newer one is adopted; not for 2235), takes the extent
// lock the work needs and calls the mirrored comb; every hold is released
// before it returns, in the order comb, head, tree, extent lock reversed.
// Locks: the whole comb for reading (no write of the comb runs) for log
// reads, tooth-list reads and hardening; the whole tooth for writing for
// cleans and spare-tooth notices.

struct _Cont;
struct _TgtReq_ReadCombDrl;
struct _TgtReq_ResetCombDrl;
struct _TgtReq_GetNextTooth;
struct _TgtRsp_GetNextTooth;
struct _TgtReq_GetToothList;
struct _TgtRsp_GetToothList;
struct _TgtReq_CleanToothList;
struct _TgtReq_SyncedCleanToothList;
struct _TgtRsp_SyncedCleanToothList;
struct _TgtReq_SpareToothNotif;
struct _TgtReq_IsSpareToothNotifAllowed;
struct _TgtReq_HardenPendingFreeTeeth;
struct _TgtRsp_ReadCombFineDrl;

// The record-level checks of the messages above that need no comb, for the
// data path to make before it takes anything: MOS_RC__INVALID for 2201
// with bAllTeeth; for 2113, 2226, 2234 and 2235 an offset past the comb;
// for 2113, 2234 and 2235 an offset not at a tooth start; 2113 with more
// than 32 teeth; 2234 not 148 + 8 n bytes or n over 64. 2235 is dropped
// on it rather than answered. MOS_RC__SUCCESS otherwise, also for types
// it does not know (their checks are the data path's).
Mos_RC ioh_CheckPeerRecord(UINT32 msgType, const void *pReq, UINT32 reqLen);

// 2201 (bIsFine FALSE) and 2227: the partner's logs merged and listed into
// pReadDrlRes. FALSE (answered MOS_RC__IO_HARD_ERROR) for no comb, a comb
// not secondary here, a device in error (reported), a failed harden or a
// failed read.
BOOL ioh_ReadCombDrl(struct _Cont *pCont, const struct _TgtReq_ReadCombDrl *pReadDrlCmd,
                     struct _TgtRsp_ReadCombFineDrl *pReadDrlRes, BOOL bIsFine);
// 2202: the ACTIVE log cleared and hardened; FALSE as above, also for a
// blocked manager link or an older generation. No extent lock.
BOOL ioh_ResetCombDrl(struct _Cont *pCont, const struct _TgtReq_ResetCombDrl *pResetDrlCmd);
// 2218 on the holder of a reverse rebuild: the next tooth pushed on hCon
// (a connection of the root object's messaging instance) and named in
// pGetNextToothRes. MOS_RC__ERROR for no comb.
Mos_RC ioh_GetCombNextTooth(struct _Cont *pCont, const struct _TgtReq_GetNextTooth *pGetNextToothCmd,
                            struct _TgtRsp_GetNextTooth *pGetNextToothRes, HNetCon hCon);
// 2226: the position's list into pGetToothListRsp on a secondary comb,
// after its pending-free teeth are hardened.
Mos_RC ioh_ReadToothList(struct _Cont *pCont, const struct _TgtReq_GetToothList *pGetToothListCmd,
                         struct _TgtRsp_GetToothList *pGetToothListRsp);
// 2113: the local teeth the primary's list lacks freed and hardened.
Mos_RC ioh_CleanToothList(struct _Cont *pCont, const struct _TgtReq_CleanToothList *pCleanToothListCmd);
// 2234: pSyncedCleanToothListReq is the header followed by its numOfTeeth
// stamps (the length checked by ioh_CheckPeerRecord); the reply's header
// must be followed by room for 64 stamps, of which numOfTeeth are filled.
Mos_RC ioh_HandleSyncedCleanToothListReq(struct _Cont *pCont,
                                         const struct _TgtReq_SyncedCleanToothList *pSyncedCleanToothListReq,
                                         struct _TgtRsp_SyncedCleanToothList *pSyncedCleanToothListRsp);
// 2235 on the primary: a synchronised clean of the position; nothing is
// answered, a refusal is traced and dropped.
void ioh_HandleSpareToothNotif(struct _Cont *pCont, const struct _TgtReq_SpareToothNotif *pSpareToothNotif);
// 2236 on the primary: MOS_RC__TRUE or MOS_RC__FALSE (MOS_RC__NOT_FOUND
// for a server that is no partner of the comb).
Mos_RC ioh_IsSpareToothNotifAllowed(struct _Cont *pCont,
                                    const struct _TgtReq_IsSpareToothNotifAllowed *pIsNotifAllowedReq);
// 2237: the comb's pending-free teeth hardened; MOS_RC__SUCCESS at once,
// with no lock and no role check, when it has none.
Mos_RC ioh_HardenPendingFreeTeeth(struct _Cont *pCont, const struct _TgtReq_HardenPendingFreeTeeth *pHardenReq);
