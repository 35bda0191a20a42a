// What the copy-job bodies share: one RaidCopyJob per running job, on its
// uthread's stack.
#pragma once

#include "mos_dynamic_mem_pool.h"
#include "mos_limiter.h"
#include "raid/raid.h"
#include "raid/raid_sync.h"
#include "tgt_io_flags.h"

typedef struct _RaidCopyJob {
    struct _Cont *pCont;
    RaidComb *pComb;
    RaidCombProt *pProt;
    RaidSyncPool *pSync;
    MosLimiter jobLimiter; // the destination's per-job limit from its last reply
    UINT32 perJobLimit;
    MosDynamicMemPool_Buffer buf; // 1 MiB of data, then the guard tags of a tooth
    BOOL bBuf;
    PNet pNet;
    HNetCon hCon;
    TgtId conTgtId;
    BOOL bCon;
    BOOL bT10Dif;
    RdIoFlags rdIoFlags;
    UINT32 copiedLbs;
    BOOL bReadError;
    UINT64 startMillis;
    UINT32 minutesTraced;
} RaidCopyJob;

// Start values: unlimited per-job limiter, the device's checksum flag.
void raidCopy_Begin(RaidCopyJob *pJob, struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pProt);
// Waits for a buffer of the server's copy send pool.
void raidCopy_TakeBuffer(RaidCopyJob *pJob);
// Gives back the connection, the limiter and the buffer.
void raidCopy_End(RaidCopyJob *pJob);
// The buffer alone back to the pool, when held.
void raidCopy_GiveBuffer(RaidCopyJob *pJob);
BOOL raidCopy_AcquireCon(RaidCopyJob *pJob, TgtId tgtId);
void raidCopy_ReleaseCon(RaidCopyJob *pJob);
UINT32 raidCopy_ElapsedMillis(const RaidCopyJob *pJob);
// "<what> long ..." once per further full minute of running time.
void raidCopy_TraceLong(RaidCopyJob *pJob, const CHAR_A *pWhat);
// The job's element left `expected`, its copy was aborted, or all jobs of
// its kind are being aborted.
BOOL raidCopy_IsAborted(RaidCopyJob *pJob, CombRAIDState expected);
void raidCopy_LockAll(RaidComb *pComb, BOOL bWrite);
void raidCopy_UnlockAll(RaidComb *pComb, BOOL bWrite);
void raidCopy_LockRange(RaidComb *pComb, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs);
void raidCopy_UnlockRange(RaidComb *pComb, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs);
UINT8 *raidCopy_Data(RaidCopyJob *pJob);
UINT8 *raidCopy_Dif(RaidCopyJob *pJob);
// Throttled (as primary or secondary) read of the range into the buffer;
// the caller releases the range lock this takes for reading.
Mos_RC raidCopy_ReadRange(RaidCopyJob *pJob, PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs,
                          CombCopyReason copyReason, BOOL bAsPrimary);
// One request to group 24 and its reply: the send code (also in
// *pSendRc), else the reply's code; a successful reply shorter than rspLen
// is MOS_RC__INTERFACE_ERROR.
Mos_RC raidCopy_Rpc(PNet pNet, HNetCon hCon, UINT32 msgType, const void *pReq, UINT32 reqLen, const void *pData,
                    UINT32 dataLen, const void *pDif, UINT32 difLen, void *pRsp, UINT32 rspLen, Mos_RC *pSendRc);
// WRITE_SEC_COPY of the buffer's first sizeInLbs LB (and their guard tags
// when the device has checksums).
Mos_RC raidCopy_SendWriteSec(RaidCopyJob *pJob, PNet pNet, HNetCon hCon, UINT32 offsetInComb, UINT32 sizeInLbs,
                             CombCopyReason copyReason, VtoOnDev devVto, TgtRes_WriteSecCopy *pRsp,
                             Mos_RC *pSendRc);
// The same; bScanIncLocalFixesCounter asks the peer to count the write as a
// repair of its own device (a scan's repair of a failed partner read).
Mos_RC raidCopy_SendWriteSecEx(RaidCopyJob *pJob, PNet pNet, HNetCon hCon, UINT32 offsetInComb, UINT32 sizeInLbs,
                               CombCopyReason copyReason, VtoOnDev devVto, BOOL bScanIncLocalFixesCounter,
                               TgtRes_WriteSecCopy *pRsp, Mos_RC *pSendRc);
// A network-related code flags hiccups on the peer.
void raidCopy_NetError(RaidCopyJob *pJob, TgtId tgtId, Mos_RC rc);
// The per-job limiter at perJobLimit, then the pool's copy and I/O limiters.
void raidCopy_Charge(RaidCopyJob *pJob, UINT32 perJobLimit, UINT32 sizeInLbs, UINT32 copyReason);
VtoOnDev raidCopy_ToothVto(RaidComb *pComb, PhyToothIndex toothIndex);
void raidCopy_MarkReadError(RaidCopyJob *pJob);
// bRebuildRunning cleared first for a rebuild kind, then the tokens.
void raidCopy_GiveTokens(RaidComb *pComb, UINT32 tokens, BOOL bRebuild);
