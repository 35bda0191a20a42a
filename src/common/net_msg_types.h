// Message types of the cluster: the enumerations of the catalogue in
// net_gen/net_msg_types_list.h, and the lookups by which the management
// components route a type to a worker group, decide which role may send it,
// show it on the command line and tell which version introduced it. The data
// server itself only dispatches on the enumerations.
#pragma once

#include <span>

#include "mos_rc.h"
#include "mos_types.h"
#include "mos_version.h"
#include "net_gen/net_msg_types_list.h"

// The fixed 32-bit underlying type keeps any context word read from a peer a
// well-defined value of these enumerations, however far outside them it lies.
#define NET_MSG_TYPES__ENUMERATOR(type, value) type = (value),

typedef enum GeneralMsgType : UINT32 {
    NET_MSG_TYPES__GENERAL(NET_MSG_TYPES__ENUMERATOR)
    GENERAL_MSG_TYPE__FIRST = NET_MSG_TYPE__NET_KA,
    GENERAL_MSG_TYPE__LAST = NET_MSG_TYPE__QUERY_DIAG_COUNTERS_EXT,
} GeneralMsgType;

typedef enum RudMsgType : UINT32 {
    NET_MSG_TYPES__RUD(NET_MSG_TYPES__ENUMERATOR)
} RudMsgType;

typedef enum TgtMsgType : UINT32 {
    NET_MSG_TYPES__TGT(NET_MSG_TYPES__ENUMERATOR)
} TgtMsgType;

typedef enum IniMsgType : UINT32 {
    NET_MSG_TYPES__INI(NET_MSG_TYPES__ENUMERATOR)
    NET_MSG_TYPES__SCSI(NET_MSG_TYPES__ENUMERATOR)
    INI_MSG_TYPE__FIRST_SCSI_CMD = INI_MSG_TYPE__SCSI_RESET,
    INI_MSG_TYPE__LAST_SCSI_CMD = INI_MSG_TYPE__SCSI3_READ_RESERVATION,
} IniMsgType;

typedef enum CliMsgType : UINT32 {
    NET_MSG_TYPES__CLI_CONFIG(NET_MSG_TYPES__ENUMERATOR)
    NET_MSG_TYPES__CLI_QUERY(NET_MSG_TYPES__ENUMERATOR)
    NET_MSG_TYPES__CLI_CLUSTER(NET_MSG_TYPES__ENUMERATOR)
} CliMsgType;

typedef enum ClsMsgType : UINT32 {
    NET_MSG_TYPES__CLUSTER(NET_MSG_TYPES__ENUMERATOR)
} ClsMsgType;

typedef enum IxoMsgType : UINT32 {
    NET_MSG_TYPES__IXO(NET_MSG_TYPES__ENUMERATOR)
} IxoMsgType;

typedef enum YulMsgType : UINT32 {
    NET_MSG_TYPES__YUL(NET_MSG_TYPES__ENUMERATOR)
} YulMsgType;

#undef NET_MSG_TYPES__ENUMERATOR

// Receive groups of the management components that serve management types.
// IXO_NET_EXCLUSIVE_COMMANDS_RECEIVE_GROUP exists at the installation agent
// but no type is routed to it by the catalogue.
typedef enum NetMsgRcvGroup : UINT32 {
    IXO_NET_MAIN_RECEIVE_GROUP = 5,
    IXO_NET_EXCLUSIVE_COMMANDS_RECEIVE_GROUP = 6,
    USER_MNG_RECEIVE_GROUP = 8,
    COMMON_COMMANDS_RECEIVE_GROUP = 9,
    RUD_CLI_MISCELLANEOUS_RECEIVE_GROUP = 10,
    RUD_CLI_QUERIES_RECEIVE_GROUP = 15,
    RUD_CLI_TGT_COMMANDS_RECEIVE_GROUP = 16,
    RUD_CLI_QUICK_COMMANDS_RECEIVE_GROUP = 17,
    RUD_CLI_VOLUME_COMMANDS_RECEIVE_GROUP = 18,
    CLS_CLI_RECEIVE_GROUP = 33,
    YUL_MAIN_RECEIVE_GROUP = 42,
    YUL_EXTEND_WIZARD_RECEIVE_GROUP = 43,
    YUL_MARROWE_RECEIVE_GROUP = 44,
} NetMsgRcvGroup;

// The role a management user needs to send a type.
typedef enum AuthPermission : UINT32 {
    AUTH_PERMISSION_NONE = 0,
    AUTH_PERMISSION_MONITOR = 1,
    AUTH_PERMISSION_BACKEND_CONFIG = 2,
    AUTH_PERMISSION_ADMINISTRATOR = 3,
    AUTH_PERMISSION_TECHNICIAN = 4,
    AUTH_PERMISSION_FRONTEND_CONFIG = 5,
    AUTH_PERMISSION_SECURITY = 6,
} AuthPermission;

// Given by the lookups for a code that is no type of the catalogue.
#define NET_MSG_TYPE__UNKNOWN_STR "NET_MSG_TYPE__UNKNOWN"
// The command-line name of a type that has none.
#define NET_MSG_TYPE__NO_CLI_NAME_STR "N/A"

// Receive group of a type at the component that receives it (a
// NetMsgRcvGroup); 0 for every code outside the management lists (general,
// manager, data-server, data-client and manager-cluster types, and codes that
// are no type at all).
UINT32 net_MsgTypeToRcvGroup(UINT32 msgType);

// Role needed to send a type; AUTH_PERMISSION_TECHNICIAN for every code
// outside the management lists.
AuthPermission net_MsgTypeToPermission(UINT32 msgType);

// Command-line name of a type (static text, never NULL): lower case for the
// command-line types ("add_volume"), the name without its prefix for the
// installation-agent and management-service types ("UPLOAD_PACKAGE"), "N/A"
// for every other code.
const char *net_MsgTypeToString(UINT32 msgType);

// Version that introduced a type; MOS_VERSION__1_30, the oldest version a
// peer can have, for every code not introduced later, including codes that
// are no type.
MosNumericVersion net_MsgTypeToVersionAdded(UINT32 msgType);

// Enumerator name of a type for trace lines (static text, never NULL), e.g.
// "TGT_MSG_TYPE__ADD_RUD"; the code with two names gives its data-client name
// INI_MSG_TYPE__VOLS_NOTIF. NET_MSG_TYPE__UNKNOWN_STR for a code that is no
// type.
const char *net_MsgTypeToName(UINT32 msgType);

// The code of an enumerator name (exact, case-sensitive) in *pMsgType:
// MOS_RC__SUCCESS, or MOS_RC__NOT_FOUND (*pMsgType untouched) for a name that
// is no type. pName must not be NULL.
Mos_RC net_MsgTypeFromName(const char *pName, UINT32 *pMsgType);

// ---------------------------------------------------------------------------
// Soundness of a catalogue, checked on the real one when it is built, so that
// a code entered twice or in the wrong block stops the build.

typedef enum NetMsgTypeList : UINT8 {
    NET_MSG_LIST__GENERAL,
    NET_MSG_LIST__RUD,
    NET_MSG_LIST__TGT,
    NET_MSG_LIST__INI,
    NET_MSG_LIST__SCSI,
    NET_MSG_LIST__CLI_CONFIG,
    NET_MSG_LIST__CLI_QUERY,
    NET_MSG_LIST__CLI_CLUSTER,
    NET_MSG_LIST__CLUSTER,
    NET_MSG_LIST__IXO,
    NET_MSG_LIST__YUL,
    NET_MSG_LIST__COUNT,
} NetMsgTypeList;

// One row of a catalogue: a type, its enumerator name and the list holding it.
typedef struct NetMsgTypeDef {
    UINT32 msgType;
    const char *pName;
    NetMsgTypeList list;
} NetMsgTypeDef;

// First code of the block a list's types live in.
constexpr UINT32 net_MsgTypeListBase(NetMsgTypeList list)
{
    switch (list) {
    case NET_MSG_LIST__GENERAL:
        return 0;
    case NET_MSG_LIST__RUD:
        return NET_MSG_OFFSET__RUD;
    case NET_MSG_LIST__TGT:
        return NET_MSG_OFFSET__TGT;
    case NET_MSG_LIST__INI:
    case NET_MSG_LIST__SCSI:
        return NET_MSG_OFFSET__INI;
    case NET_MSG_LIST__CLI_CONFIG:
    case NET_MSG_LIST__CLI_QUERY:
    case NET_MSG_LIST__CLI_CLUSTER:
        return NET_MSG_OFFSET__CLI;
    case NET_MSG_LIST__CLUSTER:
        return NET_MSG_OFFSET__CLS;
    case NET_MSG_LIST__IXO:
        return NET_MSG_OFFSET__IXO;
    case NET_MSG_LIST__YUL:
        return NET_MSG_OFFSET__YUL;
    case NET_MSG_LIST__COUNT:
        break;
    }
    return UINT32(-1);
}

// The one code that is meant to have two names: the first SCSI command of the
// data client shares its code with the client's volume notification.
constexpr bool net_MsgTypeIsKnownAlias(const NetMsgTypeDef &a, const NetMsgTypeDef &b)
{
    return a.msgType == INI_MSG_TYPE__FIRST_SCSI_CMD && b.msgType == a.msgType &&
           ((a.list == NET_MSG_LIST__INI && b.list == NET_MSG_LIST__SCSI) ||
            (a.list == NET_MSG_LIST__SCSI && b.list == NET_MSG_LIST__INI));
}

// Every row of the catalogue (static): list by list in the order of
// NetMsgTypeList, each list in code order.
std::span<const NetMsgTypeDef> net_MsgTypeCatalogue(void);

// true when every row has a name and a code inside its list's block, and no
// two rows share a code unless they are the known alias.
constexpr bool net_MsgTypeCatalogueIsSound(std::span<const NetMsgTypeDef> rows)
{
    for (size_t i = 0; i < rows.size(); i++) {
        const NetMsgTypeDef &row = rows[i];
        const UINT32 base = net_MsgTypeListBase(row.list);
        if (row.pName == nullptr || row.pName[0] == '\0' || base == UINT32(-1) || row.msgType < base ||
            row.msgType - base >= NET_MSG_OFFSET__BLOCK_SIZE) {
            return false;
        }
        for (size_t j = i + 1; j < rows.size(); j++) {
            if (rows[j].msgType == row.msgType && !net_MsgTypeIsKnownAlias(row, rows[j])) {
                return false;
            }
        }
    }
    return true;
}
