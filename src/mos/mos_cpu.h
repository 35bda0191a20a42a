// The processor facts the runtime depends on, read once at start-up: the
// CRC-32C and T10-DIF layers choose their implementations from the feature
// bits, and server control tells a hypervisor by its vendor string.
#pragma once

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"

// The four registers of one CPUID leaf.
typedef struct _MosCpu_X86CpuInfoSet {
    UINT32 eax;
    UINT32 ebx;
    UINT32 ecx;
    UINT32 edx;
} MosCpu_X86CpuInfoSet;

static_assert(sizeof(MosCpu_X86CpuInfoSet) == 16);

typedef struct _MosCpu_X86CpuInfo {
    CHAR_A manufacturerID[13];  // vendor of leaf 0 (EBX, EDX, ECX), zero-terminated
    CHAR_A vmwareVendorID[13];  // hypervisor vendor of leaf 0x40000000 (EBX, ECX, EDX)
    MosCpu_X86CpuInfoSet processorInfoAndFeatureBits;  // leaf 1
    // Leaf 7, sub-leaf 0, and the register state the system saves (XCR0):
    // the vector checksum paths need both.
    MosCpu_X86CpuInfoSet extendedFeatureBits;
    UINT64 xcr0;
} MosCpu_X86CpuInfo;

// Feature bits of leaf 1, ECX.
#define MOS_CPU__ECX_PCLMULQDQ (1u << 1)
#define MOS_CPU__ECX_SSE42 (1u << 20)
#define MOS_CPU__ECX_AES (1u << 25)
#define MOS_CPU__ECX_OSXSAVE (1u << 27)
#define MOS_CPU__ECX_AVX (1u << 28)
#define MOS_CPU__ECX_HYPERVISOR (1u << 31)

// Feature bits of leaf 7: EBX, and ECX for VPCLMULQDQ.
#define MOS_CPU__LEAF7_EBX_AVX512F (1u << 16)
#define MOS_CPU__LEAF7_EBX_AVX512BW (1u << 30)
#define MOS_CPU__LEAF7_ECX_VPCLMULQDQ (1u << 10)
// XCR0: SSE, AVX and the three AVX-512 state components enabled.
#define MOS_CPU__XCR0_AVX512_STATE 0xE6ull

// The process-wide info; all zero (no feature) until mosCpuLayer_Create.
extern MosCpu_X86CpuInfo mosCpuInfo_G;

// Debug-query record of the CPU layer (36 bytes on the debug port).
typedef struct MOS_PACKED _MosCpuLayer_Query {
    MosCpu_X86CpuInfoSet processorInfoAndFeatureBits;
    BOOL bIsAvailPCLMULQDQ;
    BOOL bIsAvailSSE42;
    BOOL bIsAvailAES;
    BOOL bIsAvailAVX;
    BOOL bIsAvailHypervisor;
} MosCpuLayer_Query;

static_assert(sizeof(MosCpuLayer_Query) == 36);
static_assert(offsetof(MosCpuLayer_Query, bIsAvailPCLMULQDQ) == 16);
static_assert(offsetof(MosCpuLayer_Query, bIsAvailSSE42) == 20);
static_assert(offsetof(MosCpuLayer_Query, bIsAvailAES) == 24);
static_assert(offsetof(MosCpuLayer_Query, bIsAvailAVX) == 28);
static_assert(offsetof(MosCpuLayer_Query, bIsAvailHypervisor) == 32);

// Reads CPUID leaves 0, 0x40000000 and 1 into mosCpuInfo_G; MOS_RC__SUCCESS.
// On a processor without CPUID the info stays zero and the software
// implementations serve.
Mos_RC mosCpuLayer_Create(void);

// Nothing to release.
void mosCpu_Destroy(void);

// Whether leaf 1 reports the feature (FALSE before mosCpuLayer_Create).
BOOL mosCpu_IsAvailPCLMULQDQ(void);
BOOL mosCpu_IsAvailSSE42(void);
BOOL mosCpu_IsAvailAES(void);
BOOL mosCpu_IsAvailAVX(void);
BOOL mosCpu_IsAvailHypervisor(void);
// AVX-512 (F and BW) with carry-less multiplication of 512-bit registers,
// and a system that saves those registers.
BOOL mosCpu_IsAvailAvx512Clmul(void);

// Query callback of the debug-query type: fills the 36-byte
// MosCpuLayer_Query at pQueryData from mosCpuInfo_G (pObj and pName unused:
// there is one CPU object).
void mosCpuLayer_Query(MosObj *pObj, const CHAR_A *pName, void *pQueryData);

// Registers the debug-query type MOS_CPU_LAYER and its one object, "Mos CPU";
// the registry layer must be up. MOS_RC__SUCCESS.
Mos_RC mosCpuLayer_RegisterProbo(void);
// Removes the object and the type.
void mosCpuLayer_UnregisterProbo(void);
