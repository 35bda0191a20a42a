// Device files for a kav under test: sparse files in the build tree, each
// listed in the process's own partition list (so that kav finds them by its
// block-device walk and never a real disk), removed when the helper ends.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mos_types.h"
#include "support/test_tmp.h"
#include "support/tgt_dev_env.h"
#include "tgt/cont/kav_run.h"

class KavDevFiles {
public:
    explicit KavDevFiles(KavRun *pKav, UINT64 bytes = 100ull << 30) : pKav_(pKav), bytes_(bytes) {}
    ~KavDevFiles()
    {
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
    }
    KavDevFiles(const KavDevFiles &) = delete;
    KavDevFiles &operator=(const KavDevFiles &) = delete;

    // A sparse device file, with a header naming (tgtId, devId) unless both
    // are 0; its name as the block-device walk gives it.
    std::string Device(const std::string &name, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        const std::string path = std::string(KAV_TEST_TMP) + "/" + name + "_" + std::to_string(getpid());
        files_.push_back(path);
        kavTest_WriteDevFile(path, bytes_, tgtId, devId);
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

private:
    KavRun *pKav_;
    UINT64 bytes_;
    std::vector<std::string> files_;
    std::vector<std::string> listed_;
};
