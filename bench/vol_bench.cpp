// The I/O path's check of a client request against its volume: registry
// acquire, contVol_Validate, contVol_DelayResponse and release over 10,000
// volumes, beside a std::unordered_map::find under a std::mutex over the same
// ids, one thread, in one run: both look up the same ids in the same random
// order, in alternating passes, and the best pass of each counts. The map
// holds, per id, a copy of what validation and the delay check read (the
// generations, the key and the flags) and applies the same checks to what it
// finds, so that both sides do a lookup plus the same reads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_layers.h"

#include "cont/cont.h"
#include "mos_hash.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_ticks.h"
#include "usr/linux/mos_os_thrd.h"

namespace {

constexpr UINT32 VOLUMES = 10000;
constexpr UINT32 LOOKUPS_PER_PASS = 2000000;
constexpr int PASSES = 7;
constexpr VTreeId TREE = 0x77;

Cont benchCont_g;

// The yardstick's value: what the volume path reads.
struct VolCheck {
    GenNum volGenNum;
    GenNum scsiGenNum;
    ScsiRegKey regKey;
    BOOL bTeachVog;
    BOOL bQuiesced;
};

// contVol_Validate's decisions on the copy.
UINT64 VolCheck_Validate(const VolCheck &vol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey)
{
    if (volGenNum != vol.volGenNum) {
        return MOS_RC__IO_FAULT_WRONG_VOL_GEN;
    }
    if ((INT64)scsiGenNum < 0) {
        return MOS_RC__SUCCESS;
    }
    if (scsiGenNum == vol.scsiGenNum) {
        return vol.regKey != 0 && regKey != vol.regKey ? MOS_RC__IO_FAULT_RESERVATION_CONFLICT : MOS_RC__SUCCESS;
    }
    if (!vol.bTeachVog) {
        return MOS_RC__IO_FAULT_RESERVATION_CONFLICT;
    }
    return scsiGenNum < vol.scsiGenNum ? MOS_RC__IO_FAULT_OLD_SCSI_GEN : MOS_RC__IO_FAULT_NEW_SCSI_GEN;
}

template <typename Lookup>
double nsPerLookup(const std::vector<VolId> &order, Lookup lookup, UINT64 *pSink)
{
    const auto start = std::chrono::steady_clock::now();
    UINT64 sum = 0;
    for (VolId id : order) {
        sum += lookup(id);
    }
    const auto end = std::chrono::steady_clock::now();
    *pSink += sum;
    return std::chrono::duration<double, std::nano>(end - start).count() / (double)order.size();
}

int Measure();

void RunMeasure(void *pRc)
{
    *static_cast<int *>(pRc) = Measure();
}

} // namespace

// The registry's life-cycle locks are uthread locks: the whole measurement
// runs on one uthread of a single-thread scheduler.
int main()
{
    benchLayers_Start(tgt_UmtClassInit);
    if (mosHashLayer_Create() != MOS_RC__SUCCESS) {
        return 1;
    }
    MosUmt_SchedThrd sched;
    mosUmtSchedThrd_Create(&sched, "vol bench", 1, 1, 8);
    mosUmtMgr_SetDefaults(&sched.base, nullptr);
    int rc = 1;
    HMosUmt_UThread h = mosUmt_CreateUThreadEx(RunMeasure, &rc, &sched.base, nullptr, TRUE, MosUmtClassId{0xFFFFFFFF, 0});
    mosUmt_JoinSync(h);
    return rc;
}

namespace {

int Measure()
{
    Cont *pCont = &benchCont_g;
    contObj_Init(&pCont->objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    contVtreeMngr_Init(&pCont->vtreeMngr, pCont);
    contVolMngr_Init(&pCont->volMngr);
    static ContVtree tree;
    if (contVtreeMngr_VtreeInit(&pCont->vtreeMngr, &tree, TREE, 0, 1, FALSE, TRUE) != MOS_RC__SUCCESS) {
        return 1;
    }

    std::mt19937_64 random(20261217);
    std::vector<VolId> ids(VOLUMES);
    std::vector<ContVol> vols(VOLUMES);
    std::unordered_map<VolId, VolCheck> map;
    map.reserve(VOLUMES);
    for (UINT32 i = 0; i < VOLUMES; i++) {
        ids[i] = random() | 1;
        ContVol *pVol = &vols[i];
        if (contObj_AddStart(&pCont->objs, ids[i], CONT_OBJ_TYPE__VOL) != nullptr) {
            return 1;
        }
        if (contVolMngr_VolInit(&pCont->volMngr, pCont, pVol, ids[i], 5, 10, 0, FALSE, TREE, i + 1, &tree, FALSE,
                                TRUE) != MOS_RC__SUCCESS) {
            return 1;
        }
        contObj_AddSyncDone(&pCont->objs, &pVol->accessLock, ids[i], CONT_OBJ_TYPE__VOL, pVol, &pVol->hashRecord);
        contObj_AddDone(&pCont->objs, &pVol->accessLock, ids[i], CONT_OBJ_TYPE__VOL);
        map.emplace(ids[i], VolCheck{pVol->volGenNum, pVol->scsiGenNum, pVol->regKey, pVol->bTeachVog,
                                     pVol->bQuiesced});
    }
    std::vector<VolId> order(LOOKUPS_PER_PASS);
    for (VolId &id : order) {
        id = ids[random() % VOLUMES];
    }

    IohResp ioRes = {};
    auto ours = [pCont, &ioRes](VolId id) {
        ContVol *pVol = cont_AcquireVol(pCont, id);
        GenNum cur = 0;
        const Mos_RC rc = contVol_Validate(pVol, 5, 10, 0, &cur);
        contVol_DelayResponse(pVol, &ioRes);
        cont_ReleaseVol(pCont, pVol);
        return (UINT64)rc + cur + ioRes.bDelayResp;
    };
    std::mutex mapMutex;
    auto theirs = [&map, &mapMutex](VolId id) {
        std::lock_guard<std::mutex> guard(mapMutex);
        const VolCheck &vol = map.find(id)->second;
        return VolCheck_Validate(vol, 5, 10, 0) + vol.scsiGenNum + (vol.bQuiesced ? 1 : 0);
    };
    double best = 1e30;
    double bestTheirs = 1e30;
    UINT64 sink = 0;
    for (int pass = 0; pass < PASSES; pass++) {
        best = std::min(best, nsPerLookup(order, ours, &sink));
        bestTheirs = std::min(bestTheirs, nsPerLookup(order, theirs, &sink));
    }
    printf("%u volumes: acquire + validate + delay check + release %.1f ns, unordered_map::find under a mutex "
           "%.1f ns (sink %lu)\n",
           VOLUMES, best, bestTheirs, sink);
    printf("target vol_validate_vs_hash_find: %.2f (goal <= 3)\n", best / bestTheirs);
    return 0;
}

} // namespace
