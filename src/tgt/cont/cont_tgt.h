// The degrade permit toward one peer server: before mirroring drops a failed
// partner copy of a comb it asks the metadata manager, and the answer for a
// peer is shared by every asker for one second. While a request is on its
// way, further askers for the same peer wait for its answer (at most one
// second) instead of sending another, so at most one permit request per
// peer is outstanding and permit requests stay near one per peer per second
// however many combs degrade at once.
//
// The permit lives in the peer object; the peer object's lookup
// (cont_CheckDegradePermit) joins with the peer manager.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

struct _Cont;

#define CONT_TGT__DEGRADE_PERMIT_RUD_GROUP 13
// How long an answer holds, and how long an asker waits for one on its way.
#define CONT_TGT__PERMIT_VALID_MS 1000
#define CONT_TGT__PERMIT_WAIT_MS 1000

typedef struct _RudTgtReq_DegradeCombPermit {
    UINT64 priTgtId; // this server
    UINT64 secTgtId; // the peer whose copies would be dropped
} MOS_PACKED RudTgtReq_DegradeCombPermit;
static_assert(sizeof(RudTgtReq_DegradeCombPermit) == 16);
static_assert(offsetof(RudTgtReq_DegradeCombPermit, secTgtId) == 8);

typedef struct _ContTgtDegradePermit {
    MosFastlock_Base fastlock; // guards every field below
    MosTicks_Cnt lastTicks;    // when the last answer came
    Mos_RC lastResponse;       // SUCCESS, ABORTED or RETRY
    BOOL bAnswered;            // an answer has come at all
    BOOL bInProgress;          // a request is on its way
    MosUmt_Cond cond;          // askers waiting for that request's answer
} ContTgtDegradePermit;

// No answer, nothing in progress.
void contTgt_InitDegradePermit(ContTgtDegradePermit *pPermit);
// Nobody may wait.
void contTgt_DestroyDegradePermit(ContTgtDegradePermit *pPermit);
// TRUE when the last answer came less than a second ago; the caller holds
// the permit's lock.
BOOL contTgt_IsPermitValid(ContTgtDegradePermit *pPermit);
// Whether this server may drop its copies toward peerTgtId (from a
// uthread): MOS_RC__SUCCESS (may), MOS_RC__ABORTED (the manager forbids it)
// or MOS_RC__RETRY (no answer yet; ask again later).
Mos_RC contTgt_CheckDegradePermit(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId);
// Sends the request and stores its answer (anything but SUCCESS or ABORTED
// as RETRY); entered and left holding the permit's lock, which is let go
// while the request is on its way. Waking the askers that wait for the
// answer is the caller's (contTgt_CheckDegradePermit). Returns the stored
// answer.
Mos_RC contTgt_SendDegradeRequest(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId);
