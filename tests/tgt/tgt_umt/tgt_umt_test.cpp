// The server's uthread classes as the uthread manager registers them, and
// the getter that shared code reaches through the common module.
#include "tgt_umt/tgt_umt.h"

#include <gtest/gtest.h>

#include "common_umt/common_umt.h"
#include "mos_obj.h"
#include "support/panic_expect.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"

namespace {

// The position of a name is the numeric value of its class type, so a class added in the middle of
// the types needs its name at the same place here.
const char *const kClassNames[] = {
    "COMMON_REPOSITORY_POOL",
    "COMMON_RUD_CLUSTER_ACTOR",
    "COMMON_RUD_CLUSTER_VOTER",
    "COMMON_RUD_CLUSTER_SYNCER",
    "COMMON_RUD_CLUSTER_DEGRADOR",
    "COMMON_NET_POLL",
    "NET_COMMON_EPOLL_WORK_GROUP",
    "NET_RECV_GRP_COMMON_COMMANDS",
    "NET_RECV_GRP_COMMON_NET_DEF",
    "NET_RECV_GRP_COMMON_ACTOR_VOTER",
    "NET_RECV_GRP_COMMON_ACTOR_CLI",
    "NET_RECV_GRP_COMMON_ACTOR_COMMON_CMD",
    "NET_RECV_GRP_COMMON_VOTER",
    "NET_RECV_GRP_COMMON_ACTOR_CTRL",
    "NET_RECV_GRP_COMMON_TGT_CTRL",
    "NET_RECV_GRP_COMMON_TGT_CTRL_SEC",
    "NET_RECV_GRP_COMMON_INI_IO",
    "NET_RECV_GRP_COMMON_TGT_IO_MAIN",
    "NET_RECV_GRP_COMMON_TGT_IO_COPY",
    "NET_RECV_GRP_COMMON_TGT_KEEP_ALIVE",
    "NET_RECV_GRP_COMMON_TGT_IXO",
    "NET_RECV_GRP_COMMON_TGT_WEX",
    "NET_RECV_GRP_COMMON_SYNCER_RESYNC",
    "NET_RECV_GRP_COMMON_RUD_CONTROL",
    "COMMON_SCHED_THRD_GUARD",
    "TGT_SERVICE_INIT",
    "TGT_SHUTDOWN",
    "TGT_ADD_DEVICE",
    "TGT_ADD_COMB",
    "TGT_ZERO_FREE_METADATA",
    "TGT_DISK_TEST",
    "TGT_NET_TEST",
    "TGT_WATCHDOG_FREQ",
    "TGT_WATCHDOG_RARE",
    "TGT_WATCHDOG_DEV",
    "TGT_WATCHDOG_STUCK",
    "TGT_KEEP_ALIVE",
    "TGT_RCACHE_UPDATE_RUD",
    "TGT_RCACHE_PURGE",
    "TGT_RCACHE_CHANGE_SIZE",
    "TGT_RAID_SYNC_POOL",
    "TGT_WORKER_POOL",
    "TGT_BACKGROUND_SCAN",
    "UTIL_TGT_TEST",
    "UTIL_TGT_IO_GENERATOR",
    "TGT_FCACHE",
    "TGT_CON_MONITOR",
    "TGT_UNITTEST",
    "TGT_CFG",
    "TGT_SYNC_CHANNEL",
    "TGT_METADATA_POLLER",
    "TGT_PHY_DEV_PATH",
    "TGT_CONT_DEV_MNGR_VALIDATE_DEV_HEADER",
    "TGT_REM_DEV",
};
// Stops the build when the number of types changes without this list. Names in the wrong order are
// left to the test below.
static_assert(MOS_ARRAY_SIZE(kClassNames) == TGT_UMT__NUM_CLASSES);

// Reads the attribute table directly, so it needs neither the manager nor any registration.
TEST(TgtUmtTest, ClassNamesFollowTheirTypes)
{
    for (UINT32 type = 0; type < TGT_UMT__NUM_CLASSES; type++) {
        EXPECT_STREQ(classAttrArray_G[type].name, kClassNames[type]) << "type " << type;
    }
}

// Gives each test a manager with the server's classes registered, on top of the layers started
// before it.
class TgtUmtRegisteredTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOsThrdLayer_Create(nullptr), MOS_RC__SUCCESS);
        // Registration happens through the function passed here. Without it, asking for a class id
        // ends the process, as the last test shows.
        mosUmtMgr_Init(tgt_UmtClassInit);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, so the manager goes before the layers that were started
        // ahead of it.
        mosUmtMgr_Destroy();
        mosOsThrdLayer_Destroy();
        mosObjLayer_Destroy();
        mosTicks_Destroy();
    }
};

TEST_F(TgtUmtRegisteredTest, EveryTypeGivesAValidIdOfItsNameThroughBothGetters)
{
    // Fatal on a mismatch, because the loop asks for an id for each type below this number.
    ASSERT_EQ(mosUmtClassMgr_GetClassesNum(), TGT_UMT__NUM_CLASSES);
    for (UINT32 type = 0; type < TGT_UMT__NUM_CLASSES; type++) {
        const MosUmtClassId id = tgt_GetUmtClassId(type);
        EXPECT_TRUE(mosUmtClassId_IsValid(&id));
        EXPECT_STREQ(mosUmtClassMgr_GetClassName(id), kClassNames[type]);
        // Shared code must get the same class as the server's own code, so both halves of the
        // opaque id are compared.
        const MosUmtClassId viaCommon = common_GetUmtClassId(type);
        EXPECT_EQ(viaCommon.opaqueLow, id.opaqueLow);
        EXPECT_EQ(viaCommon.opaqueHigh, id.opaqueHigh);
    }
}

TEST_F(TgtUmtRegisteredTest, TypePastTheTableEndsTheProcess)
{
    // The number of classes is the first value past the last type, which tests the bound exactly.
    KAV_EXPECT_PANIC("unknown uthread class type", tgt_GetUmtClassId(TGT_UMT__NUM_CLASSES));
}

// Leaves out the fixture on purpose: the type is in range, but nothing has registered the classes.
TEST(TgtUmtTest, ClassNotRegisteredYetEndsTheProcess)
{
    KAV_EXPECT_PANIC("uthread class not registered", tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_SHUTDOWN));
}

} // namespace
