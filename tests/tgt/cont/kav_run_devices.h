// Device files of one KavRun: sparse files in the build tree, each listed in
// the run's own partition list (the only disks that kav may open), removed
// with the object.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/tgt_dev_env.h"
#include "tgt/cont/kav_run.h"

constexpr UINT64 KAV_RUN_DEVICES__BYTES = 100ull << 30;

struct KavRunDevices {
    explicit KavRunDevices(KavRun *pRun) : pKav(pRun) {}
    ~KavRunDevices()
    {
        for (const std::string &f : files) {
            unlink(f.c_str());
        }
    }
    // A new device file, named as the block-device walk gives it; every one
    // made so far is listed.
    std::string Add(const std::string &name)
    {
        const std::string file = std::string(KAV_TEST_TMP) + "/" + name + "_" + std::to_string(getpid());
        files.push_back(file);
        kavTest_WriteDevFile(file, KAV_RUN_DEVICES__BYTES, 0, 0);
        std::string list = "major minor  #blocks  name\n\n";
        for (const std::string &f : files) {
            list += "   8        0     1024 .." + f + "\n";
        }
        kavTest_WriteFile(pKav->dir + "/partitions", list);
        return "/dev/.." + file;
    }

    KavRun *pKav;
    std::vector<std::string> files;
};
