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

    // Presents or hides AVX-512 with VPCLMULQDQ (leaf 7 and the saved
    // register state together).
    static void setAvx512Clmul(bool present)
    {
        MosCpu_X86CpuInfoSet &leaf7 = mosCpuInfo_G.extendedFeatureBits;
        const UINT32 ebx = MOS_CPU__LEAF7_EBX_AVX512F | MOS_CPU__LEAF7_EBX_AVX512BW;
        leaf7.ebx = present ? (leaf7.ebx | ebx) : (leaf7.ebx & ~ebx);
        leaf7.ecx = present ? (leaf7.ecx | MOS_CPU__LEAF7_ECX_VPCLMULQDQ) : (leaf7.ecx & ~MOS_CPU__LEAF7_ECX_VPCLMULQDQ);
        mosCpuInfo_G.xcr0 = present ? (mosCpuInfo_G.xcr0 | MOS_CPU__XCR0_AVX512_STATE) : 0;
    }

private:
    Saved &selection_;
    Saved savedSelection_;
    MosCpu_X86CpuInfo savedCpu_;
};
