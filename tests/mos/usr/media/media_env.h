// The media queries' test bench: the fake SMART plug-in loaded as
// "./smart.so" from its build folder, and fake controller tools (shell
// scripts in a scratch folder) that print recorded outputs for the argument
// words they expect and log every call's words.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_smart.h"
#include "support/test_tmp.h"
#include "usr/mos_media.h"

// A tool at path: each Reply is the output (and exit status) for one
// argument list, given as its words joined by '|' with a '|' after each.
class KavFakeTool {
public:
    KavFakeTool(const std::string &dir, const std::string &name) : path_(dir + "/" + name), log_(path_ + ".log") {}

    void Reply(const std::string &words, const std::string &output, int exitCode = 0)
    {
        const std::string outFile = path_ + ".out" + std::to_string(replies_.size());
        kavTest_WriteFile(outFile, output);
        replies_ += "'" + words + "') cat '" + outFile + "'; exit " + std::to_string(exitCode) + ";;\n";
        Install();
    }
    // Forgets the replies (the log stays).
    void ClearReplies()
    {
        replies_.clear();
        Install();
    }
    // Every call records its pid and then sleeps far past any time-out.
    void Hang()
    {
        hang_ = true;
        Install();
    }
    const std::string &Path() const { return path_; }
    std::string PidFile() const { return path_ + ".pid"; }
    // The calls' words, '|' after each, one string per call.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            calls.push_back(line);
        }
        return calls;
    }

private:
    void Install()
    {
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + log_ +
                             "'\necho >> '" + log_ + "'\n";
        if (hang_) {
            script += "echo $$ > '" + PidFile() + "'\nexec sleep 30\n";
        }
        script += "w=''\nfor a in \"$@\"; do w=\"$w$a|\"; done\ncase \"$w\" in\n" + replies_ + "esac\nexit 97\n";
        kavTest_WriteFile(path_, script);
        ASSERT_EQ(chmod(path_.c_str(), 0755), 0);
    }

    std::string path_;
    std::string log_;
    std::string replies_;
    bool hang_ = false;
};

// The SCSI target the seam reports for any device.
inline UINT8 kavMediaTest_ScsiTarget_G = 3;

inline Mos_RC kavMediaTest_FindScsiId(const CHAR_A *, UINT8 *pHost, UINT8 *pBus, UINT8 *pTarget, UINT8 *pLun)
{
    if (pHost != nullptr) {
        *pHost = 0;
    }
    if (pBus != nullptr) {
        *pBus = 0;
    }
    if (pTarget != nullptr) {
        *pTarget = kavMediaTest_ScsiTarget_G;
    }
    if (pLun != nullptr) {
        *pLun = 0;
    }
    return MOS_RC__SUCCESS;
}

class KavMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
        dir_ = kavTest_TmpPath("media");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        lsi_ = std::make_unique<KavFakeTool>(dir_, "storcli64");
        varn_ = std::make_unique<KavFakeTool>(dir_, "voskcli64");
        hp_ = std::make_unique<KavFakeTool>(dir_, "hpssacli");
        ASSERT_EQ(chdir(KAV_FAKE_SMART_DIR), 0);
        ASSERT_EQ(mosMedia_Init(), MOS_RC__SUCCESS);
        // The same file, so the same loaded object as the one just opened.
        ownHandle_ = dlopen(KAV_FAKE_SMART_DIR "/smart.so", RTLD_NOW);
        ASSERT_NE(ownHandle_, nullptr);
        smart_ = static_cast<KavFakeSmart *>(dlsym(ownHandle_, KAV_FAKE_SMART__CONTROL));
        ASSERT_NE(smart_, nullptr);
        memset(smart_, 0, sizeof(*smart_));
        smart_->bInputsAsExpected = 1;
        // The switches' defaults.
        MosMedia_InitParams params = {};
        params.bEnableHpGeneralInfoQuery = TRUE;
        params.bEnableLsiVirtualDiskQuery = TRUE;
        params.bEnableHpVirtualDiskQuery = TRUE;
        params.bEnableVarnVirtualDiskQuery = TRUE;
        ASSERT_EQ(mosMediaLayer_Create(&params), MOS_RC__SUCCESS);
        kavMediaTest_ScsiTarget_G = 3;
        SetSeam(10);
    }

    void TearDown() override
    {
        mosMedia_Destroy();
        mosMedia_SetTestSeam(nullptr);
        mosMediaLayer_Destroy();
        if (ownHandle_ != nullptr) {
            dlclose(ownHandle_);
        }
        EXPECT_EQ(chdir(oldCwd_), 0);
        std::filesystem::remove_all(dir_);
    }

    void SetSeam(UINT32 timeoutSec)
    {
        MosMedia_TestSeam seam = {lsi_->Path().c_str(), varn_->Path().c_str(), hp_->Path().c_str(), timeoutSec,
                                  kavMediaTest_FindScsiId};
        mosMedia_SetTestSeam(&seam);
    }

    void SetSwitches(const MosMedia_InitParams &params) { ASSERT_EQ(mosMediaLayer_Create(&params), MOS_RC__SUCCESS); }

    void AddDisk(const char *pType, int rc, const char *pVendor = "", const char *pModel = "",
                 const char *pSerial = "", int devType = 1, int rpm = 0)
    {
        ASSERT_LT(smart_->numDisks, (unsigned)KAV_FAKE_SMART__MAX_DISKS);
        KavFakeSmartDisk &d = smart_->disks[smart_->numDisks++];
        snprintf(d.type, sizeof(d.type), "%s", pType);
        d.rc = rc;
        snprintf(d.vendor, sizeof(d.vendor), "%s", pVendor);
        snprintf(d.model, sizeof(d.model), "%s", pModel);
        snprintf(d.serial, sizeof(d.serial), "%s", pSerial);
        d.devType = devType;
        d.rpm = rpm;
    }

    std::vector<std::string> SmartCalls() const
    {
        return std::vector<std::string>(smart_->calls, smart_->calls + smart_->numCalls);
    }

    char oldCwd_[PATH_MAX] = {};
    std::string dir_;
    std::unique_ptr<KavFakeTool> lsi_;
    std::unique_ptr<KavFakeTool> varn_;
    std::unique_ptr<KavFakeTool> hp_;
    void *ownHandle_ = nullptr;
    KavFakeSmart *smart_ = nullptr;
};

// Bytes of a record laid out by hand from its offsets.
class KavRecordBytes {
public:
    KavRecordBytes(size_t size, uint8_t fill) : bytes_(size, fill) {}
    void Fill(size_t offset, size_t len, uint8_t value) { memset(&bytes_[offset], value, len); }
    // A text field of size bytes: the text, then zeros to its end.
    void Text(size_t offset, size_t size, const std::string &text)
    {
        ASSERT_LT(text.size(), size);
        Fill(offset, size, 0);
        memcpy(&bytes_[offset], text.data(), text.size());
    }
    void U32(size_t offset, uint32_t value)
    {
        for (int i = 0; i < 4; i++) {
            bytes_[offset + i] = (uint8_t)(value >> (8 * i));
        }
    }
    void U64(size_t offset, uint64_t value)
    {
        for (int i = 0; i < 8; i++) {
            bytes_[offset + i] = (uint8_t)(value >> (8 * i));
        }
    }
    // A SMART attribute: value, worst, threshold, initialised.
    void Att(size_t offset, int32_t value, int32_t worst, int32_t threshold)
    {
        U32(offset, (uint32_t)value);
        U32(offset + 4, (uint32_t)worst);
        U32(offset + 8, (uint32_t)threshold);
        U32(offset + 12, 1);
    }
    const std::vector<uint8_t> &Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

template <typename Record>
std::vector<uint8_t> kavMediaTest_BytesOf(const Record &record)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof(record));
}
