/*
 * Compares what the CPU layer detected with what the Linux kernel reports, then checks the record
 * the layer gives to debug queries. The detected data sits in the global mosCpuInfo_G, which
 * mosCpuLayer_Create fills and which the availability functions and the query both reflect. One
 * test writes known register values into that global to check the record's bytes; another reads
 * the record through the registered object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "mos_cpu.h"
#include "support/runtime_layers.h"

namespace {

// The first processor's vendor and flags as the kernel reports them.
struct KernelCpu {
    std::string vendor;
    // Whole words in a set, so that looking up "aes" cannot match a longer flag that merely
    // contains it.
    std::set<std::string> flags;
};

KernelCpu kernelCpu()
{
    KernelCpu cpu;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // Cuts off the blanks that pad the key before the colon. A key of blanks alone becomes
        // empty: the search then returns npos, and adding 1 gives 0.
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        // Skips the colon and the space after it. A line that ends at its colon has no value, and
        // substr would throw for a position past the end.
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        // The file repeats these keys for each processor; the empty() tests keep the first one's
        // values.
        if (key == "vendor_id" && cpu.vendor.empty()) {
            cpu.vendor = value;
        } else if (key == "flags" && cpu.flags.empty()) {
            std::istringstream words(value);
            for (std::string flag; words >> flag;) {
                cpu.flags.insert(flag);
            }
        }
    }
    return cpu;
}

}  // namespace

TEST(MosCpuTest, VendorAndFeaturesAgreeWithTheKernel)
{
    ASSERT_EQ(mosCpuLayer_Create(), MOS_RC__SUCCESS);
    const KernelCpu kernel = kernelCpu();
    ASSERT_FALSE(kernel.vendor.empty());
    EXPECT_STREQ(mosCpuInfo_G.manufacturerID, kernel.vendor.c_str());

    // AVX is left out: the kernel hides it when the operating system does not
    // save its registers, while CPUID still reports it.
    const struct {
        const char *flag;
        BOOL (*isAvail)(void);
    } features[] = {
        {"pclmulqdq", mosCpu_IsAvailPCLMULQDQ},
        {"sse4_2", mosCpu_IsAvailSSE42},
        {"aes", mosCpu_IsAvailAES},
        {"hypervisor", mosCpu_IsAvailHypervisor},
    };
    for (const auto &feature : features) {
        // Comparing with FALSE turns any nonzero BOOL into true before it is matched with the
        // flag's presence.
        EXPECT_EQ(feature.isAvail() != FALSE, kernel.flags.count(feature.flag) == 1) << feature.flag;
    }
    // The vendor string is 12 characters long, so index 12 must hold its terminator.
    EXPECT_EQ(mosCpuInfo_G.vmwareVendorID[12], '\0');
}

TEST(MosCpuTest, QueryRecordLayout)
{
    // The global is shared by the whole process, so it is saved here and put back right after the
    // query, before anything is checked.
    const MosCpu_X86CpuInfo saved = mosCpuInfo_G;
    // Only ecx bits 1 and 28 are set, so exactly PCLMULQDQ and AVX must read as available. As a
    // little-endian word that is 02 00 00 10.
    mosCpuInfo_G.processorInfoAndFeatureBits = {0x11223344, 0x55667788, (1u << 1) | (1u << 28), 0xAABBCCDD};

    UINT8 record[36];
    // A nonzero filling makes any field the query fails to write show up in the comparison.
    memset(record, 0xEE, sizeof(record));
    mosCpuLayer_Query(nullptr, "Mos CPU", record);
    mosCpuInfo_G = saved;

    const UINT8 expected[36] = {
        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,  // eax, ebx
        0x02, 0x00, 0x00, 0x10, 0xDD, 0xCC, 0xBB, 0xAA,  // ecx, edx
        1, 0, 0, 0,                                      // PCLMULQDQ
        0, 0, 0, 0,                                      // SSE4.2
        0, 0, 0, 0,                                      // AES
        1, 0, 0, 0,                                      // AVX
        0, 0, 0, 0,                                      // hypervisor
    };
    EXPECT_EQ(memcmp(record, expected, sizeof(expected)), 0);
}

// The one CPU object as the debug-query server reads it, and its removal.
TEST(MosCpuTest, RegisteredObjectAnswersTheDebugQuery)
{
    // The object layer has to exist before the CPU object can be registered with it.
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosCpuLayer_Create(), MOS_RC__SUCCESS);
    ASSERT_EQ(mosCpuLayer_RegisterProbo(), MOS_RC__SUCCESS);

    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_CPU_LAYER), 1u);
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_CPU_LAYER);
    MosObj *pObj = mosObjType_GetNthObj(pType, 0);
    ASSERT_NE(pObj, nullptr);
    EXPECT_STREQ(pObj->pName, "Mos CPU");
    // Gives back what mosObjType_GetNthObj took. It goes through the type, not the object, and
    // comes after the last use of pObj.
    mosObjType_ReleaseNthObj(pType);
    MosCpuLayer_Query q = kavTest_QueryObj<MosCpuLayer_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_CPU_LAYER, 0);
    // 16 bytes are the four 32-bit registers.
    EXPECT_EQ(memcmp(&q.processorInfoAndFeatureBits, &mosCpuInfo_G.processorInfoAndFeatureBits, 16), 0);
    EXPECT_EQ(q.bIsAvailSSE42, mosCpu_IsAvailSSE42());
    EXPECT_EQ(q.bIsAvailHypervisor, mosCpu_IsAvailHypervisor());

    mosCpuLayer_UnregisterProbo();
    // Removing the object takes its type away as well, so the lookup by ID finds nothing.
    EXPECT_EQ(mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_CPU_LAYER), nullptr);
    mosObjLayer_Destroy();
}
