// The command FIFO: an optional named pipe through which another process on
// the machine stops the component by writing "SHUTDOWN" into it. A reader
// OS thread of its own creates the pipe, reads one command per read and
// removes the pipe when it is told "STOP".
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_os_thrd.h"

#define MOS_FIFO__DEFAULT_FILE_NAME "./.mos.fifo"
#define MOS_FIFO__FILE_NAME_SIZE 256
// Slot of one command word in fifoCmdArray_G.
#define MOS_FIFO__CMD_SIZE 32
// One read is one command: longer input is cut into several (unknown) ones.
#define MOS_FIFO__READ_SIZE (MOS_FIFO__CMD_SIZE - 1)
// Removing an old file at the path is tried this often, a second apart.
#define MOS_FIFO__REMOVE_ATTEMPTS 3

typedef enum MosFifo_Type : UINT32 {
    MOS_FIFO_TYPE__UNKNOWN = 0,
    MOS_FIFO_TYPE__SHUTDOWN = 1,
    MOS_FIFO_TYPE__STOP = 2,
    MOS_FIFO_TYPE__LAST = 3,
} MosFifo_Type;

// The command word of each type: "UNKNOWN", "SHUTDOWN", "STOP".
extern const CHAR_A fifoCmdArray_G[MOS_FIFO_TYPE__LAST][MOS_FIFO__CMD_SIZE];

typedef struct _MosFifo_InitParams {
    BOOL bIsEnabled;
    const CHAR_A *pFifoFileName; // relative paths are taken from the working directory
} MosFifo_InitParams;

typedef struct _MosFifoLayer {
    CHAR_A fifoFileName[MOS_FIFO__FILE_NAME_SIZE];
    MosOsThrd fifoThrd;
    BOOL bInit;       // the reader thread was started and not yet stopped
    BOOL bStopAsked;  // atomic: the layer is being stopped
    BOOL bThrdEnded;  // atomic: the reader thread has left its loop for good
} MosFifoLayer;

extern MosFifoLayer mosFifoLayer_G;

// Starts the reader thread when pParams asks for it (NULL or bIsEnabled
// FALSE: nothing, MOS_RC__SUCCESS). MOS_RC__INVALID for a path that does not
// fit MOS_FIFO__FILE_NAME_SIZE; otherwise the thread creation's result. The
// OS-thread layer must be up.
Mos_RC mosFifoLayer_Create(const MosFifo_InitParams *pParams);
// Stops the reader thread and waits for it; the FIFO file is removed by the
// thread. Returns also when the thread never got as far as the FIFO.
void mosFifoLayer_Destroy(void);

// The command that strLen bytes of input spell: an exact, case-sensitive
// match of a command word, optionally followed by one line feed.
MosFifo_Type mosFifo_ParseFifoInput(const CHAR_A *pInputStr, UINT32 strLen);
// Writes pCmd (without terminator) into the FIFO at pFifoFileName, which must
// exist, be a FIFO and have a reader: MOS_RC__SUCCESS when all bytes went
// in, MOS_RC__CLOSED when there is no such FIFO or nobody reads it,
// MOS_RC__ERROR when the write fell short.
Mos_RC mosFifo_WriteToFifo(const CHAR_A *pFifoFileName, const CHAR_A *pCmd);
// The reader thread's body; pArg is the FIFO's path.
void mosFifo_MainFifoHandlerThread(void *pArg);
