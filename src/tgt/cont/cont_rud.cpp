#include "cont/cont_rud.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_file.h"

const CHAR_A *contRud_GetRepName(void)
{
    return tgtInitParam_G.repName[0] != '\0' ? tgtInitParam_G.repName : CONT_RUD__REP_DEFAULT_NAME;
}

Mos_RC contRud_ParseRepository(const CHAR_A *pBlock, UINT32 len, UINT64 *pTgtId, UINT64 *pRudId)
{
    if (len > CONT_RUD__REP_BLOCK_SIZE || memchr(pBlock, '\0', len) == nullptr) {
        return MOS_RC__NO_RESULTS_RETURNED;
    }
    UINT64 rudId = 0;
    UINT64 tgtId = 0;
    int consumed = -1;
    if (sscanf(pBlock, "rudId=%" SCNx64 ",tgtId=%" SCNx64 "%n", &rudId, &tgtId, &consumed) != 2 || consumed < 0) {
        return MOS_RC__NO_RESULTS_RETURNED;
    }
    *pRudId = rudId;
    *pTgtId = tgtId;
    return MOS_RC__SUCCESS;
}

Mos_RC contRud_ReadValuesFromRepository(struct _Cont *, UINT64 *pTgtId, UINT64 *pRudId)
{
    FILE *pFile = mos_FullFileNameOpen(contRud_GetRepName(), FALSE);
    if (pFile == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    // One more byte than the block, always zero: the text of a shorter file
    // ends at its size.
    CHAR_A block[CONT_RUD__REP_BLOCK_SIZE + 1] = {};
    UINT64 len = CONT_RUD__REP_BLOCK_SIZE;
    const Mos_RC readRc = mos_FileRead(pFile, block, &len);
    mos_FileClose(pFile);
    if (readRc != MOS_RC__SUCCESS) {
        return MOS_RC__NO_RESULTS_RETURNED;
    }
    const UINT32 textLen = len < CONT_RUD__REP_BLOCK_SIZE ? (UINT32)len + 1 : CONT_RUD__REP_BLOCK_SIZE;
    return contRud_ParseRepository(block, textLen, pTgtId, pRudId);
}
