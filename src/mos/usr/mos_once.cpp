/*
 * Runs a module's start and stop routines under one global lock, so a second user starting at the
 * same moment waits until the first start has finished.
 */
#include "usr/mos_once.h"

#include "mos_assert.h"

#define MOS_ONCE__LOCK_ID 0x0CE

MosOnce_Layer once_G;

Mos_RC mosOnceLayer_Create(void * /*pArg*/)
{
    mosFastlock_Create(&once_G.lock, MOS_ONCE__LOCK_ID);
    return MOS_RC__SUCCESS;
}

void mosOnceLayer_Destroy(void)
{
    mosFastlock_Destroy(&once_G.lock);
}

Mos_RC mosOnce_RunInit(MosOnce *pOnce)
{
    MosFastlockGuard guard(&once_G.lock);
    if (pOnce->ref > 0) {
        pOnce->ref++;
        return MOS_RC__SUCCESS;
    }
    const Mos_RC rc = pOnce->pInitCK();
    // A failed start leaves ref at 0, so the next caller runs pInitCK again.
    if (rc == MOS_RC__SUCCESS) {
        pOnce->ref = 1;
    }
    return rc;
}

Mos_RC mosOnce_RunDestroy(MosOnce *pOnce)
{
    MosFastlockGuard guard(&once_G.lock);
    MOS_ASSERT_DESC(pOnce->ref != 0, "pOnce->ref != 0");
    pOnce->ref--;
    if (pOnce->ref == 0) {
        pOnce->pDestroyCK();
    }
    return MOS_RC__SUCCESS;
}
