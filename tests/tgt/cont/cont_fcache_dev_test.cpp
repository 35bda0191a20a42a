// Flash-cache device objects in process on real files: the header written on
// addition and read back from the file, the answers to a device named again,
// an addition whose path cannot be opened, removal that zeroes only a header
// that is still ours, and the sweep of unused devices.
#include "cont/cont.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/phy_dev_file.h"
#include "support/tgt_dev_env.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

// The tests drive one static Cont through the add, remove and sweep calls of the cache-device
// manager, each made inside kavUmt_Run, and judge the outcome by return codes, by the object hash
// and by bytes read straight from the backing file. The fixture zeroes the Cont and builds the
// hash layer, object table, path map and manager in that order, then takes them down again after
// sweeping out leftover devices. Files come from the partition helper, so a test names its devices
// before it adds them.
KAV_UMT_TEST_ENV(4, tgt_UmtClassInit);

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kOtherTgt = 0x77;
constexpr UINT64 kCacheBytes = 64ull << 20;

Cont cont_t;

class ContFcacheDevTest : public testing::Test {
protected:
    void SetUp() override
    {
        env_ = std::make_unique<KavTestPhyDevFile>("cfc_env", 1ull << 20);
        parts_ = std::make_unique<KavTestPartitions>("cfc_parts");
        // The object is static and outlives a single test, so it is cleared before the managers
        // are initialized in it. The target id set next is the owner id expected in written
        // headers.
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        cont_t.rud.tgtId = kTgt;
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        kavUmt_Run([&] {
            contObj_Init(&cont_t.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
            phy_Init(&cont_t.phy, &cont_t);
            contFcacheDevMngr_Init(&cont_t.fcacheDevMngr);
        });
    }
    // The sweep with an empty in-use list comes first, while the path map and object table still
    // exist, so a test may end with devices still registered. The backing files go last.
    void TearDown() override
    {
        kavUmt_Run([&] {
            contFcacheDevMngr_RemUnusedCacheDev(&cont_t, nullptr, 0);
            phy_Destroy(&cont_t.phy);
            contObj_Destroy(&cont_t.objs);
        });
        mosHashLayer_Destroy();
        parts_.reset();
        env_.reset();
    }
    // Creates the backing file and passes the whole accumulated list to List again, so devices
    // made earlier in the test stay in it.
    std::string Device(const char *pName, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        std::string dev = parts_->Device(pName, kCacheBytes, tgtId, devId);
        listed_.push_back(dev);
        parts_->List(listed_);
        return dev;
    }
    // Reads the 1024 bytes at offset 64 * 512 = 32768 through a descriptor of its own, so the
    // result is what reached the file. The checks are EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    static std::vector<UINT8> HeaderBlock(const std::string &devName)
    {
        std::vector<UINT8> b(1024);
        const int fd = open(kavTest_DevNamePath(devName).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), b.size(), 64 * 512), (ssize_t)b.size());
        close(fd);
        return b;
    }
    static UINT64 U64(const std::vector<UINT8> &b, size_t off)
    {
        UINT64 v = 0;
        memcpy(&v, b.data() + off, 8);
        return v;
    }
    static bool AllZero(const std::vector<UINT8> &b) { return std::all_of(b.begin(), b.end(), [](UINT8 x) { return x == 0; }); }
    Mos_RC Add(UINT64 id, const std::string &path, UINT64 handle)
    {
        // Starts as a failure code, so a lambda that never ran cannot pass for success.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = contFcacheDevMngr_AddCacheDev(&cont_t, id, path.c_str(), handle); });
        return rc;
    }
    Mos_RC Rem(UINT64 id)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = contFcacheDevMngr_RemCacheDev(&cont_t, id); });
        return rc;
    }
    bool Registered(UINT64 id)
    {
        bool b = false;
        kavUmt_Run([&] { b = contObj_IsInHash(&cont_t.objs, id, CONT_OBJ_TYPE__FCACHE); });
        return b;
    }
    UINT32 Count()
    {
        UINT32 n = 0;
        kavUmt_Run([&] { n = contFcacheDevMngr_GetCount(&cont_t.fcacheDevMngr); });
        return n;
    }

    std::unique_ptr<KavTestPhyDevFile> env_;
    std::unique_ptr<KavTestPartitions> parts_;
    std::vector<std::string> listed_;
};

TEST_F(ContFcacheDevTest, HeaderWrittenOnAddReadsBackByteForByte)
{
    const std::string dev = Device("cfa");
    ASSERT_EQ(Add(0xD7, dev, 0x801), MOS_RC__SUCCESS);
    const std::vector<UINT8> b = HeaderBlock(dev);
    std::vector<UINT8> expected(1024, 0);
    // Four 8-byte words fill bytes 0 to 31: the signature, 5, the owning target's id at offset 16
    // and the device id at offset 24. The other tests read offsets 16 and 24 through U64.
    const UINT64 fields[] = {0x1357924680ACDFEBull, 5, kTgt, 0xD7};
    memcpy(expected.data(), fields, sizeof(fields));
    const UINT64 sigEnd = 0x1357924680ACDFEBull;
    const UINT32 type = 1;
    // The signature is repeated at bytes 112 to 119 and the type sits at 124 to 127. All else,
    // including bytes 120 to 123, must be zero for the whole-block comparison to hold.
    memcpy(expected.data() + 112, &sigEnd, 8);
    memcpy(expected.data() + 124, &type, 4);
    EXPECT_EQ(b, expected);
    // The device path map now knows the device under its path.
    CHAR_A found[64] = {};
    UINT32 paths = 0;
    EXPECT_TRUE(phy_GetDevPath(&cont_t.phy, 0xD7, found, &paths));
    EXPECT_EQ(std::string(found), dev);
    EXPECT_EQ(contDev_GetTgtCacheDevIdFromDriverHandle(&cont_t, 0x801), 0xD7u);
    // A handle that no device was added with yields id 0.
    EXPECT_EQ(contDev_GetTgtCacheDevIdFromDriverHandle(&cont_t, 0x802), 0u);
}

TEST_F(ContFcacheDevTest, DeviceNamedAgain)
{
    const std::string dev = Device("cfb");
    ASSERT_EQ(Add(0xD1, dev, 0x801), MOS_RC__SUCCESS);
    std::string upper = dev;
    // Only letter case differs from the registered path, so this must count as the same device and
    // give ALREADY_EXISTS, not the conflict code.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        const char *pName;
        std::string path;
        UINT64 handle;
        Mos_RC rc;
    };
    const Case cases[] = {
        {"same handle and path", dev, 0x801, MOS_RC__ALREADY_EXISTS},
        {"path in other letter case", upper, 0x801, MOS_RC__ALREADY_EXISTS},
        {"another handle", dev, 0x802, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER},
        {"another path", dev + "x", 0x801, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(Add(0xD1, c.path, c.handle), c.rc);
    }
    // The refusals left the device as it was.
    EXPECT_EQ(contDev_GetTgtCacheDevIdFromDriverHandle(&cont_t, 0x801), 0xD1u);
    EXPECT_EQ(Count(), 1u);
}

TEST_F(ContFcacheDevTest, PathThatCannotBeOpenedStaysRegistered)
{
    // The file is created without the suffix, so the suffixed name has no file behind it. This
    // calls the partition helper directly, so the name is not added to listed_.
    const std::string missing = parts_->Device("cfm", kCacheBytes, 0, 0) + "_gone";
    EXPECT_EQ(Add(0xD2, missing, 0x801), MOS_RC__TGT_ADD_FCACHE_DEV_OPEN_ERROR);
    EXPECT_TRUE(Registered(0xD2));
    // A failed open leaves the id registered, so it takes a removal to clear it. The first
    // succeeds, and the second finds nothing.
    EXPECT_EQ(Rem(0xD2), MOS_RC__SUCCESS);
    EXPECT_EQ(Rem(0xD2), MOS_RC__NOT_FOUND);
}

TEST_F(ContFcacheDevTest, RemovalZeroesOnlyAHeaderStillOurs)
{
    const std::string ours = Device("cfo");
    const std::string taken = Device("cft");
    ASSERT_EQ(Add(0xD3, ours, 0x801), MOS_RC__SUCCESS);
    ASSERT_EQ(Add(0xD4, taken, 0x802), MOS_RC__SUCCESS);
    // Another server took the second device meanwhile.
    kavTest_WriteDevFile(kavTest_DevNamePath(taken), kCacheBytes, kOtherTgt, 0xE1);
    EXPECT_EQ(Rem(0xD3), MOS_RC__SUCCESS);
    EXPECT_EQ(Rem(0xD4), MOS_RC__SUCCESS);
    EXPECT_FALSE(Registered(0xD3));
    EXPECT_FALSE(Registered(0xD4));
    EXPECT_TRUE(AllZero(HeaderBlock(ours)));
    const std::vector<UINT8> b = HeaderBlock(taken);
    // The header now names target 0x77 while the Cont is 0x5b, so removal drops the object but
    // must leave these bytes alone.
    EXPECT_EQ(U64(b, 16), kOtherTgt);
    EXPECT_EQ(U64(b, 24), 0xE1u);
}

TEST_F(ContFcacheDevTest, SweepKeepsOnlyTheListedDevices)
{
    const UINT64 ids[] = {0xA1, 0xA2, 0xA3};
    std::vector<std::string> devs;
    for (UINT32 i = 0; i < 3; i++) {
        devs.push_back(Device(("cfs" + std::to_string(i)).c_str()));
        // Ids 0xA1, 0xA2 and 0xA3 get handles 0x900, 0x901 and 0x902, so none of the additions
        // collides with another.
        ASSERT_EQ(Add(ids[i], devs[i], 0x900 + i), MOS_RC__SUCCESS);
    }
    const UINT64 keep[] = {0xA2, 0xBB}; // an id that names no device changes nothing
    kavUmt_Run([&] { contFcacheDevMngr_RemUnusedCacheDev(&cont_t, keep, 2); });
    EXPECT_FALSE(Registered(0xA1));
    EXPECT_TRUE(Registered(0xA2));
    EXPECT_FALSE(Registered(0xA3));
    EXPECT_TRUE(AllZero(HeaderBlock(devs[0])));
    // The kept device's header must survive the sweep with its id intact, while those of swept
    // devices are zeroed.
    EXPECT_EQ(U64(HeaderBlock(devs[1]), 24), 0xA2u);
    // An empty in-use list leaves no device.
    kavUmt_Run([&] { contFcacheDevMngr_RemUnusedCacheDev(&cont_t, nullptr, 0); });
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(AllZero(HeaderBlock(devs[1])));
}

} // namespace
