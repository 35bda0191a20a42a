// TLS on a path. A path's socket stays a plain non-blocking socket driven by
// continuation steps: the TLS handle of the security layer works on memory
// buffers, and these steps feed it the ciphertext that arrives and send
// what it produces (at most NET_SEC__RAW_READ_SIZE bytes per raw read).
//
// A client path whose connection carries TLS parameters asks for TLS with a
// plain NEW_SSL_CON lead block; the server answers with a RESPONSE block
// (0x700 in the message-id word, the answer in the channel word): 65, after
// which both run the handshake and every further byte of the path, the
// client's NEW_CON block first, travels inside TLS; or 432 when its server
// half is plain. A server half in TLS mode takes plain paths by its policy.
//
// Sends on a TLS socket are serialised through the socket's secSendList
// (important tasks first): encryption and the send of its ciphertext are one
// unit. Receives are made by the path's one receive task.
#pragma once

#include "mit/mos_mit.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "usr/mos_net_addr.h"

#define NET_SEC__RAW_READ_SIZE 4096u
// Back-to-back PENDING answers to the encryption of one buffer.
#define MOS_SEC_MAX_IO_RETRY_NUM 3u

struct _NetSocket;
struct _Net;

// An instance's security from the security layer's configuration: both
// halves TLS on its context with the plain-path policy it allows, or both
// plain when its TLS is off.
void netSecConf_Init(NetSecConf *pConf);
void netSecConf_Reset(NetSecConf *pConf);
void netSecConf_ResetConParams(NetSecConParams *pConParams);

// A socket's TLS state, plain, with its lock and condition; destroyed with
// the socket (the handle freed).
void netSec_InitSocket(struct _NetSocket *pSock);
void netSec_DestroySocket(struct _NetSocket *pSock);

// TRUE when the server half of pNet takes a plain path from pPeer.
BOOL netSec_PlainPathAllowed(struct _Net *pNet, const NetAddress *pPeer);

// Continuation steps (the area's path names the connection and socket).
// The client's exchange after the TCP connect: MOS_RC__SUCCESS at once for
// a plain connection; else the TLS request, the server's answer (a refusal's
// code recorded in the connection's certificate record and returned), the
// handshake and the check of the server's certificate.
MOS_MIT__DEFINE_CALLBACK(netSec_Connect_CK);
// The server's exchange after a NEW_SSL_CON block: the acceptance, the
// handshake and the client's NEW_CON block read through TLS into the area.
// Without the security layer: the refusal (432), a 100 ms pause and
// MOS_RC__NOT_READY.
MOS_MIT__DEFINE_CALLBACK(netSec_SslAccept_CK);
// Encrypted send and receive of the area's transfer, for the socket steps.
MOS_MIT__DEFINE_CALLBACK(netSec_Send_CK);
MOS_MIT__DEFINE_CALLBACK(netSec_Recv_CK);
// After the socket's senders were aborted: waits until no task owns the
// encrypted sending, then frees the handle and makes the socket plain.
MOS_MIT__DEFINE_CALLBACK(netSec_Disconnect_CK);
