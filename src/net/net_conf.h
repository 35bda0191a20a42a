// Settings of one messaging instance. The data server fills them from its key
// table ("tgt_net__*") and hands the record to the instance as it stands; the
// work group, poll thread, path loops, keep-alive and sockets read them.
#pragma once

#include "mos_types.h"
#include "usr/security/mos_ssl_params.h"

// Security of a path, plain unless a side asks for TLS.
enum NetSecModeType : UINT32 {
    NET_SEC_MODE__UNSECURE = 0,
    NET_SEC_MODE__SECURE_SSL = 1,
    NET_SEC_MODE__LAST = 2,
};

enum NetSecServerPolicy : UINT32 {
    NET_SEC_SERVER_POLICY__SOCKET = 0,               // plain paths refused while the server runs TLS
    NET_SEC_SERVER_POLICY__ALLOW_UNSECURE = 1,       // plain paths accepted
    NET_SEC_SERVER_POLICY__ALLOW_LOCAL_UNSECURE = 2, // plain paths accepted from the local host only
};


struct NetSecConParams {
    NetSecModeType secMode;
    NetSecServerPolicy serverSecPolicy;
    MosSslSessionParams protoParams;
};
typedef NetSecConParams *PNetSecConParams;

struct NetSecConf {
    NetSecConParams serverParams;
    NetSecConParams clientParams;
};
typedef NetSecConf *PNetSecConf;

constexpr UINT64 NET_DEF_NUM_RCV_BUF_ALLOC_WAIT_MS = 1000;
constexpr UINT64 NET_POLL__DEF_TIMEOUT = 250;
constexpr UINT64 NET_MIN_NUM_OF_RECV_MSGS = 1000;
constexpr UINT64 NET_MAX_NUM_OF_RECV_MSGS = 10000;

// Field order is the instance's; fields without a key carry the value the
// data server gives them (0 means "the layer's default" where noted).
struct NetConfParam {
    UINT64 quickAck;                   // TCP quick-ack mode, 0..2
    UINT64 sendTimeout;                // timer queue of RPC time-outs
    UINT64 connectTimeoutQ;            // timer queue of connect time-outs
    UINT64 connectRetriesNum;          // connect retries of a client path
    UINT64 sendBufferInKb;             // 0: system default
    UINT64 recvBufferInKb;             // 0: system default
    UINT64 kaRcvcQuiteSocketTimeoutMs; // receive idle threshold; 0 means 2000
    UINT64 kaSndQuiteSocketTimeoutMs;  // send idle threshold; 0 means 6000
    UINT64 kaSndFrequency;             // keep-alives per receive threshold; 0 means 4
    UINT64 breakDoIOLoop;              // I/O loop iterations of a socket step
    UINT64 allocRcvBufferWaitMillis;   // how long a frame waits for receive buffers
    BOOL bUseYield;
    BOOL bUseKeepalive;
    UINT64 breakRcvLoop;               // frames per run of the receive task
    BOOL bPollTimers;                  // the poll thread drives the timer queues
    UINT64 pollMicroDelay;
    UINT64 pollDelayCount;
    UINT64 pollCpu;                    // 4294967295: no binding
    UINT64 pollTimeout;                // poll wait in ms
    UINT64 pollWorkers;                // active network workers
    BOOL bUseSeparateSched;
    UINT64 maxNumOfWorkers;
    BOOL bImportantUmt;
    BOOL bUseLoopbackFastpath;
    UINT64 maxRcvMsg;                  // records of the received-message pool
    UINT64 maxPrioritySends;           // messages a path serves in a row
    BOOL bCrashOnSendTimeout;
    UINT64 maxPathlessConsPerAddr;     // server connections without paths one peer address keeps; 0: 256
    NetSecConf securityParams;         // all plain unless set
    // Bounds the messaging layer adds (0: its default).
    UINT64 handshakeTimeoutMs;         // an accepted socket's wait for its connection frame
    UINT64 orphanConGraceMs;           // a server connection left without paths
    UINT64 rcvGroupMaxDataLen;         // largest payload a receive group takes
};
typedef NetConfParam *PNetConfParam;
