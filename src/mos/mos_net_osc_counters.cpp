/*
 * Sorts failures into a set of oscillation counters, one per known network address plus a default
 * one for failures with no address or an unknown one. Slot i of netAddresses describes slot i of
 * oscCounters, and the set's lock protects that pairing while addresses are replaced, failures are
 * counted or changes are collected. Creation and destruction run without the lock, so the set must
 * not be shared before the one returns or once the other starts.
 */
#include "mos_net_osc_counters.h"

#include <algorithm>
#include <cstring>

#include "mos_assert.h"

#define MOS_NET_OSC_CNT__LOCK_ID 82

namespace {

// Creation cannot fail once the type and the parameters have been accepted
// by the set's first counter.
void mosNetOscCounters_CreateCounter(MosNetOscCounters *pNetCounters, UINT32 index,
                                     const MosOscCnt_CounterParams *pInitParams, const NetAddress *pAddr)
{
    MosOscCnt_CounterDescriptor desc = {};
    desc.type = pNetCounters->type;
    desc.descriptorSize = MOS_OSC_CNT__NET_DESCRIPTOR_SIZE;
    if (pAddr != nullptr) {
        desc.OSCDesc.netDesc.addr = *pAddr;
    }
    desc.OSCDesc.netDesc.remoteObjId = pNetCounters->remoteObjectId;
    Mos_RC rc = mosOscCnt_Create(&pNetCounters->oscCounters[index], pInitParams, &desc);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
}

MosOscCnt_Counter *mosNetOscCounters_Find(MosNetOscCounters *pNetCounters, const NetAddress *pNetAddress)
{
    if (pNetAddress != nullptr) {
        for (UINT32 i = 0; i < pNetCounters->numNetAddresses; i++) {
            if (netAddress_IsSimilar(&pNetCounters->netAddresses[i], pNetAddress)) {
                return &pNetCounters->oscCounters[i];
            }
        }
    }
    return &pNetCounters->oscCounters[pNetCounters->defaultCntIndex];
}

// Every counter of the set: the address counters, then the default one.
template <typename Func>
void mosNetOscCounters_ForEach(MosNetOscCounters *pNetCounters, Func func)
{
    for (UINT32 i = 0; i < pNetCounters->numNetAddresses; i++) {
        func(&pNetCounters->oscCounters[i]);
    }
    func(&pNetCounters->oscCounters[pNetCounters->defaultCntIndex]);
}

} // namespace

Mos_RC mosNetOscCounters_Create(MosNetOscCounters *pNetCounters, MosOscCnt_CounterType type,
                                const MosOscCnt_CounterParams *pInitParams, ObjectId remoteObjectId,
                                const NetAddress *pNetAddresses, UINT32 numNetAddresses)
{
    memset(pNetCounters, 0, sizeof(*pNetCounters));
    pNetCounters->type = type;
    pNetCounters->remoteObjectId = remoteObjectId;
    pNetCounters->defaultCntIndex = MOS_NET_OSC_CNT__DEFAULT_CNT_INDEX;

    MosOscCnt_CounterDescriptor desc = {};
    desc.type = type;
    desc.descriptorSize = MOS_OSC_CNT__NET_DESCRIPTOR_SIZE;
    desc.OSCDesc.netDesc.remoteObjId = remoteObjectId;
    // The default counter comes first because its result is the check of the type and the
    // parameters. On failure no address counter or lock exists yet, so clearing the set is all the
    // cleanup needed.
    Mos_RC rc = mosOscCnt_Create(&pNetCounters->oscCounters[MOS_NET_OSC_CNT__DEFAULT_CNT_INDEX], pInitParams, &desc);
    if (rc != MOS_RC__SUCCESS) {
        memset(pNetCounters, 0, sizeof(*pNetCounters));
        return rc;
    }
    // Addresses beyond the limit are dropped without an error; their failures then go to the
    // default counter.
    pNetCounters->numNetAddresses = std::min<UINT32>(numNetAddresses, MOS_NET_OSC_CNT__MAX_NET_ADDRESSES);
    for (UINT32 i = 0; i < pNetCounters->numNetAddresses; i++) {
        pNetCounters->netAddresses[i] = pNetAddresses[i];
        mosNetOscCounters_CreateCounter(pNetCounters, i, pInitParams, &pNetAddresses[i]);
    }
    mosFastlock_Create(&pNetCounters->lock, MOS_NET_OSC_CNT__LOCK_ID);
    return MOS_RC__SUCCESS;
}

void mosNetOscCounters_Destroy(MosNetOscCounters *pNetCounters)
{
    // A set of this type is taken as not created, so neither its counters nor its lock is touched.
    if (pNetCounters->type == MOS_OSC_CNT_TYPE__INVALID) {
        return;
    }
    mosNetOscCounters_ForEach(pNetCounters, [](MosOscCnt_Counter *pCounter) { mosOscCnt_Destroy(pCounter); });
    mosFastlock_Destroy(&pNetCounters->lock);
    memset(pNetCounters, 0, sizeof(*pNetCounters));
}

Mos_RC mosNetOscCounters_SetNetAddresses(MosNetOscCounters *pNetCounters, const MosOscCnt_CounterParams *pInitParams,
                                         const NetAddress *pNewNetAddresses, UINT32 numNewNetAddresses)
{
    // Checked before anything changes, so bad parameters leave the old set whole, and the
    // assertion in mosNetOscCounters_CreateCounter can rely on them.
    if (mosOscCnt_CheckParams(pInitParams) != MOS_RC__SUCCESS) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    const UINT32 numNew = std::min<UINT32>(numNewNetAddresses, MOS_NET_OSC_CNT__MAX_NET_ADDRESSES);
    MosFastlockGuard guard(&pNetCounters->lock);
    const UINT32 numOld = pNetCounters->numNetAddresses;
    // Compares slot by slot, not as sets. Going from A, B, C to A, D keeps slot 0 with its history
    // and its earlier parameters, rebuilds slot 1 and destroys slot 2. Going from A, B to B, A
    // rebuilds both.
    for (UINT32 i = 0; i < numNew; i++) {
        if (i < numOld) {
            if (netAddress_IsSimilar(&pNetCounters->netAddresses[i], &pNewNetAddresses[i])) {
                continue;
            }
            mosOscCnt_Destroy(&pNetCounters->oscCounters[i]);
        }
        mosNetOscCounters_CreateCounter(pNetCounters, i, pInitParams, &pNewNetAddresses[i]);
    }
    for (UINT32 i = numNew; i < numOld; i++) {
        mosOscCnt_Destroy(&pNetCounters->oscCounters[i]);
    }
    // Kept slots are rewritten too, since a similar address may differ in port or in mapped form.
    // Slots past the new count become empty addresses.
    for (UINT32 i = 0; i < MOS_NET_OSC_CNT__MAX_NET_ADDRESSES; i++) {
        if (i < numNew) {
            pNetCounters->netAddresses[i] = pNewNetAddresses[i];
        } else {
            netAddress_Init(&pNetCounters->netAddresses[i]);
        }
    }
    pNetCounters->numNetAddresses = numNew;
    return MOS_RC__SUCCESS;
}

void mosNetOscCounters_SetRemoteObjId(MosNetOscCounters *pNetCounters, ObjectId remoteObjId)
{
    MosFastlockGuard guard(&pNetCounters->lock);
    // Also stored in the set, so that counters created by a later address change carry the new id.
    pNetCounters->remoteObjectId = remoteObjId;
    mosNetOscCounters_ForEach(pNetCounters, [remoteObjId](MosOscCnt_Counter *pCounter) {
        // The counter's lock is taken inside the set's lock; taking them the other way round
        // elsewhere could deadlock.
        MosFastlockGuard counterGuard(&pCounter->lock);
        pCounter->desc.OSCDesc.netDesc.remoteObjId = remoteObjId;
    });
}

void mosNetOscCounters_FailureOccurence(MosNetOscCounters *pNetCounters, const NetAddress *pNetAddress, UINT32 weight)
{
    MosFastlockGuard guard(&pNetCounters->lock);
    mosOscCnt_FailureOccurrence(mosNetOscCounters_Find(pNetCounters, pNetAddress), weight);
}

Mos_RC mosNetOscCounters_GetChangedCounters(MosNetOscCounters *pNetCounters, UINT64 timeDeltaInMillis,
                                            MosOscCnt_QueryCounter *pCounters, UINT32 maxNumCountersToFill,
                                            UINT32 *pNumCounters)
{
    MosFastlockGuard guard(&pNetCounters->lock);
    UINT32 numFilled = 0;
    Mos_RC rc = MOS_RC__SUCCESS;
    // Walks the address counters only. With room for two and changes in slots 0, 1 and 3, the
    // first two are filled, slot 2 is passed over, and slot 3 ends the walk with
    // MOS_RC__BUF_TOO_SMALL and a count of 2. A buffer that is exactly full with no further change
    // is still a success.
    for (UINT32 i = 0; i < pNetCounters->numNetAddresses; i++) {
        MosOscCnt_Counter *pCounter = &pNetCounters->oscCounters[i];
        if (numFilled == maxNumCountersToFill) {
            // Only peek, so that a reset report not handed out now is handed
            // out by the next call.
            if (mosOscCnt_PeekCounterChanged(pCounter, timeDeltaInMillis)) {
                rc = MOS_RC__BUF_TOO_SMALL;
                break;
            }
            continue;
        }
        // This check can use up a pending reset report, so it runs only when there is room to hand
        // the counter out.
        if (mosOscCnt_HasCounterChanged(pCounter, timeDeltaInMillis)) {
            mosOscCnt_GetCounter(pCounter, &pCounters[numFilled]);
            numFilled++;
        }
    }
    *pNumCounters = numFilled;
    return rc;
}

Mos_RC mosNetOscCounters_SetParameters(MosNetOscCounters *pNetCounters, const MosOscCnt_CounterParams *pParams)
{
    // Checking once up front keeps the set uniform: no counter can refuse the parameters after
    // others have taken them.
    if (mosOscCnt_CheckParams(pParams) != MOS_RC__SUCCESS) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    MosFastlockGuard guard(&pNetCounters->lock);
    mosNetOscCounters_ForEach(pNetCounters, [pParams](MosOscCnt_Counter *pCounter) {
        Mos_RC rc = mosOscCnt_SetParams(pCounter, pParams);
        MOS_ASSERT(rc == MOS_RC__SUCCESS);
    });
    return MOS_RC__SUCCESS;
}

void mosNetOscCounters_Reset(MosNetOscCounters *pNetCounters)
{
    MosFastlockGuard guard(&pNetCounters->lock);
    // Only the counters are reset; the addresses and the remote id stay.
    mosNetOscCounters_ForEach(pNetCounters, [](MosOscCnt_Counter *pCounter) { mosOscCnt_ResetCounter(pCounter); });
}
