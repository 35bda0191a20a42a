// The fine dirty-region log: kept only in memory, it refines a bounded number
// of dirty teeth into 8-LB granules so that a partly written tooth is rebuilt
// in part. A tooth is clean (coarse bit clear), whole-tooth dirty (coarse bit
// set and its fallback bit set, or no fine object) or partly dirty (coarse bit
// set and a fine object holding its dirty granules). When the pool of fine
// objects is empty a tooth falls back to whole-tooth dirty, so correctness
// never depends on the pool.
//
// fDrlFastLock guards the objects, the hash and the fallback bits; the
// functions here expect the caller to hold it unless they say otherwise.
#pragma once

#include "mos_hash.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// Fine bits of one tooth (coarse granule / fine granule).
#define FINE_DRL__MAX_BITS_IN_TOOTH 256
// Memory taken by one object beside its bits, in the pool's sizing.
#define FINE_DRL__OBJECT_OVERHEAD_BYTES 64

typedef struct _ToothDirtyBitArray {
    UINT8 *bitArray;        // numOfBytesInTooth bytes
    UINT16 setBitsCounter;  // bits set
    UINT32 key;             // the coarse bit
    struct _ToothDirtyBitArray *pNextFree; // link in freeObjects
    MosHash_Record hashRecord;             // link in markedTeeth
} ToothDirtyBitArray;

typedef struct _FineDrlFreeList {
    ToothDirtyBitArray *pFirst;
    ToothDirtyBitArray *pLast;
} FineDrlFreeList;

typedef struct _FineDrl {
    MosHash markedTeeth;          // teeth with a fine object, by coarse bit
    FineDrlFreeList freeObjects;
    UINT32 numOfSupportedTeeth;   // objects made at start; 0 when not set up
    UINT32 numOfObjectsTaken;     // objects [0, this) have left the pool once
    UINT32 granularity;           // LBs per fine bit
    UINT32 numOfBytesInTooth;
    MosFastlock_Base fDrlFastLock;
    UINT8 *fallBackBitArray;      // one bit per coarse bit: the tooth is dirty as a whole
    UINT32 numOfBitsInFallBack;
    UINT32 succsefullTeethAllocs; // atomic adds
    UINT32 failedTeethAllocs;
    UINT32 currentTeethAllocs;
    ToothDirtyBitArray *pObjects; // the pool's records and bits, allocated once
    UINT8 *pObjectBits;
} FineDrl;

// Sets the log up for teeth of drlGranularity LBs with sizeOfMemoryInMb of
// objects; the fallback bits start as the first numOfDrlBits bits of
// pFallBackInit (every dirty tooth is whole-tooth dirty at start-up).
// Allocation failures are broken invariants.
void fineDrl_init(FineDrl *pFDrl, UINT32 drlGranularity, UINT32 sizeOfMemoryInMb, UINT32 fineGranularity,
                  UINT32 numOfDrlBits, const UINT8 *pFallBackInit);
void fineDrl_Destroy(FineDrl *pFDrl);

// The object of a coarse bit: TRUE with *ppToothDirtyBitArray set when hashed.
BOOL fineDrl_GetToothArrayByIndex(FineDrl *pFDrl, ToothDirtyBitArray **ppToothDirtyBitArray, UINT32 key);
// Takes a free object for key: TRUE; FALSE with the tooth's fallback bit set
// when the pool is empty.
BOOL fineDrl_AllocateNewObject(FineDrl *pFDrl, ToothDirtyBitArray **ppToothDirtyBitArray, UINT32 key);
// Clears the object and gives it back to the pool.
BOOL fineDrl_ReleaseObject(FineDrl *pFDrl, ToothDirtyBitArray *pToothDirtyBitArray);
// Sets or clears the fine bits of [offsetInToothLbs, +sizeInLbs) of one tooth.
BOOL fineDrl_ChangeDirty(FineDrl *pFDrl, ToothDirtyBitArray *pToothDirtyBitArray, UINT32 offsetInToothLbs,
                         UINT32 sizeInLbs, BOOL bSet);
// Marks a write of sizeInLbs from offsetInToothLbs of tooth firstBit, running
// on into the teeth up to lastBit.
void fineDrl_SetDirty(FineDrl *pFDrl, UINT32 firstBit, UINT32 lastBit, UINT32 offsetInToothLbs, UINT32 sizeInLbs,
                      UINT32 normalGrn);
void fineDrl_SetDirtyInternal(FineDrl *pFDrl, UINT32 index, UINT32 offsetInToothLbs, UINT32 sizeInLbs,
                              UINT32 normalGrn);
// Copies one tooth's state into this log (takes its fDrlFastLock): with
// bRemoteFallback the tooth becomes whole-tooth dirty; else pSrcBits (one
// tooth's fine bits) are ORed in, unless the tooth is whole-tooth dirty here.
void fineDrl_CopyBits(const UINT8 *pSrcBits, FineDrl *pFDrlDest, UINT32 key, UINT32 fineDrlNumBits,
                      BOOL bRemoteFallback);

void fineDrl_SetFallBackArrayBit(FineDrl *pFDrl, UINT32 bitNum);
void fineDrl_ResetFallBackArrayBit(FineDrl *pFDrl, UINT32 bitNum);
BOOL fineDrl_CheckFallBackSetBit(FineDrl *pFDrl, UINT32 bitNum);

// First / last set fine bit of the range, or BITS__BIT_NUM_INVALID.
UINT32 fineDrl_FindNextSetBit(const ToothDirtyBitArray *pToothDirtyBitArray, UINT32 bitNum, UINT32 numOfBits);
UINT32 fineDrl_FindLastSetBit(const ToothDirtyBitArray *pToothDirtyBitArray, UINT32 bitNum, UINT32 numOfBits);
// From firstBit, the last bit of the run set in either object (a missing one
// counts as clear), at most lastBit (<= 255).
UINT32 fineDrl_FindLastConsSetBit(const ToothDirtyBitArray *pToothRebuild, const ToothDirtyBitArray *pToothActive,
                                  UINT32 firstBit, UINT32 lastBit);
// The tooth holds at least the configured number of set fine bits.
BOOL fineDrl_IsConsideredAllDirty(FineDrl *pFDrl, const ToothDirtyBitArray *pToothDirtyBitArray);
UINT32 fineDrl_GetDirtyBitsThreshold(void);
BOOL fineDrl_IsToothClean(const ToothDirtyBitArray *pToothDirtyBitArray);
UINT32 fineDrl_GetMarkedTeethNum(FineDrl *pFDrl);
UINT32 fineDrl_GetFreeObjects(FineDrl *pFDrl);
UINT32 fineDrl_GetNumOfSupportedTeeth(FineDrl *pFDrl);
