/*
 * Publishes one process-wide table of debug-query types, each tying a query callback to the size
 * of its record. Registration fills the table and then sets pNetProbo_g, which the other two
 * functions assert on, so it must come first.
 */
#include "net/net_probo.h"

#include <cstring>

#include "mos_assert.h"
#include "net/net_con_manager.h"
#include "net/net_path.h"
#include "net/net_path_mgr.h"
#include "net/net_poll.h"
#include "net/net_work_group.h"

NetProbo netProbo_g;
NetProbo *pNetProbo_g = nullptr;

void netProbo_Register(void)
{
    MOS_ASSERT(!(pNetProbo_g != nullptr));
    // Types left over from an earlier register and unregister round are wiped here, so each round
    // starts from zeroed entries.
    memset(static_cast<void *>(&netProbo_g), 0, sizeof(netProbo_g));
    mosObjType_RegObjType(&netProbo_g.workGrpObjType, netWorkGroup_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__NET_WORK_GRP, sizeof(NetWorkGroupQuery));
    mosObjType_RegObjType(&netProbo_g.pollType, netPoll_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__NET_POLL,
                          sizeof(NetPollQuery));
    mosObjType_RegObjType(&netProbo_g.pathMgrObjType, netPathMgr_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__NET_PATH_MGR, sizeof(NetPathMgr_Query));
    mosObjType_RegObjType(&netProbo_g.conMngObjType, netConManager_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__NET_CON_MNG, sizeof(NetConManagerQuery));
    mosObjType_RegObjType(&netProbo_g.pathObjType, netPath_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__NET_PATH,
                          sizeof(NetPath_Query));
    // Set last, so that netProbo_GetTypes cannot return the table while types are still being
    // registered.
    pNetProbo_g = &netProbo_g;
}

void netProbo_Unregister(void)
{
    MOS_ASSERT(pNetProbo_g != nullptr);
    mosObjType_UnregObjType(&netProbo_g.pathObjType);
    mosObjType_UnregObjType(&netProbo_g.conMngObjType);
    mosObjType_UnregObjType(&netProbo_g.pathMgrObjType);
    mosObjType_UnregObjType(&netProbo_g.pollType);
    mosObjType_UnregObjType(&netProbo_g.workGrpObjType);
    // With the pointer null again, netProbo_Register passes its assertion and may run once more.
    pNetProbo_g = nullptr;
}

NetProbo *netProbo_GetTypes(void)
{
    MOS_ASSERT(pNetProbo_g != nullptr);
    return pNetProbo_g;
}
