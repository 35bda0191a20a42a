// The data server's uthread classes: the shared classes of every component
// (types 0 to 24) followed by the server's own (types 25 to 53). Classes that
// no code of this server starts keep their numbers so that the others keep
// theirs.
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_class.h"

#define MOS_UMT_CLASS_TYPE_TABLE(X)             \
    X(TGT_SERVICE_INIT)                         \
    X(TGT_SHUTDOWN)                             \
    X(TGT_ADD_DEVICE)                           \
    X(TGT_ADD_COMB)                             \
    X(TGT_ZERO_FREE_METADATA)                   \
    X(TGT_DISK_TEST)                            \
    X(TGT_NET_TEST)                             \
    X(TGT_WATCHDOG_FREQ)                        \
    X(TGT_WATCHDOG_RARE)                        \
    X(TGT_WATCHDOG_DEV)                         \
    X(TGT_WATCHDOG_STUCK)                       \
    X(TGT_KEEP_ALIVE)                           \
    X(TGT_RCACHE_UPDATE_RUD)                    \
    X(TGT_RCACHE_PURGE)                         \
    X(TGT_RCACHE_CHANGE_SIZE)                   \
    X(TGT_RAID_SYNC_POOL)                       \
    X(TGT_WORKER_POOL)                          \
    X(TGT_BACKGROUND_SCAN)                      \
    X(UTIL_TGT_TEST)                            \
    X(UTIL_TGT_IO_GENERATOR)                    \
    X(TGT_FCACHE)                               \
    X(TGT_CON_MONITOR)                          \
    X(TGT_UNITTEST)                             \
    X(TGT_CFG)                                  \
    X(TGT_SYNC_CHANNEL)                         \
    X(TGT_METADATA_POLLER)                      \
    X(TGT_PHY_DEV_PATH)                         \
    X(TGT_CONT_DEV_MNGR_VALIDATE_DEV_HEADER)    \
    X(TGT_REM_DEV)

typedef enum MosUmtClassType : UINT32 {
    // Placed so that the server's first class follows the shared ones.
    MOS_UMT_CLASS_TYPE__TGT_BEFORE_FIRST = MOS_UMT_CLASS_TYPE__COMMON_LAST - 1,
    MOS_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
    MOS_UMT_CLASS_TYPE__LAST
} MosUmtClassType;
static_assert(MOS_UMT_CLASS_TYPE__TGT_SERVICE_INIT == 25);
static_assert(MOS_UMT_CLASS_TYPE__TGT_REM_DEV == 53);
#define TGT_UMT__NUM_CLASSES ((UINT32)MOS_UMT_CLASS_TYPE__LAST)
static_assert(TGT_UMT__NUM_CLASSES == 54);

// The class names by type, and the ids the class manager handed out for them.
extern const MosUmt_ClassAttr classAttrArray_G[TGT_UMT__NUM_CLASSES];
extern MosUmtClassId classIdArray_G[TGT_UMT__NUM_CLASSES];

// The class-init callback of the uthread manager: registers the 54 classes
// and installs tgt_GetUmtClassId as the getter of shared code.
void tgt_UmtClassInit(void);
// The id of a class type; a type of 54 or more, or one whose id is not
// valid (classes not registered yet), ends the process.
MosUmtClassId tgt_GetUmtClassId(UINT32 classType);
