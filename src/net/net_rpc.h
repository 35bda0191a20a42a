// RPC: requests with a reply time-out, notifications and replies.
//
// A request is entered in the instance's pending-request table under its
// message id together with the connection it is sent on, and guarded by a
// timer on one of the fixed timer queues. Whoever takes it out of the table
// completes it: the reply (only when it comes back on that same connection:
// message ids are sequential, so any other peer could name a pending id),
// the time-out, or a failed send. The others find nothing and step back.
//
// The message's lock orders the time-out, the send completion and the reply.
// A synchronous sender is released exactly twice for a request (end of the
// send phase, end of the reply phase) and once for a notification or reply;
// an asynchronous one gets its completion queued on a receive group.
#pragma once

#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "net/net.h"
#include "net/net_msg.h"

// The hand-over: netRpc_ConSendMsg unless replaced (tests put an in-memory
// wire in its place).
void netRpc_SetConSendFunc(PNet pNet, PNetConSendMsgFunc pFunc);
// Hands a message to its connection: the frame's words from the request
// part, the channel number of the peer (0 when privileged), and the send's
// end reported through netRpc_SendDone.
BOOL netRpc_ConSendMsg(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bHead, BOOL bPrivilegedSend);

// ---- Sending -------------------------------------------------------------------
// A request on the instance's time-out queue, or on sendTimeout. MOS_RC__ERROR
// when not accepted; blocking: the message's result; else MOS_RC__SUCCESS.
Mos_RC netRpc_SendRequest(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock);
Mos_RC netRpc_SendRequestWithTO(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock, MosTimerQ_ID sendTimeout);
Mos_RC netRpc_SendPrivilegedRequest(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock);
Mos_RC netRPC_SendPrivilegedRequestWithTO(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock,
                                          MosTimerQ_ID sendTimeout);
// A notification (or reply), privileged.
Mos_RC netRpc_SendNotification(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock);
// A reply, privileged and at the head of the queue; once per reply object.
Mos_RC netRpc_SendResponse(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock);
// Waits for a synchronous request sent without blocking; its result.
Mos_RC netRpc_WaitForResponse(PNet pNet, PNetRpcMsg pMsg);

// ---- Called by the connection layer and the timers -------------------------------
// The end of an accepted message's send task with its result.
void netRpc_SendDone(PNetRpcMsg pMsg, Mos_RC sendRc);
// A reply frame arrived on hCon. TRUE when it completed a pending request;
// FALSE when none was pending on that connection (it timed out, the id is
// unknown, or it was sent on another connection): the reply's buffers go
// back through its group's free callback. The reply's vector is emptied
// either way. bCountLinger: slow replies are counted (not on connections to
// the installation agent).
BOOL netRpc_RecvResponse(PNet pNet, HNetCon hCon, PNetRpcData pRes, UINT32 msgId, BOOL bCountLinger);
// Callback of a request's timerReq.
void netRpc_TimerExpired(MosAsyncObj *pAsyncObj);
// Takes the request out of the pending table and disarms its timer,
// waiting for a callback that runs now. TRUE when it was still pending (the
// caller completes it). The caller holds no message lock.
BOOL netRpc_AbortTimer(PNetRpcMsg pMsg);
// Requests waiting for replies.
UINT64 netRpc_GetNumOfPending(PNet pNet);
