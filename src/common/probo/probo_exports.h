// The debug-query object types shared by every component of the cluster: the
// id each kind of inspectable object is registered under, and the size of the
// record its query callback fills. Both travel on the debug-query port, so the
// enumeration and the size table are generated from the one list below and
// never edited apart.
#pragma once

#include <array>
#include <cstddef>

#include "mos_types.h"

// X(id, name, query record size). The ids run from 1 without a gap. A size of
// 0 means no record size is fixed here: the type belongs to another component
// of the cluster, or its record is owned by a module that fixes it itself.
#define PROBO_EXPORTS_OBJ_TYPE_LIST(X) \
    X(1, START_DONT_USE, 0) \
    X(2, MOS_OS_THRD_LAYER, 48) \
    X(3, MOS_CPU_LAYER, 36) \
    X(4, MOS_OS_THRD, 32) \
    X(5, MOS_TIMERQ, 80) \
    X(6, MOS_HASH, 68) \
    X(7, MOS_ASYNC_IO, 24) \
    X(8, MOS_MEMPOOL, 56) \
    X(9, MOS_ASYNC_IO_FILE, 12) \
    X(10, MOS_UMT_SCHED_THRD, 96) \
    X(11, RSYSLOG_WRITER, 216) \
    X(12, MOS_BLOCKING, 44) \
    X(13, MOS_DYNAMIC_ARRARY, 48) \
    X(14, MOS_DYNAMIC_MEMPOOL, 60) \
    X(15, NET_PERF, 0) \
    X(16, NET_POLL, 28) \
    X(17, NET_PATH_MGR, 24) \
    X(18, NET_PATH, 232) \
    X(19, NET_CON, 656) \
    X(20, NET_CON_MNG, 8) \
    X(21, NET_RECV_GRP, 16) \
    X(22, NET_WORK_GRP, 36) \
    X(23, INI_RPC_LAYER, 0) \
    X(24, INI_RUD, 0) \
    X(25, INI_VOG_INSTANCE, 0) \
    X(26, RUD_TGT_MGR, 0) \
    X(27, RUD_TGT_TRAIN, 0) \
    X(28, RUD_MGR_OBJ, 0) \
    X(29, RUD_TGT, 0) \
    X(30, RUD_TGT_FCACHE_DEV, 0) \
    X(31, RUD_TGT_DEV, 0) \
    X(32, TGT_KALIVE, 32) \
    X(33, TGT_CON_MONITOR, 48) \
    X(34, TGT_IOH, 260) \
    X(35, TGT_RAID_LAYER, 8) \
    X(36, TGT_RAID_POOL, 52) \
    X(37, TGT_RCACHE, 144) \
    X(38, TGT_NET_BUF, 140) \
    X(39, TGT_FCACHE, 368) \
    X(40, TGT_FCACHE_DEV, 240) \
    X(41, TGT_STMP, 24) \
    X(42, TGT_ZMP, 16) \
    X(43, TGT_PERF_PARAMS, 44) \
    X(44, TGT_RUD, 24) \
    X(45, TGT_TGT, 88) \
    X(46, TGT_DEV, 408) \
    X(47, TGT_FILE, 400) \
    X(48, TGT_VOL, 40) \
    X(49, TGT_VTREE, 40) \
    X(50, TGT_HEAD, 8) \
    X(51, TGT_COMB, 96) \
    X(52, TGT_RAID, 72) \
    X(53, RUD_INI_MGR, 0) \
    X(54, RUD_INI, 0) \
    X(55, RUD_VOL_MGR, 0) \
    X(56, RUD_VOL, 0) \
    X(57, RUD_SNAP, 0) \
    X(58, RUD_VTREE, 0) \
    X(59, RUD_MULTIHEAD_MGR, 0) \
    X(60, RUD_MULTIHEAD, 0) \
    X(61, INI_NET_CHAN_LAYER, 0) \
    X(62, INI_NET_CHAN, 0) \
    X(63, INI_NET_CON, 0) \
    X(64, RUD_REP_TYPE, 0) \
    X(65, RUD_REP_EXTENT, 0) \
    X(66, RUD_REP_SUMMARY, 0) \
    X(67, CAP_MGR, 0) \
    X(68, CARPAD, 0) \
    X(69, RUD_MH_ROW_TIMER, 0) \
    X(70, INI_MAP_MH, 0) \
    X(71, INI_MAP_VOL, 0) \
    X(72, INI_MAP_TGT, 0) \
    X(73, INI_MAP_SCSI_INI, 0) \
    X(74, INI_MAP_VTREE, 0) \
    X(75, INI_MAP_ITL, 0) \
    X(76, VOTER, 0) \
    X(77, ACTOR, 0) \
    X(78, ACTOR_VOTER, 0) \
    X(79, SYNCER_SLAVE, 0) \
    X(80, SYNCER, 0) \
    X(81, RUD_FAILURE_DOMAIN_MGR, 0) \
    X(82, RUD_FAILURE_DOMAIN, 0) \
    X(83, RUD_STORAGE_POOL, 0) \
    X(84, RUD_SCSI_INITIATOR_MGR, 0) \
    X(85, RUD_SCSI_INITIATOR, 0) \
    X(86, RUD_USER_MGR, 0) \
    X(87, RUD_SESSION_MGR, 0) \
    X(88, RUD_LDAP_MGR, 0) \
    X(89, RUD_LDAP_GROUP_MGR, 0) \
    X(90, RUD_FAULT_SET, 0) \
    X(91, DIAG_COUNTERS_MOS, 64) \
    X(92, DIAG_COUNTERS_IO, 64) \
    X(93, DIAG_COUNTERS_NET, 64) \
    X(94, DIAG_COUNTERS_RUD, 64) \
    X(95, DIAG_COUNTERS_INI_DEV, 64) \
    X(96, DIAG_COUNTERS_T10DIF, 64) \
    X(97, DIAG_COUNTERS_CMATRIX, 64) \
    X(98, DIAG_COUNTERS_KAV, 64) \
    X(99, OSC_CNT_RUD_KAV_NETWORK_DISCONNECTIONS, 240) \
    X(100, OSC_CNT_RUD_KAV_NETWORK_FAILURES, 240) \
    X(101, OSC_CNT_VOG_RUD_NETWORK_DISCONNECTIONS, 240) \
    X(102, OSC_CNT_VOG_RUD_NETWORK_FAILURES, 240) \
    X(103, OSC_CNT_VOG_KAV_NETWORK_DISCONNECTIONS, 240) \
    X(104, OSC_CNT_VOG_KAV_NETWORK_FAILURES, 240) \
    X(105, OSC_CNT_KAV_KAV_NETWORK_DISCONNECTIONS, 240) \
    X(106, OSC_CNT_KAV_KAV_NETWORK_FAILURES, 240) \
    X(107, OSC_CNT_RUD_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(108, OSC_CNT_KAV_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(109, OSC_CNT_VOG_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(110, OSC_CNT_VOG_RUD_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(111, OSC_CNT_RUD_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(112, OSC_CNT_KAV_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(113, OSC_CNT_VOG_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(114, OSC_CNT_VOG_RUD_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, 240) \
    X(115, OSC_CNT_RUD_KAV_HIGH_LATENCY, 240) \
    X(116, OSC_CNT_KAV_KAV_HIGH_LATENCY, 240) \
    X(117, OSC_CNT_VOG_KAV_HIGH_LATENCY, 240) \
    X(118, OSC_CNT_VOG_RUD_HIGH_LATENCY, 240) \
    X(119, OSC_CNT_RUD_KAV_CRITICAL_LATENCY, 240) \
    X(120, OSC_CNT_KAV_KAV_CRITICAL_LATENCY, 240) \
    X(121, OSC_CNT_VOG_KAV_CRITICAL_LATENCY, 240) \
    X(122, OSC_CNT_VOG_RUD_CRITICAL_LATENCY, 240) \
    X(123, OSC_CNT_DEVICE_LONG_IO_OPERATIONS, 240) \
    X(124, OSC_CNT_DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS, 240) \
    X(125, OSC_CNT_KAV_DECOUPLED, 240) \
    X(126, OSC_CNT_KAV_CONFIGURATION_FAILURES, 240) \
    X(127, OSC_CNT_MEMORY_ALLOCATION_FAILURES, 240) \
    X(128, OSC_CNT_SOCKET_ALLOCATION_FAILURES, 240) \
    X(129, OSC_CNT_KAV_LONG_OPERATIONS, 240) \
    X(130, OSC_CNT_VOG_LONG_OPERATIONS, 240) \
    X(131, OSC_CNT_KAV_RECEIVE_BUFFER_ALLOCATION_FAILURES, 240) \
    X(132, OSC_CNT_KAV_NET_PAUSE_TOGGLE, 240) \
    X(133, MOS_UMT_CLASS, 352) \
    X(134, RUD_CMATRIX, 0) \
    X(135, MOS_MEMORY_TRACKER, 40) \
    X(136, MOS_UT_ENTRIES, 0) \
    X(137, MOS_UT_THRESH_FUNCS, 0) \
    X(138, MOS_UT_ACTION_FUNCS, 0) \
    X(139, MOS_CONTENTION_FASTLOCK, 93200) \
    X(140, MOS_CONTENTION_SEMAPHORE, 93200) \
    X(141, MOS_CONTENTION_COND_VAR, 93200) \
    X(142, MOS_CONTENTION_TIMER, 93200) \
    X(143, MOS_EXECUTION_STACK, 15900)

typedef enum ProboExports_ObjType : UINT32 {
#define PROBO_EXPORTS_OBJ_TYPE__ENUMERATOR(id, name, size) PROBO_EXPORTS_OBJ_TYPE__##name = (id),
    PROBO_EXPORTS_OBJ_TYPE_LIST(PROBO_EXPORTS_OBJ_TYPE__ENUMERATOR)
#undef PROBO_EXPORTS_OBJ_TYPE__ENUMERATOR
    // Ends the list of objects in a debug-query response.
    PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END = 0x0FFFFFF0,
    PROBO_EXPORTS_OBJ_TYPE__INVALID = 0x0FFFFFFF,
} ProboExports_ObjType;

static_assert(sizeof(ProboExports_ObjType) == 4, "object type ids travel as 32-bit words");

// One past the highest id of the list.
#define PROBO_EXPORTS_OBJ_TYPE__NUM (PROBO_EXPORTS_OBJ_TYPE__MOS_EXECUTION_STACK + 1)

// Query record size of each id (slot 0 is no type).
inline constexpr std::array<UINT32, PROBO_EXPORTS_OBJ_TYPE__NUM> PROBO_EXPORTS_OBJ_TYPE_QUERY_SIZES = [] {
    std::array<UINT32, PROBO_EXPORTS_OBJ_TYPE__NUM> sizes{};
#define PROBO_EXPORTS_OBJ_TYPE__SIZE(id, name, size) sizes[(id)] = (size);
    PROBO_EXPORTS_OBJ_TYPE_LIST(PROBO_EXPORTS_OBJ_TYPE__SIZE)
#undef PROBO_EXPORTS_OBJ_TYPE__SIZE
    return sizes;
}();

// The list must stay dense: a skipped or repeated id would shift every
// consumer's idea of which type a number means.
static_assert([] {
    UINT32 expected = 1;
#define PROBO_EXPORTS_OBJ_TYPE__DENSE(id, name, size) \
    if ((id) != expected++) {                       \
        return false;                               \
    }
    PROBO_EXPORTS_OBJ_TYPE_LIST(PROBO_EXPORTS_OBJ_TYPE__DENSE)
#undef PROBO_EXPORTS_OBJ_TYPE__DENSE
    return expected == PROBO_EXPORTS_OBJ_TYPE__NUM;
}());

// TRUE for an id that an object type may be registered under: a listed id
// other than the reserved first one; never one of the two markers.
constexpr BOOL proboExports_IsRegistrableObjType(UINT32 typeID)
{
    return typeID > PROBO_EXPORTS_OBJ_TYPE__START_DONT_USE && typeID < PROBO_EXPORTS_OBJ_TYPE__NUM;
}

// The query record size fixed for an id; 0 for an id with no fixed size and
// for any id outside the list.
constexpr UINT32 proboExports_ObjTypeQuerySize(UINT32 typeID)
{
    return typeID < PROBO_EXPORTS_OBJ_TYPE__NUM ? PROBO_EXPORTS_OBJ_TYPE_QUERY_SIZES[typeID] : 0;
}

// Length of one text argument of a debug command.
#define PROBO_EXPORTS__CONF_STR_SIZE 64

// One text argument of a debug command, zero-terminated within its 64 bytes.
typedef CHAR_A ProboConfStr[PROBO_EXPORTS__CONF_STR_SIZE];

// ---- Wire of the debug-query port -------------------------------------------
// TCP; every field is a 32-bit word in the host's byte order, no padding.
// A request is a header and a body whose first word is the request type; the
// reply is exactly the expected size the request names: the reply data, then
// 0xFF bytes up to that size, with no header of its own.

#define PROBO_EXPORTS__MESSAGE_MAGIC 0x8db9abdeu
// Bounds of a request's body: room for its type, and the largest body taken.
#define PROBO_EXPORTS__MESSAGE_MIN_SIZE 4u
#define PROBO_EXPORTS__MESSAGE_MAX_SIZE 1048576u
// The largest reply a client may ask for. The wire allows 4 GiB; a reply is
// built whole in memory and padded to the asked size, so a request above
// this is treated as malformed.
#define PROBO_EXPORTS__RESPONSE_MAX_SIZE (64u * 1024 * 1024)
#define PROBO_EXPORTS__CLIENT_RESPONSE_HEADER_SIZE 0
#define PROBO_EXPORTS__PAD_BYTE 0xFF
// Requests of type 4 name 1 to this many objects.
#define PROBO_EXPORTS__MAX_OBJECTS_PER_QUERY 10u
// Debug commands carry 0 to this many text arguments.
#define PROBO_EXPORTS_CMD__CONFIG_VECTOR_SIZE 5u

typedef enum ProboExports_RequestType : UINT32 {
    PROBO_EXPORTS_REQUEST_TYPE__QUERY_NUM_OF_OBJECT_IN_CLASS = 1,
    PROBO_EXPORTS_REQUEST_TYPE__QUERY_ALL_OBJECTS_IN_CLASS = 2,
    PROBO_EXPORTS_REQUEST_TYPE__QUERY_MODULE_ID = 3,
    PROBO_EXPORTS_REQUEST_TYPE__QUERY_OBJECTS = 4,
    PROBO_EXPORTS_REQUEST_TYPE__CRASH_MODULE = 5,
    PROBO_EXPORTS_REQUEST_TYPE__SPECIAL_COM = 6,
    PROBO_EXPORTS_REQUEST_TYPE__INVALID_REQUEST = 0x0FFFFFFF,
} ProboExports_RequestType;

// The protocol's own answers (not Mos_RC).
typedef enum ProboExports_RC : UINT32 {
    PROBO_EXPORTS_RC__SUCCESS = 1,
    PROBO_EXPORTS_RC__ERROR = 1,
    PROBO_EXPORTS_RC__UNKNOWN_CMD = 2,
    PROBO_EXPORTS_RC__INSUFFICIENT_RESPONSE_BUFFER = 3,
    PROBO_EXPORTS_RC__ILLEGAL_OBJECT_TYPE = 4,
    PROBO_EXPORTS_RC__NO_RESOURCES = 5,
    PROBO_EXPORTS_RC__ILLEGAL_OBJECT_NUMBER = 6,
} ProboExports_RC;

// Passed through to an object type's debug hook unread.
typedef enum ProboExports_SpecialComType : UINT32 {
    PROBO_EXPORTS_SPECIAL_COM_TYPE__DUMP_OBJ = 1,
    PROBO_EXPORTS_SPECIAL_COM_TYPE__CONFIG_OBJ = 2,
    PROBO_EXPORTS_SPECIAL_COM_TYPE__INVALID = 0x0FFFFFFF,
} ProboExports_SpecialComType;

typedef struct _ProboExports_MsgHeader {
    UINT32 magic;                 // PROBO_EXPORTS__MESSAGE_MAGIC
    UINT32 bodySize;              // bytes after the header
    UINT32 expectedResponseSize;  // bytes of the reply
} MOS_PACKED ProboExports_MsgHeader;
static_assert(sizeof(ProboExports_MsgHeader) == 12);
static_assert(offsetof(ProboExports_MsgHeader, bodySize) == 4);
static_assert(offsetof(ProboExports_MsgHeader, expectedResponseSize) == 8);

// Precedes each object's record in a reply; with type RESPONSE_END, index
// the number of objects sent and raw size 0 it ends the list.
typedef struct _ProboExports_ObjHeader {
    UINT32 objType;
    UINT32 objIndex;
    UINT32 rawSize;
} MOS_PACKED ProboExports_ObjHeader;
#define PROBO_EXPORTS__OBJECT_HEADER__SIZE 12u
static_assert(sizeof(ProboExports_ObjHeader) == PROBO_EXPORTS__OBJECT_HEADER__SIZE);
static_assert(offsetof(ProboExports_ObjHeader, objIndex) == 4);
static_assert(offsetof(ProboExports_ObjHeader, rawSize) == 8);

// Body offsets of the fields after the request type.
#define PROBO_EXPORTS__BODY_OBJ_TYPE_OFFSET 4u        // types 1 and 2
#define PROBO_EXPORTS__BODY_NUM_OF_OBJECTS_OFFSET 4u  // type 4
#define PROBO_EXPORTS__BODY_OBJECT_PAIRS_OFFSET 8u    // type 4: {type, index} pairs
#define PROBO_EXPORTS__BODY_OBJECT_PAIR_SIZE 8u
#define PROBO_EXPORTS__BODY_SPECIAL_COM_OFFSET 4u     // type 6
#define PROBO_EXPORTS__BODY_SPECIAL_TYPE_OFFSET 8u
#define PROBO_EXPORTS__BODY_SPECIAL_INDEX_OFFSET 12u
#define PROBO_EXPORTS__BODY_SPECIAL_ARGC_OFFSET 16u
#define PROBO_EXPORTS__BODY_SPECIAL_ARGS_OFFSET 20u
static_assert(PROBO_EXPORTS__BODY_SPECIAL_ARGS_OFFSET +
                  PROBO_EXPORTS_CMD__CONFIG_VECTOR_SIZE * PROBO_EXPORTS__CONF_STR_SIZE == 340);

// The record size of an object type on the wire: its row of the table, 0 for
// an id outside it.
constexpr UINT32 proboExports_CalcRawSizeOfObject(UINT32 objectType)
{
    return proboExports_ObjTypeQuerySize(objectType);
}

// The body length of a request type (numOfObjects counts the pairs of type
// 4); 0 for a type that has no rule.
constexpr UINT64 proboExports_CalcSizeOfCmd(UINT32 commandType, UINT32 numOfObjects)
{
    switch (commandType) {
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_NUM_OF_OBJECT_IN_CLASS:
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_ALL_OBJECTS_IN_CLASS:
        return 8;
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_MODULE_ID:
    case PROBO_EXPORTS_REQUEST_TYPE__CRASH_MODULE:
        return 4;
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_OBJECTS:
        return PROBO_EXPORTS__BODY_OBJECT_PAIRS_OFFSET + (UINT64)PROBO_EXPORTS__BODY_OBJECT_PAIR_SIZE * numOfObjects;
    case PROBO_EXPORTS_REQUEST_TYPE__SPECIAL_COM:
        return PROBO_EXPORTS__BODY_SPECIAL_ARGS_OFFSET +
               PROBO_EXPORTS_CMD__CONFIG_VECTOR_SIZE * PROBO_EXPORTS__CONF_STR_SIZE;
    default:
        return 0;
    }
}

// The smallest expected size that a reply of commandType fits in. For type 2
// pObjectTypes[0] is the type and numOfObjects the objects it has; for type 4
// pObjectTypes lists the numOfObjects requested types. 0 for a type that has
// no rule. 64-bit, so that no count can wrap it.
constexpr UINT64 proboExports_CalcSizeOfResponse(UINT32 commandType, const UINT32 *pObjectTypes, UINT32 numOfObjects)
{
    switch (commandType) {
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_NUM_OF_OBJECT_IN_CLASS:
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_MODULE_ID:
        return 8;
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_ALL_OBJECTS_IN_CLASS:
        return 8 + PROBO_EXPORTS__OBJECT_HEADER__SIZE +
               (UINT64)numOfObjects * (PROBO_EXPORTS__OBJECT_HEADER__SIZE + proboExports_CalcRawSizeOfObject(pObjectTypes[0]));
    case PROBO_EXPORTS_REQUEST_TYPE__QUERY_OBJECTS: {
        UINT64 size = 4 + PROBO_EXPORTS__OBJECT_HEADER__SIZE;
        for (UINT32 i = 0; i < numOfObjects; i++) {
            size += PROBO_EXPORTS__OBJECT_HEADER__SIZE + proboExports_CalcRawSizeOfObject(pObjectTypes[i]);
        }
        return size;
    }
    case PROBO_EXPORTS_REQUEST_TYPE__CRASH_MODULE:
    case PROBO_EXPORTS_REQUEST_TYPE__SPECIAL_COM:
        return 4;
    default:
        return 0;
    }
}
