/*
 * Holds the message-type catalogue and the lookups built on it to fixed answers: code to name and
 * back, receive group, permission, command-line name and introducing version. Tables of literal
 * rows pin chosen types, while loops over net_MsgTypeCatalogue() state what must hold for whole
 * lists. The last test turns to the soundness check itself, feeding it small made-up catalogues
 * before the real one. The tests share nothing but the version constants, so they can run in any
 * order. Failures inside the table loops print the row's name, code or description, since the line
 * number alone would not tell which row broke.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_msg_types.h"

namespace {

// A version packs its parts into one integer: the first in the top byte, the second in the next,
// the third in the low 16 bits. 0x011E0000 is therefore 1, 0x1E = 30 and 0. Packed this way,
// versions compare in order as plain integers.
constexpr MosNumericVersion V1_30_0 = 0x011E0000;
constexpr MosNumericVersion V2_0_0 = 0x02000000;
// 0x2710 is 10000: the third part is stored as a binary number, not as decimal digits.
constexpr MosNumericVersion V2_0_10000 = 0x02002710;

// Types from every list, first and last of each and the edges of the gaps
// between the data server's sub-ranges: the enumerator, its code on the wire
// and its name.
TEST(NetMsgTypesTest, TypesOfEveryListKeepTheirCodesAndNamesBothWays)
{
    // The code stands beside the enumerator as a bare number because the lookups alone could not
    // show a renumbering: an enumerator moved from 2001 to 2002 would still round trip through its
    // name. Only the comparison with the literal fails then.
    struct Row {
        UINT32 enumerator;
        UINT32 code;
        const char *pName;
    };
    const Row rows[] = {
        {NET_MSG_TYPE__INVALID, 0, "NET_MSG_TYPE__INVALID"},
        {NET_MSG_TYPE__NET_KA, 1, "NET_MSG_TYPE__NET_KA"},
        {NET_MSG_TYPE__CHALLENGE_RESPONSE, 5, "NET_MSG_TYPE__CHALLENGE_RESPONSE"},
        {NET_MSG_TYPE__QUERY_DIAG_COUNTERS_EXT, 6, "NET_MSG_TYPE__QUERY_DIAG_COUNTERS_EXT"},
        {RUD_MSG_TYPE__KEEP_ALIVE, 1001, "RUD_MSG_TYPE__KEEP_ALIVE"},
        {RUD_MSG_TYPE__CONNECTIVITY_VECTOR, 1007, "RUD_MSG_TYPE__CONNECTIVITY_VECTOR"},
        {RUD_MSG_TYPE__DELAY_TGT_RECONFIG, 1010, "RUD_MSG_TYPE__DELAY_TGT_RECONFIG"},
        {TGT_MSG_TYPE__GET_VER, 2000, "TGT_MSG_TYPE__GET_VER"},
        {TGT_MSG_TYPE__ADD_RUD, 2001, "TGT_MSG_TYPE__ADD_RUD"},
        {TGT_MSG_TYPE__KEEP_ALIVE_RSP, 2013, "TGT_MSG_TYPE__KEEP_ALIVE_RSP"},
        {TGT_MSG_TYPE__ADD_DEV, 2054, "TGT_MSG_TYPE__ADD_DEV"},
        {TGT_MSG_TYPE__IO_READ_PRI, 2101, "TGT_MSG_TYPE__IO_READ_PRI"},
        {TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, 2113, "TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST"},
        {TGT_MSG_TYPE__READ_COMB_BM, 2201, "TGT_MSG_TYPE__READ_COMB_BM"},
        {TGT_MSG_TYPE__DUMP_CACHE, 2212, "TGT_MSG_TYPE__DUMP_CACHE"},
        {TGT_MSG_TYPE__CREATE_SNAP_END, 2232, "TGT_MSG_TYPE__CREATE_SNAP_END"},
        {TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, 2234, "TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST"},
        {TGT_MSG_TYPE__FCACHE_SET_CONF, 2238, "TGT_MSG_TYPE__FCACHE_SET_CONF"},
        {INI_MSG_TYPE__CONNECTV130, 3001, "INI_MSG_TYPE__CONNECTV130"},
        {INI_MSG_TYPE__OS_UPDATE, 3023, "INI_MSG_TYPE__OS_UPDATE"},
        {INI_MSG_TYPE__SCSI2_RESERVE, 3005, "INI_MSG_TYPE__SCSI2_RESERVE"},
        {INI_MSG_TYPE__SCSI3_READ_RESERVATION, 3009, "INI_MSG_TYPE__SCSI3_READ_RESERVATION"},
        {CLI_MSG_TYPE__ADD_VOL, 4001, "CLI_MSG_TYPE__ADD_VOL"},
        {CLI_MSG_TYPE__SET_TGT_DEV_LED, 4410, "CLI_MSG_TYPE__SET_TGT_DEV_LED"},
        {CLI_MSG_TYPE__QUERY_TGT, 4100, "CLI_MSG_TYPE__QUERY_TGT"},
        {CLI_MSG_TYPE__QUERY_USERS, 4303, "CLI_MSG_TYPE__QUERY_USERS"},
        {CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA, 4412, "CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA"},
        {CLI_MSG_TYPE__ADD_VOTER, 4201, "CLI_MSG_TYPE__ADD_VOTER"},
        {CLI_MSG_TYPE__DISABLE_SECURE_COMMUNICATION, 4393, "CLI_MSG_TYPE__DISABLE_SECURE_COMMUNICATION"},
        {CLS_MSG_TYPE__ME_MASTER_V13X, 5000, "CLS_MSG_TYPE__ME_MASTER_V13X"},
        {CLS_MSG_TYPE__CHECK_VIRT_IP_INTERFACES, 5040, "CLS_MSG_TYPE__CHECK_VIRT_IP_INTERFACES"},
        {IXO_MSG_TYPE__UPLOAD_PACKAGE, 7001, "IXO_MSG_TYPE__UPLOAD_PACKAGE"},
        {IXO_MSG_TYPE__CHANGE_MEDIA_LED, 7032, "IXO_MSG_TYPE__CHANGE_MEDIA_LED"},
        {YUL_MSG_TYPE__GET_YUL_CONFIGURATION, 8001, "YUL_MSG_TYPE__GET_YUL_CONFIGURATION"},
        {YUL_MSG_TYPE__EXTEND_WIZARD_GET_CURRENT_WIZARD_GUID, 8099,
         "YUL_MSG_TYPE__EXTEND_WIZARD_GET_CURRENT_WIZARD_GUID"},
        {YUL_MSG_TYPE__DELETE_WORKLOAD, 8748, "YUL_MSG_TYPE__DELETE_WORKLOAD"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.enumerator, row.code) << row.pName;
        EXPECT_STREQ(net_MsgTypeToName(row.code), row.pName);
        // 0xDEAD is 57005, larger than every code in the table. A lookup that reports success
        // without writing its output is caught by the comparison two lines down.
        UINT32 found = 0xDEAD;
        EXPECT_EQ(net_MsgTypeFromName(row.pName, &found), MOS_RC__SUCCESS) << row.pName;
        EXPECT_EQ(found, row.code) << row.pName;
    }
}

// The markers are aliases for real types, so they move when a type is added at either end of a
// range. The general range starts at 1 and so leaves out NET_MSG_TYPE__INVALID, which is 0,
// although the general list counts it among its seven types.
TEST(NetMsgTypesTest, RangeMarkersNameTheirEndTypes)
{
    EXPECT_EQ(GENERAL_MSG_TYPE__FIRST, 1u);
    EXPECT_EQ(GENERAL_MSG_TYPE__LAST, 6u);
    // 3004 to 3009 is six codes, the size of the SCSI list. The first of them is also the code of
    // INI_MSG_TYPE__VOLS_NOTIF, so a test of a code against this range takes in that notification
    // too.
    EXPECT_EQ(INI_MSG_TYPE__FIRST_SCSI_CMD, 3004u);
    EXPECT_EQ(INI_MSG_TYPE__LAST_SCSI_CMD, 3009u);
}

// The prefix and size of every list as published to the other components: a
// type lost from a list, or a list fed into the table under another list's
// tag, shows here.
TEST(NetMsgTypesTest, CatalogueHoldsEveryListInFullUnderItsPrefix)
{
    struct ListRow {
        NetMsgTypeList list;
        const char *pPrefix;
        size_t count;
    };
    // The rows must stand in the order of the list enumerators, because the loop below picks a
    // prefix with lists[row.list]. A row out of place would hold names to another list's prefix. A
    // new list needs its own row here as well: the array is sized by NET_MSG_LIST__COUNT, and an
    // entry left out would be filled with a null prefix, which strlen cannot take.
    const ListRow lists[NET_MSG_LIST__COUNT] = {
        {NET_MSG_LIST__GENERAL, "NET_MSG_TYPE__", 7},   {NET_MSG_LIST__RUD, "RUD_MSG_TYPE__", 10},
        {NET_MSG_LIST__TGT, "TGT_MSG_TYPE__", 104},     {NET_MSG_LIST__INI, "INI_MSG_TYPE__", 8},
        {NET_MSG_LIST__SCSI, "INI_MSG_TYPE__", 6},      {NET_MSG_LIST__CLI_CONFIG, "CLI_MSG_TYPE__", 142},
        {NET_MSG_LIST__CLI_QUERY, "CLI_MSG_TYPE__", 41}, {NET_MSG_LIST__CLI_CLUSTER, "CLI_MSG_TYPE__", 27},
        {NET_MSG_LIST__CLUSTER, "CLS_MSG_TYPE__", 33},  {NET_MSG_LIST__IXO, "IXO_MSG_TYPE__", 32},
        {NET_MSG_LIST__YUL, "YUL_MSG_TYPE__", 147},
    };
    size_t counts[NET_MSG_LIST__COUNT] = {};
    const std::span<const NetMsgTypeDef> catalogue = net_MsgTypeCatalogue();
    for (const NetMsgTypeDef &row : catalogue) {
        // This has to be an ASSERT: the tag indexes two arrays in the next lines, and carrying on
        // with one out of range would write past the end of counts.
        ASSERT_LT(row.list, NET_MSG_LIST__COUNT) << row.pName;
        counts[row.list]++;
        const char *pPrefix = lists[row.list].pPrefix;
        // Comparing just the prefix's length ignores the rest of the name. The prefix cannot
        // separate lists that share one, such as the data-client list and the SCSI list under
        // INI_MSG_TYPE__, or the three CLI lists. A type filed under the wrong one of those shows
        // in the counts instead.
        EXPECT_EQ(strncmp(row.pName, pPrefix, strlen(pPrefix)), 0) << row.pName << " is not in list " << pPrefix;
    }
    for (const ListRow &list : lists) {
        EXPECT_EQ(counts[list.list], list.count) << "list " << (int)list.list;
    }
    // The total is the sum of the table above: 7 + 10 + 104 + 8 + 6 + 142 + 41 + 27 + 33 + 32 +
    // 147 = 557. Adding a type means raising both its list's count and this number.
    EXPECT_EQ(catalogue.size(), 557u);
}

// Walks the whole catalogue, where the first test samples it, but takes its expectations from the
// catalogue itself. It therefore shows that the two directions agree, not that a code has the
// right number.
TEST(NetMsgTypesTest, EveryTypeRoundTripsBetweenCodeAndName)
{
    for (const NetMsgTypeDef &row : net_MsgTypeCatalogue()) {
        UINT32 found = 0xDEAD;
        ASSERT_EQ(net_MsgTypeFromName(row.pName, &found), MOS_RC__SUCCESS) << row.pName;
        EXPECT_EQ(found, row.msgType) << row.pName;
        // Code 3004 belongs to two rows, and the way back from the code can give just one name.
        // Both halves of the condition are needed: the code alone would also exempt
        // INI_MSG_TYPE__VOLS_NOTIF, which must round trip, and the list alone would exempt the
        // other five SCSI types.
        if (row.list != NET_MSG_LIST__SCSI || row.msgType != INI_MSG_TYPE__SCSI_RESET) {
            EXPECT_STREQ(net_MsgTypeToName(row.msgType), row.pName);
        }
    }
}

// Pins which of the two names wins. Going from name to code and back turns
// INI_MSG_TYPE__SCSI_RESET into INI_MSG_TYPE__VOLS_NOTIF, so code that prints a type by its number
// shows the notification's name for a reset.
TEST(NetMsgTypesTest, TheSharedDataClientCodeAnswersToBothNames)
{
    UINT32 volsNotif = 0;
    UINT32 scsiReset = 0;
    ASSERT_EQ(net_MsgTypeFromName("INI_MSG_TYPE__VOLS_NOTIF", &volsNotif), MOS_RC__SUCCESS);
    ASSERT_EQ(net_MsgTypeFromName("INI_MSG_TYPE__SCSI_RESET", &scsiReset), MOS_RC__SUCCESS);
    EXPECT_EQ(volsNotif, 3004u);
    EXPECT_EQ(scsiReset, 3004u);
    EXPECT_STREQ(net_MsgTypeToName(3004), "INI_MSG_TYPE__VOLS_NOTIF");
}

// Codes in the gaps of the catalogue, in the empty user block, at block
// edges and far outside: no name, and the lookups answer as for a type
// outside the management lists.
TEST(NetMsgTypesTest, CodesThatAreNoTypeGetTheOutsideAnswers)
{
    // Many of these sit right beside a real type. 2055 and 2100 are the two ends of the gap
    // between ADD_DEV at 2054 and IO_READ_PRI at 2101, and 2233 is the one code missing between
    // 2232 and 2234. The last two have the top bit set and would turn negative in a lookup that
    // handled the code as a signed number. When a type is added on one of these codes, its entry
    // here has to go.
    const UINT32 codes[] = {7,    999,  1000, 1011, 2055, 2100, 2114, 2200, 2211, 2233, 2239, 3000, 3010, 3024,
                            4000, 4013, 4105, 4115, 4413, 4999, 5012, 5041, 6000, 6001, 7000, 7033, 8000, 8002,
                            8098, 8119, 8709, 8749, 9000, 0x80000000u, 0xFFFFFFFFu};
    for (UINT32 code : codes) {
        EXPECT_STREQ(net_MsgTypeToName(code), NET_MSG_TYPE__UNKNOWN_STR) << code;
        EXPECT_EQ(net_MsgTypeToRcvGroup(code), 0u) << code;
        // An unknown code still answers with a permission, and it is the technician's, not
        // AUTH_PERMISSION_NONE. A caller cannot tell from this answer that the code is no type.
        EXPECT_EQ(net_MsgTypeToPermission(code), AUTH_PERMISSION_TECHNICIAN) << code;
        EXPECT_STREQ(net_MsgTypeToString(code), "N/A") << code;
        // The same holds for the version: V1_30_0 is also the answer for many real types, so it
        // does not prove that the code is known. The name lookup above does tell the two apart.
        EXPECT_EQ(net_MsgTypeToVersionAdded(code), V1_30_0) << code;
    }
}

TEST(NetMsgTypesTest, NamesThatAreNoTypeAreNotFoundAndLeaveTheOutputAlone)
{
    // Near misses of a real name in different ways: the bare prefix, the name without its prefix,
    // the wrong case, a blank at either end, one letter short and one too many. A lookup by prefix
    // or without regard to case would accept some of them. add_volume is a command-line name,
    // which this lookup does not take, and the FIRST and LAST markers are enumerators with no row
    // of their own.
    const char *names[] = {
        "",
        "TGT_MSG_TYPE__",
        "ADD_RUD",
        "tgt_msg_type__add_rud",
        "TGT_MSG_TYPE__ADD_RUD ",
        " TGT_MSG_TYPE__ADD_RUD",
        "TGT_MSG_TYPE__ADD_RU",
        "TGT_MSG_TYPE__ADD_RUDX",
        "add_volume",
        NET_MSG_TYPE__UNKNOWN_STR,
        "NET_MSG_TYPE__SNDRCV",
        "INI_MSG_TYPE__FIRST_SCSI_CMD",
        "GENERAL_MSG_TYPE__LAST",
    };
    for (const char *pName : names) {
        UINT32 found = 0xDEAD;
        EXPECT_EQ(net_MsgTypeFromName(pName, &found), MOS_RC__NOT_FOUND) << '"' << pName << '"';
        // Callers may preset the output with a default and rely on it after a failed lookup, since
        // the value set before the call must survive.
        EXPECT_EQ(found, 0xDEADu) << '"' << pName << '"';
    }
}

// Shows that the group belongs to the single type, not to its list. ADD_TGT goes to 16 while
// REM_TGT goes to 10, and QUERY_USERS, listed here among the configuration commands, goes to 15
// like QUERY_TGT. A new command cannot simply take over the group of its neighbour in the list.
TEST(NetMsgTypesTest, ReceiveGroupsOfRepresentativeTypes)
{
    struct Row {
        UINT32 code;
        UINT32 group;
    };
    const Row rows[] = {
        // Outside the management lists.
        {NET_MSG_TYPE__NET_KA, 0}, {RUD_MSG_TYPE__KEEP_ALIVE, 0}, {TGT_MSG_TYPE__ADD_RUD, 0},
        {TGT_MSG_TYPE__IO_WRITE_PRI, 0}, {INI_MSG_TYPE__SCSI_RESET, 0}, {CLS_MSG_TYPE__ADD_OBJECT, 0},
        // Configuration commands, with neighbours that go elsewhere.
        {CLI_MSG_TYPE__ADD_VOL, 18}, {CLI_MSG_TYPE__SET_VOG_VOLUME_USAGE, 18}, {CLI_MSG_TYPE__ADD_TGT, 16},
        {CLI_MSG_TYPE__REM_TGT, 10}, {CLI_MSG_TYPE__ADD_TGT_DEV, 16}, {CLI_MSG_TYPE__CLEAR_FCACHE_ERROR, 16},
        {CLI_MSG_TYPE__UPDATE_KAV_FCACHE_DEVICE_ORIGINAL_PATH, 17}, {CLI_MSG_TYPE__SET_FCACHE_USAGE, 16},
        {CLI_MSG_TYPE__RENAME_INI, 17}, {CLI_MSG_TYPE__UPDATE_TGT_DEV_ORIGINAL_PATH, 17},
        {CLI_MSG_TYPE__SET_PERFORMANCE_PARAMETERS, 10}, {CLI_MSG_TYPE__QUERY_DELETED_VOLUMES, 15},
        {CLI_MSG_TYPE__QUERY_REMOTE_SYSLOG, 15}, {CLI_MSG_TYPE__SET_CLI_PASSWORD_ACCEPTANCE, 8},
        {CLI_MSG_TYPE__ADD_USER, 8}, {CLI_MSG_TYPE__QUERY_USERS, 15}, {CLI_MSG_TYPE__DELETE_USER, 8},
        {CLI_MSG_TYPE__RESET_ADMIN, 8}, {CLI_MSG_TYPE__QUERY_USER, 15}, {CLI_MSG_TYPE__ASSIGN_ROLE_TO_LDAP_GROUP, 8},
        {CLI_MSG_TYPE__QUERY_LDAP, 15}, {CLI_MSG_TYPE__RENAME_KAV_FCACHE_DEVICE, 17},
        {CLI_MSG_TYPE__SET_LOGIN_BANNER, 10},
        {CLI_MSG_TYPE__SET_TGT_DEV_LED, 16},
        // Queries, cluster commands, installation agent, management services.
        {CLI_MSG_TYPE__QUERY_VERSION, 9}, {CLI_MSG_TYPE__QUERY_TGT, 15}, {CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA, 15},
        {CLI_MSG_TYPE__ADD_VOTER, 33}, {CLI_MSG_TYPE__DISABLE_SECURE_COMMUNICATION, 33},
        {IXO_MSG_TYPE__UPLOAD_PACKAGE, 5}, {IXO_MSG_TYPE__CHANGE_MEDIA_LED, 5},
        {YUL_MSG_TYPE__SET_DISK_IDENTIFICATION_LED, 42}, {YUL_MSG_TYPE__EXTEND_WIZARD_GET_CURRENT_WIZARD_GUID, 43},
        {YUL_MSG_TYPE__EXTEND_WIZARD_DISCOVER_NODES, 43},
        {YUL_MSG_TYPE__EXTEND_WIZARD_RESET_PD_FS_SETTINGS_FORMS_TO_DEFAULT, 43},
        {YUL_MSG_TYPE__GET_CURRENT_UPGRADE_ID, 42}, {YUL_MSG_TYPE__GET_KLOV_GATEWAY_CERTIFICATE, 42},
        {YUL_MSG_TYPE__QUERY_POLL_MARROWE, 44}, {YUL_MSG_TYPE__DELETE_WORKLOAD, 44},
    };
    for (const Row &row : rows) {
        // Group 0 is the answer for types outside the management lists, so a management type that
        // comes back as 0 has lost its routing.
        EXPECT_EQ(net_MsgTypeToRcvGroup(row.code), row.group) << net_MsgTypeToName(row.code);
    }
}

// Two different fallbacks meet in this table. A type outside the management lists answers
// AUTH_PERMISSION_TECHNICIAN, and a management type that no role table names answers
// AUTH_PERMISSION_BACKEND_CONFIG. Leaving a new command out of the role tables therefore raises no
// error: it quietly becomes a backend configuration command. AUTH_PERMISSION_NONE is an explicit
// answer, given to commands such as LOGIN and QUERY_VERSION.
TEST(NetMsgTypesTest, PermissionsOfRepresentativeTypes)
{
    struct Row {
        UINT32 code;
        AuthPermission permission;
    };
    const Row rows[] = {
        {NET_MSG_TYPE__NET_KA, AUTH_PERMISSION_TECHNICIAN},
        {TGT_MSG_TYPE__ADD_RUD, AUTH_PERMISSION_TECHNICIAN},
        {CLS_MSG_TYPE__ME_MASTER, AUTH_PERMISSION_TECHNICIAN},
        {CLI_MSG_TYPE__QUERY_RUD_CLUSTER_FROM_ACTOR, AUTH_PERMISSION_NONE},
        {CLI_MSG_TYPE__LOGIN, AUTH_PERMISSION_NONE},
        {CLI_MSG_TYPE__SET_PASSWORD, AUTH_PERMISSION_NONE},
        {CLI_MSG_TYPE__QUERY_VERSION, AUTH_PERMISSION_NONE},
        {CLI_MSG_TYPE__DISABLE_SECURE_COMMUNICATION, AUTH_PERMISSION_TECHNICIAN},
        {CLI_MSG_TYPE__RESCUE_MODE, AUTH_PERMISSION_TECHNICIAN},
        {CLI_MSG_TYPE__RESET_ADMIN, AUTH_PERMISSION_TECHNICIAN},
        {CLI_MSG_TYPE__SET_MANAGEMENT_CLIENTS_COMMUNICATION, AUTH_PERMISSION_SECURITY},
        {CLI_MSG_TYPE__ASSIGN_ROLE_TO_LDAP_GROUP, AUTH_PERMISSION_SECURITY},
        {CLI_MSG_TYPE__QUERY_LDAP, AUTH_PERMISSION_MONITOR},
        {YUL_MSG_TYPE__SET_YUL_RECOVERY_PASSWORD, AUTH_PERMISSION_SECURITY},
        {CLI_MSG_TYPE__ADD_USER, AUTH_PERMISSION_ADMINISTRATOR},
        {CLI_MSG_TYPE__QUERY_USERS, AUTH_PERMISSION_ADMINISTRATOR},
        {CLI_MSG_TYPE__QUERY_USER, AUTH_PERMISSION_ADMINISTRATOR},
        {IXO_MSG_TYPE__UPLOAD_PACKAGE, AUTH_PERMISSION_ADMINISTRATOR},
        {IXO_MSG_TYPE__GET_DISKS, AUTH_PERMISSION_MONITOR},
        {IXO_MSG_TYPE__GET_IXO_ID, AUTH_PERMISSION_MONITOR},
        {YUL_MSG_TYPE__SET_DEFAULT_PASSWORDS, AUTH_PERMISSION_ADMINISTRATOR},
        {CLI_MSG_TYPE__ADD_VOL, AUTH_PERMISSION_FRONTEND_CONFIG},
        {CLI_MSG_TYPE__SET_VOG_VOLUME_USAGE, AUTH_PERMISSION_FRONTEND_CONFIG},
        {YUL_MSG_TYPE__CREATE_ENVIRONMENT, AUTH_PERMISSION_FRONTEND_CONFIG},
        {YUL_MSG_TYPE__DELETE_WORKLOAD, AUTH_PERMISSION_FRONTEND_CONFIG},
        {YUL_MSG_TYPE__FINISH_MARROWE_ASYNC_PROCESS, AUTH_PERMISSION_MONITOR},
        {CLI_MSG_TYPE__QUERY_TGT, AUTH_PERMISSION_MONITOR},
        {CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA, AUTH_PERMISSION_MONITOR},
        {IXO_MSG_TYPE__CHANGE_MEDIA_LED, AUTH_PERMISSION_MONITOR},
        {YUL_MSG_TYPE__GET_YUL_CONFIGURATION, AUTH_PERMISSION_MONITOR},
        // Management types named in no role table.
        {CLI_MSG_TYPE__ADD_TGT, AUTH_PERMISSION_BACKEND_CONFIG},
        {CLI_MSG_TYPE__ADD_VOTER, AUTH_PERMISSION_BACKEND_CONFIG},
        {CLI_MSG_TYPE__ADD_STANDBY_RUD, AUTH_PERMISSION_BACKEND_CONFIG},
        {YUL_MSG_TYPE__REGISTER_KLOV, AUTH_PERMISSION_BACKEND_CONFIG},
        {YUL_MSG_TYPE__SET_YUL_NETWORK_CONFIGURATION, AUTH_PERMISSION_BACKEND_CONFIG},
        {YUL_MSG_TYPE__EXTEND_WIZARD_DISCOVER_NODES, AUTH_PERMISSION_BACKEND_CONFIG},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(net_MsgTypeToPermission(row.code), row.permission) << net_MsgTypeToName(row.code);
    }
}

TEST(NetMsgTypesTest, CommandLineNamesOfRepresentativeTypes)
{
    struct Row {
        UINT32 code;
        const char *pCliName;
    };
    // Command-line names cannot be worked out from the enumerators: ADD_VOL becomes add_volume,
    // with the word written out, while ADD_TGT stays add_tgt. The installation agent and
    // management service types keep their upper-case suffix, as UPLOAD_PACKAGE shows, and types
    // outside the management lists give the text N/A, not a null pointer.
    const Row rows[] = {
        {CLI_MSG_TYPE__ADD_VOL, "add_volume"},
        {CLI_MSG_TYPE__REM_VOL, "remove_volume"},
        {CLI_MSG_TYPE__ADD_TGT, "add_tgt"},
        {CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA, "query_tgt_dev_metadata"},
        {CLI_MSG_TYPE__ADD_VOTER, "add_voter"},
        {IXO_MSG_TYPE__UPLOAD_PACKAGE, "UPLOAD_PACKAGE"},
        {YUL_MSG_TYPE__DELETE_WORKLOAD, "DELETE_WORKLOAD"},
        {NET_MSG_TYPE__INVALID, "N/A"},
        {NET_MSG_TYPE__NET_KA, "N/A"},
        {RUD_MSG_TYPE__KEEP_ALIVE, "N/A"},
        {TGT_MSG_TYPE__GET_VER, "N/A"},
        {INI_MSG_TYPE__VOLS_NOTIF, "N/A"},
        {CLS_MSG_TYPE__WRITE, "N/A"},
    };
    for (const Row &row : rows) {
        EXPECT_STREQ(net_MsgTypeToString(row.code), row.pCliName) << net_MsgTypeToName(row.code);
    }
}

// What holds for whole lists: only the management types are routed and
// named, command-line names are lower case, the agent and service names are
// the type's name without its prefix.
TEST(NetMsgTypesTest, OnlyManagementTypesAreRoutedAndNamed)
{
    for (const NetMsgTypeDef &row : net_MsgTypeCatalogue()) {
        const std::string name = row.pName;
        // Cuts the name after its first double underscore. The single underscores inside the
        // prefix do not match: in YUL_MSG_TYPE__GET_YUL_CONFIGURATION the pair is found at index
        // 12, and the text from index 14 on is GET_YUL_CONFIGURATION.
        const std::string suffix = name.substr(name.find("__") + 2);
        // The lookup goes by code, so the two rows that share 3004 get the same answer. That does
        // no harm here, as both of their lists end in the default branch, which expects N/A.
        const std::string cliName = net_MsgTypeToString(row.msgType);
        switch (row.list) {
        case NET_MSG_LIST__CLI_CONFIG:
        case NET_MSG_LIST__CLI_QUERY:
        case NET_MSG_LIST__CLI_CLUSTER:
            EXPECT_NE(net_MsgTypeToRcvGroup(row.msgType), 0u) << name;
            EXPECT_NE(cliName, "N/A") << name;
            // npos means that no character outside the set was found. Digits and underscores are
            // allowed besides lower-case letters, so names like query_tgt_dev_metadata pass.
            EXPECT_EQ(cliName.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
            break;
        case NET_MSG_LIST__IXO:
        case NET_MSG_LIST__YUL:
            EXPECT_NE(net_MsgTypeToRcvGroup(row.msgType), 0u) << name;
            EXPECT_EQ(cliName, suffix) << name;
            break;
        // Takes the general, RUD, data server, data-client, SCSI and cluster lists. A list added
        // later also lands here until it gets its own case, and is then held to the answers for
        // types that are neither routed nor named.
        default:
            EXPECT_EQ(net_MsgTypeToRcvGroup(row.msgType), 0u) << name;
            EXPECT_EQ(net_MsgTypeToPermission(row.msgType), AUTH_PERMISSION_TECHNICIAN) << name;
            EXPECT_EQ(cliName, "N/A") << name;
            EXPECT_EQ(net_MsgTypeToVersionAdded(row.msgType), V1_30_0) << name;
            break;
        }
    }
}

TEST(NetMsgTypesTest, VersionThatIntroducedRepresentativeTypes)
{
    struct Row {
        UINT32 code;
        MosNumericVersion version;
    };
    // Related commands need not share a version: QUERY_LOGIN_BANNER answers V1_30_0 but
    // SET_LOGIN_BANNER V2_0_10000, and MODIFY_MANAGEMENT_IP is older than RENAME_RUD. The version
    // has to be looked up for each type and cannot be carried over from a similar one.
    const Row rows[] = {
        {CLI_MSG_TYPE__SET_TGT_DEV_LED, V2_0_10000},
        {CLI_MSG_TYPE__QUERY_TGT_DEV_METADATA, V2_0_10000},
        {CLI_MSG_TYPE__SET_LOGIN_BANNER, V2_0_10000},
        {CLI_MSG_TYPE__MODIFY_VIRTUAL_IP_INTERFACES, V2_0_10000},
        {CLI_MSG_TYPE__QUERY_SYSTEM_LIMITS, V2_0_0},
        {CLI_MSG_TYPE__QUERY_LOGIN_BANNER, V1_30_0},
        {CLI_MSG_TYPE__RENAME_RUD, V2_0_0},
        {CLI_MSG_TYPE__MODIFY_MANAGEMENT_IP, V1_30_0},
        {CLI_MSG_TYPE__UPDATE_TGT_DEV_ORIGINAL_PATH, V1_30_0},
        {CLI_MSG_TYPE__SET_PERFORMANCE_PARAMETERS, V2_0_0},
        {CLI_MSG_TYPE__RESET_OSCILLATING_COUNTER, V2_0_0},
        {CLI_MSG_TYPE__MODIFY_ZERO_PAD_POLICY, V1_30_0},
        {CLI_MSG_TYPE__SET_CHECKSUM_MODE, V2_0_0},
        {CLI_MSG_TYPE__RESET_DEVICE_ERROR_COUNTERS, V1_30_0},
        {CLI_MSG_TYPE__QUERY_OBJECTS, V1_30_0},
        {CLI_MSG_TYPE__ENTER_MAINTENANCE_MODE, V2_0_0},
        {CLI_MSG_TYPE__DISABLE_CON_MATRIX_BYPASS, V2_0_0},
        {CLI_MSG_TYPE__CREATE_RUD_CLUSTER, V1_30_0},
        {CLI_MSG_TYPE__SET_MANAGEMENT_CLIENTS_COMMUNICATION, V2_0_0},
        {CLI_MSG_TYPE__QUERY_RUD_CLUSTER_FROM_RUD, V1_30_0},
        {CLI_MSG_TYPE__QUERY_RUD_CLUSTER_FROM_ACTOR, V1_30_0},
        {CLI_MSG_TYPE__REFRESH_RUD_CLUSTER_CAPABILITIES, V2_0_0},
        {CLI_MSG_TYPE__SET_GUID_DISPLAY_MODE, V1_30_0},
        {CLI_MSG_TYPE__SET_CONNECTION_SECURITY_POLICY, V2_0_0},
        {TGT_MSG_TYPE__ADD_RUD, V1_30_0},
        {IXO_MSG_TYPE__CHANGE_MEDIA_LED, V1_30_0},
        {YUL_MSG_TYPE__DELETE_WORKLOAD, V1_30_0},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(net_MsgTypeToVersionAdded(row.code), row.version) << net_MsgTypeToName(row.code);
    }
}

// The check that stops the build: it must refuse a catalogue with a code
// entered twice or outside its list's block, and let the one shared
// data-client code pass only between the two data-client lists.
TEST(NetMsgTypesTest, CatalogueCheckRefusesRepeatedAndStrayCodes)
{
    // Each case owns its rows in a vector, so a catalogue of a different length, even an empty
    // one, fits in the same table.
    struct Case {
        const char *pWhat;
        std::vector<NetMsgTypeDef> rows;
        bool bSound;
    };
    // The blocks are a thousand codes wide. For the data server's list 2001 passes while 1999 and
    // 3000 are refused, and 8999 is still inside the last block. The unrelated row between the two
    // 4001 entries makes sure that repeats are found when they are not adjacent. The exception for
    // a shared code is narrow: it must be 3004, once in each of the two data-client lists, in
    // either order. 3005 in both lists, or 3004 a third time, is refused.
    const Case cases[] = {
        {"distinct codes", {{1, "A", NET_MSG_LIST__GENERAL}, {2001, "B", NET_MSG_LIST__TGT}}, true},
        {"empty", {}, true},
        {"same code twice in one list", {{2001, "A", NET_MSG_LIST__TGT}, {2001, "B", NET_MSG_LIST__TGT}}, false},
        {"same code in two lists of one block",
         {{4001, "A", NET_MSG_LIST__CLI_CONFIG}, {5, "X", NET_MSG_LIST__GENERAL}, {4001, "B", NET_MSG_LIST__CLI_QUERY}},
         false},
        {"shared data-client code", {{3004, "A", NET_MSG_LIST__INI}, {3004, "B", NET_MSG_LIST__SCSI}}, true},
        {"shared data-client code, SCSI first",
         {{3004, "B", NET_MSG_LIST__SCSI}, {3004, "A", NET_MSG_LIST__INI}},
         true},
        {"shared code twice in one list", {{3004, "A", NET_MSG_LIST__SCSI}, {3004, "B", NET_MSG_LIST__SCSI}}, false},
        {"shared code with a third name",
         {{3004, "A", NET_MSG_LIST__INI}, {3004, "B", NET_MSG_LIST__SCSI}, {3004, "C", NET_MSG_LIST__SCSI}},
         false},
        {"another code in both data-client lists",
         {{3005, "A", NET_MSG_LIST__INI}, {3005, "B", NET_MSG_LIST__SCSI}},
         false},
        {"general code at the first block", {{1000, "A", NET_MSG_LIST__GENERAL}}, false},
        {"code below its block", {{1999, "A", NET_MSG_LIST__TGT}}, false},
        {"code above its block", {{3000, "A", NET_MSG_LIST__TGT}}, false},
        {"code in the user block", {{6000, "A", NET_MSG_LIST__CLUSTER}}, false},
        {"last code of a block", {{8999, "A", NET_MSG_LIST__YUL}}, true},
        {"no name", {{2001, nullptr, NET_MSG_LIST__TGT}}, false},
        {"empty name", {{2001, "", NET_MSG_LIST__TGT}}, false},
        {"no such list", {{2001, "A", NET_MSG_LIST__COUNT}}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(net_MsgTypeCatalogueIsSound(c.rows), c.bSound) << c.pWhat;
    }
    // The real catalogue goes through the same function as the made-up ones. It contains the 3004
    // pair, so it passes only with the exception in place.
    EXPECT_TRUE(net_MsgTypeCatalogueIsSound(net_MsgTypeCatalogue()));
}

} // namespace
