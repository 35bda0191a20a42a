#include "support/phy_dev_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "probo/probo_exports.h"
#include "stmp/stmp.h"

KavTestPhyDevFile::KavTestPhyDevFile(const char *pPrefix, UINT64 sizeBytes)
{
    mosObjType_RegObjType(&stmpType_, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
    stmp_Init(&stmp_g, kKavTestStmpBudgetLbs, &stmpType_);
    devFile_ = std::make_unique<KavTestDevFile>(pPrefix, sizeBytes);
}

KavTestPhyDevFile::~KavTestPhyDevFile()
{
    devFile_.reset();
    stmp_Destroy(&stmp_g);
    mosObjType_UnregObjType(&stmpType_);
}

std::vector<UINT8> KavTestPhyDevFile::Read(UINT64 offsetInLbs, UINT64 sizeInLbs) const
{
    std::string bytes = devFile_->ReadBytes(offsetInLbs * 512, sizeInLbs * 512);
    return std::vector<UINT8>(bytes.begin(), bytes.end());
}

void KavTestPhyDevFile::Write(UINT64 offsetBytes, const void *pData, size_t size) const
{
    int fd = open(devFile_->path().c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, pData, size, (off_t)offsetBytes), (ssize_t)size);
    close(fd);
}
