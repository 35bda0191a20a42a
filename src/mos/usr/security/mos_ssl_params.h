// What a messaging socket hands the TLS handle layer when it secures a
// socket; kept free of the library's headers so that messaging's settings
// can carry it.
#pragma once

#include "mos_types.h"

typedef struct _MosSecurityCertOpaque *PMosSecurityCertOpaque;

// TLS parameters of one session: the security layer's context and an
// optional record receiving the result of the peer certificate check.
struct MosSslSessionParams {
    UINT64 sslContextId;                 // MosSslContextIdType
    PMosSecurityCertOpaque pPeerCertOpq; // NULL: the outcome is not kept
};
