// The command dispatcher on records handed to it directly: the registration
// gate, the target check, the length rule, the reconfiguration and
// generation gate of every row of the table, and the commands answered here.
#include "cont/cont_cmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mos_diag_counters.h"
#include "mos_version.h"
#include "net_msg_types.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/kav_manager.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_sysinfo.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

constexpr UINT64 kOwnId = 0x1122334455667788ull;
constexpr UINT16 kGen = 0x0102;

Cont cont_t;

struct Answer {
    UINT32 rc = 0;
    std::vector<UINT8> body;
};

typedef std::vector<UINT8> Bytes;

// A zeroed record of len bytes.
Bytes Record(UINT32 len)
{
    return Bytes(len, 0);
}

// Writes a field that the record holds; a field past its end is left out.
template <typename T>
void Put(Bytes &rec, UINT32 offset, T value)
{
    for (UINT32 i = 0; i < sizeof(T) && offset + i < rec.size(); i++) {
        rec[offset + i] = (UINT8)(value >> (8 * i));
    }
}

void Put16(Bytes &rec, UINT32 offset, UINT16 value)
{
    Put(rec, offset, value);
}

void Put32(Bytes &rec, UINT32 offset, UINT32 value)
{
    Put(rec, offset, value);
}

// The fixed records the query handlers read whole (0 for other codes).
UINT32 QueryRecordEnd(UINT32 code)
{
    switch (code) {
    case TGT_MSG_TYPE__START_QUIESCE:
    case TGT_MSG_TYPE__STOP_QUIESCE:
    case TGT_MSG_TYPE__GET_OSC_COUNTERS:
        return 10;
    case TGT_MSG_TYPE__UPDATE_OSC_COUNTER:
        return 432;
    case TGT_MSG_TYPE__SELF_TEST:
        return 12;
    case TGT_MSG_TYPE__UPDATE_LED_STATUS:
        return 38;
    case TGT_MSG_TYPE__QUERY_DEV_ADVANCED_METADATA:
        return 34;
    default:
        return 0;
    }
}

bool IsCacheSwitch(UINT32 code)
{
    return code == 2203 || code == 2204 || code == 2206;
}

class ContCmdTest : public testing::Test {
protected:
    void SetUp() override
    {
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        mosUmtRWLock_Init(&cont_t.rwLock);
        tgtInitParam_G.bAllowDifferentRequestLen = TRUE;
        tgtInitParam_G.rudToTgtNetSendTimeout = 4500;
        tgtInitParam_G.netParam.maxRcvMsg = 16;
        rcache_Init(&cont_t.readCache, &cont_t);
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        contObj_Init(&cont_t.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
        contVtreeMngr_Init(&cont_t.vtreeMngr, &cont_t);
        contDevMngr_Init(&cont_t.devMngr, &cont_t);
        contVolMngr_Init(&cont_t.volMngr);
        contHeadMngr_Init(&cont_t.headMngr);
        contTgtMngr_Init(&cont_t.tgtMngr, &cont_t, FALSE);
        // An empty device array, for the reconfiguration's end.
        mosUmtRWLock_Init(&cont_t.phy.multiDev.mDevListRwLock);
        cont_t.phy.multiDev.allocList.head = PHY__SLOT_NONE;
    }
    void TearDown() override
    {
        // A report uthread of the read cache may still be out.
        kavUmt_AwaitOrDie([] { return __atomic_load_n(&cont_t.readCache.updateRudCount, __ATOMIC_ACQUIRE) == 0; },
                          "read-cache report");
        rcache_Destroy(&cont_t.readCache);
        contDevMngr_Destroy(&cont_t.devMngr);
        contTgtMngr_Destroy(&cont_t.tgtMngr);
        contHeadMngr_Destroy(&cont_t.headMngr);
        contVolMngr_Destroy(&cont_t.volMngr);
        contVtreeMngr_Destroy(&cont_t.vtreeMngr);
        contObj_Destroy(&cont_t.objs);
        mosHashLayer_Destroy();
        mosUmtRWLock_Destroy(&cont_t.rwLock);
    }

    // Registered, outside a reconfiguration, one RECONF_START seen.
    void Register()
    {
        cont_t.bRecvAddRud = TRUE;
        cont_t.rud.tgtId = kOwnId;
        cont_t.rud.rudId = 0xABC;
        cont_t.rudTgtConnectionGenNum = kGen;
        cont_t.bRecvReconStartAtleastOnce = TRUE;
    }

    // Sends target id and record in a buffer of exactly their size, so that
    // a read past the record is caught by the address sanitizer.
    static std::unique_ptr<UINT8[]> Message(const Bytes &rec, UINT64 tgtId, UINT32 *pLen)
    {
        *pLen = (UINT32)(CONT_CMD__TGT_ID_SIZE + rec.size());
        std::unique_ptr<UINT8[]> pMsg(new UINT8[*pLen]);
        memcpy(pMsg.get(), &tgtId, sizeof(tgtId));
        if (!rec.empty()) {
            memcpy(pMsg.get() + CONT_CMD__TGT_ID_SIZE, rec.data(), rec.size());
        }
        return pMsg;
    }
    Answer Exec(UINT32 type, const Bytes &rec, UINT64 tgtId = 0)
    {
        UINT32 len = 0;
        const std::unique_ptr<UINT8[]> pMsg = Message(rec, tgtId, &len);
        return ExecRaw(type, pMsg.get(), len);
    }
    // Runs on the calling uthread.
    static Answer ExecHere(UINT32 type, const UINT8 *pMsg, UINT32 len)
    {
        Answer answer;
        ContCmdRsp rsp;
        contCmd_Execute(&cont_t, type, pMsg, len, &rsp);
        answer.rc = rsp.context;
        for (UINT32 i = 0; i < rsp.numBufs; i++) {
            answer.body.insert(answer.body.end(), rsp.pBufs[i], rsp.pBufs[i] + rsp.bufLens[i]);
        }
        contCmdRsp_Free(&rsp);
        return answer;
    }
    Answer ExecRaw(UINT32 type, const UINT8 *pMsg, UINT32 len)
    {
        Answer answer;
        kavUmt_Run([&] { answer = ExecHere(type, pMsg, len); });
        return answer;
    }
    // As Exec, for a command that came on connection hCon from a process of
    // ownerType.
    Answer ExecFrom(UINT32 type, const Bytes &rec, HNetCon hCon, NetOwnerType ownerType)
    {
        UINT32 len = 0;
        const std::unique_ptr<UINT8[]> pMsg = Message(rec, 0, &len);
        Answer answer;
        kavUmt_Run([&] {
            ContCmdRsp rsp;
            contCmd_ExecuteFrom(&cont_t, type, pMsg.get(), len, hCon, ownerType, mosNumericVersion_G, &rsp);
            answer.rc = rsp.context;
            contCmdRsp_Free(&rsp);
        });
        return answer;
    }
    // A record of the row's gate fields: generation kGen, flag as given.
    Bytes GateRecord(const ContCmdRow *pRow, UINT32 len, BOOL bFlag)
    {
        Bytes rec = Record(len);
        if (pRow->flagKind == CONT_CMD_FLAG__REC32) {
            Put32(rec, pRow->flagOffset, bFlag);
        } else if (pRow->flagKind == CONT_CMD_FLAG__REC8) {
            rec[pRow->flagOffset] = (UINT8)bFlag;
        }
        if (pRow->genKind == CONT_CMD_GEN__AT) {
            Put16(rec, pRow->genOffset, kGen);
        }
        return rec;
    }
};

// The end of the last field the gate of a row reads.
UINT32 GateFieldsEnd(const ContCmdRow &row)
{
    UINT32 end = 0;
    if (row.flagKind == CONT_CMD_FLAG__REC32) {
        end = std::max(end, row.flagOffset + 4);
    } else if (row.flagKind == CONT_CMD_FLAG__REC8) {
        end = std::max(end, row.flagOffset + 1);
    }
    if (row.genKind == CONT_CMD_GEN__AT) {
        end = std::max(end, row.genOffset + 2);
    }
    return end;
}

TEST_F(ContCmdTest, RequestShorterThanTheTargetIdIsAnInterfaceError)
{
    const UINT8 msg[7] = {};
    for (UINT32 len = 0; len < CONT_CMD__TGT_ID_SIZE; len++) {
        EXPECT_EQ(ExecRaw(TGT_MSG_TYPE__GET_VER, msg, len).rc, MOS_RC__INTERFACE_ERROR) << len;
    }
}

TEST_F(ContCmdTest, UnregisteredServerServesOnlyVersionRegistrationAndProperties)
{
    std::vector<UINT32> codes = {0, 7000, 3000, 2239, 0xFFFFFFFF};
    for (UINT32 code = 1; code <= 6; code++) {
        codes.push_back(code);
    }
    for (UINT32 code = 2000; code <= 2238; code++) {
        codes.push_back(code);
    }
    for (UINT32 code : codes) {
        const Answer a = Exec(code, Record(64), 0x999);
        switch (code) {
        case TGT_MSG_TYPE__GET_VER:
        case TGT_MSG_TYPE__GET_TGT_PROP:
            EXPECT_EQ(a.rc, MOS_RC__SUCCESS) << code;
            break;
        case TGT_MSG_TYPE__ADD_RUD: // shorter than its record
            EXPECT_EQ(a.rc, MOS_RC__INTERFACE_ERROR) << code;
            break;
        default:
            EXPECT_EQ(a.rc, MOS_RC__WRONG_RECONF_MODE) << code;
            EXPECT_TRUE(a.body.empty()) << code;
        }
    }
}

TEST_F(ContCmdTest, VersionRecordByteByByte)
{
    const Answer a = Exec(TGT_MSG_TYPE__GET_VER, {});
    ASSERT_EQ(a.rc, MOS_RC__SUCCESS);
    ASSERT_EQ(a.body.size(), 58u);
    Bytes expected(58, 0);
    const UINT32 version = mosNumericVersion_G;
    memcpy(&expected[0], &version, 4);
    expected[4] = 50;
    const std::string text = std::string(pMosVersionExposed_G).substr(0, 49);
    memcpy(&expected[8], text.data(), text.size());
    EXPECT_EQ(a.body, expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a.body[8])), "Qor Vostrel Version: R2_0.14002.105");
}

TEST_F(ContCmdTest, TargetIdZeroOrOwnIsServedAnyOtherRefused)
{
    Register();
    const ContCmdRow *pDump = contCmd_FindRow(TGT_MSG_TYPE__DUMP_CACHE);
    const Bytes rec = GateRecord(pDump, 2, FALSE);
    EXPECT_EQ(Exec(TGT_MSG_TYPE__DUMP_CACHE, rec, 0).rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Exec(TGT_MSG_TYPE__DUMP_CACHE, rec, kOwnId).rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Exec(TGT_MSG_TYPE__DUMP_CACHE, rec, kOwnId + 1).rc, MOS_RC__WRONG_TGT_ID);
    EXPECT_EQ(Exec(NET_MSG_TYPE__RESET_DIAG_COUNTERS, {}, kOwnId + 1).rc, MOS_RC__WRONG_TGT_ID);
    // The three commands of an unregistered server skip the check.
    EXPECT_EQ(Exec(TGT_MSG_TYPE__GET_VER, {}, kOwnId + 1).rc, MOS_RC__SUCCESS);
}

TEST_F(ContCmdTest, ReconfigurationAndGenerationGate)
{
    Register();
    struct Case {
        const char *pWhat;
        UINT32 code;
        BOOL bRecordFlag;
        BOOL bServerReconf;
        BOOL bStartSeen;
        UINT16 gen;
        UINT32 expected;
    };
    const Case cases[] = {
        {"plain command outside a reconfiguration", TGT_MSG_TYPE__DUMP_CACHE, FALSE, FALSE, TRUE, kGen,
         MOS_RC__SUCCESS},
        {"plain command inside a reconfiguration", TGT_MSG_TYPE__DUMP_CACHE, FALSE, TRUE, TRUE, kGen,
         MOS_RC__WRONG_RECONF_MODE},
        {"no RECONF_START seen yet", TGT_MSG_TYPE__DUMP_CACHE, FALSE, FALSE, FALSE, kGen, MOS_RC__WRONG_RECONF_MODE},
        {"generation minus one", TGT_MSG_TYPE__DUMP_CACHE, FALSE, FALSE, TRUE, kGen - 1, MOS_RC__TGT_WRONG_GEN_NUM},
        {"RECONF_DONE without RECONF_START", TGT_MSG_TYPE__RECONF_DONE, FALSE, FALSE, FALSE, kGen,
         MOS_RC__WRONG_RECONF_MODE},
        {"RECONF_DONE outside a reconfiguration", TGT_MSG_TYPE__RECONF_DONE, FALSE, FALSE, TRUE, kGen,
         MOS_RC__WRONG_RECONF_MODE},
        {"RECONF_DONE of an old generation", TGT_MSG_TYPE__RECONF_DONE, FALSE, TRUE, TRUE, kGen - 1,
         MOS_RC__TGT_WRONG_GEN_NUM},
        // Past the gate, the handlers' own answers (the group lists nothing).
        {"RECONF_DONE inside a reconfiguration", TGT_MSG_TYPE__RECONF_DONE, FALSE, TRUE, TRUE, kGen,
         MOS_RC__SUCCESS},
        {"RECONF_START inside a reconfiguration", TGT_MSG_TYPE__RECONF_START, FALSE, TRUE, FALSE, kGen,
         MOS_RC__SUCCESS},
        {"group command flagged inside", TGT_MSG_TYPE__ADD_VOL, TRUE, TRUE, TRUE, kGen, MOS_RC__SUCCESS},
        {"group command not flagged inside", TGT_MSG_TYPE__ADD_VOL, FALSE, TRUE, TRUE, kGen,
         MOS_RC__WRONG_RECONF_MODE},
        {"group command flagged outside", TGT_MSG_TYPE__ADD_VOL, TRUE, FALSE, TRUE, kGen, MOS_RC__WRONG_RECONF_MODE},
        {"own-generation query inside", TGT_MSG_TYPE__GET_TGT_COUNTERS, FALSE, TRUE, TRUE, kGen,
         MOS_RC__WRONG_RECONF_MODE},
        {"GET_CON_STATE inside", TGT_MSG_TYPE__GET_CON_STATE, FALSE, TRUE, FALSE, kGen - 1, MOS_RC__SUCCESS},
    };
    for (const Case &c : cases) {
        cont_t.bReconfigInProgress = c.bServerReconf;
        cont_t.bRecvReconStartAtleastOnce = c.bStartSeen;
        const ContCmdRow *pRow = contCmd_FindRow(c.code);
        ASSERT_NE(pRow, nullptr);
        Bytes rec = GateRecord(pRow, 64, c.bRecordFlag);
        if (pRow->genKind == CONT_CMD_GEN__AT) {
            Put16(rec, pRow->genOffset, c.gen);
        }
        EXPECT_EQ(Exec(c.code, rec).rc, c.expected) << c.pWhat;
    }
}

TEST_F(ContCmdTest, DeprecatedAndUnknownTypes)
{
    Register();
    for (UINT32 code : {2003u, 2010u, 2027u}) {
        EXPECT_EQ(Exec(code, Record(64)).rc, MOS_RC__DEPRECATED_MSG) << code;
    }
    for (UINT32 code : {2002u, 2013u, 2014u, 2017u, 2101u, 2113u, 2201u, 2211u, 2233u, 2237u, 2239u, 0u, 7031u}) {
        EXPECT_EQ(Exec(code, Record(64)).rc, MOS_RC__UNKNOWN_MSG) << code;
    }
}

TEST_F(ContCmdTest, LengthIsCheckedOnlyWhenConfigured)
{
    Register();
    struct Case {
        BOOL bAllowDifferent;
        UINT32 code;
        UINT32 len;
        UINT32 count; // at the row's count offset, when the record holds it
        UINT32 expected;
    };
    const Case cases[] = {
        {TRUE, TGT_MSG_TYPE__REM_DEV, 12, 0, MOS_RC__NOT_FOUND}, // served: no such device
        {FALSE, TGT_MSG_TYPE__REM_DEV, 12, 0, MOS_RC__INTERFACE_ERROR},
        {FALSE, TGT_MSG_TYPE__REM_DEV, 10, 0, MOS_RC__NOT_FOUND},
        {FALSE, TGT_MSG_TYPE__ADD_RUD, 74, 0, MOS_RC__INTERFACE_ERROR},
        {TRUE, TGT_MSG_TYPE__ADD_RUD, 69, 0, MOS_RC__INTERFACE_ERROR}, // short whatever the rule
        {FALSE, TGT_MSG_TYPE__UPDATE_VOL, 10 + 52, 1, MOS_RC__INVALID}, // its element names volume 0
        {FALSE, TGT_MSG_TYPE__UPDATE_VOL, 10, 0, MOS_RC__INTERFACE_ERROR}, // n >= 1
        {FALSE, TGT_MSG_TYPE__REM_VTREES, 6, 0, MOS_RC__SUCCESS},          // n may be 0
        {FALSE, TGT_MSG_TYPE__UPDATE_VOL, 10 + 52, 0xFFFFFFFF, MOS_RC__INTERFACE_ERROR},
        {FALSE, TGT_MSG_TYPE__GET_DIRTY_INFO, 16 + 8 * 3, 3, MOS_RC__SUCCESS}, // served: none of them registered
        {FALSE, TGT_MSG_TYPE__UPDATE_MULTIHEADS, 14 + 8340, 0x80000001, MOS_RC__INTERFACE_ERROR},
        {FALSE, TGT_MSG_TYPE__DUMP_CACHE, 3, 0, MOS_RC__INTERFACE_ERROR},
        {TRUE, TGT_MSG_TYPE__DUMP_CACHE, 3, 0, MOS_RC__SUCCESS},
        // No length rule: the handler answers, here that no bandwidth is counted.
        {FALSE, TGT_MSG_TYPE__GET_TGT_COUNTERS, 100, 0, MOS_RC__INVALID},
    };
    for (const Case &c : cases) {
        tgtInitParam_G.bAllowDifferentRequestLen = c.bAllowDifferent;
        const ContCmdRow *pRow = contCmd_FindRow(c.code);
        Bytes rec = GateRecord(pRow, c.len, FALSE);
        if (pRow->lenKind == CONT_CMD_LEN__ARRAY && pRow->countOffset + 4 <= c.len) {
            Put32(rec, pRow->countOffset, c.count);
        }
        EXPECT_EQ(Exec(c.code, rec).rc, c.expected) << c.code << " len " << c.len;
    }
}

TEST_F(ContCmdTest, RebuildLimitsLengthFromItsOwnHeader)
{
    Register();
    tgtInitParam_G.bAllowDifferentRequestLen = FALSE;
    struct Case {
        UINT32 elemSize, hdrSize, count, len, expected;
    };
    const Case cases[] = {
        // Accepted lengths reach the devices, none of which is known here.
        {16, 14, 2, 14 + 32, MOS_RC__NOT_FOUND}, {24, 20, 1, 44, MOS_RC__NOT_FOUND},
        {16, 14, 0, 14, MOS_RC__INTERFACE_ERROR},  {15, 14, 2, 44, MOS_RC__INTERFACE_ERROR},
        {16, 13, 2, 45, MOS_RC__INTERFACE_ERROR},  {16, 14, 2, 47, MOS_RC__INTERFACE_ERROR},
    };
    for (const Case &c : cases) {
        Bytes rec = Record(c.len);
        Put16(rec, 0, kGen);
        Put32(rec, 2, c.elemSize);
        Put32(rec, 6, c.hdrSize);
        Put32(rec, 10, c.count);
        EXPECT_EQ(Exec(TGT_MSG_TYPE__SET_REBUILD_REBALANCE_DEST_LIMITS, rec).rc, c.expected) << c.len;
    }
}

// The device lists whose handlers read a 10-byte header.
// The fixed part the comb commands' handlers read; 0 for other codes.
UINT32 CombRecordEnd(UINT32 code)
{
    switch (code) {
    case TGT_MSG_TYPE__SET_COMB_STATE:
        return 40;
    case TGT_MSG_TYPE__START_MIGRATE:
        return 34;
    case TGT_MSG_TYPE__ABORT_MIGRATE:
        return 20;
    case TGT_MSG_TYPE__END_MIGRATE:
        return 38;
    case TGT_MSG_TYPE__ADD_COMB:
        return 18;
    default:
        return 0;
    }
}

bool IsDevList(UINT32 code)
{
    for (UINT32 c : {TGT_MSG_TYPE__UPDATE_DEV_SNAP_CAP_LIMIT, TGT_MSG_TYPE__UPDATE_DEV_THROTTLING_CONF,
                     TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF, TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_USE,
                     TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_WRITE_MODE, TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM}) {
        if (code == c) {
            return true;
        }
    }
    return false;
}

// Every row, with every record too short for a field its gate reads, and
// with lengths checked and not: the answer is an interface error and
// nothing is read past the record (the buffers are sized exactly).
TEST_F(ContCmdTest, TruncatedRecordsOfEveryCommandAreRefusedWithoutOverRead)
{
    // CLEAN_UP deletes the repository file: one of this test's own.
    snprintf(tgtInitParam_G.repName, sizeof(tgtInitParam_G.repName), "%s", kavTest_TmpPath("rep_trunc").c_str());
    UINT32 numRows = 0;
    const ContCmdRow *pTable = contCmd_GetTable(&numRows);
    ASSERT_GT(numRows, 70u);
    for (BOOL bAllow : {TRUE, FALSE}) {
        tgtInitParam_G.bAllowDifferentRequestLen = bAllow;
        for (UINT32 r = 0; r < numRows; r++) {
            const ContCmdRow &row = pTable[r];
            // ADD_RUD's handler reads its whole record, the cache switches
            // their value, the tree-size query its tree id, the security
            // commands their mode and their certificate's length, the network
            // test its three values, the snapshot end, the device commands,
            // the comb commands and the flash-cache configurations their
            // fixed parts, the device latency query its id.
            const UINT32 end = row.code == TGT_MSG_TYPE__ADD_RUD               ? (UINT32)sizeof(RudTgtReq_AddRUD)
                               : IsCacheSwitch(row.code)                       ? 6u
                               : row.code == TGT_MSG_TYPE__QUERY_VTREE_SIZE      ? 10u
                               : row.code == TGT_MSG_TYPE__CONFIG_SECURITY       ? (UINT32)sizeof(RudTgtReq_ConfigSecurity)
                               : row.code == TGT_MSG_TYPE__UPDATE_CERTIFICATE    ? (UINT32)sizeof(RudTgtReq_UpdateCertificate)
                               : row.code == TGT_MSG_TYPE__START_NET_TEST        ? 12u
                               : row.code == TGT_MSG_TYPE__CREATE_SNAP_END       ? 48u
                               : row.code == TGT_MSG_TYPE__ADD_DEV               ? 18u
                               : row.code == TGT_MSG_TYPE__FCACHE_SET_CONF       ? 28u
                               : row.code == TGT_MSG_TYPE__FCACHE_SET_CONF_2_013 ? 762u
                               : IsDevList(row.code)                           ? 10u
                               : QueryRecordEnd(row.code) != 0                 ? QueryRecordEnd(row.code)
                               : row.code == TGT_MSG_TYPE__GET_DEV_LATENCY_BWC   ? 8u
                               : CombRecordEnd(row.code) != 0                  ? CombRecordEnd(row.code)
                                                                                 : GateFieldsEnd(row);
            for (UINT32 len = 0; len < std::max(end, 20u); len++) {
                Bytes rec = Record(len);
                if (row.genKind == CONT_CMD_GEN__AT && row.genOffset + 2 <= len) {
                    Put16(rec, row.genOffset, kGen);
                }
                Register(); // CLEAN_UP unregisters
                const UINT32 rc = Exec(row.code, rec).rc;
                if (row.answer == CONT_CMD_ANSWER__DEPRECATED) {
                    EXPECT_EQ(rc, MOS_RC__DEPRECATED_MSG) << row.pName;
                } else if (len < end) {
                    EXPECT_EQ(rc, MOS_RC__INTERFACE_ERROR) << row.pName << " len " << len;
                } else if (bAllow && row.code != TGT_MSG_TYPE__SET_REBUILD_REBALANCE_DEST_LIMITS) {
                    // (The destination limits' handler refuses the zero
                    // element size of these records by itself.)
                    EXPECT_NE(rc, MOS_RC__INTERFACE_ERROR) << row.pName << " len " << len;
                }
            }
        }
    }
    tgtInitParam_G.repName[0] = '\0';
}

TEST_F(ContCmdTest, TheTableIsInCodeOrderAndEveryRowIsConsistent)
{
    UINT32 numRows = 0;
    const ContCmdRow *pTable = contCmd_GetTable(&numRows);
    for (UINT32 r = 0; r < numRows; r++) {
        const ContCmdRow &row = pTable[r];
        if (r > 0) {
            EXPECT_LT(pTable[r - 1].code, row.code);
        }
        EXPECT_EQ(contCmd_FindRow(row.code), &row);
        // A lock chosen by flag needs a flag in the record.
        if (row.lockKind == CONT_CMD_LOCK__BY_FLAG) {
            EXPECT_TRUE(row.flagKind == CONT_CMD_FLAG__REC32 || row.flagKind == CONT_CMD_FLAG__REC8) << row.pName;
        }
        // A fixed length covers the fields the gate reads.
        if (row.lenKind == CONT_CMD_LEN__FIXED) {
            EXPECT_LE(GateFieldsEnd(row), row.lenFixed) << row.pName;
        }
    }
    EXPECT_EQ(contCmd_FindRow(TGT_MSG_TYPE__REM_RUD), nullptr);
    EXPECT_EQ(contCmd_FindRow(TGT_MSG_TYPE__IO_WRITE_PRI), nullptr);
}

TEST_F(ContCmdTest, LockOfEachKindOfRow)
{
    Bytes flagged = Record(64);
    Put32(flagged, 8, TRUE);
    const Bytes clear = Record(64);
    auto lockOf = [](UINT32 code, const Bytes &rec) {
        const ContCmdRec r = {code, rec.data(), (UINT32)rec.size()};
        return contCmd_RowLockState(contCmd_FindRow(code), &r);
    };
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__ADD_VOL, flagged), WRITE_LOCKED);
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__ADD_VOL, clear), READ_LOCKED);
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__UPDATE_VTREE, flagged), READ_LOCKED);
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__RECONF_START, clear), WRITE_LOCKED);
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__CLEAN_UP, clear), WRITE_LOCKED);
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__REM_VOL, clear), READ_LOCKED);
    EXPECT_EQ(lockOf(TGT_MSG_TYPE__SELF_TEST, clear), UNLOCKED);
}

// Who may command a registered server: the installation agent and the
// storage management service under their rows' rules, the manager only on
// the connection it registered on; any other connection only with the
// commands open to all.
TEST_F(ContCmdTest, SenderRuleByOwnerTypeAndTheRegisteredConnection)
{
    Register();
    const HNetCon hManager = (HNetCon)0x11;
    const HNetCon hAgent = (HNetCon)0x12;
    cont_t.hRudCon = hManager;
    Bytes rec = Record(2);
    Put16(rec, 0, kGen);
    struct Case {
        const char *pWho;
        HNetCon hCon;
        NetOwnerType ownerType;
        UINT32 type;
        Mos_RC rc;
    } cases[] = {
        {"registered manager", hManager, NET_OWNER_TYPE__RUD, TGT_MSG_TYPE__DUMP_CACHE, MOS_RC__SUCCESS},
        {"installation agent", hAgent, NET_OWNER_TYPE__IXO, TGT_MSG_TYPE__DUMP_CACHE, MOS_RC__SUCCESS},
        {"management service", (HNetCon)0x13, NET_OWNER_TYPE__WEX, TGT_MSG_TYPE__DUMP_CACHE, MOS_RC__SUCCESS},
        {"second manager", (HNetCon)0x14, NET_OWNER_TYPE__RUD, TGT_MSG_TYPE__DUMP_CACHE, MOS_RC__WRONG_RECONF_MODE},
        {"second manager, S", (HNetCon)0x15, NET_OWNER_TYPE__RUD_S, TGT_MSG_TYPE__DUMP_CACHE,
         MOS_RC__WRONG_RECONF_MODE},
        {"peer server", (HNetCon)0x16, NET_OWNER_TYPE__TGT, TGT_MSG_TYPE__DUMP_CACHE, MOS_RC__WRONG_RECONF_MODE},
        {"second manager, version", (HNetCon)0x14, NET_OWNER_TYPE__RUD, TGT_MSG_TYPE__GET_VER, MOS_RC__SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ExecFrom(c.type, rec, c.hCon, c.ownerType).rc, (UINT32)c.rc) << c.pWho;
    }
    // Past the sender rule the agent meets its row's gate like the manager.
    Bytes stale = Record(2);
    Put16(stale, 0, kGen - 1);
    EXPECT_EQ(ExecFrom(TGT_MSG_TYPE__DUMP_CACHE, stale, hAgent, NET_OWNER_TYPE__IXO).rc,
              (UINT32)MOS_RC__TGT_WRONG_GEN_NUM);
    // And the registration gate, before any registration.
    cont_t.bRecvAddRud = FALSE;
    EXPECT_EQ(ExecFrom(TGT_MSG_TYPE__DUMP_CACHE, rec, hAgent, NET_OWNER_TYPE__IXO).rc,
              (UINT32)MOS_RC__WRONG_RECONF_MODE);
}

// A manager registering an already registered server first has its devices
// checked for slow I/O (the check stamps when it ran); a first registration
// does not.
TEST_F(ContCmdTest, ReRegistrationRunsTheSlowDeviceCheckFirst)
{
    tgtInitParam_G.bInflightLongIosCheck = TRUE;
    tgtInitParam_G.devInflightLongIosNotifyThreas = 7000;
    for (BOOL bRegistered : {FALSE, TRUE}) {
        Register();
        cont_t.bRecvAddRud = bRegistered;
        const MosTicks_Cnt longAgo = mosTicks_GetCurrentTick() - mosTicks_MillisToTicks(60000);
        cont_t.devMngr.lastLongIoTestTick = longAgo;
        const UINT32 rc = Exec(TGT_MSG_TYPE__ADD_RUD, Record(sizeof(RudTgtReq_AddRUD))).rc;
        EXPECT_NE(rc, (UINT32)MOS_RC__INTERFACE_ERROR);
        EXPECT_EQ(cont_t.devMngr.lastLongIoTestTick != longAgo, bRegistered != FALSE) << bRegistered;
    }
    tgtInitParam_G.bInflightLongIosCheck = FALSE;
}

// Every command leaves the lock free, also one refused under it.
TEST_F(ContCmdTest, CommandsReleaseTheLockTheyTook)
{
    Register();
    cont_t.bReconfigInProgress = TRUE;
    const ContCmdRow *pVol = contCmd_FindRow(TGT_MSG_TYPE__ADD_VOL);
    EXPECT_EQ(Exec(TGT_MSG_TYPE__ADD_VOL, GateRecord(pVol, 64, TRUE)).rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Exec(TGT_MSG_TYPE__RECONF_DONE, GateRecord(contCmd_FindRow(TGT_MSG_TYPE__RECONF_DONE), 2, FALSE)).rc,
              MOS_RC__SUCCESS);
    cont_t.bReconfigInProgress = TRUE; // RECONF_DONE closed it
    cont_t.rudTgtConnectionGenNum = kGen + 1; // refused under the lock
    EXPECT_EQ(Exec(TGT_MSG_TYPE__ADD_VOL, GateRecord(pVol, 64, TRUE)).rc, MOS_RC__TGT_WRONG_GEN_NUM);
    kavUmt_Run([] {
        EXPECT_EQ(mosUmtRWLock_TryAcquireWriteLock(&cont_t.rwLock), MOS_RC__SUCCESS);
        mosUmtRWLock_ReleaseWriteLock(&cont_t.rwLock);
    });
}

// The dispatcher holds the row's lock while the command runs: with the lock
// held for reading elsewhere, UPDATE_VTREE with its flag set runs beside the
// reader, while a flagged group command waits until the reader lets go.
TEST_F(ContCmdTest, WriteLockedCommandWaitsForAReaderReadLockedOneRunsBesideIt)
{
    Register();
    cont_t.bReconfigInProgress = TRUE;
    std::atomic<bool> bHeld{false}, bLetGo{false};
    const HMosUmt_UThread hReader = kavUmt_Spawn([&] {
        mosUmtRWLock_AcquireReadLock(&cont_t.rwLock);
        bHeld = true;
        kavUmt_WaitUntil([&] { return bLetGo.load(); });
        mosUmtRWLock_ReleaseReadLock(&cont_t.rwLock);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return bHeld.load(); }));

    struct Running {
        std::unique_ptr<UINT8[]> pMsg;
        UINT32 len = 0;
        std::atomic<bool> bDone{false};
        std::atomic<UINT32> rc{0};
        HMosUmt_UThread hUmt = nullptr;
    };
    auto start = [this](Running &r, UINT32 code) {
        r.pMsg = Message(GateRecord(contCmd_FindRow(code), 64, TRUE), 0, &r.len);
        r.hUmt = kavUmt_Spawn([&r, code] {
            r.rc = ExecHere(code, r.pMsg.get(), r.len).rc;
            r.bDone = true;
        });
    };
    Running vtree;
    start(vtree, TGT_MSG_TYPE__UPDATE_VTREE);
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return vtree.bDone.load(); })) << "UPDATE_VTREE waited for the reader";
    Running vol;
    start(vol, TGT_MSG_TYPE__ADD_VOL);
    auto waiters = [] { return __atomic_load_n(&cont_t.rwLock.lock.waitersList.counter, __ATOMIC_SEQ_CST); };
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return waiters() == 1 || vol.bDone.load(); }));
    EXPECT_FALSE(vol.bDone.load()) << "ADD_VOL ran beside a reader";

    bLetGo = true;
    kavUmt_Join(hReader);
    kavUmt_Join(vtree.hUmt);
    kavUmt_Join(vol.hUmt);
    EXPECT_EQ(vtree.rc.load(), MOS_RC__SUCCESS);
    EXPECT_EQ(vol.rc.load(), MOS_RC__SUCCESS);
}

TEST_F(ContCmdTest, DiagnosticCounterQueryRepliesHeaderAndOneEntryPerCounter)
{
    Register();
    const UINT32 n = mosDiagCounters_GetNumOfCounters();
    for (UINT32 type : {(UINT32)NET_MSG_TYPE__QUERY_DIAG_COUNTERS, (UINT32)NET_MSG_TYPE__QUERY_DIAG_COUNTERS_EXT}) {
        Bytes rec = Record(24);
        Put32(rec, 0, 3); // the manager's capacity is replaced by ours
        Put32(rec, 4, 0);
        const Answer a = Exec(type, rec);
        ASSERT_EQ(a.rc, MOS_RC__SUCCESS);
        const UINT32 entry = type == NET_MSG_TYPE__QUERY_DIAG_COUNTERS ? 48 : 64;
        EXPECT_EQ(a.body.size(), 24u + n * entry);
        UINT32 count = 0;
        memcpy(&count, a.body.data(), 4);
        EXPECT_EQ(count, n);
        EXPECT_EQ(Exec(type, Record(23)).rc, MOS_RC__INTERFACE_ERROR);
    }
}

// A refused switch answers the cache's refusal, not success; the size in MB
// is taken to LB in 64 bits.
TEST_F(ContCmdTest, CacheSwitchesAnswerTheCachesResult)
{
    Register();
    tgtInitParam_G.ramcacheHostMemoryThershold = 33554432;
    tgtInitParam_G.ramcacheAllowedHighMemoryPercentage = 75;
    tgtInitParam_G.ramcacheAllowedLowMemoryPercentage = 50;
    UINT64 ramKb = 0;
    ASSERT_EQ(mos_GetNodeTotalRam(&ramKb), MOS_RC__SUCCESS);
    const UINT64 limitMb = rcache_CalcLimitInLb(ramKb, 33554432, 75, 50) / 2048;
    auto Switch = [&](UINT32 type, UINT32 value) {
        Bytes rec = Record(type == 2205 ? 2 : 6);
        Put16(rec, 0, kGen);
        Put32(rec, 2, value);
        return Exec(type, rec).rc;
    };
    EXPECT_EQ(Switch(2203, 1), MOS_RC__SUCCESS);
    EXPECT_TRUE(cont_t.readCache.bFreeze);
    EXPECT_EQ(Switch(2206, 256), MOS_RC__RAMCACHE_IS_FROZEN);
    cont_t.readCache.bCreated = TRUE; // purge of a frozen cache with memory
    EXPECT_EQ(Switch(2205, 0), MOS_RC__RAMCACHE_WRONG_STATE);
    cont_t.readCache.bCreated = FALSE;
    EXPECT_EQ(Switch(2203, 0), MOS_RC__SUCCESS);
    EXPECT_EQ(Switch(2206, 2097152), MOS_RC__NO_RESOURCES); // 2 TiB
    EXPECT_EQ(Switch(2206, (UINT32)limitMb + 1), MOS_RC__NO_RESOURCES);
    EXPECT_EQ(Switch(2206, 100), MOS_RC__SUCCESS); // raised to 128 MB
    EXPECT_EQ(cont_t.readCache.reqSizeInLb, (UINT32)RCACHE__MIN_CACHE_SIZE_IN_LB);
    EXPECT_EQ(Switch(2206, 256), MOS_RC__SUCCESS);
    EXPECT_EQ(cont_t.readCache.reqSizeInLb, 256u * 2048);
    cont_t.readCache.asyncCount = 1; // a size change running
    EXPECT_EQ(Switch(2203, 1), MOS_RC__RAMCACHE_WRONG_STATE);
    EXPECT_EQ(Switch(2204, 0), MOS_RC__RAMCACHE_WRONG_STATE);
    cont_t.readCache.bCreated = TRUE;
    EXPECT_EQ(Switch(2205, 0), MOS_RC__RAMCACHE_WRONG_STATE);
    cont_t.readCache.bCreated = FALSE;
    cont_t.readCache.asyncCount = 0;
}

// Through the gate, on a server that holds no tree: every asked id answers
// zeros, a single tree is not found, the list is empty.
TEST_F(ContCmdTest, VolumeTreeQueriesOfAServerWithoutTrees)
{
    Register();
    const Answer gens = Exec(TGT_MSG_TYPE__QUERY_VTREE_DEL_GEN, KavManager::VtreeDelGenRecord(kGen, {0x77, 0x78}));
    ASSERT_EQ(gens.rc, MOS_RC__SUCCESS);
    std::vector<KavManager::DelGen> decoded;
    ASSERT_TRUE(KavManager::DecodeDelGens(gens.body, &decoded));
    EXPECT_EQ(decoded, (std::vector<KavManager::DelGen>{{0, 0}, {0, 0}}));
    const Answer size = Exec(TGT_MSG_TYPE__QUERY_VTREE_SIZE, KavManager::VtreeSizeRecord(kGen, 0x77));
    EXPECT_EQ(size.rc, MOS_RC__NOT_FOUND);
    EXPECT_TRUE(size.body.empty());
    const Answer all = Exec(TGT_MSG_TYPE__QUERY_ALL_VTREES_SIZE, {});
    ASSERT_EQ(all.rc, MOS_RC__SUCCESS);
    std::vector<KavManager::VtreeSize> sizes;
    ASSERT_TRUE(KavManager::DecodeVtreeSizes(all.body, &sizes));
    EXPECT_TRUE(sizes.empty());
}

TEST_F(ContCmdTest, OtherGeneralTypes)
{
    Register();
    mosDiagCounters_Count((MosDiagCounterType)0);
    EXPECT_EQ(Exec(NET_MSG_TYPE__RESET_DIAG_COUNTERS, {}).rc, MOS_RC__SUCCESS);
    EXPECT_EQ(mosDiagCounters_Get((MosDiagCounterType)0), 0u);
    EXPECT_EQ(Exec(NET_MSG_TYPE__NET_KA, {}).rc, MOS_RC__UNKNOWN_MSG);
    // Too short to be a challenge: refused before authentication is asked.
    EXPECT_EQ(Exec(NET_MSG_TYPE__CHALLENGE_RESPONSE, Record(32)).rc, MOS_RC__INVALID);

    Bytes trace = Record(24);
    Put32(trace, 20, 20);
    EXPECT_EQ(Exec(NET_MSG_TYPE__CONFIGURE_TRACE_FREQS, trace).rc, MOS_RC__SUCCESS);
    Put32(trace, 20, 1000); // a map larger than the record holds
    EXPECT_EQ(Exec(NET_MSG_TYPE__CONFIGURE_TRACE_FREQS, trace).rc, MOS_RC__INTERFACE_ERROR);
    EXPECT_EQ(Exec(NET_MSG_TYPE__CONFIGURE_TRACE_FREQS, Record(23)).rc, MOS_RC__INTERFACE_ERROR);
}

class ContCmdPropTest : public ContCmdTest {
protected:
    // The repository block is read through the staging pool.
    static void SetUpTestSuite()
    {
        mosObjType_RegObjType(&stmpType_, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
        stmp_Init(&stmp_g, 4, &stmpType_);
    }
    static void TearDownTestSuite()
    {
        stmp_Destroy(&stmp_g);
        mosObjType_UnregObjType(&stmpType_);
    }
    static inline MosObj_Type stmpType_;
    void SetUp() override
    {
        ContCmdTest::SetUp();
        repPath = kavTest_TmpPath("rep");
        snprintf(tgtInitParam_G.repName, sizeof(tgtInitParam_G.repName), "%s", repPath.c_str());
        remove(repPath.c_str());
    }
    void TearDown() override
    {
        remove(repPath.c_str());
        tgtInitParam_G.repName[0] = '\0';
        ContCmdTest::TearDown();
    }
    std::pair<UINT64, UINT64> Prop()
    {
        const Answer a = Exec(TGT_MSG_TYPE__GET_TGT_PROP, {});
        EXPECT_EQ(a.rc, MOS_RC__SUCCESS);
        EXPECT_EQ(a.body.size(), 16u);
        std::pair<UINT64, UINT64> ids{0, 0};
        if (a.body.size() == 16) {
            memcpy(&ids.first, &a.body[0], 8);
            memcpy(&ids.second, &a.body[8], 8);
        }
        return ids;
    }
    std::string repPath;
};

TEST_F(ContCmdPropTest, IdsFromMemoryElseFromTheRepositoryFileElseZero)
{
    EXPECT_EQ(Prop(), std::make_pair(UINT64(0), UINT64(0))); // no file
    std::string block = "rudId=abc,tgtId=1122334455667788";
    block.resize(512, '\0');
    kavTest_WriteFile(repPath, block);
    EXPECT_EQ(Prop(), std::make_pair(UINT64(0xABC), UINT64(0x1122334455667788)));
    cont_t.rud.rudId = 7;
    cont_t.rud.tgtId = 8;
    EXPECT_EQ(Prop(), std::make_pair(UINT64(7), UINT64(8)));
}

} // namespace
