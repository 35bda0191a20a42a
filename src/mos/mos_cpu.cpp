/*
 * Reads the processor's identification once into mosCpuInfo_G and answers later feature questions
 * from that copy. mosCpuLayer_Create fills it; the predicates test its bits, and the debug query
 * packs their answers into one record. The copy has no lock, so creation must be finished before
 * other threads ask.
 */
#include "mos_cpu.h"

#include <cstring>

#include "usr/mos_trace.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

MosCpu_X86CpuInfo mosCpuInfo_G;

#if defined(__x86_64__) || defined(__i386__)
static MosCpu_X86CpuInfoSet mosCpu_ReadLeaf(UINT32 leaf)
{
    MosCpu_X86CpuInfoSet set = {};
    // The raw instruction, not __get_cpuid: the hypervisor leaf lies above
    // the basic range that __get_cpuid would check it against.
    __cpuid(leaf, set.eax, set.ebx, set.ecx, set.edx);
    return set;
}

// Twelve vendor characters from three registers in the given order.
static void mosCpu_VendorString(CHAR_A out[13], UINT32 r1, UINT32 r2, UINT32 r3)
{
    // x86 stores the low byte first, so a register's low byte becomes the first character:
    // 0x756E6547 gives "Genu".
    memcpy(out, &r1, 4);
    memcpy(out + 4, &r2, 4);
    memcpy(out + 8, &r3, 4);
    out[12] = '\0';
}
#endif

Mos_RC mosCpuLayer_Create(void)
{
    // Leaf 7 and XCR0 are read conditionally below; zero in a skipped field reads as "feature
    // absent".
    memset(&mosCpuInfo_G, 0, sizeof(mosCpuInfo_G));
#if defined(__x86_64__) || defined(__i386__)
    MosCpu_X86CpuInfoSet leaf0 = mosCpu_ReadLeaf(0);
    mosCpu_VendorString(mosCpuInfo_G.manufacturerID, leaf0.ebx, leaf0.edx, leaf0.ecx);
    MosCpu_X86CpuInfoSet hv = mosCpu_ReadLeaf(0x40000000u);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "eax=%08x, ebx=%08x, ecx=%08x, edx=%08x", hv.eax, hv.ebx, hv.ecx, hv.edx);
    mosCpu_VendorString(mosCpuInfo_G.vmwareVendorID, hv.ebx, hv.ecx, hv.edx);
    mosCpuInfo_G.processorInfoAndFeatureBits = mosCpu_ReadLeaf(1);
    // EAX of leaf 0 is the highest basic leaf. Above it CPUID may answer with another leaf's data,
    // which would pass for feature bits.
    if (leaf0.eax >= 7) {
        MosCpu_X86CpuInfoSet &leaf7 = mosCpuInfo_G.extendedFeatureBits;
        // Leaf 7 has sub-leaves selected by ECX, so ECX must be set to 0 here.
        __cpuid_count(7, 0, leaf7.eax, leaf7.ebx, leaf7.ecx, leaf7.edx);
    }
    // XGETBV raises an invalid-opcode fault unless the system has enabled XSAVE, which this bit
    // reports.
    if ((mosCpuInfo_G.processorInfoAndFeatureBits.ecx & MOS_CPU__ECX_OSXSAVE) != 0) {
        UINT32 lo;
        UINT32 hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        mosCpuInfo_G.xcr0 = ((UINT64)hi << 32) | lo;
    }
#endif
    return MOS_RC__SUCCESS;
}

void mosCpu_Destroy(void)
{
}

static BOOL mosCpu_HasEcxBit(UINT32 bit)
{
    return (mosCpuInfo_G.processorInfoAndFeatureBits.ecx & bit) != 0 ? TRUE : FALSE;
}

BOOL mosCpu_IsAvailPCLMULQDQ(void)
{
    return mosCpu_HasEcxBit(MOS_CPU__ECX_PCLMULQDQ);
}

BOOL mosCpu_IsAvailSSE42(void)
{
    return mosCpu_HasEcxBit(MOS_CPU__ECX_SSE42);
}

BOOL mosCpu_IsAvailAES(void)
{
    return mosCpu_HasEcxBit(MOS_CPU__ECX_AES);
}

BOOL mosCpu_IsAvailAVX(void)
{
    return mosCpu_HasEcxBit(MOS_CPU__ECX_AVX);
}

BOOL mosCpu_IsAvailHypervisor(void)
{
    return mosCpu_HasEcxBit(MOS_CPU__ECX_HYPERVISOR);
}

BOOL mosCpu_IsAvailAvx512Clmul(void)
{
    const MosCpu_X86CpuInfoSet &leaf7 = mosCpuInfo_G.extendedFeatureBits;
    const UINT32 ebxNeeded = MOS_CPU__LEAF7_EBX_AVX512F | MOS_CPU__LEAF7_EBX_AVX512BW;
    // Each mask is compared whole because one bit is not enough: AVX512F alone gives 0x00010000,
    // not 0x40010000. Likewise a system saving just SSE and AVX state has XCR0 0x7, and 0x7 & 0xE6
    // is 0x6, so the answer is FALSE.
    return (leaf7.ebx & ebxNeeded) == ebxNeeded && (leaf7.ecx & MOS_CPU__LEAF7_ECX_VPCLMULQDQ) != 0 &&
                   mosCpu_HasEcxBit(MOS_CPU__ECX_PCLMULQDQ) && mosCpu_HasEcxBit(MOS_CPU__ECX_SSE42) &&
                   (mosCpuInfo_G.xcr0 & MOS_CPU__XCR0_AVX512_STATE) == MOS_CPU__XCR0_AVX512_STATE
               ? TRUE
               : FALSE;
}

void mosCpuLayer_Query(MosObj *pObj, const CHAR_A *pName, void *pQueryData)
{
    (void)pObj;
    (void)pName;
    MosCpuLayer_Query query;
    query.processorInfoAndFeatureBits = mosCpuInfo_G.processorInfoAndFeatureBits;
    query.bIsAvailPCLMULQDQ = mosCpu_IsAvailPCLMULQDQ();
    query.bIsAvailSSE42 = mosCpu_IsAvailSSE42();
    query.bIsAvailAES = mosCpu_IsAvailAES();
    query.bIsAvailAVX = mosCpu_IsAvailAVX();
    query.bIsAvailHypervisor = mosCpu_IsAvailHypervisor();
    // Copied bytewise, so pQueryData needs room for the record but no particular alignment.
    memcpy(pQueryData, &query, sizeof(query));
}

static MosObj_Type mosCpuLayerObjType_G;
static MosObj mosCpuLayerObj_G;

Mos_RC mosCpuLayer_RegisterProbo(void)
{
    // The type comes first because the object is registered on it; removal runs in the reverse
    // order.
    mosObjType_RegObjType(&mosCpuLayerObjType_G, mosCpuLayer_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_CPU_LAYER,
                          sizeof(MosCpuLayer_Query));
    mosObjType_RegObj(&mosCpuLayerObjType_G, &mosCpuLayerObj_G, "Mos CPU");
    return MOS_RC__SUCCESS;
}

void mosCpuLayer_UnregisterProbo(void)
{
    mosObjType_UnregObj(&mosCpuLayerObjType_G, &mosCpuLayerObj_G);
    mosObjType_UnregObjType(&mosCpuLayerObjType_G);
}
