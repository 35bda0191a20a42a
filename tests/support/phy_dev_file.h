// A device for the tooth-map and comb-map tests: the device-layer test
// environment (server keys at their defaults, file and asynchronous I/O), a
// sparse scratch file opened as a device, and the scratch budget at its
// default size. Built and destroyed from the test's OS thread with the
// uthread environment (KAV_UMT_TEST_ENV) up; a wrapper around the kernel's
// calls, when the test wants one, is created before it.
#pragma once

#include <memory>
#include <vector>

#include "mos_obj.h"
#include "phy/phy_dev.h"
#include "support/tgt_dev_env.h"
#include "support/umt_sync_env.h"

// Scratch budget of the tests: the server's default, in LB.
constexpr UINT32 kKavTestStmpBudgetLbs = 262144;

class KavTestPhyDevFile {
public:
    KavTestPhyDevFile(const char *pPrefix, UINT64 sizeBytes);
    ~KavTestPhyDevFile();
    KavTestPhyDevFile(const KavTestPhyDevFile &) = delete;
    KavTestPhyDevFile &operator=(const KavTestPhyDevFile &) = delete;

    File *file() { return devFile_->file(); }
    // Plain (cached) reads and writes of the file, bypassing the handle.
    std::vector<UINT8> Read(UINT64 offsetInLbs, UINT64 sizeInLbs) const;
    void Write(UINT64 offsetBytes, const void *pData, size_t size) const;

private:
    KavTestDevLayers layers_;
    MosObj_Type stmpType_;
    bool bOwnStmpType_ = true; // stmpType_ registered (not the server's type)
    std::unique_ptr<KavTestDevFile> devFile_;
};

// The teeth on the device's free list, counted on a uthread.
inline UINT32 kavTest_FreeTeeth(PhyDev *pDev)
{
    UINT32 n = 0;
    kavUmt_Run([&] {
        PhyToothMap *pMap = &pDev->toothMap;
        for (PhyToothIndex t = phyToothList_GetFirst(&pMap->toothFreeList); t != PHY_TOOTH_INDEX__INVALID;
             t = pMap->pTeethArray[t].next) {
            n++;
        }
    });
    return n;
}
