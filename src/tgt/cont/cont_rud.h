// The manager link of the root object. Registration, the keep-alive and the
// repository file build on it; what the start-up needs of it is the count
// of completed start-up steps, which the manager can ask for.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// The value of ContRud.stage once the start-up has finished.
#define CONT_RUD__STAGE_DONE 100

// The repository file: one 512-byte block at offset 0 holding this text and
// a NUL; the file is named by tgt_rep__name, this when the key is empty.
#define CONT_RUD__REP_DEFAULT_NAME "rep_tgt.txt"
#define CONT_RUD__REP_BLOCK_SIZE 512u

typedef struct _ContRud {
    UINT64 tgtId;        // own server id, 0 until a registration names it
    UINT64 rudId;        // the registered manager's id, 0 until then
    UINT32 stage;        // start-up steps done; CONT_RUD__STAGE_DONE at the end
} ContRud;

struct _Cont;
// The ids kept in the repository file: MOS_RC__SUCCESS with both; the
// open's result (MOS_RC__NOT_FOUND for a missing file) when it cannot be
// opened; MOS_RC__NO_RESULTS_RETURNED when it cannot be read, holds no NUL
// in its first 512 bytes or no "rudId=%lx,tgtId=%lx" text.
Mos_RC contRud_ReadValuesFromRepository(struct _Cont *pCont, UINT64 *pTgtId, UINT64 *pRudId);
// The repository file's name: tgt_rep__name, or the default when it is empty.
const CHAR_A *contRud_GetRepName(void);
// Parses a repository block of len bytes (len <= 512); the same results as
// the read.
Mos_RC contRud_ParseRepository(const CHAR_A *pBlock, UINT32 len, UINT64 *pTgtId, UINT64 *pRudId);
