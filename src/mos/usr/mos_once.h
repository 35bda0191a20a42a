// Once objects: a module that several users start and stop shares one
// reference-counted initialiser; the first user's start runs the init
// routine, the last user's stop runs the destroy routine.
//
// All once objects of the process share one lock, held while a routine
// runs; a routine must therefore never start or stop a once object itself.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

typedef Mos_RC (*PMosOnce_InitFunc)(void);
typedef void (*PMosOnce_DestroyFunc)(void);

// Declared by its user with both routines set and ref 0.
typedef struct _MosOnce {
    PMosOnce_InitFunc pInitCK;
    PMosOnce_DestroyFunc pDestroyCK;
    UINT32 ref; // successful starts not yet matched by a stop
} MosOnce;

typedef struct _MosOnce_Layer {
    MosFastlock_Base lock;
} MosOnce_Layer;

extern MosOnce_Layer once_G;

// Creates the shared lock; pArg is not used. Always MOS_RC__SUCCESS.
Mos_RC mosOnceLayer_Create(void *pArg);
void mosOnceLayer_Destroy(void);

// The first start (ref 0) runs pInitCK and answers its result, counting the
// user only on MOS_RC__SUCCESS; later starts count one more user and answer
// MOS_RC__SUCCESS.
Mos_RC mosOnce_RunInit(MosOnce *pOnce);
// Drops one user; the last runs pDestroyCK. Stopping an object nobody
// started ends the process. Always MOS_RC__SUCCESS.
Mos_RC mosOnce_RunDestroy(MosOnce *pOnce);
