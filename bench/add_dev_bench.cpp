// ADD_DEV of new devices as the manager sends it, against one kav process
// on sparse device files of the build tree: a group of 8 new devices against
// a group of 1, in the same run. Each device of a group is formatted on its
// own uthread, so the 8-device group should take little more than one.
// Between rounds the devices are removed again (REM_DEV zeroes their
// headers); the best round of each size is reported.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tgt/cont/kav_manager.h"
#include "bench_kav.h"
#include "net_msg_types.h"

namespace {

constexpr int kRounds = 4;
constexpr int kWaitLimitMs = 15000;
constexpr UINT64 kDevBytes = 100ull << 30;
constexpr UINT64 kTgtId = 0xbe;
constexpr UINT16 kGen = 1;
constexpr UINT32 kMany = 8;

KavManager toKav_G;
HNetCon hKav_G = NET_CON__INVALID_HCON;

UINT32 Code(UINT32 type, const std::vector<UINT8> &rec)
{
    return toKav_G.Command(hKav_G, type, rec, 0, 20, MOS_TIMER_QUEUE_ID__15SEC).code;
}

// Milliseconds of one ADD_DEV group of the given devices, all added new;
// -1 when one failed.
double AddGroupMillis(const std::vector<KavManager::Dev> &devs)
{
    const std::vector<UINT8> rec = KavManager::AddDevRecord(kGen, false, devs);
    const Clock::time_point start = Clock::now();
    const KavManagerReply r = toKav_G.Command(hKav_G, TGT_MSG_TYPE__ADD_DEV, rec, 0, 20, MOS_TIMER_QUEUE_ID__15SEC);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::vector<KavManager::DevResult> res;
    if (r.code != MOS_RC__SUCCESS || !KavManager::DecodeAddDev(r.body, &res) || res.size() != devs.size()) {
        fprintf(stderr, "ADD_DEV answered %u\n", r.code);
        return -1;
    }
    for (const KavManager::DevResult &d : res) {
        if (d.specRc != MOS_RC__SUCCESS) {
            fprintf(stderr, "device %lx answered %u\n", (unsigned long)d.devId, d.specRc);
            return -1;
        }
    }
    for (const KavManager::Dev &d : devs) {
        if (Code(TGT_MSG_TYPE__REM_DEV, KavManager::IdGenRecord(d.devId, kGen)) != MOS_RC__SUCCESS) {
            fprintf(stderr, "REM_DEV %lx refused\n", (unsigned long)d.devId);
            return -1;
        }
    }
    return ms;
}

} // namespace

int main()
{
    kavPeer_LayersStart();
    const std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/add_dev_" +
                            std::to_string(getpid());
    std::filesystem::remove_all(dir);
    Clock::time_point execTime;
    Kav kav = StartKav(dir, &execTime);
    while (!Accepts(kav.port) &&
           std::chrono::duration<double, std::milli>(Clock::now() - execTime).count() < kWaitLimitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The device files, listed as the block-device walk gives them.
    std::vector<KavManager::Dev> devs;
    std::string partitions = "major minor  #blocks  name\n\n";
    for (UINT32 i = 0; i < kMany + 1; i++) {
        const std::string path = dir + "/d" + std::to_string(i);
        const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, (off_t)kDevBytes) != 0) {
            fprintf(stderr, "no device file %s\n", path.c_str());
            StopKav(kav);
            return 1;
        }
        close(fd);
        devs.push_back({0xD000 + i, "/dev/.." + path});
        partitions += "   8        0     1024 .." + path + "\n";
    }
    std::ofstream(dir + "/partitions") << partitions;

    toKav_G.Start(NET_OWNER_TYPE__RUD, KAV_MANAGER__CON_ID);
    hKav_G = toKav_G.Connect(kav.port);
    if (hKav_G == NET_CON__INVALID_HCON ||
        toKav_G.Command(hKav_G, TGT_MSG_TYPE__ADD_RUD, kavManager_AddRudRecord(0xa1, kTgtId, kGen, true), 0, 20,
                        MOS_TIMER_QUEUE_ID__15SEC)
                .code != MOS_RC__SUCCESS ||
        Code(TGT_MSG_TYPE__RECONF_START, KavManager::GenRecord(kGen)) != MOS_RC__SUCCESS ||
        Code(TGT_MSG_TYPE__RECONF_DONE, KavManager::GenRecord(kGen)) != MOS_RC__SUCCESS) {
        fprintf(stderr, "kav not registered\n");
        StopKav(kav);
        return 1;
    }
    const std::vector<KavManager::Dev> one = {devs[kMany]};
    const std::vector<KavManager::Dev> many(devs.begin(), devs.begin() + kMany);
    double best1 = 1e30;
    double best8 = 1e30;
    for (int round = 0; round < kRounds; round++) {
        const double ms1 = AddGroupMillis(one);
        const double ms8 = AddGroupMillis(many);
        if (ms1 < 0 || ms8 < 0) {
            StopKav(kav);
            return 1;
        }
        printf("round %d: 1 device %.1f ms, %u devices %.1f ms\n", round, ms1, kMany, ms8);
        best1 = std::min(best1, ms1);
        best8 = std::min(best8, ms8);
    }
    StopKav(kav);
    std::filesystem::remove_all(dir);
    printf("ADD_DEV of new devices: 1 device %.1f ms, %u devices %.1f ms (best of %d rounds)\n", best1, kMany, best8,
           kRounds);
    printf("target add_dev_8_vs_1: %.2fx (goal <= 2)\n", best8 / best1);
    return 0;
}
