/*
 * Fixes the messaging scheduling method to the socket-race variant.
 */
#include "net/net.h"

NetMsgSchedType net_GetMsgSchedMethod(void)
{
    return NET_MSG_SCHED_METHOD__SOCKET_RACE;
}
