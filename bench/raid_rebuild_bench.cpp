// Forward rebuild speed: 1 GiB of dirty teeth copied by the copy-job pool
// to a test peer over loopback that writes O_DIRECT into its own file,
// against fio moving the same bytes between the same two files in the
// same run (a read of the teeth, then a write of the peer's file, both
// 1 MiB at queue depth 1, as the rebuild does one tooth after another);
// then the rebuild limiter at 50 MB/s. Ends with the target lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tgt/raid/raid_copy_env.h"

KAV_UMT_TEST_ENV(4, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(benchPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT32 kTeeth = 1024; // 1 GiB
constexpr UINT32 kLimitTeeth = 256;
constexpr double kLimitMBs = 50.0; // MB of 2^20 bytes: the manager's MB/s times 2048 LB
constexpr double kLowLimitMBs = 8.0;
constexpr UINT32 kLowLimitTeeth = 48;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds fio takes for one pass of rw over [offset, offset + bytes) of path.
double Fio(const std::string &path, const char *pRw, UINT64 offset, UINT64 bytes)
{
    const std::string cmd = "fio --name=copy --filename=" + path + " --rw=" + pRw +
                            " --bs=1M --direct=1 --ioengine=libaio --iodepth=1 --offset=" + std::to_string(offset) +
                            " --size=" + std::to_string(bytes) + " --output-format=terse --terse-version=3 2>/dev/null";
    const double t0 = Now();
    const int rc = system((cmd + " > /dev/null").c_str());
    const double t = Now() - t0;
    return rc == 0 ? t : -1.0;
}

class RaidRebuildBench : public RaidRebuildTest {
public:
    // n teeth of data, all dirty.
    void Fill(UINT32 n)
    {
        for (UINT32 pos = 0; pos < n; pos++) {
            Tooth(pos, {5, 100}, (UINT8)pos);
        }
        teeth_.clear(); // the data itself is not kept
        BOOL b = FALSE;
        kavUmt_Run([&] { b = phyComb_SetEntireBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE); });
        ASSERT_TRUE(b);
    }
    // A rebuild of the first n teeth under a rebuild limit of mbs MB/s: its
    // rate in MB (2^20 bytes) per second.
    double LimitedRebuild(double mbs, UINT32 n)
    {
        kavUmt_Run([&] {
            raidSyncPool_UpdateLimits(&env_.RootObj()->rud.syncPool, (UINT64)(mbs * 2048), 0, 0,
                                      RAID_SYNC__SLOT_MUL);
        });
        BOOL b = FALSE;
        kavUmt_Run([&] {
            b = phyComb_ResetEntireBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE) &&
                phyComb_ResetEntireBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE);
        });
        EXPECT_TRUE(b);
        for (UINT32 pos = 0; pos < n; pos++) {
            kavUmt_Run([&] {
                const PhyToothIndex t = phyComb_GetToothIndexFromToothList(&comb_.phyComb, 5, 100, pos);
                b = t != PHY_TOOTH_INDEX__INVALID &&
                    phyComb_SetDirty(&comb_.phyComb, t, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
            });
            EXPECT_TRUE(b);
        }
        const double t = Rebuild();
        return (double)n * PHY_DEV__TOOTH_LBS * 512 / t / (1024.0 * 1024.0);
    }
    double Rebuild()
    {
        const double t0 = Now();
        QueueRebuild();
        WaitJobEnd(600000);
        const double t = Now() - t0;
        EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
        return t;
    }
};

TEST_F(RaidRebuildBench, ForwardRebuildAgainstACopyOfTheSameBytes)
{
    Fill(kTeeth);
    const UINT64 bytes = (UINT64)kTeeth * PHY_DEV__TOOTH_LBS * 512;
    const double tRebuild = Rebuild();
    ASSERT_EQ(store_->StoredLbs(), (UINT64)kTeeth * PHY_DEV__TOOTH_LBS);
    // The teeth lie one after another from the device's data area on.
    const double tRead = Fio(path_, "read", pDev_->teethOffsetInLbs * 512, bytes);
    const double tWrite = Fio(kavTest_TmpPath("raidcopy_peer"), "write", 0, bytes);
    ASSERT_GT(tRead, 0);
    ASSERT_GT(tWrite, 0);
    const double rebuildMBs = bytes / tRebuild / 1e6;
    const double copyMBs = bytes / (tRead + tWrite) / 1e6;
    printf("rebuild of %u teeth: %.2f s (%.1f MB/s); fio read %.2f s + write %.2f s (%.1f MB/s)\n", kTeeth, tRebuild,
           rebuildMBs, tRead, tWrite, copyMBs);

    // The same again under a 50 MB/s rebuild limit, over fewer teeth; and
    // under a limit far below what this machine reaches, where the limiter
    // must be what bounds the copy.
    const double limitedMBs = LimitedRebuild(kLimitMBs, kLimitTeeth);
    const double lowMBs = LimitedRebuild(kLowLimitMBs, kLowLimitTeeth);
    printf("rebuild at a %.0f MB/s limit: %.1f MB/s; at a %.0f MB/s limit: %.1f MB/s (%.2f of it)\n", kLimitMBs,
           limitedMBs, kLowLimitMBs, lowMBs, lowMBs / kLowLimitMBs);
    printf("target rebuild_vs_copy: %.2f (goal >= 0.7)\n", rebuildMBs / copyMBs);
    printf("target rebuild_limit: %.2f (goal <= 1.1)\n", limitedMBs / kLimitMBs);
    // Client writes during a rebuild need a real partner and the data path:
    // kav_io_bench measures them on a mirror pair.
}

} // namespace
