// The manager link of the root object. Registration, the keep-alive and the
// repository file build on it; what the start-up needs of it is the count
// of completed start-up steps, which the manager can ask for.
#pragma once

#include "mos_types.h"

// The value of ContRud.stage once the start-up has finished.
#define CONT_RUD__STAGE_DONE 100

typedef struct _ContRud {
    UINT64 tgtId;        // own server id, 0 until a registration names it
    UINT32 stage;        // start-up steps done; CONT_RUD__STAGE_DONE at the end
} ContRud;
