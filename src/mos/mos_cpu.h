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
} MosCpu_X86CpuInfo;

// Feature bits of leaf 1, ECX.
#define MOS_CPU__ECX_PCLMULQDQ (1u << 1)
#define MOS_CPU__ECX_SSE42 (1u << 20)
#define MOS_CPU__ECX_AES (1u << 25)
#define MOS_CPU__ECX_AVX (1u << 28)
#define MOS_CPU__ECX_HYPERVISOR (1u << 31)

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

// Query callback of the debug-query type: fills the 36-byte
// MosCpuLayer_Query at pQueryData from mosCpuInfo_G (pObj and pName unused:
// there is one CPU object).
void mosCpuLayer_Query(MosObj *pObj, const CHAR_A *pName, void *pQueryData);

// Registers the debug-query type MOS_CPU_LAYER and its one object, "Mos CPU";
// the registry layer must be up. MOS_RC__SUCCESS.
Mos_RC mosCpuLayer_RegisterProbo(void);
// Removes the object and the type.
void mosCpuLayer_UnregisterProbo(void);
