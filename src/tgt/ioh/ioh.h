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
