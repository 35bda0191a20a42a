// Lets a test present the implementation selections with a processor that
// has or lacks a feature; the real CPU info, and whatever global the test
// names, come back when it ends.
#pragma once

#include "mos_cpu.h"

template <typename Saved>
class CpuFeatureOverride {
public:
    explicit CpuFeatureOverride(Saved &selection) : selection_(selection), savedSelection_(selection)
    {
        mosCpuLayer_Create();
        savedCpu_ = mosCpuInfo_G;
    }
    ~CpuFeatureOverride()
    {
        mosCpuInfo_G = savedCpu_;
        selection_ = savedSelection_;
    }
    CpuFeatureOverride(const CpuFeatureOverride &) = delete;
    CpuFeatureOverride &operator=(const CpuFeatureOverride &) = delete;

    // Sets or clears a feature bit of leaf 1, ECX (MOS_CPU__ECX_*).
    static void setEcx(UINT32 bit, bool present)
    {
        UINT32 &ecx = mosCpuInfo_G.processorInfoAndFeatureBits.ecx;
        ecx = present ? (ecx | bit) : (ecx & ~bit);
    }

private:
    Saved &selection_;
    Saved savedSelection_;
    MosCpu_X86CpuInfo savedCpu_;
};
