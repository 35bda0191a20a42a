#include "net/net_probo.h"

#include <cstring>

#include "mos_assert.h"
#include "net/net_poll.h"
#include "net/net_work_group.h"

NetProbo netProbo_g;
NetProbo *pNetProbo_g = nullptr;

void netProbo_Register(void)
{
    MOS_ASSERT(!(pNetProbo_g != nullptr));
    memset(static_cast<void *>(&netProbo_g), 0, sizeof(netProbo_g));
    mosObjType_RegObjType(&netProbo_g.workGrpObjType, netWorkGroup_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__NET_WORK_GRP, sizeof(NetWorkGroupQuery));
    mosObjType_RegObjType(&netProbo_g.pollType, netPoll_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__NET_POLL,
                          sizeof(NetPollQuery));
    pNetProbo_g = &netProbo_g;
}

void netProbo_Unregister(void)
{
    MOS_ASSERT(pNetProbo_g != nullptr);
    mosObjType_UnregObjType(&netProbo_g.pollType);
    mosObjType_UnregObjType(&netProbo_g.workGrpObjType);
    pNetProbo_g = nullptr;
}

NetProbo *netProbo_GetTypes(void)
{
    MOS_ASSERT(pNetProbo_g != nullptr);
    return pNetProbo_g;
}
