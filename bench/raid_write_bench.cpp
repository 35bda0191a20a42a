// Mirrored 4 KiB writes of a primary comb on a device file (O_DIRECT,
// libaio) whose partner is a storing test peer writing O_DIRECT into its own
// file, over loopback, against their yardsticks measured in the same run:
// fio 4 KiB random writes on the same device file (libaio, direct, queue
// depth 1 and 32) and the messaging layer's 4 KiB round trip on the very
// connection the mirrored writes use.
// - QD1: mean latency of a mirrored write against fio's QD1 mean latency
//   (submission to completion, as the mirrored write is timed) plus the mean
//   4 KiB round trip;
// - QD32: 32 writers at once, IOPS against fio's QD32 IOPS;
// - the device's metadata writes (dirty-log and map hardens) per mirrored
//   write, reported beside.
//
//   raid_write_bench [SCRATCH_DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_env.h"
#include "cont/cont.h"
#include "mos_hash.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt/raid/raid_peer_env.h"
#include "tgt/raid/raid_probe_comb.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3507;
constexpr TgtId kPeer = 0x78;
constexpr CombId kComb = ((UINT64)0x25 << 15) | 0x1;
constexpr UINT32 kTeeth = 32;
constexpr CombGenNum kGen = 5;
constexpr int kQd1Writes = 3000;
constexpr int kRoundTrips = 3000;
constexpr UINT32 kQd = 32;
constexpr int kSeconds = 3;

std::atomic<UINT64> metaWrites_G{0};
// Setup stores the device's real tooth offset here before main installs CountMeta. The starting
// value of all ones would make nearly any write look like metadata, so the two steps must keep
// that order.
UINT64 teethOffset_G = ~0ull;

// Sorts device writes by their start offset alone: below the first tooth is metadata, from there
// on is data. With teeth starting at LB 4096, a write at LB 8 counts and one at LB 4096 does not.
// Reads are ignored, and each I/O gets success as its answer. The counter is atomic because many
// writers are in flight at once.
Mos_RC CountMeta(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (bWrite && offsetInLbs < teethOffset_G) {
        metaWrites_G++;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC NoReport(Cont *, UINT32, UINT32, const void *, UINT32)
{
    return MOS_RC__SUCCESS;
}

// A plain text search, not a JSON parser: it takes the first quoted pKey at or after from and
// reads the number behind the next colon. Nesting is ignored, so the caller has to pass a start
// inside the right section. A missing key or colon gives -1.
double NumberAfter(const std::string &text, size_t from, const char *pKey)
{
    size_t at = text.find(std::string("\"") + pKey + "\"", from);
    if (at == std::string::npos) {
        return -1;
    }
    at = text.find(':', at);
    return at == std::string::npos ? -1 : strtod(text.c_str() + at + 1, nullptr);
}

// fio 4 KiB random writes at the given depth on the device file: its IOPS
// and mean latency from submission to completion in microseconds (-1: fio
// failed).
void RunFio(const std::string &path, int depth, double *pIops, double *pLatMicros)
{
    const std::string out = benchEnv_Capture(
        "fio --name=x --ioengine=libaio --direct=1 --bs=4k --rw=randwrite --iodepth=" + std::to_string(depth) +
        " --filename=" + path + " --size=1g --offset=1g --runtime=" + std::to_string(kSeconds) +
        " --time_based --output-format=json 2>/dev/null");
    *pIops = -1;
    *pLatMicros = -1;
    // fio's JSON has a read section with the same key names ahead of the write section, so the
    // searches below must start here.
    const size_t section = out.find("\"write\"");
    if (section == std::string::npos) {
        return;
    }
    *pIops = NumberAfter(out, section, "iops");
    // The opening quote in the pattern keeps slat_ns and clat_ns from matching. fio reports
    // nanoseconds, hence the division by 1000. A missing mean becomes -0.001, which main's test
    // for values <= 0 still catches.
    const size_t lat = out.find("\"lat_ns\"", section);
    if (lat != std::string::npos) {
        *pLatMicros = NumberAfter(out, lat, "mean") / 1000.0;
    }
}

// Passes pBody itself as the thread argument, and the static Call::Run turns it back into a Body
// and calls it. Nothing is copied here, so the callable must stay alive and at the same address
// until the uthread is joined.
template <typename Body>
HMosUmt_UThread Spawn(MosUmt_Sched *pSched, Body *pBody)
{
    struct Call {
        static void Run(void *pArg) { (*static_cast<Body *>(pArg))(); }
    };
    return mosUmt_CreateUThreadEx(Call::Run, pBody, pSched, nullptr, TRUE, MosUmtClassId{0xFFFFFFFF, 0});
}

struct Bench {
    Phy phy{};
    File file{};
    RaidComb comb{};
    PhyToothIndex teeth[kTeeth] = {};
};

// Builds the comb on the device file, then puts it by hand into the state of a healthy primary.
// The generation set here is the kGen that Write4k sends with each write, so change both together.
Mos_RC Setup(Bench *pB, const std::string &path)
{
    PhyDev *pDev = nullptr;
    const Mos_RC rc =
        raidProbe_NewComb(&pB->phy, &pB->file, path.c_str(), kTgt, kDevId, &cont_g, &pB->comb, kComb, kPeer, &pDev);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    teethOffset_G = pDev->teethOffsetInLbs;
    pB->comb.combState = COMB_STATE__PRIMARY;
    pB->comb.combGenNum = kGen;
    pB->comb.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
    return raidProbe_LinkTeeth(&pB->comb, kTeeth, 2, pB->teeth);
}

Mos_RC Write4k(Bench *pB, std::mt19937 *pRng, UINT8 *pBuf)
{
    const UINT32 pos = (*pRng)() % kTeeth;
    // Steps of 8 LB give 4 KiB alignment. A tooth has 2048 LB, so the offset runs from 0 to 2040
    // and the 8 LB written never cross into the next tooth.
    const UINT32 offsetInTooth = 8 * ((*pRng)() % (PHY_DEV__TOOTH_LBS / 8));
    WrIoFlags flags = {};
    flags.bPrimary = 1;
    BOOL bLimiter = FALSE;
    // The comb address is the tooth's position times 2048 plus the offset in the tooth: position 3
    // and offset 16 give 6144 + 16 = 6160. The shift by 11 therefore depends on the tooth size.
    return raidComb_Write(&cont_g, &pB->comb, nullptr, pBuf, nullptr, pB->teeth[pos], (pos << 11) + offsetInTooth,
                          8, kGen, COPY_TYPE__NONE, nullptr, 0, nullptr, &bLimiter, flags);
}

// Mean microseconds of one 4 KiB request and its reply on the peer's
// connection (the peer answers at once).
double RoundTrip(Cont *pCont)
{
    PNet pNet = &pCont->contNet.net;
    ContTgt *pTgt = nullptr;
    // Held for the whole loop, so that each round uses the same connection, and released once at
    // the end.
    const HNetCon hCon = cont_AcquireTgtCon(pCont, kPeer, &pTgt);
    std::vector<UINT8> payload(4096, 0x33);
    double total = 0;
    int n = 0;
    for (int i = 0; i < kRoundTrips + 100; i++) {
        const auto start = Clock::now();
        NetRpcMsg msg;
        PNetRpcData pReq = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
        pReq->context = TGT_MSG_TYPE__IO_WRITE_DUMMY;
        pReq->grpId = RAID__PEER_GROUP_MAIN;
        netIov_AddBuffer(&pReq->iov, payload.data(), (UINT32)payload.size(), NET_IOV_BUF_TYPE__STATIC);
        (void)netRpc_SendRequest(pNet, hCon, &msg, TRUE);
        // The reply's buffers belong to the receive group and go back to it before the message
        // that refers to them is destroyed.
        if (msg.msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
            netRecvGroup_FreeBuffer(net_GetRecvGroup(pNet, RAID__PEER_GROUP_MAIN), RAID__PEER_GROUP_MAIN,
                                    &msg.msgSnd.rpcRes.iov);
        }
        netIov_Reset(&msg.msgSnd.rpcReq.iov);
        netMsgSndAsync_Destroy(&msg);
        // The first 100 rounds warm up the path and are not counted, which leaves n at
        // kRoundTrips. The time includes freeing the reply and the message.
        if (i >= 100) {
            total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            n++;
        }
    }
    cont_ReleaseTgtCon(pCont, kPeer);
    return total / n;
}

} // namespace

int main(int argc, char **argv)
{
    // With the signal ignored, writing to a closed socket returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = benchEnv_ScratchDir(argc, argv);
    const std::string path = dir + "/raid_write_dev";
    if (!benchEnv_SpanFile(path, 4)) {
        return 1;
    }
    double fioQd1Iops, fioQd1Lat, fioQd32Iops, fioQd32Lat;
    // fio runs before Setup builds the comb on the same file, so the two never write to it at the
    // same time.
    RunFio(path, 1, &fioQd1Iops, &fioQd1Lat);
    RunFio(path, kQd, &fioQd32Iops, &fioQd32Lat);
    if (fioQd1Lat <= 0 || fioQd32Iops <= 0) {
        fprintf(stderr, "fio, the yardstick of this benchmark, is missing or failed\n");
        return 1;
    }

    static MosUmt_SchedThrd sched;
    if (!benchEnv_StartRuntime(&sched, "raidwrite", 4, 2, tgt_UmtClassInit) ||
        mosHashLayer_Create() != MOS_RC__SUCCESS) {
        fprintf(stderr, "cannot start the runtime\n");
        return 1;
    }
    benchEnv_StartDevLayer();
    net_GlobalInit();
    contObj_Init(&cont_g.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    contRud_Init(&cont_g.rud, &cont_g);
    const ContRudSendOps ops = {nullptr, NoReport};
    contRud_SetSendOps(&cont_g.rud, &ops);

    KavTestPeer peer;
    peer.Start(kPeer);
    // A peer serving a queue of 32: as many workers on the write group, each
    // blocking in its own O_DIRECT write.
    netRecvGroup_SetNumOfWorkers(net_GetRecvGroup(&peer.node.net, RAID__PEER_GROUP_MAIN), kQd);
    KavTestPeerStore store(dir + "/raid_write_store");
    store.Attach(&peer);

    static Bench b;
    static RaidTestContNet net;
    Mos_RC rc = MOS_RC__ILLEGAL;
    // Runs in a uthread and hands its result back through rc, which main reads only after the
    // join. The peer is added only when the comb was built.
    auto setup = [&] {
        rc = Setup(&b, path);
        net.Start(&cont_g, kTgt);
        if (rc == MOS_RC__SUCCESS && !net.AddPeer(kPeer, peer.port)) {
            rc = MOS_RC__NOT_CONN;
        }
    };
    mosUmt_JoinSync(Spawn(&sched.base, &setup));
    if (rc != MOS_RC__SUCCESS) {
        fprintf(stderr, "set-up failed: %s\n", mosRC_GetStr(rc));
        return 1;
    }
    // Installed after the set-up, so that the set-up's own metadata writes are not counted.
    file_SetIoSeam(CountMeta, nullptr);

    double rttMicros = 0;
    double qd1Micros = 0;
    auto qd1 = [&] {
        rttMicros = RoundTrip(&cont_g);
        std::mt19937 rng(1);
        UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(4096));
        memset(pBuf, 0x5A, 4096);
        // 100 untimed writes come first; the counter is cleared after them, so hardens and time
        // cover the same kQd1Writes writes. The buffer is page aligned, as O_DIRECT needs aligned
        // memory.
        for (int i = 0; i < 100 && rc == MOS_RC__SUCCESS; i++) {
            rc = Write4k(&b, &rng, pBuf);
        }
        metaWrites_G = 0;
        const auto start = Clock::now();
        for (int i = 0; i < kQd1Writes && rc == MOS_RC__SUCCESS; i++) {
            rc = Write4k(&b, &rng, pBuf);
        }
        qd1Micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kQd1Writes;
        mos_FreePageAligned(pBuf);
    };
    mosUmt_JoinSync(Spawn(&sched.base, &qd1));
    const double qd1Hardens = (double)metaWrites_G / kQd1Writes;

    std::atomic<UINT64> done{0};
    std::atomic<bool> bFailed{false};
    // One deadline for all the writers, fixed before the first of them starts.
    const auto until = Clock::now() + std::chrono::seconds(kSeconds);
    std::vector<std::function<void()>> writers;
    for (UINT32 w = 0; w < kQd; w++) {
        writers.push_back([&, w] {
            // A seed of its own, 100 to 131, gives each writer a different sequence of positions.
            std::mt19937 rng(100 + w);
            UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(4096));
            memset(pBuf, (int)w, 4096);
            while (Clock::now() < until && !bFailed) {
                if (Write4k(&b, &rng, pBuf) != MOS_RC__SUCCESS) {
                    bFailed = true;
                }
                done++;
            }
            mos_FreePageAligned(pBuf);
        });
    }
    metaWrites_G = 0;
    const auto qd32Start = Clock::now();
    std::vector<HMosUmt_UThread> handles;
    // Spawn keeps the address of the vector's element, hence the reference, and hence a second
    // loop: adding writers after the first spawn could move the elements.
    for (auto &w : writers) {
        handles.push_back(Spawn(&sched.base, &w));
    }
    for (HMosUmt_UThread h : handles) {
        mosUmt_JoinSync(h);
    }
    // Measured after the last join, because each writer still finishes the write it has in flight
    // at the deadline. Dividing by kSeconds would count those writes but not their time.
    const double qd32Seconds = std::chrono::duration<double>(Clock::now() - qd32Start).count();
    const double qd32Iops = (double)done / qd32Seconds;
    const double qd32Hardens = (double)metaWrites_G / (double)done;
    file_SetIoSeam(nullptr, nullptr);
    if (rc != MOS_RC__SUCCESS || bFailed) {
        fprintf(stderr, "a mirrored write failed: %s\n", mosRC_GetStr(rc));
        return 1;
    }

    printf("fio 4k randwrite qd1: %.1f us mean latency, qd%u: %.0f IOPS\n", fioQd1Lat, kQd, fioQd32Iops);
    printf("messaging 4 KiB round trip: %.1f us mean\n", rttMicros);
    printf("mirrored 4k write qd1: %.1f us mean, %.2f hardens per write\n", qd1Micros, qd1Hardens);
    printf("mirrored 4k write qd%u: %.0f IOPS, %.2f hardens per write\n", kQd, qd32Iops, qd32Hardens);
    // With 80 us for fio, a 40 us round trip and 180 us for a mirrored write, this prints 180 /
    // 120 = 1.50. Lower is better here, while higher is better in the IOPS ratio below.
    printf("target raid_write_4k_qd1: %.2f (goal <= 2.0)\n", qd1Micros / (fioQd1Lat + rttMicros));
    printf("target raid_write_4k_qd32_iops: %.2f (goal >= 0.4)\n", qd32Iops / fioQd32Iops);
    // _exit skips destructors and does not flush stdio, so the results must be flushed first.
    fflush(stdout);
    _exit(0);
}
