// Network oscillation-counter sets: one oscillation counter per address of a
// network peer (at most 16), and a default counter for failures without a
// listed address, all of one counter type.
#pragma once

#include "mos_osc_cnt.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_addr.h"

#define MOS_NET_OSC_CNT__MAX_NET_ADDRESSES 16
#define MOS_NET_OSC_CNT__DEFAULT_CNT_INDEX MOS_NET_OSC_CNT__MAX_NET_ADDRESSES

// The set; every field after lock is guarded by it. Each counter's own lock
// is taken inside the set's lock, never the other way round.
typedef struct MosNetOscCounters {
    MosOscCnt_CounterType type;
    MosFastlock_Base lock;
    NetAddress netAddresses[MOS_NET_OSC_CNT__MAX_NET_ADDRESSES];
    UINT32 numNetAddresses;
    ObjectId remoteObjectId;
    MosOscCnt_Counter oscCounters[MOS_NET_OSC_CNT__MAX_NET_ADDRESSES + 1]; // one per address, then the default
    UINT8 defaultCntIndex;
} MosNetOscCounters;

// Sets up *pNetCounters (the caller's) with one counter per address (the
// first 16 of numNetAddresses) and the default counter. A type or window the
// counters refuse gives mosOscCnt_Create's result and a zeroed set.
Mos_RC mosNetOscCounters_Create(MosNetOscCounters *pNetCounters, MosOscCnt_CounterType type,
                                const MosOscCnt_CounterParams *pInitParams, ObjectId remoteObjectId,
                                const NetAddress *pNetAddresses, UINT32 numNetAddresses);
void mosNetOscCounters_Destroy(MosNetOscCounters *pNetCounters);
// Replaces the address list (the first 16): a position whose address is no
// longer similar gets a new counter with pInitParams, a similar one keeps its
// counter. MOS_RC__PARAMETER_OUT_OF_RANGE (nothing changed) for windows a
// counter refuses, else MOS_RC__SUCCESS.
Mos_RC mosNetOscCounters_SetNetAddresses(MosNetOscCounters *pNetCounters, const MosOscCnt_CounterParams *pInitParams,
                                         const NetAddress *pNewNetAddresses, UINT32 numNewNetAddresses);
void mosNetOscCounters_SetRemoteObjId(MosNetOscCounters *pNetCounters, ObjectId remoteObjId);
// Counts on the counter of the first listed address similar to pNetAddress;
// on the default counter when none is, or pNetAddress is NULL.
void mosNetOscCounters_FailureOccurence(MosNetOscCounters *pNetCounters, const NetAddress *pNetAddress, UINT32 weight);
// Copies, in address order, the query form of every address counter that
// changed within timeDeltaInMillis into pCounters (the caller's array of
// maxNumCountersToFill). MOS_RC__SUCCESS, or MOS_RC__BUF_TOO_SMALL when more
// changed than fit; *pNumCounters is the number filled either way. A counter
// left out for lack of room keeps its pending change.
Mos_RC mosNetOscCounters_GetChangedCounters(MosNetOscCounters *pNetCounters, UINT64 timeDeltaInMillis,
                                            MosOscCnt_QueryCounter *pCounters, UINT32 maxNumCountersToFill,
                                            UINT32 *pNumCounters);
// New windows for every counter; MOS_RC__PARAMETER_OUT_OF_RANGE (nothing
// changed) for windows a counter refuses.
Mos_RC mosNetOscCounters_SetParameters(MosNetOscCounters *pNetCounters, const MosOscCnt_CounterParams *pParams);
void mosNetOscCounters_Reset(MosNetOscCounters *pNetCounters);
