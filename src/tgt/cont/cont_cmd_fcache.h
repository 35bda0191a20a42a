// The manager's flash read-cache commands: FCACHE_SET_CONF (2238), its
// older form FCACHE_SET_CONF_2_013 (2214), FCACHE_DEV_USE_UPDATE (2215) and
// FCACHE_QUERY (2216). The records are checked here, whatever the
// length-check setting, before anything changes: more devices than a
// configuration holds, or a path without its terminator within its 64
// bytes, is refused with MOS_RC__INVALID; elements that lie outside the
// record, or a record shorter than its fixed part, with
// MOS_RC__INTERFACE_ERROR. Each reply is a buffer of its own.
#pragma once

#include "cont/cont_cmd.h"
#include "mos_types.h"

// The handler of a flash-cache command code; NULL for any other code.
ContCmdHandler contCmd_FindFcacheHandler(UINT32 code);
