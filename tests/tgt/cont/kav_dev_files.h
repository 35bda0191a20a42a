// Device files of one kav process: sparse files in the build tree, each
// listed in the process's own partition file under the name the
// block-device walk gives it, and removed with the set.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/tgt_dev_env.h"
#include "tgt/cont/kav_run.h"

constexpr UINT64 KAV_DEV_FILES__BYTES = 100ull << 30;

struct KavDevFiles {
    explicit KavDevFiles(KavRun *pKav) : pKav_(pKav) {}
    ~KavDevFiles()
    {
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
    }
    // A new device file, with a header naming (tgtId, devId) unless both
    // are 0; its name as kav's device walk gives it.
    std::string Add(const std::string &name, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        const std::string path = std::string(KAV_TEST_TMP) + "/" + name + "_" + std::to_string(getpid());
        files_.push_back(path);
        kavTest_WriteDevFile(path, KAV_DEV_FILES__BYTES, tgtId, devId);
        const std::string devName = "/dev/.." + path;
        // The walk lists every device file made so far.
        listed_.push_back(devName);
        std::string text = "major minor  #blocks  name\n\n";
        for (const std::string &d : listed_) {
            text += "   8        0     1024 " + d.substr(strlen("/dev/")) + "\n";
        }
        kavTest_WriteFile(pKav_->dir + "/partitions", text);
        return devName;
    }
    static std::string FileOf(const std::string &devName) { return devName.substr(strlen("/dev/..")); }

private:
    KavRun *pKav_;
    std::vector<std::string> files_;
    std::vector<std::string> listed_;
};
