// Shared by the files of the path (net_path.cpp: the record, the frame
// exchange and the receive and send loops; net_path_start.cpp: the accepting
// and the connecting side up to the receive loop); no other module uses them.
#pragma once

#include "net/net_frame.h"
#include "net/net_path.h"
#include "usr/mos_trace.h"

#define NET_PATH__TRACE(pPath, freq, fmt, ...)                                                                  \
    MOS_TRACE(MOS_COMP_NET, freq, "path %p %s: " fmt, (void *)(pPath), PATH_CON_TYPE__STRINGS((pPath)->conType) \
              __VA_OPT__(, ) __VA_ARGS__)

// The frame lead block kept in a task's area.
Socket_ExtendedHeader *netPath_AreaExt(Net_MitArea *pArea);
// Receives one lead block into the area outside the receive loop.
MOS_MIT__DEFINE_CALLBACK(netPath_RecvMsg_CK);
// Sends the lead block built in the area (a control frame).
MOS_MIT__DEFINE_CALLBACK(netPath_SendMsg_CK);
