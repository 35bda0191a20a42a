/*
 * Turns the message type catalogue into a constant table, sorted by code, that answers which
 * receive group, permission, version and names belong to a type. The list macros become rows;
 * small rule tables name the management types that differ from their list's usual values, and
 * static assertions stop the build when those tables contradict each other. MakeEntry joins a row
 * with its rules, and the sorted result is searched by netMsgType_Find, on which the lookups by
 * code rest. Lookups by name and the catalogue itself use the unsorted rows instead. Everything is
 * built at compile time and never changes, so the lookups need no lock and no start-up call.
 */
#include "net_msg_types.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "mos_assert.h"

namespace {

// ---------------------------------------------------------------------------
// The catalogue as rows, list by list.

#define NET_MSG_TYPES__GENERAL_ROW(type, value) {(value), #type, NET_MSG_LIST__GENERAL},
#define NET_MSG_TYPES__RUD_ROW(type, value) {(value), #type, NET_MSG_LIST__RUD},
#define NET_MSG_TYPES__TGT_ROW(type, value) {(value), #type, NET_MSG_LIST__TGT},
#define NET_MSG_TYPES__INI_ROW(type, value) {(value), #type, NET_MSG_LIST__INI},
#define NET_MSG_TYPES__SCSI_ROW(type, value) {(value), #type, NET_MSG_LIST__SCSI},
#define NET_MSG_TYPES__CLI_CONFIG_ROW(type, value) {(value), #type, NET_MSG_LIST__CLI_CONFIG},
#define NET_MSG_TYPES__CLI_QUERY_ROW(type, value) {(value), #type, NET_MSG_LIST__CLI_QUERY},
#define NET_MSG_TYPES__CLI_CLUSTER_ROW(type, value) {(value), #type, NET_MSG_LIST__CLI_CLUSTER},
#define NET_MSG_TYPES__CLUSTER_ROW(type, value) {(value), #type, NET_MSG_LIST__CLUSTER},
#define NET_MSG_TYPES__IXO_ROW(type, value) {(value), #type, NET_MSG_LIST__IXO},
#define NET_MSG_TYPES__YUL_ROW(type, value) {(value), #type, NET_MSG_LIST__YUL},

// Each list macro applies the row macro it is given to its own types. The row macro stringizes the
// type, so pName is the exact spelling of the identifier, prefix included. Rows stay in catalogue
// order here; only NET_MSG_TYPE_TABLE is sorted.
constexpr NetMsgTypeDef NET_MSG_TYPE_ROWS[] = {
    NET_MSG_TYPES__GENERAL(NET_MSG_TYPES__GENERAL_ROW)
    NET_MSG_TYPES__RUD(NET_MSG_TYPES__RUD_ROW)
    NET_MSG_TYPES__TGT(NET_MSG_TYPES__TGT_ROW)
    NET_MSG_TYPES__INI(NET_MSG_TYPES__INI_ROW)
    NET_MSG_TYPES__SCSI(NET_MSG_TYPES__SCSI_ROW)
    NET_MSG_TYPES__CLI_CONFIG(NET_MSG_TYPES__CLI_CONFIG_ROW)
    NET_MSG_TYPES__CLI_QUERY(NET_MSG_TYPES__CLI_QUERY_ROW)
    NET_MSG_TYPES__CLI_CLUSTER(NET_MSG_TYPES__CLI_CLUSTER_ROW)
    NET_MSG_TYPES__CLUSTER(NET_MSG_TYPES__CLUSTER_ROW)
    NET_MSG_TYPES__IXO(NET_MSG_TYPES__IXO_ROW)
    NET_MSG_TYPES__YUL(NET_MSG_TYPES__YUL_ROW)
};

constexpr size_t NET_MSG_TYPE_COUNT = std::size(NET_MSG_TYPE_ROWS);

static_assert(net_MsgTypeCatalogueIsSound(NET_MSG_TYPE_ROWS),
              "a message type code is entered twice or lies outside the block of its list");

// Only types of these lists may be named in the rule tables, and only they get a receive group and
// permission of their own in netMsgType_MakeEntry.
constexpr bool netMsgType_IsManagementList(NetMsgTypeList list)
{
    return list == NET_MSG_LIST__CLI_CONFIG || list == NET_MSG_LIST__CLI_QUERY || list == NET_MSG_LIST__CLI_CLUSTER ||
           list == NET_MSG_LIST__IXO || list == NET_MSG_LIST__YUL;
}

// The subset of the management lists whose names are lower-cased. The sizing of the name pool, its
// filling and the walk through it while the table is built all use this one test; if they
// differed, types would get each other's names.
constexpr bool netMsgType_IsCliList(NetMsgTypeList list)
{
    return list == NET_MSG_LIST__CLI_CONFIG || list == NET_MSG_LIST__CLI_QUERY || list == NET_MSG_LIST__CLI_CLUSTER;
}

// ---------------------------------------------------------------------------
// What the management components attach to their types. Each table names the
// types that differ from their list's usual value: a single type, or {first,
// last} for every type from first to last.

struct NetMsgTypeSpan {
    // Both ends belong to the span.
    UINT32 first;
    UINT32 last;

    // Deliberately not explicit: it lets a table list a bare type, which becomes a span with first
    // equal to last.
    constexpr NetMsgTypeSpan(UINT32 msgType) : first(msgType), last(msgType) {}
    constexpr NetMsgTypeSpan(UINT32 firstType, UINT32 lastType) : first(firstType), last(lastType) {}
};

// The spans are a view, not a copy, so they must refer to arrays that outlive the rule, as the
// constexpr tables below do. The value is a plain UINT32 because the same struct carries receive
// groups, permissions and versions.
struct NetMsgTypeRule {
    std::span<const NetMsgTypeSpan> spans;
    UINT32 value;
};

// The group that serves most types of a list.
constexpr UINT32 netMsgType_ListRcvGroup(NetMsgTypeList list)
{
    switch (list) {
    case NET_MSG_LIST__CLI_CONFIG:
        return RUD_CLI_MISCELLANEOUS_RECEIVE_GROUP;
    case NET_MSG_LIST__CLI_QUERY:
        return RUD_CLI_QUERIES_RECEIVE_GROUP;
    case NET_MSG_LIST__CLI_CLUSTER:
        return CLS_CLI_RECEIVE_GROUP;
    case NET_MSG_LIST__IXO:
        return IXO_NET_MAIN_RECEIVE_GROUP;
    case NET_MSG_LIST__YUL:
        return YUL_MAIN_RECEIVE_GROUP;
    // Lists without management types. netMsgType_MakeEntry does not ask for them, and 0 is also
    // what it gives their types.
    default:
        return 0;
    }
}

// Types served by another group than the usual one of their list.
constexpr NetMsgTypeSpan VOLUME_COMMANDS[] = {
    CLI_MSG_TYPE__ADD_VOL, CLI_MSG_TYPE__REM_VOL, CLI_MSG_TYPE__MAP_VOL, CLI_MSG_TYPE__UNMAP_VOL,
    CLI_MSG_TYPE__MAP_VOL_TO_SCSI_INITIATOR, CLI_MSG_TYPE__UNMAP_VOL_FROM_SCSI_INITIATOR,
    CLI_MSG_TYPE__SET_CHECKSUM_MODE, CLI_MSG_TYPE__FORCE_COMPLETE_VTREE_REMOVAL, CLI_MSG_TYPE__SET_VOG_VOLUME_USAGE,
};

// A pair covers whatever codes lie between its ends, also those not spelled out here. A new
// command numbered inside such a pair joins this group without an edit, so look at the pairs of
// all three rule tables when choosing a code.
constexpr NetMsgTypeSpan TGT_COMMANDS[] = {
    CLI_MSG_TYPE__ADD_TGT, CLI_MSG_TYPE__ADD_TGT_DEV,
    {CLI_MSG_TYPE__ADD_KAV_FCACHE_DEVICE, CLI_MSG_TYPE__CLEAR_FCACHE_ERROR},
    {CLI_MSG_TYPE__SET_FCACHE_USAGE, CLI_MSG_TYPE__DISABLE_KAV_FCACHE}, CLI_MSG_TYPE__SET_TGT_DEV_LED,
};

constexpr NetMsgTypeSpan QUICK_COMMANDS[] = {
    CLI_MSG_TYPE__RENAME_TGT, CLI_MSG_TYPE__RENAME_VOL, CLI_MSG_TYPE__ADD_FD, CLI_MSG_TYPE__RENAME_FD,
    CLI_MSG_TYPE__SET_ENCRYPTION_PROPERTIES, CLI_MSG_TYPE__ADD_STORAGE_POOL, CLI_MSG_TYPE__RENAME_STORAGE_POOL,
    CLI_MSG_TYPE__DEBUG_ACTION, CLI_MSG_TYPE__RENAME_FAULT_SET,
    {CLI_MSG_TYPE__RENAME_INI, CLI_MSG_TYPE__UPDATE_TGT_DEV_ORIGINAL_PATH},
    {CLI_MSG_TYPE__MODIFY_ZERO_PAD_POLICY, CLI_MSG_TYPE__SET_RAMCACHE_WRITE_HANDLING_MODE},
    CLI_MSG_TYPE__SET_RESTRICTED_VOG_MODE, CLI_MSG_TYPE__ADD_VOG,
    CLI_MSG_TYPE__UPDATE_KAV_FCACHE_DEVICE_ORIGINAL_PATH, CLI_MSG_TYPE__RENAME_KAV_FCACHE_DEVICE,
};

// This is already the usual group of NET_MSG_LIST__CLI_QUERY, so an entry here changes something
// only for a type that stands in another list.
constexpr NetMsgTypeSpan CONFIG_QUERIES[] = {
    CLI_MSG_TYPE__QUERY_DELETED_VOLUMES, {CLI_MSG_TYPE__QUERY_DEVICE_ERRORS, CLI_MSG_TYPE__QUERY_DIAG_COUNTERS},
    CLI_MSG_TYPE__QUERY_REMOTE_SYSLOG, CLI_MSG_TYPE__QUERY_SYSTEM_LIMITS,
};

// Receive group and permission are chosen independently: CLI_MSG_TYPE__RENAME_LDAP_SERVICE is
// served by the group of this table, while SECURITY_ONLY decides who may send it.
constexpr NetMsgTypeSpan USER_MANAGEMENT[] = {
    CLI_MSG_TYPE__SET_REMOTE_READ_ONLY_LIMIT_STATE, CLI_MSG_TYPE__QUERY_REMOTE_READ_ONLY_LIMIT_STATE,
    {CLI_MSG_TYPE__SET_CLI_PASSWORD_ACCEPTANCE, CLI_MSG_TYPE__ADD_USER},
    {CLI_MSG_TYPE__DELETE_USER, CLI_MSG_TYPE__RESET_ADMIN}, CLI_MSG_TYPE__DISABLE_ADMIN,
    {CLI_MSG_TYPE__SET_AUTHENTICATION_METHOD, CLI_MSG_TYPE__ASSIGN_ROLE_TO_LDAP_GROUP},
    CLI_MSG_TYPE__RENAME_LDAP_SERVICE, CLI_MSG_TYPE__REMOVE_LDAP_GROUP,
};

constexpr NetMsgTypeSpan COMMON_COMMANDS[] = {
    CLI_MSG_TYPE__QUERY_VERSION,
};

constexpr NetMsgTypeSpan EXTEND_WIZARD[] = {
    {YUL_MSG_TYPE__EXTEND_WIZARD_GET_CURRENT_WIZARD_GUID,
     YUL_MSG_TYPE__EXTEND_WIZARD_RESET_PD_FS_SETTINGS_FORMS_TO_DEFAULT},
};

constexpr NetMsgTypeSpan MARROWE[] = {
    {YUL_MSG_TYPE__QUERY_POLL_MARROWE, YUL_MSG_TYPE__DELETE_WORKLOAD},
};

// A type named in none of these arrays keeps the group from netMsgType_ListRcvGroup. To move a
// type to another group, take it out of its old array as well, or the overlap assertion below
// stops the build.
constexpr NetMsgTypeRule RCV_GROUP_RULES[] = {
    {VOLUME_COMMANDS, RUD_CLI_VOLUME_COMMANDS_RECEIVE_GROUP},
    {TGT_COMMANDS, RUD_CLI_TGT_COMMANDS_RECEIVE_GROUP},
    {QUICK_COMMANDS, RUD_CLI_QUICK_COMMANDS_RECEIVE_GROUP},
    {CONFIG_QUERIES, RUD_CLI_QUERIES_RECEIVE_GROUP},
    {USER_MANAGEMENT, USER_MNG_RECEIVE_GROUP},
    {COMMON_COMMANDS, COMMON_COMMANDS_RECEIVE_GROUP},
    {EXTEND_WIZARD, YUL_EXTEND_WIZARD_RECEIVE_GROUP},
    {MARROWE, YUL_MARROWE_RECEIVE_GROUP},
};

// Roles of the management types; all others of them need
// AUTH_PERMISSION_BACKEND_CONFIG.
constexpr NetMsgTypeSpan OPEN_TO_ALL[] = {
    CLI_MSG_TYPE__QUERY_CLUSTER_RUD, CLI_MSG_TYPE__ADD_PRIMARY_RUD, CLI_MSG_TYPE__QUERY_CLUSTER, CLI_MSG_TYPE__LOGIN,
    CLI_MSG_TYPE__LOGOUT, CLI_MSG_TYPE__SET_PASSWORD, CLI_MSG_TYPE__QUERY_VERSION, CLI_MSG_TYPE__CREATE_RUD_CLUSTER,
    CLI_MSG_TYPE__QUERY_RUD_CLUSTER_FROM_RUD, CLI_MSG_TYPE__QUERY_RUD_CLUSTER_FROM_ACTOR,
    CLI_MSG_TYPE__QUERY_LOGIN_BANNER,
};

constexpr NetMsgTypeSpan SECURITY_ONLY[] = {
    {CLI_MSG_TYPE__SET_MANAGEMENT_CLIENTS_COMMUNICATION, CLI_MSG_TYPE__REPLACE_RUD_SECURITY_FILES},
    {CLI_MSG_TYPE__SET_CONNECTION_SECURITY_POLICY, CLI_MSG_TYPE__ASSIGN_ROLE_TO_LDAP_GROUP},
    CLI_MSG_TYPE__RENAME_LDAP_SERVICE, CLI_MSG_TYPE__REMOVE_LDAP_GROUP, CLI_MSG_TYPE__SET_CLI_LOGIN_BANNER_ACCEPTANCE,
    YUL_MSG_TYPE__SET_YUL_SECURE_MODE, YUL_MSG_TYPE__GET_YUL_CA_CERTIFICATE_REQUEST,
    YUL_MSG_TYPE__SET_YUL_CA_CERTIFICATE, YUL_MSG_TYPE__SET_YUL_RECOVERY_PASSWORD,
};

constexpr NetMsgTypeSpan ADMINISTRATOR_ONLY[] = {
    CLI_MSG_TYPE__SET_REMOTE_READ_ONLY_LIMIT_STATE, CLI_MSG_TYPE__SET_CLI_PASSWORD_ACCEPTANCE,
    CLI_MSG_TYPE__LOGIN_ON_BEHALF, {CLI_MSG_TYPE__ADD_USER, CLI_MSG_TYPE__MODIFY_USER}, CLI_MSG_TYPE__RESET_PASSWORD,
    CLI_MSG_TYPE__QUERY_USER, CLI_MSG_TYPE__DISABLE_ADMIN,
    {IXO_MSG_TYPE__UPLOAD_PACKAGE, IXO_MSG_TYPE__UNINSTALL_PACKAGE},
    {IXO_MSG_TYPE__CONFIGURE_CALL_HOME, IXO_MSG_TYPE__PREPARE_DISK},
    {IXO_MSG_TYPE__START_SERVICE, IXO_MSG_TYPE__INSTALL_ROLLBACK_PACKAGE}, IXO_MSG_TYPE__GENERATE_IXO_CERTIFICATE,
    IXO_MSG_TYPE__SET_SECURITY_MODE, IXO_MSG_TYPE__IMPORT_KEY, IXO_MSG_TYPE__MODIFY_RUD_IP_FOR_VOG,
    YUL_MSG_TYPE__SET_DEFAULT_PASSWORDS,
};

// AUTH_PERMISSION_TECHNICIAN is also what data types and unknown codes get, but a management type
// gets it only by being named here.
constexpr NetMsgTypeSpan TECHNICIAN_ONLY[] = {
    CLI_MSG_TYPE__RESCUE_MODE, CLI_MSG_TYPE__RESET_ADMIN, CLI_MSG_TYPE__DISABLE_SECURE_COMMUNICATION,
};

// The last pair is the upper end of the span in MARROWE; its lower end is in MONITORING. A type
// numbered between the two would fall to AUTH_PERMISSION_BACKEND_CONFIG, although the same receive
// group serves it.
constexpr NetMsgTypeSpan FRONTEND_CONFIG[] = {
    CLI_MSG_TYPE__ADD_VOL, CLI_MSG_TYPE__REM_VOL, CLI_MSG_TYPE__MAP_VOL, CLI_MSG_TYPE__UNMAP_VOL,
    CLI_MSG_TYPE__RENAME_VOL, CLI_MSG_TYPE__MOD_VOL_CAPACITY, CLI_MSG_TYPE__SET_ENCRYPTION_PROPERTIES,
    CLI_MSG_TYPE__MOD_VOG_VOL_LIMIT, {CLI_MSG_TYPE__ADD_SCSI_INITIATOR, CLI_MSG_TYPE__SCSI_RELEASE_TEST},
    CLI_MSG_TYPE__SNAPSHOT_VOLUME, CLI_MSG_TYPE__SNAPSHOT_REVERT, CLI_MSG_TYPE__REMOVE_INI,
    CLI_MSG_TYPE__REMOVE_SNAP_GROUP, CLI_MSG_TYPE__RENAME_INI, CLI_MSG_TYPE__SET_RESTRICTED_VOG_MODE,
    CLI_MSG_TYPE__ADD_VOG, CLI_MSG_TYPE__SET_VOG_VOLUME_USAGE,
    {YUL_MSG_TYPE__CREATE_ENVIRONMENT, YUL_MSG_TYPE__DELETE_WORKLOAD},
};

// Of the EXTEND_WIZARD types only the two that get the current wizard or its GUID are named. The
// others, such as YUL_MSG_TYPE__EXTEND_WIZARD_RESET_PD_FS_SETTINGS_FORMS_TO_DEFAULT, keep the
// stricter default for configuration.
constexpr NetMsgTypeSpan MONITORING[] = {
    CLI_MSG_TYPE__CUSTOM_EVENT, CLI_MSG_TYPE__DEBUG_ACTION, {CLI_MSG_TYPE__QUERY_TGT, CLI_MSG_TYPE__QUERY_ALL_TGTS},
    {CLI_MSG_TYPE__QUERY_FD, CLI_MSG_TYPE__QUERY_VTREE},
    {CLI_MSG_TYPE__QUERY_POLL, CLI_MSG_TYPE__QUERY_VOL_TO_SCSI_INITIATOR},
    {CLI_MSG_TYPE__QUERY_SINGLE_OBJECT, CLI_MSG_TYPE__QUERY_OSCILLATING_NETWORK_COUNTERS},
    CLI_MSG_TYPE__QUERY_REMOTE_READ_ONLY_LIMIT_STATE, CLI_MSG_TYPE__QUERY_TRACE_FREQ_MAP,
    CLI_MSG_TYPE__QUERY_RESTRICTED_VOG_MODE, CLI_MSG_TYPE__QUERY_DELETED_VOLUMES,
    {CLI_MSG_TYPE__QUERY_DEVICE_ERRORS, CLI_MSG_TYPE__QUERY_DIAG_COUNTERS}, CLI_MSG_TYPE__QUERY_REMOTE_SYSLOG,
    CLI_MSG_TYPE__QUERY_OBJECTS, CLI_MSG_TYPE__QUERY_LDAP, CLI_MSG_TYPE__QUERY_SYSTEM_LIMITS,
    CLI_MSG_TYPE__QUERY_TGT_DEV, CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA,
    {IXO_MSG_TYPE__GET_DISKS, IXO_MSG_TYPE__GET_INFO},
    {IXO_MSG_TYPE__IS_UPGRADE_FAILED, IXO_MSG_TYPE__GET_FREE_DISK_SPACE}, IXO_MSG_TYPE__GET_IP_ADDRESSES,
    IXO_MSG_TYPE__COLLECT_INFO, {IXO_MSG_TYPE__CREATE_ANALYZE_SYSTEM_INPUT_FILE, IXO_MSG_TYPE__CHANGE_MEDIA_LED},
    YUL_MSG_TYPE__GET_YUL_CONFIGURATION, YUL_MSG_TYPE__GET_APPLIANCE_NODES, YUL_MSG_TYPE__GET_KLOV_CONFIGURATION,
    YUL_MSG_TYPE__QUERY_POLL_YUL, YUL_MSG_TYPE__QUERY_TRANSIENT_PROPERTIES,
    YUL_MSG_TYPE__EXTEND_WIZARD_GET_CURRENT_WIZARD_GUID, YUL_MSG_TYPE__EXTEND_WIZARD_GET_CURRENT_WIZARD,
    YUL_MSG_TYPE__GET_CURRENT_UPGRADE_ID, YUL_MSG_TYPE__GET_IM_PROCESS_STATUS,
    YUL_MSG_TYPE__GET_LATEST_INSTALLATION_PACKAGE_LIST, YUL_MSG_TYPE__GET_LOG_COLLECTION_FILENAME,
    YUL_MSG_TYPE__GET_CURRENT_LOG_COLLECTION_PROCESS_ID, YUL_MSG_TYPE__GET_YUL_SECURE_MODE,
    {YUL_MSG_TYPE__QUERY_POLL_MARROWE, YUL_MSG_TYPE__FINISH_MARROWE_ASYNC_PROCESS},
};

// The order of the rules carries no precedence, since no two spans may meet. A new management type
// that is left out needs AUTH_PERMISSION_BACKEND_CONFIG, so a type meant to work before login has
// to be added to OPEN_TO_ALL.
constexpr NetMsgTypeRule PERMISSION_RULES[] = {
    {OPEN_TO_ALL, AUTH_PERMISSION_NONE},
    {SECURITY_ONLY, AUTH_PERMISSION_SECURITY},
    {ADMINISTRATOR_ONLY, AUTH_PERMISSION_ADMINISTRATOR},
    {TECHNICIAN_ONLY, AUTH_PERMISSION_TECHNICIAN},
    {FRONTEND_CONFIG, AUTH_PERMISSION_FRONTEND_CONFIG},
    {MONITORING, AUTH_PERMISSION_MONITOR},
};

// Types that came after MOS_VERSION__1_30, which introduced all others.
constexpr NetMsgTypeSpan ADDED_IN_2_0_10000[] = {
    CLI_MSG_TYPE__MODIFY_VIRTUAL_IP_INTERFACES, CLI_MSG_TYPE__MODIFY_VIRTUAL_IPS,
    {CLI_MSG_TYPE__SET_LOGIN_BANNER, CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA},
};

constexpr NetMsgTypeSpan ADDED_IN_2_0_0[] = {
    {CLI_MSG_TYPE__SET_PERFORMANCE_PARAMETERS, CLI_MSG_TYPE__RESET_OSCILLATING_COUNTER},
    CLI_MSG_TYPE__SET_CHECKSUM_MODE, CLI_MSG_TYPE__RENAME_RUD,
    {CLI_MSG_TYPE__ENTER_MAINTENANCE_MODE, CLI_MSG_TYPE__DISABLE_CON_MATRIX_BYPASS},
    {CLI_MSG_TYPE__SET_MANAGEMENT_CLIENTS_COMMUNICATION, CLI_MSG_TYPE__REPLACE_RUD_SECURITY_FILES},
    CLI_MSG_TYPE__REFRESH_RUD_CLUSTER_CAPABILITIES, CLI_MSG_TYPE__DISABLE_SECURE_COMMUNICATION,
    {CLI_MSG_TYPE__SET_CONNECTION_SECURITY_POLICY, CLI_MSG_TYPE__QUERY_SYSTEM_LIMITS},
};

// Callers see the constant on the right, not the array's name: CLI_MSG_TYPE__SET_CHECKSUM_MODE,
// for example, answers MOS_VERSION__1_40.
constexpr NetMsgTypeRule VERSION_RULES[] = {
    {ADDED_IN_2_0_10000, MOS_VERSION__2_01},
    {ADDED_IN_2_0_0, MOS_VERSION__1_40},
};

// Command-line names that are not simply the lower-case name of the type.
struct NetMsgTypeCliName {
    UINT32 msgType;
    const char *pCliName;
};

// Without its row CLI_MSG_TYPE__ADD_VOL would be called "add_vol". The lower-cased form stays in
// the name pool all the same, so adding or removing a row here does not shift the other names.
constexpr NetMsgTypeCliName CLI_NAME_EXCEPTIONS[] = {
    {CLI_MSG_TYPE__ADD_VOL, "add_volume"},
    {CLI_MSG_TYPE__REM_VOL, "remove_volume"},
};

// ---------------------------------------------------------------------------
// Checks of the tables above: a span that reaches a type outside the
// management lists, or two spans of one table that meet, would give a type a
// value that depends on the order of the table.

constexpr const NetMsgTypeDef *netMsgType_FindRow(UINT32 msgType)
{
    // A linear scan is enough, as the callers are the compile-time checks. Where two rows share a
    // code, the first in catalogue order is found.
    for (const NetMsgTypeDef &row : NET_MSG_TYPE_ROWS) {
        if (row.msgType == msgType) {
            return &row;
        }
    }
    return nullptr;
}

constexpr bool netMsgType_SpanIsManagement(const NetMsgTypeSpan &span)
{
    const NetMsgTypeDef *pFirst = netMsgType_FindRow(span.first);
    const NetMsgTypeDef *pLast = netMsgType_FindRow(span.last);
    // Both ends must be real types, and in ascending order: a reversed pair would match no code in
    // netMsgType_ValueOr and its rule would be lost unnoticed.
    if (span.first > span.last || pFirst == nullptr || pLast == nullptr) {
        return false;
    }
    // Rows are examined rather than codes, so unused numbers inside a span are allowed, but a data
    // type between two management types is not.
    for (const NetMsgTypeDef &row : NET_MSG_TYPE_ROWS) {
        if (row.msgType >= span.first && row.msgType <= span.last && !netMsgType_IsManagementList(row.list)) {
            return false;
        }
    }
    return true;
}

// Compares every span with each one after it, in its own rule and in later rules, so each pair is
// tested once. It covers a single table; the same type may well appear in several tables.
constexpr bool netMsgType_RulesAreSound(std::span<const NetMsgTypeRule> rules)
{
    for (size_t r = 0; r < rules.size(); r++) {
        for (size_t s = 0; s < rules[r].spans.size(); s++) {
            const NetMsgTypeSpan &span = rules[r].spans[s];
            if (!netMsgType_SpanIsManagement(span)) {
                return false;
            }
            // Every later span of this rule and of the later rules.
            for (size_t r2 = r; r2 < rules.size(); r2++) {
                // In the span's own rule the comparison starts behind it, because a span would
                // always meet itself; in later rules it starts at 0.
                for (size_t s2 = (r2 == r ? s + 1 : 0); s2 < rules[r2].spans.size(); s2++) {
                    const NetMsgTypeSpan &other = rules[r2].spans[s2];
                    // Overlap of closed intervals: {10, 20} and {20, 30} meet, as 20 <= 20 and 10
                    // <= 30, while {10, 20} and {21, 30} do not, as 21 <= 20 is false.
                    if (other.first <= span.last && span.first <= other.last) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

static_assert(netMsgType_RulesAreSound(RCV_GROUP_RULES), "receive-group table: a span is wrong or two spans meet");
static_assert(netMsgType_RulesAreSound(PERMISSION_RULES), "permission table: a span is wrong or two spans meet");
static_assert(netMsgType_RulesAreSound(VERSION_RULES), "version table: a span is wrong or two spans meet");

constexpr bool netMsgType_CliNameExceptionsAreSound()
{
    for (const NetMsgTypeCliName &exception : CLI_NAME_EXCEPTIONS) {
        const NetMsgTypeDef *pRow = netMsgType_FindRow(exception.msgType);
        // netMsgType_CliName consults the exceptions only for command-line lists, so a row for any
        // other type would have no effect.
        if (pRow == nullptr || !netMsgType_IsCliList(pRow->list) || exception.pCliName[0] == '\0') {
            return false;
        }
    }
    return true;
}
static_assert(netMsgType_CliNameExceptionsAreSound(), "a command-line name is given for a type that has none");

// ---------------------------------------------------------------------------
// The generated table: one entry per row, in code order.

// The value a table gives a type, or otherwise when the table does not name it.
constexpr UINT32 netMsgType_ValueOr(std::span<const NetMsgTypeRule> rules, UINT32 msgType, UINT32 otherwise)
{
    for (const NetMsgTypeRule &rule : rules) {
        for (const NetMsgTypeSpan &span : rule.spans) {
            // The first match is the only one, because the assertions above rule out overlapping
            // spans.
            if (msgType >= span.first && msgType <= span.last) {
                return rule.value;
            }
        }
    }
    return otherwise;
}

// The name without its list's prefix: what follows the first "__".
constexpr const char *netMsgType_Suffix(const char *pName)
{
    // CLI_MSG_TYPE__ADD_VOL gives ADD_VOL: the single underscores in the prefix are passed over.
    // The result points into the given string, and a name without "__" comes back whole. Reading
    // p[1] stays inside the string, since p[0] is not the terminator.
    for (const char *p = pName; p[0] != '\0'; p++) {
        if (p[0] == '_' && p[1] == '_') {
            return p + 2;
        }
    }
    return pName;
}

// Stands in for strlen, which the standard does not offer in constant expressions.
constexpr size_t netMsgType_Length(const char *pText)
{
    size_t length = 0;
    while (pText[length] != '\0') {
        length++;
    }
    return length;
}

// Lower-case suffixes of the command-line types, each ended by NUL, in row
// order.
constexpr size_t netMsgType_CliNameBytes()
{
    size_t bytes = 0;
    for (const NetMsgTypeDef &row : NET_MSG_TYPE_ROWS) {
        if (netMsgType_IsCliList(row.list)) {
            // CLI_MSG_TYPE__LOGIN, for instance, takes 6 bytes: five letters and the NUL. Types
            // with an exception name are counted too.
            bytes += netMsgType_Length(netMsgType_Suffix(row.pName)) + 1;
        }
    }
    return bytes;
}

// One pool holds all lower-case names, because a pointer kept in a constexpr table needs storage
// that lasts as long as the table. Sizing and filling walk the same rows with the same test, so
// the array is filled exactly.
constexpr std::array<char, netMsgType_CliNameBytes()> CLI_NAME_CHARS = [] {
    std::array<char, netMsgType_CliNameBytes()> chars{};
    size_t at = 0;
    for (const NetMsgTypeDef &row : NET_MSG_TYPE_ROWS) {
        if (netMsgType_IsCliList(row.list)) {
            for (const char *p = netMsgType_Suffix(row.pName); *p != '\0'; p++) {
                // Converts A to Z by hand, as tolower cannot run at compile time and depends on
                // the locale. Digits and underscores pass unchanged.
                chars[at++] = (*p >= 'A' && *p <= 'Z') ? (char)(*p - 'A' + 'a') : *p;
            }
            // The NUL makes each name a C string of its own and marks where the table builder
            // finds the next one.
            chars[at++] = '\0';
        }
    }
    return chars;
}();

// The strings belong to the program's constant data: they are literals, parts of literals or
// places in CLI_NAME_CHARS. Callers may keep them and must not free them.
struct NetMsgTypeEntry {
    UINT32 msgType;
    NetMsgTypeList list;
    const char *pName;
    const char *pCliName;
    UINT32 rcvGroup;
    AuthPermission permission;
    MosNumericVersion versionAdded;
};

// There are three outcomes. A command-line type gets its exception name or else pLowerName,
// another management type gets its suffix in the original capitals, such as QUERY_POLL_YUL, and a
// data type gets the placeholder.
constexpr const char *netMsgType_CliName(const NetMsgTypeDef &row, const char *pLowerName)
{
    if (netMsgType_IsCliList(row.list)) {
        for (const NetMsgTypeCliName &exception : CLI_NAME_EXCEPTIONS) {
            if (exception.msgType == row.msgType) {
                return exception.pCliName;
            }
        }
        return pLowerName;
    }
    if (netMsgType_IsManagementList(row.list)) {
        return netMsgType_Suffix(row.pName);
    }
    return NET_MSG_TYPE__NO_CLI_NAME_STR;
}

// pLowerName is meaningful only for a row of a command-line list; for other rows it is ignored.
constexpr NetMsgTypeEntry netMsgType_MakeEntry(const NetMsgTypeDef &row, const char *pLowerName)
{
    NetMsgTypeEntry entry{};
    entry.msgType = row.msgType;
    entry.list = row.list;
    entry.pName = row.pName;
    entry.pCliName = netMsgType_CliName(row, pLowerName);
    entry.rcvGroup = 0;
    // Data types keep group 0 and this permission, the same answers that the lookups give for an
    // unknown code.
    entry.permission = AUTH_PERMISSION_TECHNICIAN;
    if (netMsgType_IsManagementList(row.list)) {
        // CLI_MSG_TYPE__QUERY_VERSION, for example, finds COMMON_COMMANDS_RECEIVE_GROUP here and
        // AUTH_PERMISSION_NONE in the next step, whatever its list's usual group is.
        entry.rcvGroup = netMsgType_ValueOr(RCV_GROUP_RULES, row.msgType, netMsgType_ListRcvGroup(row.list));
        entry.permission =
            (AuthPermission)netMsgType_ValueOr(PERMISSION_RULES, row.msgType, AUTH_PERMISSION_BACKEND_CONFIG);
    }
    // This runs for data types too, but the version table may name management types only, so they
    // always end up with MOS_VERSION__1_30.
    entry.versionAdded = netMsgType_ValueOr(VERSION_RULES, row.msgType, MOS_VERSION__1_30);
    return entry;
}

// Sorted by code and, for the code with two names, by list, so that the
// data-client name comes first.
constexpr std::array<NetMsgTypeEntry, NET_MSG_TYPE_COUNT> NET_MSG_TYPE_TABLE = [] {
    std::array<NetMsgTypeEntry, NET_MSG_TYPE_COUNT> table{};
    size_t lowerAt = 0;
    for (size_t i = 0; i < NET_MSG_TYPE_COUNT; i++) {
        const NetMsgTypeDef &row = NET_MSG_TYPE_ROWS[i];
        table[i] = netMsgType_MakeEntry(row, &CLI_NAME_CHARS[lowerAt]);
        if (netMsgType_IsCliList(row.list)) {
            // Steps over the name just used and its NUL. This works only while the rows are
            // visited in catalogue order, the order in which the pool was filled, so the sort has
            // to come afterwards. Sorting moves the entries, and their name pointers stay valid.
            lowerAt += netMsgType_Length(&CLI_NAME_CHARS[lowerAt]) + 1;
        }
    }
    std::sort(table.begin(), table.end(), [](const NetMsgTypeEntry &a, const NetMsgTypeEntry &b) {
        // The list breaks ties because std::sort does not keep equal elements in order, and
        // netMsgType_Find answers with the first entry of a code.
        return a.msgType != b.msgType ? a.msgType < b.msgType : a.list < b.list;
    });
    return table;
}();

// Binary search, which relies on the table being sorted by msgType. The entry returned is constant
// and lasts for the whole program; an unknown code gives nullptr.
const NetMsgTypeEntry *netMsgType_Find(UINT32 msgType)
{
    const auto it = std::lower_bound(NET_MSG_TYPE_TABLE.begin(), NET_MSG_TYPE_TABLE.end(), msgType,
                                     [](const NetMsgTypeEntry &entry, UINT32 code) { return entry.msgType < code; });
    // lower_bound stops at the first code that is not smaller: with codes 5 and 9 in the table, a
    // search for 7 stops at 9. Hence the test for equality, after the one for the end.
    return (it != NET_MSG_TYPE_TABLE.end() && it->msgType == msgType) ? &*it : nullptr;
}

// One column of the entry of a type, or what a code that is no type gets.
template <typename T>
T netMsgType_Column(UINT32 msgType, T NetMsgTypeEntry::*column, T noType)
{
    const NetMsgTypeEntry *pEntry = netMsgType_Find(msgType);
    return pEntry != nullptr ? pEntry->*column : noType;
}

} // namespace

// The answer 0 does not tell an unknown code from a data type, as both get it.
UINT32 net_MsgTypeToRcvGroup(UINT32 msgType)
{
    // The suffix matters: T is deduced from the column and from this argument, and a plain 0 would
    // be an int and not match UINT32.
    return netMsgType_Column(msgType, &NetMsgTypeEntry::rcvGroup, 0u);
}

AuthPermission net_MsgTypeToPermission(UINT32 msgType)
{
    // An unknown code is answered with a role requirement rather than AUTH_PERMISSION_NONE, so it
    // never counts as open to all.
    return netMsgType_Column(msgType, &NetMsgTypeEntry::permission, AUTH_PERMISSION_TECHNICIAN);
}

// Gives the command-line name, not the identifier; net_MsgTypeToName gives the latter. Data types
// and unknown codes both yield the placeholder, never NULL.
const char *net_MsgTypeToString(UINT32 msgType)
{
    return netMsgType_Column(msgType, &NetMsgTypeEntry::pCliName, NET_MSG_TYPE__NO_CLI_NAME_STR);
}

MosNumericVersion net_MsgTypeToVersionAdded(UINT32 msgType)
{
    // T is named here so that the version constant converts to the column's type instead of taking
    // part in the deduction. An unknown code looks like an old type, so this cannot serve to test
    // whether a type exists.
    return netMsgType_Column<MosNumericVersion>(msgType, &NetMsgTypeEntry::versionAdded, MOS_VERSION__1_30);
}

const char *net_MsgTypeToName(UINT32 msgType)
{
    // Where two types share a code, this is the name from the list that sorts first, so a name
    // passed through net_MsgTypeFromName and back may come out as the other one.
    return netMsgType_Column(msgType, &NetMsgTypeEntry::pName, NET_MSG_TYPE__UNKNOWN_STR);
}

// Expects the full identifier in its exact case: "CLI_MSG_TYPE__LOGIN" is found, "login" is not.
// When nothing matches, *pMsgType is left as it was, so callers must look at the return code
// first.
Mos_RC net_MsgTypeFromName(const char *pName, UINT32 *pMsgType)
{
    MOS_ASSERT(pName != nullptr && pMsgType != nullptr);
    // Names are looked up by tools, never on a message path: a scan of the
    // rows is fast enough and needs no second index.
    for (const NetMsgTypeDef &row : NET_MSG_TYPE_ROWS) {
        if (strcmp(row.pName, pName) == 0) {
            *pMsgType = row.msgType;
            return MOS_RC__SUCCESS;
        }
    }
    return MOS_RC__NOT_FOUND;
}

// A view of the constant rows in catalogue order, not in code order. It stays valid for the whole
// program, and a code with two names appears once for each.
std::span<const NetMsgTypeDef> net_MsgTypeCatalogue(void)
{
    return NET_MSG_TYPE_ROWS;
}
