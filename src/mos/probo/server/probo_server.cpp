#include "probo/server/probo_server.h"

#include <cstring>

#include "usr/mos_trace.h"

static Probo_Server proboServer_G;

Mos_RC proboServer_Init(const ProboServer_InitParam *pParam)
{
    memset(&proboServer_G, 0, sizeof(proboServer_G));
    proboServer_G.module = pParam != nullptr ? pParam->module : PROBO_EXPORTS_MODULE_TYPE__UNKNOWN;
    proboServer_G.proboPort = pParam != nullptr ? pParam->proboPort : PROBO_SERVER__DEFAULT_PORT;
    if (proboServer_G.module != PROBO_EXPORTS_MODULE_TYPE__UNKNOWN) {
        // A server that cannot start never stops the component.
        MOS_ERROR(MOS_COMP_MOS, "Failed to create probo server thread.");
    }
    return MOS_RC__SUCCESS;
}

void proboServer_Destroy(void)
{
    proboServer_G.bThrdStarted = FALSE;
}

const Probo_Server *proboServer_Get(void)
{
    return &proboServer_G;
}

UINT32 proboServer_GetModuleType(void)
{
    return proboServer_G.module;
}
