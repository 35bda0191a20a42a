// A bit array kept in memory and stored in a device region, its changes made
// durable by group commit: many uthreads that set or clear bits at once share
// one device write, led by one of them. It is the storage under the
// dirty-region logs (one bit per tooth of a device), where a lost set bit is
// lost data after a failure.
//
// Two arrays: the main array is the durable state (every query reads it),
// the pending array holds changes not yet written; with a device a third
// records the bits exactly as last written there. In memory mode the bitmap
// has no device and both are one POSIX shared-memory buffer that outlives the
// process. Lock order: bitmapLock, then condFastLock or bmFastLock, never
// both; bmFastLock is never held across a device write.
#pragma once

#include <cstdio>

#include "bm/bit_array.h"
#include "bwc/tgt_bwc.h"
#include "file/file.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"

#define BITMAP__SHM_TYPE_PEND 'P'
#define BITMAP__SHM_TYPE_MAIN 'M'

// One hardening request, on the requester's stack.
typedef struct _BmTrns {
    struct _BmTrns *pNext;
    BOOL bSet;
    UINT32 bitNum;
    UINT32 numOfBits;   // 0: write the whole bitmap
    Mos_RC rc;          // 0 until a leader served the request
    const UINT8 *pSrcBuf; // bytes to OR in, or NULL
} BmTrns;

typedef struct _BmTrnsList {
    BmTrns *pFirst; // newest
    BmTrns *pLast;
    UINT32 counter;
} BmTrnsList;

typedef struct _BitmapBwc {
    TgtBwc *pBmWrites;  // LBs written per device write
    TgtBwc *pBmUnified; // requests served per device write
} BitmapBwc;

typedef struct _Bitmap {
    MosFastlock_Base bmFastLock;   // both arrays
    MosFastlock_Base condFastLock; // the request list, the leader flag and the conditions
    MosUmt_Cond cond[2];           // waiting room of the current batch and of the next
    BmTrnsList pendListAnchor;
    BitmapBwc bmBwc;
    BitArray bitArrayMain;         // durable state
    BitArray bitArrayPend;         // state with changes not yet written
    MosUmt_RWLock bitmapLock;      // changers shared, mode switches exclusive
    MosUmt_Cond *pCond;            // where new requests wait
    File *pFile;                   // NULL in memory mode
    BOOL bFirst;                   // no leader: the next request leads
    BOOL bDbgHarden;               // a leader is writing
    UINT64 bmOffsetInLbs;
    UINT32 numOfDiskUnits;
    // What the device holds (device mode; all clear for a unit whose last
    // write failed). A clear that is not hardened leaves the device's bit
    // set, so setting that bit again needs no device write.
    BitArray bitArrayDisk;
} Bitmap;

// LBs of the device region of a bitmap of numOfBits bits: whole write units
// of the key tgt_bm__write_size_in_lbs.
UINT32 bitmap_CalcDataSize(UINT32 numOfBits);
// The same rule for a write unit of unitLbs (not 0) and any bit count; the
// device layout sizes its bitmap regions by it.
UINT64 bitmap_CalcDataSizeFor(UINT64 numOfBits, UINT32 unitLbs);

// Sets the bitmap up with numOfBits rounded up to whole write units. With a
// device: bWrite writes every unit of the fresh bits (all ones with
// bStartSet), else every unit is read. Without one (memory mode) the bits live
// in the shared object of (devId, index): reused when found and trusted,
// else fresh. MOS_RC__SUCCESS, or MOS_RC__TGT_ADD_DEV_IO_ERROR when the
// device I/O failed.
Mos_RC bitmap_Init(Bitmap *pBm, UINT32 numOfBits, UINT64 bmOffsetInLbs, File *pFile, TgtBwc *pBmWrites,
                   TgtBwc *pBmUnified, BOOL bWrite, BOOL bStartSet, UINT64 devId, UINT32 index);
// Releases both arrays (removing the shared object in memory mode) and the locks.
void bitmap_Destroy(Bitmap *pBm);
// The same, but a shared object in memory mode is only unmapped: it keeps
// the bits for the next bitmap_Init of the same (devId, index).
void bitmap_Close(Bitmap *pBm);

// Sets or clears a range; with bHarden the change is on the device when the
// call returns TRUE (FALSE: the device write failed and the change was
// rolled back). bLock holds bitmapLock shared for the call.
BOOL bitmap_ChangeBits(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, BOOL bSet, BOOL bHarden, BOOL bLock);
// ORs pSrcBuf into a byte-aligned range, hardened.
BOOL bitmap_SetBits(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, const UINT8 *pSrcBuf);
// Writes the whole bitmap.
BOOL bitmap_Flush(Bitmap *pBm, BOOL bLock);
// The step behind the three above.
BOOL bitmap_ChangeBitsInter(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, BOOL bSet, const UINT8 *pSrcBuf,
                            BOOL bHarden, BOOL bLock);

// Queries of the durable bits.
BOOL bitmap_IsBitSet(Bitmap *pBm, UINT32 bitNum);
BOOL bitmap_IsAllSet(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits);
BOOL bitmap_IsAllReset(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits);
UINT32 bitmap_FindNextSetBit(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits);
UINT32 bitmap_FindLastSetBit(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits);
void bitmap_ReadBits(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, UINT8 *pDstBuf);
// Prints the pending bits (see bitArray_Print).
void bitmap_Print(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, FILE *pFile);

void bitmap_Lock(Bitmap *pBm, BOOL bWrite);
void bitmap_Unlock(Bitmap *pBm, BOOL bWrite);

// Memory mode: the bits move into the shared object of (devId, index) and
// the device is forgotten. Nothing when already there. Caller holds the
// bitmap locked exclusively.
void bitmap_MoveToSharedMem(Bitmap *pBm, UINT64 devId, UINT32 index);
// Back to pFile (not NULL) with private copies of the bits: TRUE when the
// bitmap was in memory mode, and the caller then removes the object with
// bitmap_DestroyShm. Caller holds the bitmap locked exclusively.
BOOL bitmap_MoveToDisk(Bitmap *pBm, UINT64 devId, UINT32 index, File *pFile);
void bitmap_DestroyShm(Bitmap *pBm);

// One device write of units [firstWriteUnit, +numOfUnits) of the pending
// bits: TRUE on success, FALSE on failure or without a device.
BOOL bitmap_HardenInternal(Bitmap *pBm, UINT32 firstWriteUnit, UINT32 numOfUnits);
// One device read of units into the main bits: TRUE on success.
BOOL bitmap_ReadInternal(Bitmap *pBm, UINT32 firstReadUnit, UINT32 numOfUnits);
// Copy the whole bytes holding a range between the arrays.
void bitmap_CopyPendToMain(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits);
void bitmap_CopyMainToPend(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits);
