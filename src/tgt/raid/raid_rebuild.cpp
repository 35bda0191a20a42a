// Forward and maintenance rebuild: the primary copies every dirty range of
// the comb to its partner, resp. to the maintenance holder.
#include "cont/cont.h"
#include "raid/raid.h"
#include "raid/raid_copy_intern.h"
#include "usr/mos_trace.h"

// Both walk the dirty-region logs with the range finder of the dirty-region
// exchange, which is not in this tree yet: until it is, a queued rebuild
// ends in COPY_ERROR at once, so that the manager hears of it.
void raidRebuild_Start(Cont *pCont, RaidComb *pComb)
{
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild comb %lx: no range finder (dit)", pComb->combId);
    raidRebuild_UpdateRebuildStatus(pCont, pComb, FALSE);
    raidCopy_GiveTokens(pComb, RAID_COMB__COPY_TOKENS, TRUE);
}

void raidMaintRebuild_Start(Cont *pCont, RaidComb *pComb)
{
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "MaintRebuild comb %lx: no range finder (dit)", pComb->combId);
    raidMaintRebuild_UpdateRebuildStatus(pCont, pComb, FALSE);
    raidCopy_GiveTokens(pComb, RAID_COMB__COPY_TOKENS, TRUE);
}
