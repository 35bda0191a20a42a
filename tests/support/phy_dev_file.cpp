/*
 * Builds a scratch device for tests: first the global scratch budget stmp_g, then a file opened as
 * a device on top of it. The read and write helpers reach the same file by its path, not through
 * the device handle.
 */
#include "support/phy_dev_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "probo/probo_exports.h"
#include "probo/tgt_probo.h"
#include "stmp/stmp.h"

KavTestPhyDevFile::KavTestPhyDevFile(const char *pPrefix, UINT64 sizeBytes)
{
    // Within the server's debug-query types (a test that watches them) the
    // budget goes under the server's own type, which holds the id.
    bOwnStmpType_ = pTgtProbo_g == nullptr;
    MosObj_Type *pStmpType = &stmpType_;
    if (bOwnStmpType_) {
        mosObjType_RegObjType(&stmpType_, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP,
                              sizeof(StmpQuery));
    } else {
        pStmpType = &pTgtProbo_g->stmpObjType;
    }
    stmp_Init(&stmp_g, kKavTestStmpBudgetLbs, pStmpType);
    devFile_ = std::make_unique<KavTestDevFile>(pPrefix, sizeBytes);
}

KavTestPhyDevFile::~KavTestPhyDevFile()
{
    // Reset by hand, because a member would otherwise be destroyed only after this body, when
    // stmp_g is already gone.
    devFile_.reset();
    stmp_Destroy(&stmp_g);
    if (bOwnStmpType_) {
        mosObjType_UnregObjType(&stmpType_);
    }
}

std::vector<UINT8> KavTestPhyDevFile::Read(UINT64 offsetInLbs, UINT64 sizeInLbs) const
{
    // An LB is 512 bytes here: offset 8 and size 2 read bytes 4096 to 5119.
    std::string bytes = devFile_->ReadBytes(offsetInLbs * 512, sizeInLbs * 512);
    return std::vector<UINT8>(bytes.begin(), bytes.end());
}

// Unlike in Read, the offset is in bytes. A short write fails the test.
void KavTestPhyDevFile::Write(UINT64 offsetBytes, const void *pData, size_t size) const
{
    int fd = open(devFile_->path().c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, pData, size, (off_t)offsetBytes), (ssize_t)size);
    close(fd);
}
