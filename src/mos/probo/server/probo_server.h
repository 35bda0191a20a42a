// The debug-query server: the runtime layer through which an outside tool
// reads the registered objects over TCP. Only the module's identity and the
// "no server" state are kept in this build; the listening server itself is
// not built, so a module that asks for it runs without one.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

typedef enum ProboExports_ModuleType : UINT32 {
    PROBO_EXPORTS_MODULE_TYPE__INI = 1,
    PROBO_EXPORTS_MODULE_TYPE__TGT = 2,
    PROBO_EXPORTS_MODULE_TYPE__RUD = 3,
    PROBO_EXPORTS_MODULE_TYPE__VOTER = 4,
    PROBO_EXPORTS_MODULE_TYPE__IXO = 5,
    PROBO_EXPORTS_MODULE_TYPE__UNKNOWN = 6, // no server is started
    PROBO_EXPORTS_MODULE_TYPE__INVALID = 0x0FFFFFFF,
} ProboExports_ModuleType;

#define PROBO_SERVER__DEFAULT_PORT 33443

typedef struct _ProboServer_InitParam {
    UINT32 module; // a ProboExports_ModuleType
    UINT16 proboPort;
} ProboServer_InitParam;

typedef struct _Probo_Server {
    UINT32 module;
    UINT16 proboPort;
    BOOL bThrdStarted; // the server thread runs
} Probo_Server;

// Keeps the module and port of pParam (NULL: UNKNOWN and 33443). Any module
// but UNKNOWN asks for the server, which this build cannot start: that is
// reported as an error line and start-up goes on. Always MOS_RC__SUCCESS.
Mos_RC proboServer_Init(const ProboServer_InitParam *pParam);
// Stops the server when it was started.
void proboServer_Destroy(void);
// The server record.
const Probo_Server *proboServer_Get(void);
UINT32 proboServer_GetModuleType(void);
