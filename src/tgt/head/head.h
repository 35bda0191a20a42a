// Heads: a group of combs that share one column map. A comb of 8192 teeth is
// cut into 1024 columns of 8 teeth (16384 LB); column c of every comb of a
// head belongs to the volume tree that the head's usage map names for c (0:
// not in use). A tooth-in-comb lies in column tooth >> 3, an LB offset in the
// comb in column offset >> 14.
//
// head_Update changes entries under the head's fastLock; the iterator reads
// single entries without it, as atomic 64-bit loads.
#pragma once

#include <cstddef>

#include "mos_types.h"
#include "tgt_io_flags.h"
#include "usr/linux/mos_fastlock.h"
#include "vtree/vtree.h"

struct _Cont;
struct _ContVtree;

#define HEAD__NUM_COLUMNS 1024u
#define HEAD__TEETH_PER_COLUMN_SHIFT 3
#define HEAD__LBS_PER_COLUMN_SHIFT 14
#define HEAD__USAGE_BM_BYTES (HEAD__NUM_COLUMNS / 8u)

// One bit per column: column c is bit 7 - (c % 8) of byte c / 8 (most
// significant bit first); set while the column is in use.
typedef UINT8 CombUsageBM[HEAD__USAGE_BM_BYTES];

// The head state kept beside the Head and copied out for the comb code.
typedef struct _PhyCombHead {
    GenNum capChangeGen; // capacity-change generation
    CombUsageBM usageBM;
} PhyCombHead;
static_assert(sizeof(CombUsageBM) == 128);

typedef struct _Head {
    MosFastlock_Base fastLock;
    struct _Cont *pCont;                // the root object, through which trees are acquired
    VTreeId usageMap[HEAD__NUM_COLUMNS]; // owner of each column; 0: not in use
} Head;

// Walks the columns of a comb holding at most one acquired tree.
typedef struct _HeadItr {
    struct _ContVtree *pVtree; // the tree held, or NULL
    VTreeId currVtreeId;       // its id; 0 when none is held
    VTreeId dbgVtreeId;        // the last id asked for, kept for traces
    UINT32 numAcquired;        // references taken since head_ItrInit, kept for traces
} HeadItr;

// Zeroes the head, creates its lock and copies all 1024 entries; pCont must
// not be NULL.
void head_Init(Head *pHead, struct _Cont *pCont, const VTreeId usageMap[HEAD__NUM_COLUMNS]);
// Copies the entries that are not 0; a 0 entry leaves the column's owner.
void head_Update(Head *pHead, const VTreeId usageMap[HEAD__NUM_COLUMNS]);
void head_Destroy(Head *pHead);

void head_ItrInit(HeadItr *pItr);
// The tree owning the column of toothInComb (below 8192), or NULL when the
// column is not in use (the tree held stays held) or its tree is not
// registered (then nothing is held). A tree is acquired once per run of
// columns with the same owner; it stays the iterator's until the owner
// changes or head_ItrEnd.
Vtree *head_ItrGetVtree(HeadItr *pItr, Head *pHead, UINT32 toothInComb);
// Releases the tree held and clears the iterator.
void head_ItrEnd(HeadItr *pItr, struct _Cont *pCont);
