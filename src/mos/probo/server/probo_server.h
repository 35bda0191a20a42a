// The debug-query server: the runtime layer through which an outside tool
// reads the registered objects over TCP (the wire is in
// probo/probo_exports.h). One OS thread listens and serves one client at a
// time; the protocol has no authentication, so the listener binds the
// loopback address unless the process names another one.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_os_thrd.h"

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
#define PROBO_SERVER__DEFAULT_PORT__VOTER 25600
#define PROBO_SERVER__DEFAULT_PORT__RUD 25620
#define PROBO_SERVER__DEFAULT_PORT__TGT 25640
#define PROBO_SERVER__DEFAULT_PORT__IXO 25660
// Bound when the process names no address: nothing beyond this host can
// reach a port that answers without authentication.
#define PROBO_SERVER__DEFAULT_LISTEN_ADDRESS "127.0.0.1"

typedef struct _ProboServer_InitParam {
    UINT32 module; // a ProboExports_ModuleType
    UINT16 proboPort;
    // Numeric address to listen on, kept by the caller for the life of the
    // server; NULL or empty means the default. "::" is every address of both
    // families, "0.0.0.0" every IPv4 address.
    const CHAR_A *pListenAddress;
} ProboServer_InitParam;

typedef struct _Probo_Server {
    ProboServer_InitParam initParams;
    MosOsThrd listenThrd;
    BOOL bThrdStarted;   // the thread runs until Destroy joins it
    // The next three under the server's socket lock: the thread publishes
    // its sockets here so that Destroy can shut them down, and never closes
    // one that Destroy may still shut down.
    int listenFd;        // -1 when not listening
    int clientFd;        // -1 when no client is served
    BOOL bStop;          // Destroy has begun
    BOOL bInitialized;   // the listener is open
} Probo_Server;

// Keeps the module, port and address of pParam (NULL: UNKNOWN, 33443 and the
// default address) and, unless the module is UNKNOWN, starts the server's
// thread; a thread that cannot start is traced and start-up goes on without
// the server. Always MOS_RC__SUCCESS.
Mos_RC proboServer_Init(const ProboServer_InitParam *pParam);
// Stops a started server: shuts the listener and the client being served,
// so that neither a blocked accept nor a silent client holds the stop, and
// joins the thread.
void proboServer_Destroy(void);
// The server record.
const Probo_Server *proboServer_Get(void);
UINT32 proboServer_GetModuleType(void);
