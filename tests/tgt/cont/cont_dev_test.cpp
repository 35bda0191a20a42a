// Data devices in process on real files: the takeover decision, additions
// of new and known devices with their refusals, removal refused while a comb
// is placed, the 65th device, the delayed zeroing of the metadata area and
// the sticky error bits with their reports to the manager.
#include "cont/cont.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cont/cont_cmd_dev.h"
#include "support/phy_dev_file.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "support/wait_for.h"
#include "tgt/cont/cont_dev_sent.h"
#include "tgt/cont/tgt_probo_scope.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(4, tgt_UmtClassInit);

namespace {

// SetUp gives this id to the container, so a header naming it counts as this target's own, while
// one naming kOtherTgt belongs to someone else.
constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kOtherTgt = 0x77;
// 100 GiB is large enough to be accepted as a data device, where the 1 GiB file of the refusal
// test is too small. The files are sparse, so the size costs no real disk space.
constexpr UINT64 kDevBytes = 100ull << 30;

// One container serves the whole program. SetUp zeroes it and builds its parts again for each
// test, so a test must not keep pointers into it beyond its own life.
Cont cont_t;

// Zero writes seen by the seam, and the failures it injects.
struct ZeroWrite {
    UINT64 offset;
    UINT64 size;
};
// Guards writes_g, which Seam fills from the thread doing the I/O while the test's thread may be
// looking at it.
std::mutex seamLock_g;
std::vector<ZeroWrite> writes_g;
// All ones cannot lie below an offset plus a size, so with this value no write fails.
UINT64 failWriteAt_g = ~0ull;      // a write covering this LB fails
BOOL bFailHeaderRead_g = FALSE;

// Stands in front of the file layer's I/O once SetUp has installed it and decides by its return
// code whether the request fails. Reads fail when asked to and when they start exactly at the
// header. A write is recorded before its fate is decided, so a failed write is in writes_g too.
Mos_RC Seam(void *, File *, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite)
{
    if (!bWrite) {
        return bFailHeaderRead_g && offsetInLbs == PHY_DEV__HEADER_OFFSET ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
    }
    std::lock_guard<std::mutex> guard(seamLock_g);
    writes_g.push_back({offsetInLbs, sizeInLbs});
    // The range is half open: a write of 8 LBs at 100 covers 100 to 107, so a failure set at 107
    // hits it and one at 108 does not.
    return failWriteAt_g >= offsetInLbs && failWriteAt_g < offsetInLbs + sizeInLbs ? MOS_RC__IO_HARD_ERROR
                                                                                   : MOS_RC__SUCCESS;
}

// Index 0 holds the defaults for long I/Os and index 1 those for long successful I/Os, the order
// in which contDevMngr_DevInit is given them.
MosOscCnt_CounterParams oscParams_g[2];

// The device enters the registry, as the handlers add it (from a uthread).
void Register(ContDev *pDev)
{
    // A null answer means that the id was free and is now being added. The next two calls put the
    // object in and end the addition. The registry works with the lock and hash record inside the
    // ContDev, so the device must be out of the registry before it is freed.
    EXPECT_EQ(contObj_AddStart(&cont_t.objs, pDev->devId, CONT_OBJ_TYPE__DEV), nullptr);
    contObj_AddSyncDone(&cont_t.objs, &pDev->accessLock, pDev->devId, CONT_OBJ_TYPE__DEV, pDev, &pDev->hashRecord);
    contObj_AddDone(&cont_t.objs, &pDev->accessLock, pDev->devId, CONT_OBJ_TYPE__DEV);
}

class ContDevTest : public testing::Test {
protected:
    // The order matters: the container is zeroed before its target id is set and its parts are
    // built, and the hash and counter layers exist before the managers are initialised. The seam
    // goes in last, so building the fixture is neither recorded nor made to fail.
    void SetUp() override
    {
        env_ = std::make_unique<KavTestPhyDevFile>("cdev_env", 1ull << 20);
        tgtInitParam_G.devReadIdThresholdInMillis = 1000;
        parts_ = std::make_unique<KavTestPartitions>("cdev_parts");
        writes_g.clear();
        failWriteAt_g = ~0ull;
        bFailHeaderRead_g = FALSE;
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        cont_t.rud.tgtId = kTgt;
        contDevTest_RecordSends(&cont_t);
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
        // The loop reaches the second counter type by adding 1 to the first, so the two enum
        // values must stay next to each other.
        for (UINT32 i = 0; i < 2; i++) {
            mosOscCnt_InitOscParamsWithDefaults(
                (MosOscCnt_CounterType)(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS + i), &oscParams_g[i]);
        }
        kavUmt_Run([&] {
            contObj_Init(&cont_t.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
            phy_Init(&cont_t.phy, &cont_t);
            rcache_Init(&cont_t.readCache, &cont_t);
            contDevMngr_Init(&cont_t.devMngr, &cont_t);
        });
        file_SetIoSeam(Seam, nullptr);
    }
    // Undoes SetUp in reverse. The seam goes first, so a failure that a test left injected cannot
    // hit the removals below. A device in service is removed in the handlers' order (prepare,
    // leave the registry, leave the device layer), and then every device in devs_ is destroyed, in
    // service or not.
    void TearDown() override
    {
        file_SetIoSeam(nullptr, nullptr);
        kavUmt_Run([&] {
            for (auto &pDev : devs_) {
                if (bRegistered(pDev.get())) {
                    contDev_PrepareRem(&cont_t, pDev.get());
                    EXPECT_EQ(contObj_Rem(&cont_t.objs, pDev->devId, CONT_OBJ_TYPE__DEV), pDev.get());
                    EXPECT_TRUE(contDev_Rem(&cont_t, pDev.get()));
                }
                contDevMngr_DevDestroy(&cont_t.devMngr, pDev.get(), TRUE);
            }
            // The devices are freed after the manager has let go of them and before the manager
            // itself is destroyed.
            devs_.clear();
            contDevMngr_Destroy(&cont_t.devMngr);
            rcache_Destroy(&cont_t.readCache);
            phy_Destroy(&cont_t.phy);
            contObj_Destroy(&cont_t.objs);
        });
        mosOscCntLayer_Destroy();
        mosHashLayer_Destroy();
        parts_.reset();
        env_.reset();
    }
    // Goes by the device-layer object, not by the registry: a refused Add leaves pPhyDev null and
    // a successful one sets it. A test that calls Register on a device without that object must
    // therefore take it out of the registry itself, or TearDown frees a registered device.
    static bool bRegistered(ContDev *pDev) { return pDev->pPhyDev != nullptr; }

    // A sparse file, with a header naming (tgtId, devId) unless both are 0.
    std::string MakeFile(const char *pName, UINT64 bytes, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        return parts_->Device(pName, bytes, tgtId, devId);
    }
    // Formats the file as a device of (tgtId, devId) with devformat.
    void DevFormat(const std::string &path, UINT64 tgtId, UINT64 devId)
    {
        // The longest text is "0x", 16 hex digits and the terminator, 19 bytes in all.
        char tgt[32];
        char dev[32];
        snprintf(tgt, sizeof(tgt), "0x%lx", tgtId);
        snprintf(dev, sizeof(dev), "0x%lx", devId);
        // The formatting is done by a separate program, so the header on the file does not come
        // from the container under test. Its output is shown if it fails.
        const KavTestRunResult r =
            kavTest_Run({std::string(KAV_PROBE_DIR) + "/phy_devformat_probe", path, tgt, dev, "new"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The block-device walk lists these paths; the map is read again.
    void List(const std::vector<std::string> &devs)
    {
        // Listing a path changes what the walk will find, not what the device layer already holds,
        // so the reload must come after it.
        parts_->List(devs);
        kavUmt_Run([&] { phy_ReloadDevMap(&cont_t.phy, &cont_t, nullptr); });
    }
    // Initialises a device in the manager, which counts it from here on, but does not register it:
    // Add or Register does that. The vector holds pointers, so the returned address stays good
    // when later devices make it grow.
    ContDev *NewDev(UINT64 devId)
    {
        devs_.push_back(std::make_unique<ContDev>());
        ContDev *pDev = devs_.back().get();
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = contDevMngr_DevInit(&cont_t.devMngr, pDev, devId, TGT_SCAN_FLAVOR__READ, oscParams_g); });
        EXPECT_EQ(rc, MOS_RC__SUCCESS);
        return pDev;
    }
    // The handler's add: registry add, contDev_Add, registry done or rollback.
    Mos_RC Add(ContDev *pDev, std::string *pPath, BOOL bNew, BOOL bForce = FALSE)
    {
        // Starts as a code that no test expects, so a run that failed to set the result would show
        // up. The same habit is used throughout the tests.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            EXPECT_EQ(contObj_AddStart(&cont_t.objs, pDev->devId, CONT_OBJ_TYPE__DEV), nullptr);
            contObj_AddSyncDone(&cont_t.objs, &pDev->accessLock, pDev->devId, CONT_OBJ_TYPE__DEV, pDev,
                                &pDev->hashRecord);
            // contDev_Add takes the path as a buffer that it may rewrite, for instance with the
            // path the map has for a known device, so the text is copied in here and copied back
            // for the caller afterwards. The zeroed buffer and the length less 1 keep it
            // terminated.
            CHAR_A path[CONT_DEV__PATH_LEN] = {};
            strncpy(path, pPath->c_str(), sizeof(path) - 1);
            UINT32 combs = 0;
            UINT64 teeth = 0;
            RudTgtThrottlingInfo info = {};
            rc = contDev_Add(&cont_t, pDev, path, &combs, &teeth, FALSE, 0, FALSE, FALSE, bNew, bForce, FALSE, 0,
                             &info, 0, FALSE);
            *pPath = path;
            // The addition is ended in the registry even when contDev_Add failed. The rollback is
            // then an ordinary removal of the registered object, which must return this very
            // device.
            contObj_AddDone(&cont_t.objs, &pDev->accessLock, pDev->devId, CONT_OBJ_TYPE__DEV);
            if (rc != MOS_RC__SUCCESS) {
                EXPECT_EQ(contObj_Rem(&cont_t.objs, pDev->devId, CONT_OBJ_TYPE__DEV), pDev);
                EXPECT_EQ(combs, 0u);
            } else {
                EXPECT_GT(combs, 0u);
                EXPECT_GT(teeth, 0u);
            }
        });
        return rc;
    }
    // Reads the header through a descriptor of its own, past the device layer, so it shows what
    // reached the file and not what is held in memory. The offset counts LBs of 512 bytes, hence
    // the multiplication.
    static PhyDevHeader HeaderOnDisk(const std::string &devPath)
    {
        PhyDevHeader h = {};
        int fd = open(devPath.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &h, sizeof(h), PHY_DEV__HEADER_OFFSET * 512), (ssize_t)sizeof(h));
        close(fd);
        return h;
    }

    std::unique_ptr<KavTestPhyDevFile> env_;
    std::unique_ptr<KavTestPartitions> parts_;
    // Owns the devices made by NewDev. The registry and the manager hold plain pointers to them,
    // so a device may leave this vector only after it was destroyed in the manager.
    std::vector<std::unique_ptr<ContDev>> devs_;
};

TEST_F(ContDevTest, TakeoverByHeaderAndForce)
{
    // The tests below ask about adding device 0x100. Device 0x300 is registered to play the part
    // of another device of this target that is in use.
    ContDev *pHeld = NewDev(0x300);
    kavUmt_Run([&] { Register(pHeld); });
    struct Case {
        const char *pName;
        UINT64 hdrTgt;
        UINT64 hdrDev;
        Mos_RC notForced;
        Mos_RC forced;
    };
    // The answer depends on whom the header names. No header passes at once. Another target's
    // header, or this target's header with the same id 0x100 or with the unregistered id 0x301, is
    // refused unless forced. This target's header with the registered id 0x300 is refused even
    // when forced, since taking it over would hit a device in use.
    const Case cases[] = {
        {"none", 0, 0, MOS_RC__SUCCESS, MOS_RC__SUCCESS},
        {"other", kOtherTgt, 0x100, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER, MOS_RC__SUCCESS},
        {"same", kTgt, 0x100, MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER, MOS_RC__SUCCESS},
        {"held", kTgt, 0x300, MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE, MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE},
        {"gone", kTgt, 0x301, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER, MOS_RC__SUCCESS},
    };
    for (const Case &c : cases) {
        const std::string path = MakeFile(c.pName, 1 << 20, c.hdrTgt, c.hdrDev);
        for (int forceBy = 0; forceBy < 3; forceBy++) {
            // 0: not forced; 1: the command forces; 2: the configuration does.
            tgtInitParam_G.bAlwaysForceDeviceTakeover = forceBy == 2;
            Mos_RC rc = MOS_RC__ILLEGAL;
            kavUmt_Run([&] {
                rc = contDev_ValidateNoOtherSignatures(&cont_t, 0x100, path.c_str(), forceBy == 1,
                                                       CONT_OBJ_TYPE__DEV);
            });
            // Either way of forcing must give the same answer. For "same", run 0 gives
            // MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER and runs 1 and 2 give success.
            EXPECT_EQ(rc, forceBy == 0 ? c.notForced : c.forced) << c.pName << " force " << forceBy;
        }
    }
    // A header that cannot be read says nothing about its owner, so force does not help: the
    // command forces here and the answer is still an I/O error.
    bFailHeaderRead_g = TRUE;
    const std::string path = MakeFile("unreadable", 1 << 20, kOtherTgt, 0x100);
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = contDev_ValidateNoOtherSignatures(&cont_t, 0x100, path.c_str(), TRUE, CONT_OBJ_TYPE__DEV); });
    EXPECT_EQ(rc, MOS_RC__TGT_ADD_DEV_IO_ERROR);
    bFailHeaderRead_g = FALSE;
    // The held device has no device-layer object, so TearDown would not take it out of the
    // registry.
    kavUmt_Run([&] { EXPECT_EQ(contObj_Rem(&cont_t.objs, 0x300, CONT_OBJ_TYPE__DEV), pHeld); });
}

TEST_F(ContDevTest, RefusedAdditionsLeaveNothingBehind)
{
    // The settings in tgtInitParam_G outlive a test and SetUp does not reset this one. With force
    // left on from the takeover test, the "foreign" case would not be refused.
    tgtInitParam_G.bAlwaysForceDeviceTakeover = FALSE;
    struct Case {
        const char *pName;
        UINT64 bytes;
        UINT64 hdrTgt;
        BOOL bNew;
        Mos_RC rc;
    };
    const Case cases[] = {
        // The header of an empty file cannot be read.
        {"empty", 0, 0, TRUE, MOS_RC__TGT_ADD_DEV_IO_ERROR},
        {"small", 1ull << 30, 0, TRUE, MOS_RC__DEV_SIZE_TOO_SMALL},
        {"foreign", kDevBytes, kOtherTgt, TRUE, MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER},
        // A known device missing from the map whose header is not this one.
        {"miss", kDevBytes, kOtherTgt, FALSE, MOS_RC__NOT_FOUND},
    };
    UINT64 devId = 0x400;
    for (const Case &c : cases) {
        std::string path = MakeFile(c.pName, c.bytes, c.hdrTgt, devId);
        // The id moves on after the file was made, so header and device share it. For "foreign"
        // the header names (0x77, 0x402) and the device is 0x402: the target alone makes the
        // difference.
        ContDev *pDev = NewDev(devId++);
        EXPECT_EQ(Add(pDev, &path, c.bNew), c.rc) << c.pName;
        // TearDown relies on this null to know that the device is not in service.
        EXPECT_EQ(pDev->pPhyDev, nullptr);
    }
    kavUmt_Run([&] { EXPECT_EQ(phyMultiDev_NumOfDevs(&cont_t.phy.multiDev), 0u); });
}

// A known device whose file lost its size after the map was read.
TEST_F(ContDevTest, KnownDeviceOfSizeZero)
{
    // The header names this target and device, so the reload in List enters the file in the map
    // under 0x480.
    const std::string path = MakeFile("size0", 1 << 20, kTgt, 0x480);
    List({path});
    // The file shrinks after the map was read. The map still leads to it, and the size check is
    // what has to refuse it.
    ASSERT_EQ(truncate(kavTest_DevNamePath(path).c_str(), 0), 0);
    // A wrong path on purpose. A known device is looked up by its id in the map, so the add must
    // work on the mapped path and hand that one back.
    std::string given = "/dev/null";
    ContDev *pDev = NewDev(0x480);
    EXPECT_EQ(Add(pDev, &given, FALSE), MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM);
    EXPECT_EQ(given, path);
}

TEST_F(ContDevTest, KnownDeviceOnTwoPathsNeedsMultipath)
{
    // Two files with the same target and device id look like two paths to one device.
    const std::string a = MakeFile("mp_a", 1 << 20, kTgt, 0x500);
    const std::string b = MakeFile("mp_b", 1 << 20, kTgt, 0x500);
    List({a, b});
    std::string path = a;
    ContDev *pDev = NewDev(0x500);
    // With multipath off, two paths for one id are refused at the open.
    EXPECT_EQ(Add(pDev, &path, FALSE), MOS_RC__TGT_ADD_DEV_OPEN_ERROR);
    // The same ContDev can be used for a second attempt, because Add rolled the refused one out of
    // the registry.
    tgtInitParam_G.bPhyDevEnableMultipath = TRUE;
    // With multipath the path is taken; the bare header fails the bring-up.
    EXPECT_NE(Add(pDev, &path, FALSE), MOS_RC__TGT_ADD_DEV_OPEN_ERROR);
    // Put back by hand, since the setting is global and SetUp does not touch it.
    tgtInitParam_G.bPhyDevEnableMultipath = FALSE;
}

TEST_F(ContDevTest, KnownDeviceMissingFromTheMapIsAddedByItsHeader)
{
    std::string path = MakeFile("known", kDevBytes);
    // The add has to bring the device up from what is on the file, which takes a complete header.
    // The bare one that MakeFile can write is not enough for that.
    DevFormat(kavTest_DevNamePath(path), kTgt, 0x600);
    ContDev *pDev = NewDev(0x600);
    // List was not called, so the map does not know 0x600. The add finds the device by reading the
    // header at the given path, and afterwards the map must hold it at that path.
    ASSERT_EQ(Add(pDev, &path, FALSE), MOS_RC__SUCCESS);
    CHAR_A found[CONT_DEV__PATH_LEN] = {};
    UINT32 n = 0;
    BOOL bFound = FALSE;
    kavUmt_Run([&] { bFound = phy_GetDevPath(&cont_t.phy, 0x600, found, &n); });
    EXPECT_TRUE(bFound);
    EXPECT_EQ(std::string(found), path);
    // Named again: in the map at the same path, nothing to do; a refresh
    // reopens and validates.
    BOOL bValid = FALSE;
    // Set by hand as if a removal were under way. A successful validation must clear it, or the
    // device would stay marked as leaving.
    pDev->bRemInProg = TRUE;
    kavUmt_Run([&] { bValid = contDev_ValidateIfNeeded(&cont_t, pDev, FALSE); });
    EXPECT_TRUE(bValid);
    EXPECT_FALSE(pDev->bRemInProg);
}

TEST_F(ContDevTest, RefusedRemovalLeavesTheDeviceUsable)
{
    std::string path = MakeFile("rem", kDevBytes);
    ContDev *pDev = NewDev(0x700);
    ASSERT_EQ(Add(pDev, &path, TRUE), MOS_RC__SUCCESS);
    const CombId comb = 0x8000;
    // The placed comb is what makes contDev_Rem answer FALSE. By then the device has already been
    // prepared for removal and has left the registry, so the refusal has to be followed by
    // registering it again. The comb is freed at the end so that TearDown's removal can succeed.
    kavUmt_Run([&] {
        BOOL bOnDev = FALSE;
        PhyDevAddr addr = {};
        ASSERT_TRUE(phy_AllocComb(&cont_t.phy, comb, 0x700, pDev->pPhyDev, &bOnDev, &addr));
        contDev_PrepareRem(&cont_t, pDev);
        EXPECT_EQ(contObj_Rem(&cont_t.objs, 0x700, CONT_OBJ_TYPE__DEV), pDev);
        EXPECT_FALSE(contDev_Rem(&cont_t, pDev));
        // Back in the registry, as the handler puts it.
        Register(pDev);
        phy_FreeComb(&cont_t.phy, comb);
    });
    ASSERT_NE(pDev->pPhyDev, nullptr);
    // contDev_PrepareRem raises this flag to stop a running zeroing. If the refused removal left
    // it up, the zeroing below would end with an error.
    EXPECT_FALSE(pDev->pPhyDev->bAbortTest);
    // The zeroing is not stopped by the refused removal.
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = contDev_MakeDevOperaional(&cont_t, 0x700, pDev); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
}

// The device fixture with the server's debug-query types registered for
// its whole life.
class ContDevProboTest : public ContDevTest {
protected:
    // A member rather than a step of SetUp: gtest builds the fixture object before SetUp and
    // destroys it after TearDown, so the registration encloses the whole life of the managers and
    // their devices.
    KavTgtProboScope probo_;
};

// What the debug-query server reads of a device, by type and position: its
// file handle from init to destroy; the device itself while it is in
// service (a refused removal keeps it there), with its device-layer record.
TEST_F(ContDevProboTest, DeviceIsInTheDebugQueryWhileInServiceItsFileFromInitToDestroy)
{
    // The fixture's own scratch device has a file handle too.
    const UINT32 files = kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE);
    std::string path = MakeFile("probo", kDevBytes);
    ContDev *pDev = NewDev(0x800);
    // Counts of files are compared with the number at the start of the test. The device's own
    // handle is there after init, before any path was opened for it, while the device itself does
    // not show until it is added.
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE), files + 1);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_DEV), 0u);
    ASSERT_EQ(Add(pDev, &path, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_DEV), 1u);
    // Kept as a lambda because the same checks run again after the refused removal. The record is
    // compared with a fresh phyDev_Query of the live device.
    auto expectRecord = [&] {
        const PDevQuery q = kavTest_QueryObj<PDevQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_DEV, 0);
        EXPECT_EQ(q.devId, 0x800u);
        PhyDevQuery phyDev;
        phyDev_Query(pDev->pPhyDev, &phyDev);
        EXPECT_EQ(memcmp(&q.phyDev, &phyDev, sizeof(phyDev)), 0);
        EXPECT_GT(q.phyDev.totalSizeInLbs, 0u);
        // The flash cache of the zeroed container is off, so the counters in the record must be
        // zeros.
        const UINT8 zeros[CONT_DEV__FCACHE_COUNTERS_SIZE] = {};
        EXPECT_EQ(memcmp(q.fcacheCounters, zeros, sizeof(zeros)), 0);
        EXPECT_EQ(q.reserved, 0u);
    };
    expectRecord();
    // Positions count from 0, so with "files" handles present before, the device's own one is at
    // position "files".
    const FileQuery file = kavTest_QueryObj<FileQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE, files);
    EXPECT_EQ(std::string(file.raw.name), path);

    const CombId comb = 0x8000;
    // The refused removal, as the handlers see it: the device leaves the registry, the device
    // layer says no because of the comb, and the device goes back in.
    kavUmt_Run([&] {
        BOOL bOnDev = FALSE;
        PhyDevAddr addr = {};
        ASSERT_TRUE(phy_AllocComb(&cont_t.phy, comb, 0x800, pDev->pPhyDev, &bOnDev, &addr));
        contDev_PrepareRem(&cont_t, pDev);
        EXPECT_EQ(contObj_Rem(&cont_t.objs, 0x800, CONT_OBJ_TYPE__DEV), pDev);
        EXPECT_FALSE(contDev_Rem(&cont_t, pDev));
        Register(pDev);
        phy_FreeComb(&cont_t.phy, comb);
    });
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_DEV), 1u) << "a refused removal keeps it in service";
    expectRecord();

    // With the comb gone the removal succeeds. The device leaves the query at this point, while
    // its file handle stays until the manager destroys the device.
    kavUmt_Run([&] {
        contDev_PrepareRem(&cont_t, pDev);
        EXPECT_EQ(contObj_Rem(&cont_t.objs, 0x800, CONT_OBJ_TYPE__DEV), pDev);
        EXPECT_TRUE(contDev_Rem(&cont_t, pDev));
    });
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_DEV), 0u);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE), files + 1);
    kavUmt_Run([&] { contDevMngr_DevDestroy(&cont_t.devMngr, pDev, TRUE); });
    // The device has been destroyed above, so it must leave devs_ or TearDown would destroy it a
    // second time.
    devs_.clear();
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE), files);
}

// A device the handlers added whose removal the device layer refuses (a
// comb placed) stays registered and usable: the reconfiguration's removal
// and REM_DEV answer MOS_RC__ERROR, and once the comb is gone it goes.
TEST_F(ContDevTest, RefusedCommandRemovalKeepsTheDeviceRegistered)
{
    const std::string path = MakeFile("crem", kDevBytes);
    // This test goes through the command handlers instead of the fixture's Add. The handler makes
    // the ContDev itself, so the device is not in devs_ and TearDown will not remove it: the test
    // has to, before it ends.
    RudTgtReq_AddDev elem = {};
    elem.devId = 0x710;
    elem.bNew = TRUE;
    elem.ramcacheWriteMode = 1;
    elem.tgtBackgroundScanInfo.flavor = TGT_SCAN_FLAVOR__READ;
    elem.devLongIOsCntrParams = oscParams_g[0];
    elem.devLongSuccessfulIOsCntrParams = oscParams_g[1];
    strncpy(elem.path, path.c_str(), sizeof(elem.path) - 1);
    const CombId comb = 0x8100;
    kavUmt_Run([&] {
        CHAR_A inUse[CONT_CMD_DEV__PATH_MAX_LEN];
        UINT64 teeth = 0;
        BOOL bZero = FALSE;
        ASSERT_EQ(contCmd_AddDev(&cont_t, &elem, inUse, &teeth, &bZero), MOS_RC__SUCCESS);
        EXPECT_GT(teeth, 0u);
        ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&cont_t.objs, 0x710, CONT_OBJ_TYPE__DEV));
        ASSERT_NE(pDev, nullptr);
        BOOL bOnDev = FALSE;
        PhyDevAddr addr = {};
        ASSERT_TRUE(phy_AllocComb(&cont_t.phy, comb, 0x710, pDev->pPhyDev, &bOnDev, &addr));
        // Gives back the reference taken by the acquire before any removal is tried. pDev may
        // still be used below, because the placed comb keeps the device from going.
        contObj_Release(&cont_t.objs, 0x710, CONT_OBJ_TYPE__DEV);

        // Marking every device and then removing the marked ones is the reconfiguration's way of
        // dropping devices. The refusal must also clear the mark, or the next pass would try the
        // device again.
        contDevMngr_MarkAllDevs(&cont_t.devMngr);
        EXPECT_EQ(contCmd_RemMarkedDevs(&cont_t), MOS_RC__ERROR);
        EXPECT_FALSE(pDev->bMark);
        // Nothing left marked: a second pass has nothing to remove.
        EXPECT_EQ(contCmd_RemMarkedDevs(&cont_t), MOS_RC__SUCCESS);
        EXPECT_EQ(contCmd_RemDev(&cont_t, 0x710), MOS_RC__ERROR);
        // The registry must give back the same object as before, not merely some object under the
        // same id.
        ASSERT_EQ(contObj_Acquire(&cont_t.objs, 0x710, CONT_OBJ_TYPE__DEV), pDev);
        contObj_Release(&cont_t.objs, 0x710, CONT_OBJ_TYPE__DEV);
        // Named again it is still held.
        EXPECT_EQ(contCmd_AddDev(&cont_t, &elem, inUse, &teeth, &bZero), MOS_RC__ALREADY_EXISTS);
        EXPECT_EQ(std::string(inUse), path);

        phy_FreeComb(&cont_t.phy, comb);
        // The first removal succeeds now that the comb is freed. The second finds no such id,
        // which shows that the device really left the registry.
        EXPECT_EQ(contCmd_RemDev(&cont_t, 0x710), MOS_RC__SUCCESS);
        EXPECT_EQ(contCmd_RemDev(&cont_t, 0x710), MOS_RC__NOT_FOUND);
    });
    EXPECT_EQ(contDevMngr_GetDevCount(&cont_t.devMngr), 0u);
    const PhyDevHeader h = HeaderOnDisk(kavTest_DevNamePath(path));
    // A completed removal also wipes the start signature on the file, so the header no longer
    // claims the device.
    EXPECT_EQ(h.sigStart, 0u);
}

TEST_F(ContDevTest, SixtyFifthDeviceIsRefused)
{
    for (UINT64 i = 0; i < MAX_NUM_DEV_PER_TGT; i++) {
        NewDev(0x1000 + i);
    }
    // NewDev cannot be used for this one, as it expects the initialisation to succeed.
    devs_.push_back(std::make_unique<ContDev>());
    ContDev *pDev = devs_.back().get();
    Mos_RC rc = MOS_RC__ERROR;
    kavUmt_Run([&] { rc = contDevMngr_DevInit(&cont_t.devMngr, pDev, 0x2000, TGT_SCAN_FLAVOR__READ, oscParams_g); });
    EXPECT_EQ(rc, MOS_RC__TOO_MANY_DEVICES);
    devs_.pop_back();
    kavUmt_Run([&] { rc = contDevMngr_DevInit(&cont_t.devMngr, pDev, 0x2000, TGT_SCAN_FLAVOR__INVALID, oscParams_g); });
    EXPECT_EQ(rc, MOS_RC__INVALID);
    EXPECT_EQ(contDevMngr_GetDevCount(&cont_t.devMngr), MAX_NUM_DEV_PER_TGT);
}

TEST_F(ContDevTest, ScanUthreadEndsOnDestroy)
{
    ContDev *pDev = NewDev(0x800);
    // A steady clock, so that a change of the system time cannot upset the measurement.
    const auto start = std::chrono::steady_clock::now();
    // Destroying the device has to end its scan uthread, even though the device was never added.
    // The limit of five seconds catches a destroy that waits for a scan that does not notice.
    kavUmt_Run([&] { contDevMngr_DevDestroy(&cont_t.devMngr, pDev, TRUE); });
    devs_.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

class ContDevZeroTest : public ContDevTest {
protected:
    // Brings device 0x900 into service and notes where its free metadata area starts. The area to
    // be zeroed runs from start_ up to, but not including, CONT_DEV__ZERO_END_LBS. Adding the
    // device leaves it unzeroed.
    void SetUp() override
    {
        ContDevTest::SetUp();
        path_ = MakeFile("zero", kDevBytes);
        pDev_ = NewDev(0x900);
        ASSERT_EQ(Add(pDev_, &path_, TRUE), MOS_RC__SUCCESS);
        ASSERT_FALSE(contDev_IsDeviceZeroingDone(pDev_));
        start_ = pDev_->pPhyDev->header.devOffsets.freeSpaceOffset;
        ASSERT_LT(start_, CONT_DEV__ZERO_END_LBS);
        std::lock_guard<std::mutex> guard(seamLock_g);
        // Drops the writes made by the addition, so that writes_g shows what the zeroing does.
        writes_g.clear();
    }
    // Returns once the zeroing has ended, so a test that expects it to wait must call this from
    // another thread. The device is named by its id and looked up in the registry.
    Mos_RC Zero(MosTimerQ_ID q = MOS_TIMER_QUEUE_ID__100MILLI)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = contDev_MakeDevOperaionalDelayedZeroingEx(&cont_t, 0x900, q); });
        return rc;
    }
    // Fills one LB through a descriptor of its own, so the write does not pass the seam and is not
    // counted among the zero writes.
    void Poke(UINT64 lb, UINT8 value)
    {
        std::vector<UINT8> block(512, value);
        int fd = open(kavTest_DevNamePath(path_).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, block.data(), 512, (off_t)(lb * 512)), 512);
        close(fd);
    }
    // Looks at the last byte of the LB, so an LB zeroed in part still shows its old value: for LB
    // 8 that is byte 8 * 512 + 511 = 4607. The starting value 0xEE is neither 0 nor the 0xA5 of
    // the tests, so a failed read cannot pass for either.
    UINT8 Peek(UINT64 lb)
    {
        UINT8 b = 0xEE;
        int fd = open(kavTest_DevNamePath(path_).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &b, 1, (off_t)(lb * 512 + 511)), 1);
        close(fd);
        return b;
    }
    std::string path_;
    ContDev *pDev_ = nullptr;
    UINT64 start_ = 0;
};

TEST_F(ContDevZeroTest, ZeroesExactlyTheFreeMetadataAreaAndMarksTheHeader)
{
    // The LB just before the area is in use by the device's metadata. Its byte is noted rather
    // than overwritten, as the device still needs it.
    const UINT8 before = Peek(start_ - 1);
    // Dirties the first, a middle and the last LB of the area and the first LB behind it. The
    // first three must come back as 0 and the fourth must keep its 0xA5, which pins down both
    // ends.
    for (UINT64 lb : {start_, (start_ + CONT_DEV__ZERO_END_LBS) / 2, CONT_DEV__ZERO_END_LBS - 1,
                      (UINT64)CONT_DEV__ZERO_END_LBS}) {
        Poke(lb, 0xA5);
    }
    EXPECT_EQ(Zero(), MOS_RC__SUCCESS);
    EXPECT_EQ(Peek(start_ - 1), before);
    EXPECT_EQ(Peek(start_), 0);
    EXPECT_EQ(Peek((start_ + CONT_DEV__ZERO_END_LBS) / 2), 0);
    EXPECT_EQ(Peek(CONT_DEV__ZERO_END_LBS - 1), 0);
    EXPECT_EQ(Peek(CONT_DEV__ZERO_END_LBS), 0xA5);
    UINT64 next = start_;
    // The zero writes must follow each other without gap or overlap, none larger than a chunk: the
    // first starts at start_ and each later one where the one before it ended. Header writes are
    // left out, since they are no part of the area.
    for (const ZeroWrite &w : writes_g) {
        if (w.offset == PHY_DEV__HEADER_OFFSET) {
            continue;
        }
        EXPECT_EQ(w.offset, next);
        EXPECT_LE(w.size, CONT_DEV__ZERO_CHUNK_LBS);
        next = w.offset + w.size;
    }
    // Together with the check in the loop this shows that the whole area was covered and the last
    // write stopped exactly at its end.
    EXPECT_EQ(next, CONT_DEV__ZERO_END_LBS);
    EXPECT_TRUE(contDev_IsDeviceZeroingDone(pDev_));
    EXPECT_NE(HeaderOnDisk(kavTest_DevNamePath(path_)).flags & PHY_DEV_HDR_FLAG__MD_ZEROED, 0u);
    EXPECT_FALSE(pDev_->pPhyDev->bZeroingInProgress);
}

TEST_F(ContDevZeroTest, AbortAndIoErrorLeaveTheFlagClear)
{
    kavUmt_Run([&] { contDev_PrepareRem(&cont_t, pDev_); });
    EXPECT_EQ(Zero(), MOS_RC__ERROR);
    EXPECT_FALSE(contDev_IsDeviceZeroingDone(pDev_));
    // No contDev_Rem follows the preparation here, so the abort flag is lowered by hand before the
    // next attempt.
    pDev_->pPhyDev->bAbortTest = FALSE;

    // The failing LB lies three full chunks into the area. Writes go upwards and are at most a
    // chunk long, so at least three succeed before the error, and a partly zeroed area must not be
    // marked as done.
    failWriteAt_g = start_ + 3 * CONT_DEV__ZERO_CHUNK_LBS;
    EXPECT_EQ(Zero(), MOS_RC__TGT_ADD_DEV_IO_ERROR);
    EXPECT_FALSE(contDev_IsDeviceZeroingDone(pDev_));
    EXPECT_EQ(HeaderOnDisk(kavTest_DevNamePath(path_)).flags & PHY_DEV_HDR_FLAG__MD_ZEROED, 0u);
    // The failed write is the device's write error, reported once.
    EXPECT_TRUE(contDev_IsInWriteError(pDev_));
    ASSERT_EQ(contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE).size(), 1u);
}

TEST_F(ContDevZeroTest, FailedHeaderWriteSetsTheFlagInMemoryOnly)
{
    // The zero writes all succeed and the write of the header alone fails. The flag is set in
    // memory first and stays set there, while the file keeps the old header, so the two differ
    // until a later header write succeeds.
    failWriteAt_g = PHY_DEV__HEADER_OFFSET;
    EXPECT_EQ(Zero(), MOS_RC__TGT_ADD_DEV_IO_ERROR);
    EXPECT_TRUE(contDev_IsDeviceZeroingDone(pDev_));
    EXPECT_EQ(HeaderOnDisk(kavTest_DevNamePath(path_)).flags & PHY_DEV_HDR_FLAG__MD_ZEROED, 0u);
}

TEST_F(ContDevZeroTest, WaitsWhileADiskTestRuns)
{
    cont_t.devMngr.bDiskTestInProg = TRUE;
    std::atomic<bool> bDone{false};
    // The zeroing blocks while the disk test runs, so it needs a thread of its own. This one has
    // to stay free to end the disk test.
    std::thread t([&] {
        EXPECT_EQ(Zero(), MOS_RC__SUCCESS);
        bDone = true;
    });
    // Nothing signals that the zeroing is waiting, so the test gives it time in which a zeroing
    // that ignored the flag would have begun to write.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        // The block releases the lock before the zeroing is let go. If it were still held at the
        // join, Seam would wait for the lock and the join would not return.
        std::lock_guard<std::mutex> guard(seamLock_g);
        EXPECT_TRUE(writes_g.empty());
    }
    EXPECT_FALSE(bDone);
    cont_t.devMngr.bDiskTestInProg = FALSE;
    t.join();
    EXPECT_TRUE(contDev_IsDeviceZeroingDone(pDev_));
}

TEST_F(ContDevZeroTest, GoneDeviceIsNotZeroed)
{
    kavUmt_Run([&] { EXPECT_EQ(contObj_Rem(&cont_t.objs, 0x900, CONT_OBJ_TYPE__DEV), pDev_); });
    // A device that left the registry before its delayed zeroing started is no error: there is
    // nothing to do, and the answer is success without a single write.
    EXPECT_EQ(Zero(), MOS_RC__SUCCESS);
    EXPECT_TRUE(writes_g.empty());
    // The device still has its device-layer object, so TearDown expects to find it in the
    // registry.
    kavUmt_Run([&] { Register(pDev_); });
}

// ---- Error bits ---------------------------------------------------------------------------

struct DevState {
    // The parts of a sent state report that the tests compare, taken out of the message body by
    // Decode.
    UINT64 devId;
    UINT32 bRead;
    UINT32 bWrite;
};

DevState Decode(const ContDevTestSent &s)
{
    EXPECT_EQ(s.body.size(), sizeof(RudTgtReq_UpdateDevState));
    RudTgtReq_UpdateDevState rec = {};
    // Copied into a proper record instead of being read in place, as the body is a run of bytes
    // without any promise about alignment.
    memcpy(&rec, s.body.data(), sizeof(rec));
    return {rec.devId, rec.bReadError, rec.bWriteError};
}

TEST_F(ContDevTest, ErrorBitsAreReportedOncePerNewBit)
{
    ContDev *pDev = NewDev(0xA00);
    kavUmt_Run([&] {
        // Three errors give two reports. The second read error adds no new bit and stays silent.
        // The write error is new, and its report carries the whole state so far, so both bits are
        // set in it.
        contDev_UpdateDeviceError(pDev, &cont_t, CONT_DEV_STATE__READ_ERROR);
        contDev_UpdateDeviceError(pDev, &cont_t, CONT_DEV_STATE__READ_ERROR);
        contDev_UpdateDeviceError(pDev, &cont_t, CONT_DEV_STATE__WRITE_ERROR);
    });
    const std::vector<ContDevTestSent> sent = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Decode(sent[0]).devId, 0xA00u);
    EXPECT_EQ(Decode(sent[0]).bRead, 1u);
    EXPECT_EQ(Decode(sent[0]).bWrite, 0u);
    EXPECT_EQ(Decode(sent[1]).bRead, 1u);
    EXPECT_EQ(Decode(sent[1]).bWrite, 1u);
}

TEST_F(ContDevTest, UndeliveredReportIsSentAgain)
{
    ContDev *pDev = NewDev(0xB00);
    // Makes the send fail. The attempt is recorded all the same, which is why the test counts two
    // messages in the end: the failed one and its repetition.
    contDevTest_Rc = MOS_RC__TIMEOUT;
    kavUmt_Run([&] { contDev_UpdateDeviceError(pDev, &cont_t, CONT_DEV_STATE__WRITE_ERROR); });
    EXPECT_NE(contDev_GetErrorState(pDev) & CONT_DEV_STATE__NOTIFY_NEEDED, 0u);
    contDevTest_Rc = MOS_RC__SUCCESS;
    kavUmt_Run([&] { contDev_SendDeviceErrorIfNeeded(pDev); });
    // The first call delivered the report and cleared the pending bit, so this one must send
    // nothing.
    kavUmt_Run([&] { contDev_SendDeviceErrorIfNeeded(pDev); });
    const std::vector<ContDevTestSent> sent = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Decode(sent[1]).bWrite, 1u);
    EXPECT_EQ(contDev_GetErrorState(pDev) & CONT_DEV_STATE__NOTIFY_NEEDED, 0u);
}

// Errors reported from many threads at once: no bit is lost.
TEST_F(ContDevTest, ConcurrentErrorsKeepEveryBit)
{
    // The two updates meet only by chance, hence many rounds, each with a fresh device. A plain
    // read and write back of the state would now and then lose one of the two bits.
    for (int round = 0; round < 200; round++) {
        // The device is neither initialised by the manager nor registered: reporting an error gets
        // by with the id and the container.
        ContDev dev = {};
        dev.devId = 0xC00;
        dev.pCont = &cont_t;
        std::thread r([&] { contDev_UpdateDeviceError(&dev, &cont_t, CONT_DEV_STATE__READ_ERROR); });
        std::thread w([&] { contDev_UpdateDeviceError(&dev, &cont_t, CONT_DEV_STATE__WRITE_ERROR); });
        r.join();
        w.join();
        // The mask leaves out the notify bit, whose state depends on the sending. The read and
        // write bits together make 3.
        ASSERT_EQ(contDev_GetErrorState(&dev) & (CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR), 3u);
    }
}

// ---- Header validation --------------------------------------------------------------------

TEST_F(ContDevTest, HeaderValidationMarksAnInvalidDeviceFailed)
{
    struct Case {
        const char *pName;
        bool bZeroHeader;   // the header block overwritten on the device
        BOOL bFailRead;     // the header cannot be read
        UINT32 errorBits;
    };
    // A header that cannot be read and one that reads well but holds nothing must end the same
    // way, with both error bits set (3). The intact device shows that a good header raises none.
    const Case cases[] = {
        {"intact", false, FALSE, 0},
        {"unreadable", false, TRUE, 3},
        {"overwritten", true, FALSE, 3},
    };
    UINT64 devId = 0xF00;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // Otherwise the reports of the case before would be counted in this one.
        contDevTest_ClearSent();
        std::string path = MakeFile(c.pName, kDevBytes);
        ContDev *pDev = NewDev(devId++);
        ASSERT_EQ(Add(pDev, &path, TRUE), MOS_RC__SUCCESS);
        if (c.bZeroHeader) {
            // Wipes the first LB of the header behind the back of the device layer, which still
            // holds the good header in memory. The fault shows when the header is read from the
            // device again.
            std::vector<UINT8> zeros(512, 0);
            int fd = open(kavTest_DevNamePath(path).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, zeros.data(), 512, PHY_DEV__HEADER_OFFSET * 512), 512);
            close(fd);
        }
        bFailHeaderRead_g = c.bFailRead;
        kavUmt_Run([&] { contDevMngr_ValidateDevHeader(&cont_t, &cont_t.devMngr, kTgt); });
        // The validation goes on after the call has returned, so the test waits for the device's
        // in-progress flag to drop. Read failures stay injected until then, as the worker may not
        // have read the header yet.
        EXPECT_TRUE(kavTest_WaitFor([&] { return !__atomic_load_n(&pDev->bValidateHeaderScannerInProgress,
                                                                   __ATOMIC_ACQUIRE); }));
        bFailHeaderRead_g = FALSE;
        EXPECT_EQ(contDev_GetErrorState(pDev) & 3u, c.errorBits);
        // A failed read reports its read error first; the validator adds the write error.
        const std::vector<ContDevTestSent> sent = contDevTest_SentOf(RUD_MSG_TYPE__UPDATE_DEV_STATE);
        // A report must be there exactly when error bits are expected.
        ASSERT_EQ(sent.empty(), c.errorBits == 0);
        if (!sent.empty()) {
            // A report carries the state gathered so far, so the last one shows both bits
            // whichever error came first.
            EXPECT_EQ(Decode(sent.back()).devId, pDev->devId);
            EXPECT_EQ(Decode(sent.back()).bRead, 1u);
            EXPECT_EQ(Decode(sent.back()).bWrite, 1u);
        }
    }
}

// ---- Oscillation counters ----------------------------------------------------------------

MosOscCnt_QueryCounter QueryCounter(ContDev *pDev, MosOscCnt_CounterType type)
{
    MosOscCnt_QueryCounter q = {};
    mosOscCnt_GetCounter(contDev_GetMosOscCntArr(pDev, type), &q);
    return q;
}

TEST_F(ContDevTest, OscillationUpdateAppliesWhatItCanAndSaysWhatItCouldNot)
{
    ContDev *pA = NewDev(0xE00);
    ContDev *pB = NewDev(0xE01);
    // The update finds devices by id in the registry, so they are registered. They have no
    // device-layer object, which is why the test takes them out again itself at the end.
    kavUmt_Run([&] {
        Register(pA);
        Register(pB);
    });
    RudTgtReq_OscCounterParams req = {};
    req.counterType = MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS;
    MosOscCnt_CounterParams params = {};
    // Gives windows of 60, 120 and 180 seconds, each with threshold 1. The checks below look for
    // the 180 of the third window.
    for (UINT32 w = 0; w < MOS_OSC_CNT__NUM_WINDOWS; w++) {
        params.windowParams[w] = {60u * (w + 1), 1};
    }
    memcpy(&req.counterParams, &params, sizeof(params));
    // The unknown id stands in the middle on purpose: the answer must be MOS_RC__NOT_FOUND, and
    // the device behind it must have been updated none the less.
    const UINT64 named[] = {0xE00, 0xBAD, 0xE01};
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = contDevMngr_UpdateOscCounter(&cont_t.devMngr, &req, named, 3, FALSE); });
    EXPECT_EQ(rc, MOS_RC__NOT_FOUND);
    for (ContDev *pDev : {pA, pB}) {
        const MosOscCnt_QueryCounter q = QueryCounter(pDev, MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS);
        EXPECT_EQ(q.windows[2].windowSizeInSec, 180u) << "the devices after the unknown one too";
        EXPECT_EQ(q.windows[2].threshold, 1u);
    }

    // A refused window changes none of the three.
    MosOscCnt_CounterParams bad = params;
    // The first window is valid by itself and the third is one second too long. Window 0 must
    // still read 60 afterwards, so the windows have to be checked together before the first one is
    // changed.
    bad.windowParams[0].sizeInSec = 120;
    bad.windowParams[2].sizeInSec = MOS_OSC_CNT__MAX_WIN_SIZE_SEC + 1;
    memcpy(&req.counterParams, &bad, sizeof(bad));
    kavUmt_Run([&] { rc = contDevMngr_UpdateOscCounter(&cont_t.devMngr, &req, named, 1, FALSE); });
    EXPECT_EQ(rc, MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(QueryCounter(pA, MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS).windows[0].windowSizeInSec, 60u);

    // One below the first device counter type, so it names no counter of a device.
    req.counterType = MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS - 1;
    kavUmt_Run([&] { rc = contDevMngr_UpdateOscCounter(&cont_t.devMngr, &req, named, 1, FALSE); });
    EXPECT_EQ(rc, MOS_RC__INVALID);

    // Two long I/Os oscillate A's counter: gathered, within the caller's room.
    contDev_LongIoOscOccurrence(pA);
    contDev_LongIoOscOccurrence(pA);
    // An occurrence without a device must be tolerated and leave no trace: the gathering below
    // finds a single counter, that of A.
    contDev_LongSuccessfulIoOscOccurrence(nullptr);
    // Two counter types for each of the most devices a target can have, so this array has room for
    // every counter.
    MosOscCnt_QueryCounter gathered[2 * MAX_NUM_DEV_PER_TGT] = {};
    UINT32 n = 0;
    kavUmt_Run([&] { n = contDevMngr_GatherOscCounters(&cont_t.devMngr, gathered, 2 * MAX_NUM_DEV_PER_TGT, 0); });
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(gathered[0].desc.type, (UINT32)MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS);
    EXPECT_EQ(gathered[0].desc.OSCDesc.devDesc.devId, 0xE00u);
    // With room for no entry the answer must be 0, although A's counter still qualifies.
    kavUmt_Run([&] { n = contDevMngr_GatherOscCounters(&cont_t.devMngr, gathered, 0, 0); });
    EXPECT_EQ(n, 0u);

    // A reset of all devices clears the windows' counts.
    req.counterType = MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS;
    // No ids are named, and the last argument asks for a reset of every device. The request still
    // carries the window that was refused above, so the success also shows that a reset does not
    // depend on the windows.
    kavUmt_Run([&] { rc = contDevMngr_UpdateOscCounter(&cont_t.devMngr, &req, nullptr, 0, TRUE); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(QueryCounter(pA, MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS).windows[0].windowCnt, 0u);
    kavUmt_Run([&] {
        EXPECT_EQ(contObj_Rem(&cont_t.objs, 0xE00, CONT_OBJ_TYPE__DEV), pA);
        EXPECT_EQ(contObj_Rem(&cont_t.objs, 0xE01, CONT_OBJ_TYPE__DEV), pB);
    });
}

// ---- Settings --------------------------------------------------------------------------------

std::vector<UINT8> DestLimitsRecord(UINT32 elemSize, UINT32 offset, UINT32 count,
                                    const std::vector<RudTgt_DeviceDestRebBwLimits> &elems, size_t len = 0)
{
    // The record is filled with 0xCC, so bytes that no element sets are not zeros that could pass
    // for valid values.
    std::vector<UINT8> rec(len != 0 ? len : offset + (size_t)elemSize * elems.size(), 0xCC);
    // The header repeats what the caller claims, whether or not it fits the elements that follow.
    // That is how the cases below get a record whose count or offset lies.
    RudTgtReq_SetRebuildRebalanceDestLimits hdr = {7, elemSize, offset, count};
    memcpy(rec.data(), &hdr, sizeof(hdr));
    for (size_t i = 0; i < elems.size(); i++) {
        // Elements may be narrower or wider than the structure. At 24 bytes, the first 16 are the
        // element and the other 8 stay 0xCC; at 15 the last byte of the element is cut off.
        memcpy(rec.data() + offset + i * elemSize, &elems[i], std::min<size_t>(elemSize, sizeof(elems[i])));
    }
    return rec;
}

TEST_F(ContDevTest, DestinationLimitsAreReadOnlyFromInsideTheRecord)
{
    std::string path = MakeFile("limits", kDevBytes);
    ContDev *pDev = NewDev(0x1100);
    ASSERT_EQ(Add(pDev, &path, TRUE), MOS_RC__SUCCESS);
    const RudTgt_DeviceDestRebBwLimits known = {0x1100, 111, 222};
    const RudTgt_DeviceDestRebBwLimits unknown = {0xBAD, 1, 2};
    struct Case {
        const char *pName;
        std::vector<UINT8> rec;
        Mos_RC rc;
        UINT32 rebuild; // the device's limit afterwards
    };
    // The header is 14 bytes, so elements may start at 14 and not at 13. One element of 16 makes a
    // record of 30 bytes, and a count of 2 would need 46. In the unknown-device case the first
    // element is not found, yet the known one behind it still gets its 111. The last case has its
    // element at 20 with a step of 24, so the reader must use the record's own offset and size.
    const Case cases[] = {
        {"element below 16", DestLimitsRecord(15, 14, 1, {known}), MOS_RC__INTERFACE_ERROR, 0},
        {"offset inside the header", DestLimitsRecord(16, 13, 1, {known}), MOS_RC__INTERFACE_ERROR, 0},
        {"one element past the end", DestLimitsRecord(16, 14, 2, {known}), MOS_RC__INTERFACE_ERROR, 0},
        // 0x10000000 x 16 is 2^32: 0 in 32 bits.
        {"count times size wraps 32 bits", DestLimitsRecord(16, 14, 0x10000000u, {known}), MOS_RC__INTERFACE_ERROR, 0},
        {"shorter than the header", std::vector<UINT8>(13, 0), MOS_RC__INTERFACE_ERROR, 0},
        {"unknown device", DestLimitsRecord(16, 14, 2, {unknown, known}), MOS_RC__NOT_FOUND, 111},
        {"wider elements at a later offset", DestLimitsRecord(24, 20, 1, {{0x1100, 333, 444}}), MOS_RC__SUCCESS, 333},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // Cleared before each case, so a limit found afterwards was set by this case and a refused
        // record must leave 0.
        pDev->pPhyDev->destRebuildBwLimitLbs = 0;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = contDevMngr_SetRebuildRebalanceDestLimits(&cont_t.devMngr, c.rec.data(), (UINT32)c.rec.size());
        });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(pDev->pPhyDev->destRebuildBwLimitLbs, c.rebuild);
    }
}

TEST_F(ContDevTest, SettingsReachNamedDevicesAndSkipUnknownIds)
{
    std::string path = MakeFile("settings", kDevBytes);
    ContDev *pDev = NewDev(0x1200);
    ASSERT_EQ(Add(pDev, &path, TRUE), MOS_RC__SUCCESS);
    // The unknown id comes first, so reaching 0x1200 shows that the update goes on past it.
    const UINT64 ids[] = {0xBAD, 0x1200};
    kavUmt_Run([&] { contDevMngr_UpdateDevRamcacheWriteMode(&cont_t.devMngr, 2, ids, 2); });
    EXPECT_EQ(pDev->pPhyDev->ramcacheWriteMode, 2u);

    struct Case {
        UINT32 flavor;
        Mos_RC rc;
        TgtBackgroundScanFlavor after;
    };
    // The order matters: a refused flavor must leave the one accepted before it, so the two rows
    // after READ_AND_COMPARE still expect that. INVALID and END are no real flavors and are both
    // refused.
    const Case cases[] = {
        {TGT_SCAN_FLAVOR__READ_AND_COMPARE, MOS_RC__SUCCESS, TGT_SCAN_FLAVOR__READ_AND_COMPARE},
        {TGT_SCAN_FLAVOR__INVALID, MOS_RC__INVALID, TGT_SCAN_FLAVOR__READ_AND_COMPARE},
        {TGT_SCAN_FLAVOR__END, MOS_RC__INVALID, TGT_SCAN_FLAVOR__READ_AND_COMPARE},
        {TGT_SCAN_FLAVOR__OFF, MOS_RC__SUCCESS, TGT_SCAN_FLAVOR__OFF},
    };
    for (const Case &c : cases) {
        const TgtBackgroundScanInfo info = {c.flavor, 1024};
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = contDev_UpdateDevScanConf(pDev, &info); });
        EXPECT_EQ(rc, c.rc) << c.flavor;
        EXPECT_EQ(pDev->scanFlavor, c.after) << c.flavor;
    }
    // UPDATE_DRL_INFO reaches every device; the memory mode is refused by a
    // device that keeps its log on disk, which the command does not look at.
    BOOL bHardened = FALSE;
    kavUmt_Run([&] {
        contDevMngr_UpdateDrlModeOnAll(&cont_t.devMngr, TRUE);
        bHardened = contDevMngr_HardenDevToothMaps(&cont_t.devMngr);
    });
    EXPECT_TRUE(bHardened);
}

// A device's debug-query record carries its counters as a flash-cache
// source: the entry's counters while the cache is on and the device is a
// source, zeros otherwise.
TEST_F(ContDevProboTest, TheDebugRecordCarriesTheDevicesFlashCacheSourceCounters)
{
    std::string path = MakeFile("fcsrc", kDevBytes);
    ContDev *pDev = NewDev(0x810);
    ASSERT_EQ(Add(pDev, &path, TRUE), MOS_RC__SUCCESS);
    // The flash cache is put together by hand with just what the query reads: the two locks, the
    // array of sources, the list pointing into it and its length. The locks must exist before the
    // first query.
    Fcache *pFcache = &cont_t.fcache;
    mosFastlock_Create(&pFcache->confFastlock, 0);
    mosFastlock_Create(&pFcache->sourceDevArrfFastlock, 0);
    // Another device's entry comes first, with counters of its own, so a query that took the first
    // entry instead of looking for the id would be caught.
    FcacheSourceDev *pOther = &pFcache->sourceDevArr[0];
    FcacheSourceDev *pSource = &pFcache->sourceDevArr[1];
    pOther->tgtDevId = 0x811;
    pOther->fcacheSourceDevCounters.readHit = 99;
    pSource->tgtDevId = 0x810;
    pSource->fcacheSourceDevCounters.readHit = 1234;
    // A value in a second field, so that comparing the record shows more than its hit count being
    // carried over.
    pSource->fcacheSourceDevCounters.skip[15] = 7;
    pFcache->pSourceDevList[0] = pOther;
    pFcache->pSourceDevList[1] = pSource;
    pFcache->sourceDevArrLen = 2;
    const TgtFcacheSourceDeviceCounters none = {};
    const struct {
        const char *pWhat;
        BOOL bEnable;
        UINT32 sources; // entries in use
        const TgtFcacheSourceDeviceCounters *pWant;
    } cases[] = {
        {"a source of the running cache", TRUE, 2, &pSource->fcacheSourceDevCounters},
        {"the cache off", FALSE, 2, &none},
        {"not a source", TRUE, 1, &none},
    };
    for (const auto &c : cases) {
        pFcache->bEnable = c.bEnable;
        // A length of 1 leaves just the other device's entry in use. The entry of 0x810 is still
        // in memory behind it, and the query must not reach it.
        pFcache->sourceDevArrLen = c.sources;
        const PDevQuery q = kavTest_QueryObj<PDevQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_DEV, 0);
        EXPECT_EQ(q.devId, 0x810u) << c.pWhat;
        EXPECT_EQ(memcmp(q.fcacheCounters, c.pWant, sizeof(q.fcacheCounters)), 0) << c.pWhat;
        EXPECT_EQ(q.reserved, 0u) << c.pWhat;
    }
    // The cache is switched off before its locks go, so that a later query does not find it
    // running.
    pFcache->bEnable = FALSE;
    mosFastlock_Destroy(&pFcache->confFastlock);
    mosFastlock_Destroy(&pFcache->sourceDevArrfFastlock);
}

// ---- Cleaning after volume-tree deletions ---------------------------------------------------

class ContDevCleanTest : public ContDevTest {
protected:
    // Combs leave their device's list and the registry first, then the devices leave the registry,
    // and the base class destroys the devices last. The base does not unregister these devices, as
    // they have no device-layer object.
    void TearDown() override
    {
        kavUmt_Run([&] {
            for (auto &c : combs_) {
                contDev_RemCombFromList(c.second, c.first.get());
                EXPECT_EQ(contObj_Rem(&cont_t.objs, c.first->combId, CONT_OBJ_TYPE__COMB), c.first.get());
            }
            for (ContDev *pDev : registered_) {
                EXPECT_EQ(contObj_Rem(&cont_t.objs, pDev->devId, CONT_OBJ_TYPE__DEV), pDev);
            }
        });
        combs_.clear();
        ContDevTest::TearDown();
    }
    // A registered device without a device-layer object.
    ContDev *Dev(UINT64 devId)
    {
        ContDev *pDev = NewDev(devId);
        kavUmt_Run([&] { Register(pDev); });
        registered_.push_back(pDev);
        return pDev;
    }
    // Makes a comb with the few fields that the cleaning looks at, enters it in the registry and
    // hangs it on the device's list, where the pass finds it. doneCleanGen is the generation up to
    // which the comb counts as clean.
    ContComb *Comb(ContDev *pDev, CombId combId, UINT64 doneCleanGen)
    {
        combs_.emplace_back(std::make_unique<ContComb>(), pDev);
        ContComb *pComb = combs_.back().first.get();
        memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
        pComb->combId = combId;
        pComb->devId = pDev->devId;
        pComb->doneCleanGen = doneCleanGen;
        // A secondary with no head: its clean can never complete here.
        pComb->raidComb.pCont = &cont_t;
        pComb->raidComb.combId = combId;
        pComb->raidComb.combState = COMB_STATE__SECONDARY;
        // Comes after the memset above, which would wipe the lock.
        mosFastlock_Create(&pComb->raidComb.combFastLock, 0);
        kavUmt_Run([&] {
            EXPECT_EQ(contObj_AddStart(&cont_t.objs, combId, CONT_OBJ_TYPE__COMB), nullptr);
            contObj_AddSyncDone(&cont_t.objs, &pComb->lists.accessLock, combId, CONT_OBJ_TYPE__COMB, pComb,
                                &pComb->lists.hashRecord);
            contObj_AddDone(&cont_t.objs, &pComb->lists.accessLock, combId, CONT_OBJ_TYPE__COMB);
            contDev_AddCombToList(pDev, pComb);
        });
        return pComb;
    }
    // Runs one cleaning pass up to the given generation. The answer is TRUE if every device's
    // worker succeeded, and contexts_ keeps what each worker did for the tests to inspect.
    BOOL Pass(UINT64 maxPendDelGen)
    {
        BOOL bAll = FALSE;
        kavUmt_Run([&] { bAll = contDevMngr_CleanCombs(&cont_t.devMngr, maxPendDelGen, contexts_); });
        return bAll;
    }
    // The device is kept with its comb because TearDown needs both to take the comb off the right
    // list.
    std::vector<std::pair<std::unique_ptr<ContComb>, ContDev *>> combs_;
    std::vector<ContDev *> registered_;
    ContDevCleanCombsContext contexts_[MAX_NUM_DEV_PER_TGT] = {};
};

TEST_F(ContDevCleanTest, CombsBehindTheGenerationMakeThePassFail)
{
    ContDev *pA = Dev(0x1300);
    Dev(0x1301); // no combs: its worker succeeds
    // With generations 9 and 3, a pass up to 3 finds both combs clean and succeeds. A pass up to
    // 12 finds both behind, and neither clean can complete.
    ContComb *pClean = Comb(pA, 0xC001, 9);
    ContComb *pBehind = Comb(pA, 0xC002, 3);
    EXPECT_TRUE(Pass(3)) << "every comb already clean up to M";
    EXPECT_EQ(contexts_[0].rc, MOS_RC__SUCCESS);
    EXPECT_EQ(contexts_[1].rc, MOS_RC__SUCCESS);
    EXPECT_EQ(contexts_[0].numUmts, 2u);

    EXPECT_FALSE(Pass(12));
    // One device's failure fails the pass as a whole but does not spill over: the device without
    // combs still reports success.
    EXPECT_EQ(contexts_[0].rc, MOS_RC__ABORTED);
    EXPECT_EQ(contexts_[1].rc, MOS_RC__SUCCESS);
    // The generation is noted on both: cleaned no earlier than the next pass.
    EXPECT_EQ(pBehind->prevCleanCombGen, 12u);
    EXPECT_EQ(pClean->prevCleanCombGen, 12u);
    EXPECT_EQ(pBehind->doneCleanGen, 3u);
    EXPECT_FALSE(Pass(12)) << "a comb whose clean cannot complete stays behind";
    EXPECT_EQ(pBehind->doneCleanGen, 3u);
}

// Devices added while a pass runs: never more workers than counted, never
// past the contexts.
TEST_F(ContDevCleanTest, DevicesAddedDuringAPassStayOutOfIt)
{
    // Eight devices, each with a comb already clean up to 5, so a pass up to 5 has nothing to
    // clean and every worker must succeed.
    for (UINT64 i = 0; i < 8; i++) {
        Comb(Dev(0x1400 + i), 0xD000 + i, 5);
    }
    for (UINT64 round = 0; round < 16; round++) {
        // The workers are counted below by the entries with a device in them, so entries left from
        // the round before would be counted as well.
        memset(static_cast<void *>(contexts_), 0, sizeof(contexts_));
        BOOL bAll = FALSE;
        // The pass runs beside the addition of one more device, and which of them is first is left
        // to chance. The device stays, so round r starts with 8 + r devices.
        std::thread pass([&] { bAll = Pass(5); });
        Dev(0x1500 + round);
        pass.join();
        EXPECT_TRUE(bAll);
        // The new device is either counted or not: 8 or 9 in the first round, 23 or 24 in the
        // last.
        const UINT32 counted = contexts_[0].numUmts;
        EXPECT_GE(counted, 8 + round);
        EXPECT_LE(counted, 9 + round);
        // A device counted before it was registered has no worker.
        UINT32 workers = 0;
        // Workers take the entries from the front without gaps, so the first entry without a
        // device ends the count. The bound keeps the loop inside the array if every entry is
        // taken.
        while (workers < MAX_NUM_DEV_PER_TGT && contexts_[workers].pDev != nullptr) {
            EXPECT_EQ(contexts_[workers].myIndex, workers);
            EXPECT_EQ(contexts_[workers].rc, MOS_RC__SUCCESS);
            workers++;
        }
        EXPECT_GE(workers, 8 + round);
        EXPECT_LE(workers, counted);
    }
}

} // namespace
