// The registration decision of ADD_RUD and CLEAN_UP on a real repository
// file, across restarts of the server: a restart drops the root object's
// state and keeps the file.
#include "cont/cont_rud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "support/cyclic_env.h"
#include "support/direct_io.h"
#include "support/runtime_layers.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/tgt_probo_scope.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

// Checks how a server decides whom it belongs to, by replaying registrations and clean-ups against
// a Cont and comparing the return code, the in-memory identity and the bytes of the repository
// file. A registration goes through contRud_Register, which decides, and
// contRud_UpdateInfoOnAddRud, which applies settings according to the result. Three pieces of
// state steer the outcome: the ids in memory, the ids in the file, and the keep-alive lease, whose
// lapse makes contRud_IsBlocked true. Tests that write the file skip themselves where direct I/O
// is unavailable. The tests share process globals such as tgtInitParam_G and the comb size, so
// each one starts from a fresh Cont and no file.
KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

constexpr RudId kA = 0xa1;
constexpr RudId kB = 0xb2;
constexpr TgtId kX = 0x5eed01;
constexpr TgtId kY = 0x5eed02;
constexpr UINT32 kLeaseMs = 60000; // alive for the whole test once started
// Also the largest comb size the server takes: one tooth more is refused as invalid.
constexpr UINT32 kComb = CONT_RUD__START_COMB_SIZE_IN_LBS;

// What one registration answers: the code, whether a response body goes with it, and that body. A
// refusal may still carry a body.
struct Reply {
    Mos_RC rc;
    BOOL bBody;
    RudTgtRsp_AddRUD body;
};

// Holds one server object and its repository path. Destroying the object and building it again
// over the same file stands in for a process restart.
class ContRudTest : public testing::Test {
protected:
    // The object type is registered before the scratch budget that uses it, and the tear-down goes
    // the other way. The debug-query test calls both by hand to swap the type.
    static void SetUpTestSuite()
    {
        mosObjType_RegObjType(&stmpType_, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
        stmp_Init(&stmp_g, 16, &stmpType_);
    }
    static void TearDownTestSuite()
    {
        stmp_Destroy(&stmp_g);
        mosObjType_UnregObjType(&stmpType_);
    }

    void SetUp() override
    {
        repPath = kavTest_TmpPath("rep");
        // A file left by an aborted run would count as an earlier registration.
        unlink(repPath.c_str());
        // Guards the strcpy into the fixed-size name buffer.
        ASSERT_LT(repPath.size(), sizeof(tgtInitParam_G.repName));
        strcpy(tgtInitParam_G.repName, repPath.c_str());
        // Sets the number of tooth arrays in the range lock: the first-registration test expects
        // 50 of them.
        tgtInitParam_G.totalUmts = 50;
        tgtInitParam_G.elockNumberOfLocksInTooth = 256;
        tgtInitParam_G.keepAliveSleepBtwnReqInSec = 1;
        start();
    }

    void TearDown() override
    {
        stop();
        unlink(repPath.c_str());
    }

    // A process start: a fresh root object, the repository file as it is.
    void start()
    {
        pCont.reset(new Cont());
        contRud_Init(&pCont->rud, pCont.get());
        // Cache limit in force for the host: a new server asking for 4097 is refused, one asking
        // for 4096 passes.
        pCont->cacheSizeLimitInMb = 4096;
    }
    void stop()
    {
        // Ends what a registration started before the link and then the Cont holding it are
        // destroyed.
        cont_CleanUpEnd(pCont.get());
        contRud_Destroy(&pCont->rud);
        pCont.reset();
    }
    void restart()
    {
        stop();
        start();
    }

    // Defaults give a record that is acceptable in itself, so each test spells out just the field
    // it is about.
    static RudTgtReq_AddRUD record(RudId rudId, TgtId tgtId, UINT16 gen, BOOL bNew, BOOL bForce = FALSE,
                                   UINT32 combSize = kComb)
    {
        RudTgtReq_AddRUD req = {};
        req.rudId = rudId;
        req.tgtId = tgtId;
        req.rudTgtConnectionGenNum = gen;
        req.bNew = bNew;
        req.bForceClean = bForce;
        req.combSizeInLbs = combSize;
        req.keepaliveTimeoutMs = kLeaseMs;
        return req;
    }

    // ADD_RUD's registration step and its settings, on a uthread.
    Reply addRud(const RudTgtReq_AddRUD &req)
    {
        Reply reply = {};
        kavUmt_Run([&] {
            reply.rc = contRud_Register(pCont.get(), &req, &reply.body, &reply.bBody);
            contRud_UpdateInfoOnAddRud(pCont.get(), &req, reply.rc);
        });
        return reply;
    }
    Mos_RC addRud(RudId rudId, TgtId tgtId, UINT16 gen, BOOL bNew, BOOL bForce = FALSE, UINT32 combSize = kComb)
    {
        return addRud(record(rudId, tgtId, gen, bNew, bForce, combSize)).rc;
    }

    Mos_RC cleanUp()
    {
        // Starts as a failure, so a lambda that did not run cannot pass for a success.
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = contRud_Unregister(pCont.get()); });
        return rc;
    }

    bool fileExists() { return access(repPath.c_str(), F_OK) == 0; }
    std::string fileBytes() { return kavTest_ReadFile(repPath); }
    // The text of the file, up to its first NUL.
    std::string fileText()
    {
        std::string bytes = fileBytes();
        return bytes.substr(0, bytes.find('\0'));
    }
    // Bytes after the text's NUL mean nothing to the server: a mark there
    // survives only as long as the file is not rewritten.
    void markFile()
    {
        std::string bytes = fileBytes();
        // A shorter file would make the replace at offset 400 throw or land elsewhere. The text
        // takes at most 45 characters (two ids of 16 digits), so the mark lies well past its NUL.
        ASSERT_EQ(bytes.size(), CONT_RUD__REP_BLOCK_SIZE);
        bytes.replace(400, 4, "MARK");
        kavTest_WriteFile(repPath, bytes);
    }
    bool fileMarked() { return fileBytes().substr(400, 4) == "MARK"; }
    // Puts a registration on disk as an earlier process would have left it, without touching the
    // server in memory.
    void writeRep(RudId rudId, TgtId tgtId)
    {
        char text[CONT_RUD__REP_BLOCK_SIZE] = {};
        snprintf(text, sizeof(text), CONT_RUD__REP_FORMAT, rudId, tgtId);
        // The explicit length keeps the NUL padding. Built from the pointer alone, the string
        // would stop at the first NUL and the file would be shorter than a block.
        kavTest_WriteFile(repPath, std::string(text, sizeof(text)));
    }

    static MosObj_Type stmpType_;
    std::string repPath;
    std::unique_ptr<Cont> pCont;
};

MosObj_Type ContRudTest::stmpType_;

// Builds the record byte by byte and reads it back through the struct, so a change of field order,
// width or padding shows up. The 4-byte field at offset 38, right after a 2-byte one at 36, holds
// just when the struct is packed.
TEST(ContRudRecordTest, AddRudRecordMatchesItsByteLayout)
{
    unsigned char raw[70] = {};
    auto put = [&](size_t offset, UINT64 value, size_t len) {
        for (size_t i = 0; i < len; i++) {
            // Lowest byte first: 0x1122334455667788 at offset 0 starts with 0x88.
            raw[offset + i] = (unsigned char)(value >> (8 * i));
        }
    };
    put(0, 0x1122334455667788ull, 8);
    put(8, 0x99aabbccddeeff00ull, 8);
    put(16, 1, 4);
    put(20, 1, 4);
    put(24, 1048576, 4);
    put(28, 100, 4);
    put(32, 200, 4);
    put(36, 0xfffe, 2);
    put(38, 300, 4);
    put(42, 7, 4);
    put(46, 1, 4);
    put(50, 1, 4);
    put(54, 0, 4);
    put(58, 512, 4);
    put(62, 9, 4);
    put(66, 3000, 4);
    RudTgtReq_AddRUD req;
    memcpy(&req, raw, sizeof(raw));
    EXPECT_EQ(req.rudId, 0x1122334455667788ull);
    EXPECT_EQ(req.tgtId, 0x99aabbccddeeff00ull);
    EXPECT_EQ(req.combSizeInLbs, 1048576u);
    EXPECT_EQ(req.rudTgtConnectionGenNum, 0xfffe);
    EXPECT_EQ(req.ioLimitInMBs, 300u);
    EXPECT_EQ(req.quiesceGeneration, 7u);
    EXPECT_EQ(req.cacheSizeInMb, 512u);
    EXPECT_EQ(req.keepaliveTimeoutMs, 3000u);

    RudTgtRsp_AddRUD rsp = {1, 0, 0x01020304, 1};
    unsigned char out[16];
    memcpy(out, &rsp, sizeof(out));
    // The third field, 0x01020304, appears as 4, 3, 2, 1 at offset 8.
    const unsigned char expected[16] = {1, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0);
}

// The line for major 2 runs between builds 9999 and 10000: the lower one is too old, while 10000
// and everything tried above it pass. Senders of major 1 get the general error instead of
// RUD_TOO_OLD.
TEST(ContRudVersionTest, OlderIncompatibleManagersAreRefusedNewerOnesPass)
{
    struct Case {
        const char *pName;
        MosNumericVersion version;
        Mos_RC rc;
    } cases[] = {
        {"this build", mosNumericVersion_G, MOS_RC__SUCCESS},
        {"same build range, lower", MOS_VERSION__MAKE(2, 0, 10000), MOS_RC__SUCCESS},
        {"higher build range", MOS_VERSION__MAKE(2, 0, 20000), MOS_RC__SUCCESS},
        {"higher major", MOS_VERSION__MAKE(3, 0, 0), MOS_RC__SUCCESS},
        {"older build range, major 2", MOS_VERSION__MAKE(2, 0, 9999), MOS_RC__RUD_TOO_OLD},
        {"older minor, major 1", MOS_VERSION__MAKE(1, 33, 0), MOS_RC__ERROR},
        {"highest major-1 value", 0x1FFFFFFu, MOS_RC__ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(contRud_CheckVersion(c.version), c.rc);
    }
}

// The parser gets a length and must not count on a terminating NUL. Sixteen hex digits are the
// most an id can have; a seventeenth, a trailing space or swapped fields spoil the whole text.
TEST(ContRudParseTest, RepositoryTextYieldsBothIdsOrNothing)
{
    struct Case {
        const char *pName;
        // Kept as a string with an explicit length, so a row can hold bytes behind an embedded
        // NUL.
        std::string block;
        Mos_RC rc;
        TgtId tgtId;
        RudId rudId;
    } cases[] = {
        {"as written", std::string("rudId=a1,tgtId=5eed01\0junk", 27), MOS_RC__SUCCESS, 0x5eed01, 0xa1},
        {"short file without NUL", "rudId=ffffffffffffffff,tgtId=1", MOS_RC__SUCCESS, 1, ~0ull},
        {"empty file", "", MOS_RC__NO_RESULTS_RETURNED, 0, 0},
        {"tgtId missing", std::string("rudId=a1\0", 9), MOS_RC__NO_RESULTS_RETURNED, 0, 0},
        {"seventeen digits", "rudId=10000000000000000,tgtId=1", MOS_RC__NO_RESULTS_RETURNED, 0, 0},
        {"no digits", "rudId=,tgtId=1", MOS_RC__NO_RESULTS_RETURNED, 0, 0},
        {"text after the numbers", "rudId=1,tgtId=2 ", MOS_RC__NO_RESULTS_RETURNED, 0, 0},
        {"other order", "tgtId=2,rudId=1", MOS_RC__NO_RESULTS_RETURNED, 0, 0},
        {"512 bytes without NUL", "rudId=1,tgtId=2" + std::string(497, ' '), MOS_RC__NO_RESULTS_RETURNED, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // Preset to 0, which the failing rows expect to find again: a bad text must not hand out
        // one id of the two.
        TgtId tgtId = 0;
        RudId rudId = 0;
        EXPECT_EQ(contRud_ParseRep(c.block.data(), (UINT32)c.block.size(), &tgtId, &rudId), c.rc);
        EXPECT_EQ(tgtId, c.tgtId);
        EXPECT_EQ(rudId, c.rudId);
    }
}

// What is refused before the command lock: the record's length (with and
// without length checks) and the sender's version.
TEST_F(ContRudTest, ArrivalChecksLengthThenVersion)
{
    // A row of 74 passes because just the first 70 bytes are the record; 69 cannot fill it and
    // fails even with length checks off.
    struct Case {
        const char *pName;
        UINT32 len;
        BOOL bAllowDifferentLen;
        MosNumericVersion version;
        Mos_RC rc;
    } cases[] = {
        {"exact length", 70, FALSE, mosNumericVersion_G, MOS_RC__SUCCESS},
        {"longer, lengths not checked", 74, TRUE, mosNumericVersion_G, MOS_RC__SUCCESS},
        // The dispatcher's length rule refuses it before it arrives here.
        {"longer, lengths checked", 74, FALSE, mosNumericVersion_G, MOS_RC__SUCCESS},
        {"shorter, lengths not checked", 69, TRUE, mosNumericVersion_G, MOS_RC__INTERFACE_ERROR},
        {"empty", 0, TRUE, mosNumericVersion_G, MOS_RC__INTERFACE_ERROR},
        {"old manager", 70, TRUE, MOS_VERSION__MAKE(2, 0, 9999), MOS_RC__RUD_TOO_OLD},
    };
    const RudTgtReq_AddRUD req = record(kA, kX, 3, TRUE);
    // Larger than the longest row, so a length of 74 still describes memory that exists.
    unsigned char raw[80] = {};
    memcpy(raw, &req, sizeof(req));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        tgtInitParam_G.bAllowDifferentRequestLen = c.bAllowDifferentLen;
        RudTgtReq_AddRUD out = {};
        EXPECT_EQ(contRud_AddRudArrive(pCont.get(), c.version, raw, c.len, &out), c.rc);
        if (c.rc == MOS_RC__SUCCESS) {
            EXPECT_EQ(memcmp(&out, &req, sizeof(req)), 0);
        }
    }
    // The flag is process-wide and outlives the test, so it ends on a fixed value whichever row
    // ran last.
    tgtInitParam_G.bAllowDifferentRequestLen = TRUE;
}

TEST_F(ContRudTest, NewServerAskingForMoreCacheThanTheHostAllowsIsRefusedFirst)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    RudTgtReq_AddRUD req = record(kA, kX, 1, TRUE);
    // One above the 4096 set in start(). The refusal comes before anything changes: no body, gate
    // closed, no file.
    req.cacheSizeInMb = 4097;
    Reply reply = {};
    // Enters one level above addRud, at the step that also checks the cache size.
    kavUmt_Run([&] { reply.rc = contRud_AddRudLocked(pCont.get(), &req, &reply.body, &reply.bBody); });
    EXPECT_EQ(reply.rc, MOS_RC__TGT_CACHE_EXCEEDS_LIMIT);
    EXPECT_FALSE(reply.bBody);
    EXPECT_FALSE(pCont->bRecvAddRud);
    EXPECT_FALSE(fileExists());
    req.cacheSizeInMb = 4096;
    kavUmt_Run([&] { reply.rc = contRud_AddRudLocked(pCont.get(), &req, &reply.body, &reply.bBody); });
    EXPECT_EQ(reply.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(reply.bBody);
    // An existing server keeps its cache size whatever the host's limit.
    req.bNew = FALSE;
    req.cacheSizeInMb = 9000;
    kavUmt_Run([&] { reply.rc = contRud_AddRudLocked(pCont.get(), &req, &reply.body, &reply.bBody); });
    EXPECT_EQ(reply.rc, MOS_RC__ALREADY_EXISTS);
}

TEST_F(ContRudTest, FirstRegistrationOfANewServerWritesTheFileAndStartsTheLease)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // Without a lease the server is blocked from its very start.
    EXPECT_TRUE(contRud_IsBlocked(&pCont->rud));
    const Reply reply = addRud(record(kA, kX, 1, TRUE));
    EXPECT_EQ(reply.rc, MOS_RC__SUCCESS);
    ASSERT_TRUE(reply.bBody);
    EXPECT_EQ(reply.body.bTgtAfterRestart, 1u);
    EXPECT_EQ(reply.body.cacheSizeLimitInMb, 4096u);
    EXPECT_EQ(fileText(), "rudId=a1,tgtId=5eed01");
    EXPECT_EQ(fileBytes().size(), CONT_RUD__REP_BLOCK_SIZE);
    struct stat st;
    ASSERT_EQ(stat(repPath.c_str(), &st), 0);
    // Owner-only access from creation on.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(contRud_IsBlocked(&pCont->rud));
    EXPECT_TRUE(pCont->bRecvAddRud);
    EXPECT_TRUE(elock_IsInitialized(&pCont->eLock));
    EXPECT_EQ(pCont->eLock.numOfCombs, 50u); // one tooth array per uthread
    EXPECT_EQ(pCont->rudTgtConnectionGenNum, 1);
}

TEST_F(ContRudTest, RegistrationThatBelievesItOwnsAnEmptyServerIsRefusedButOpensTheGate)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // bNew is FALSE, so the manager claims a server that should already know it, while neither
    // memory nor file holds an identity.
    const Reply reply = addRud(record(kA, kX, 1, FALSE));
    EXPECT_EQ(reply.rc, MOS_RC__NOT_FOUND);
    EXPECT_TRUE(reply.bBody);
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(contRud_IsBlocked(&pCont->rud));
    // The gate opens on a refusal too, yet the server stays blocked, without ids and at generation
    // 0.
    EXPECT_TRUE(pCont->bRecvAddRud);
    EXPECT_EQ(pCont->rud.tgtId, 0u);
    EXPECT_EQ(pCont->rudTgtConnectionGenNum, 0);
}

TEST_F(ContRudTest, SamePairOnANewConnectionMovesTheGenerationWithoutRewritingTheFile)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    ASSERT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__SUCCESS);
    markFile();
    EXPECT_EQ(addRud(kA, kX, 2, FALSE), MOS_RC__ALREADY_EXISTS);
    EXPECT_EQ(pCont->rudTgtConnectionGenNum, 2);
    // The mark survives because the pair on disk is already right and the file was left alone.
    EXPECT_TRUE(fileMarked());
}

// The server's generation against the record's, by 16-bit wrap-around, for
// the server's own id.
TEST_F(ContRudTest, OlderGenerationForTheOwnIdIsRefusedWithoutBody)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // Distances are taken modulo 65536: against own 2, a received 65535 is 3 older and refused;
    // against own 65535, a received 2 is 3 newer and taken. In the last row the foreign server id
    // decides before the generation does.
    struct Case {
        const char *pName;
        UINT16 own, received;
        TgtId tgtId;
        Mos_RC rc;
    } cases[] = {
        {"one older", 5, 4, kX, MOS_RC__ERROR},
        {"older across the wrap", 2, 65535, kX, MOS_RC__ERROR},
        {"newer across the wrap", 65535, 2, kX, MOS_RC__ALREADY_EXISTS},
        {"same", 5, 5, kX, MOS_RC__ALREADY_EXISTS},
        {"older for another server id", 5, 4, kY, MOS_RC__TGT_ACTIVE_ATTACH_TO_THIS_RUD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        restart();
        // With the file gone as well as the memory, the next registration is a first one and
        // returns SUCCESS.
        unlink(repPath.c_str());
        ASSERT_EQ(addRud(kA, kX, c.own, TRUE), MOS_RC__SUCCESS);
        const Reply reply = addRud(record(kA, c.tgtId, c.received, FALSE));
        EXPECT_EQ(reply.rc, c.rc);
        EXPECT_EQ(reply.bBody, c.rc != MOS_RC__ERROR);
        // Just an accepted repeat moves the generation; every refusal leaves the server's own.
        EXPECT_EQ(pCont->rudTgtConnectionGenNum, c.rc == MOS_RC__ALREADY_EXISTS ? c.received : c.own);
        EXPECT_EQ(pCont->rud.tgtId, kX);
    }
}

// After a restart the file holds (A, X) and no keep-alive has been echoed,
// so the previous registration's lease counts as lapsed.
TEST_F(ContRudTest, RestartWithAFileDecidesByTheFileAndTheForceFlag)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // An unforced registration must match the stored pair. With force, a different server id or
    // manager id replaces it, which is possible here because no lease is live.
    struct Case {
        const char *pName;
        RudId rudId;
        TgtId tgtId;
        BOOL bForce;
        Mos_RC rc;
        const char *pFileAfter;
    } cases[] = {
        {"A for X", kA, kX, FALSE, MOS_RC__SUCCESS, "rudId=a1,tgtId=5eed01"},
        {"A for Y", kA, kY, FALSE, MOS_RC__TGT_ALREADY_ATTACH_TO_THIS_RUD, "rudId=a1,tgtId=5eed01"},
        {"A for Y, forced", kA, kY, TRUE, MOS_RC__SUCCESS, "rudId=a1,tgtId=5eed02"},
        {"B for X", kB, kX, FALSE, MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD, "rudId=a1,tgtId=5eed01"},
        {"B for X, forced", kB, kX, TRUE, MOS_RC__SUCCESS, "rudId=b2,tgtId=5eed01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        writeRep(kA, kX);
        markFile();
        // Comes after the file is written, so the server meets it with no identity in memory.
        restart();
        EXPECT_EQ(addRud(c.rudId, c.tgtId, 1, FALSE, c.bForce), c.rc);
        EXPECT_EQ(fileText(), c.pFileAfter);
        const bool bAccepted = c.rc == MOS_RC__SUCCESS;
        const bool bNewPair = c.tgtId != kX || c.rudId != kA;
        EXPECT_EQ(fileMarked(), !(bAccepted && bNewPair)); // rewritten only for an accepted new pair
        // A refused caller must not leave its ids, or those read from the file, in memory.
        EXPECT_EQ(pCont->rud.tgtId, bAccepted ? c.tgtId : 0);
        EXPECT_EQ(contRud_IsBlocked(&pCont->rud), !bAccepted);
    }
}

// Force overrides a lapsed owner, not a live one. The clean-up hook counts its calls, to show that
// the refusal falls before anything is torn down.
TEST_F(ContRudTest, LiveLeaseRefusesAnotherPairEvenWhenForced)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    ASSERT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__SUCCESS);
    ASSERT_FALSE(contRud_IsBlocked(&pCont->rud));
    int cleanUps = 0;
    // The hook is a plain function pointer, so its lambda cannot capture; a static carries the
    // counter's address instead.
    static int *pCleanUps;
    pCleanUps = &cleanUps;
    contRud_SetCleanUp(&pCont->rud, [](struct _Cont *) {
        (*pCleanUps)++;
        return MOS_RC__SUCCESS;
    });
    struct Case {
        RudId rudId;
        TgtId tgtId;
        BOOL bForce;
        Mos_RC rc;
    } cases[] = {
        {kB, kX, FALSE, MOS_RC__TGT_ACTIVE_ATTACH_TO_OTHER_RUD},
        {kB, kX, TRUE, MOS_RC__TGT_ACTIVE_ATTACH_TO_OTHER_RUD},
        {kA, kY, TRUE, MOS_RC__TGT_ACTIVE_ATTACH_TO_THIS_RUD},
        {kB, kY, TRUE, MOS_RC__TGT_ACTIVE_ATTACH_TO_OTHER_RUD},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(addRud(c.rudId, c.tgtId, 2, TRUE, c.bForce), c.rc);
    }
    EXPECT_EQ(cleanUps, 0);
    EXPECT_EQ(fileText(), "rudId=a1,tgtId=5eed01");
    EXPECT_EQ(pCont->rud.rudId, kA);
}

TEST_F(ContRudTest, ForcedTakeOverOfALapsedRegistrationRunsTheCleanUpFirst)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    writeRep(kA, kX);
    static Mos_RC cleanUpRc;
    static int cleanUps;
    cleanUps = 0;
    contRud_SetCleanUp(&pCont->rud, [](struct _Cont *) {
        cleanUps++;
        return cleanUpRc;
    });
    // A clean-up that fails ends the take-over: its code goes back to the caller, the old pair
    // stays on disk and no identity enters memory. The same request succeeds once the clean-up
    // does, which makes two calls in all.
    cleanUpRc = MOS_RC__BUSY;
    EXPECT_EQ(addRud(kB, kY, 1, TRUE, TRUE), MOS_RC__BUSY);
    EXPECT_EQ(fileText(), "rudId=a1,tgtId=5eed01");
    EXPECT_EQ(pCont->rud.tgtId, 0u);
    cleanUpRc = MOS_RC__SUCCESS;
    EXPECT_EQ(addRud(kB, kY, 1, TRUE, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(cleanUps, 2);
    EXPECT_EQ(fileText(), "rudId=b2,tgtId=5eed02");
}

TEST_F(ContRudTest, FileOfAWholeBlockWithoutNulHoldsNoIdentity)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // The text is 21 characters, so the filler brings the file to exactly one block with no NUL in
    // it.
    kavTest_WriteFile(repPath, "rudId=a1,tgtId=5eed01" + std::string(CONT_RUD__REP_BLOCK_SIZE - 21, 'z'));
    restart();
    // Unusable content counts as no registration: a claim of ownership finds nothing, and a new
    // server may write over it.
    EXPECT_EQ(addRud(kB, kY, 1, FALSE), MOS_RC__NOT_FOUND);
    EXPECT_EQ(addRud(kB, kY, 1, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(fileText(), "rudId=b2,tgtId=5eed02");
}

// Records the manager never sends change nothing: no identity, no file, no
// comb size, no generation.
TEST_F(ContRudTest, ZeroIdsGenerationOrBadCombSizeAreRefusedWithoutChange)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // Tooth size is 2048 lbs. That rules out 2048 * 100 + 1 as not whole teeth, and 2048 * 1024
    // because it differs from the 2048 * 512 already in force. The zero-id rows set force, which
    // does not help them.
    struct Case {
        const char *pName;
        RudTgtReq_AddRUD req;
    } cases[] = {
        {"server id 0", record(kB, 0, 9, TRUE, TRUE)},
        {"manager id 0", record(0, kY, 9, TRUE, TRUE)},
        {"generation 0", record(kB, kY, 0, TRUE, TRUE)},
        {"comb size 0", record(kA, kX, 9, TRUE, FALSE, 0)},
        {"comb size not whole teeth", record(kA, kX, 9, TRUE, FALSE, 2048 * 100 + 1)},
        {"comb size above the largest comb", record(kA, kX, 9, TRUE, FALSE, kComb + 2048)},
        {"another comb size than the one in force", record(kA, kX, 9, TRUE, FALSE, 2048 * 512 * 2)},
    };
    // Fixes the comb at 2048 * 512 lbs, which is 512 teeth, before the bad records arrive.
    ASSERT_EQ(addRud(kA, kX, 1, TRUE, FALSE, 2048 * 512), MOS_RC__SUCCESS);
    EXPECT_EQ(combSizeInLbs_g, 2048u * 512);
    EXPECT_EQ(teethInComb_g, 512u);
    markFile();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const Reply reply = addRud(c.req);
        EXPECT_EQ(reply.rc, MOS_RC__INVALID);
        EXPECT_FALSE(reply.bBody);
        EXPECT_EQ(pCont->rud.tgtId, kX);
        EXPECT_EQ(pCont->rud.rudId, kA);
        EXPECT_EQ(pCont->rudTgtConnectionGenNum, 1);
        EXPECT_EQ(combSizeInLbs_g, 2048u * 512);
        EXPECT_TRUE(fileMarked());
    }
    // The refused records carried generation 9, or 0. That 2 is still accepted as newer shows that
    // none of them was stored.
    EXPECT_EQ(addRud(kA, kX, 2, FALSE, FALSE, 2048 * 512), MOS_RC__ALREADY_EXISTS);
}

TEST_F(ContRudTest, FirstRegistrationRefusedForACombSizeLeavesTheGateAndFileUntouched)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // 3000 is not a multiple of 2048. Unlike NOT_FOUND, this refusal comes early enough to leave
    // the gate closed.
    EXPECT_EQ(addRud(kA, kX, 1, TRUE, FALSE, 3000), MOS_RC__INVALID);
    EXPECT_FALSE(pCont->bRecvAddRud);
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(combSizeInLbs_g, kComb);
    // A refused registration fixes nothing: the next may name any size.
    EXPECT_EQ(addRud(kA, kX, 1, TRUE, FALSE, 4096), MOS_RC__SUCCESS);
    EXPECT_EQ(teethInComb_g, 2u);
}

TEST_F(ContRudTest, CleanUpForgetsTheManagerUntilTheNextRegistration)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // With no manager registered there is nothing to undo, and the same code returns after a
    // finished clean-up.
    EXPECT_EQ(cleanUp(), MOS_RC__RUD_DOES_NOT_EXIST);
    ASSERT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(cleanUp(), MOS_RC__SUCCESS);
    EXPECT_FALSE(fileExists());
    EXPECT_FALSE(pCont->bRecvAddRud);
    EXPECT_FALSE(elock_IsInitialized(&pCont->eLock));
    EXPECT_EQ(pCont->rud.tgtId, 0u);
    EXPECT_EQ(cleanUp(), MOS_RC__RUD_DOES_NOT_EXIST);

    // Another manager may now take the server, and after a restart too.
    EXPECT_EQ(addRud(kB, kY, 2, TRUE), MOS_RC__SUCCESS);
    EXPECT_TRUE(elock_IsInitialized(&pCont->eLock));
    restart();
    // Generation 1 is accepted although 2 was the last one seen: the file keeps just the two ids,
    // so a restarted server knows no earlier generation.
    EXPECT_EQ(addRud(kB, kY, 1, FALSE), MOS_RC__SUCCESS);
}

// The hook runs before anything is forgotten, so when it reports BUSY the server is still fully
// registered and the clean-up can be tried again.
TEST_F(ContRudTest, FailedCleanUpKeepsIdentityFileAndGate)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    ASSERT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__SUCCESS);
    contRud_SetCleanUp(&pCont->rud, [](struct _Cont *) { return MOS_RC__BUSY; });
    EXPECT_EQ(cleanUp(), MOS_RC__BUSY);
    EXPECT_TRUE(fileExists());
    EXPECT_TRUE(pCont->bRecvAddRud);
    EXPECT_TRUE(elock_IsInitialized(&pCont->eLock));
    EXPECT_EQ(pCont->rud.tgtId, kX);
}

TEST_F(ContRudTest, UnwritableRepositoryRefusesTheRegistrationAndKeepsNoIdentity)
{
    // The directory does not exist, so the file cannot be created.
    const std::string missingDir = repPath + "_missing_dir/rep_tgt.txt";
    strcpy(tgtInitParam_G.repName, missingDir.c_str());
    EXPECT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__ERROR);
    // The ids must not stay in memory when they could not be stored, or the server would forget
    // its owner at the next restart.
    EXPECT_EQ(pCont->rud.tgtId, 0u);
    EXPECT_TRUE(contRud_IsBlocked(&pCont->rud));
    EXPECT_EQ(pCont->rudTgtConnectionGenNum, 0);
}

// What the keep-alive uthread hands to the messaging layer.
struct SentKeepAlives {
    std::atomic<int> count{0};
    RudTgtNot_KeepAlive last = {};
    UINT32 type = 0, group = 0;
};
// Lets the plain function recordNotif reach the log of the running test, which must set it before
// registering.
SentKeepAlives *pSent_G;

Mos_RC recordNotif(struct _Cont *, UINT32 msgType, UINT32 group, const void *pBody, UINT32 len)
{
    if (msgType == RUD_MSG_TYPE__CONNECTIVITY_VECTOR) {
        return MOS_RC__SUCCESS; // the connectivity monitor's, started by the same registration
    }
    EXPECT_EQ(len, sizeof(RudTgtNot_KeepAlive));
    pSent_G->type = msgType;
    pSent_G->group = group;
    memcpy(&pSent_G->last, pBody, sizeof(pSent_G->last));
    // Raised last, so a test that sees the count move finds type, group and body already filled
    // in.
    pSent_G->count++;
    return MOS_RC__SUCCESS;
}

TEST_F(ContRudTest, RegistrationStartsKeepAlivesWhoseEchoesHoldTheLease)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    SentKeepAlives sent;
    pSent_G = &sent;
    const ContRudSendOps ops = {recordNotif, nullptr};
    // Set before the registration, which starts the sending uthread, so that the first message is
    // caught.
    contRud_SetSendOps(&pCont->rud, &ops);
    pCont->runId = 4242;
    ASSERT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__SUCCESS);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return sent.count >= 1; }));
    EXPECT_EQ(sent.type, (UINT32)RUD_MSG_TYPE__KEEP_ALIVE);
    EXPECT_EQ(sent.group, (UINT32)KALIVE__RUD_RECV_GROUP);
    EXPECT_EQ(sent.last.tgtId, kX);
    EXPECT_EQ(sent.last.runId, 4242u);

    // The manager echoes it back: the lease now counts from its send tick
    // (the start's tick when the counter has not moved since).
    Kalive *pAlive = &pCont->rud.kalive;
    const RudTgtNot_KeepAlive echo = sent.last;
    // Read before the echo is handed in, as the echo may move it.
    const MosTicks_Cnt startTick = pAlive->lastGoodTime;
    EXPECT_EQ(kalive_RecvEcho(pAlive, TGT_MSG_TYPE__KEEP_ALIVE_RSP, &echo, sizeof(echo), pCont->runId),
              MOS_RC__SUCCESS);
    EXPECT_EQ(pAlive->numOfRcvMsg, 1u);
    // An echo can push the lease forward but not back: one with a tick older than the start leaves
    // the start's tick standing.
    EXPECT_EQ(pAlive->lastGoodTime, std::max(startTick, (MosTicks_Cnt)echo.timeInTicks));

    // A pause ends the sending uthread and blocks; the next registration
    // starts a new one.
    kalive_Pause(pAlive, TRUE);
    EXPECT_TRUE(contRud_IsBlocked(&pCont->rud));
    // Waits for the old loop to end, under the lock that guards its flag. A last message from it
    // could otherwise pass for one from the new uthread.
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        MosFastlockGuard guard(&pAlive->aliveFastlock);
        return !pAlive->bLoopRunning;
    }));
    const int before = sent.count;
    EXPECT_EQ(addRud(kA, kX, 2, FALSE), MOS_RC__ALREADY_EXISTS);
    EXPECT_FALSE(contRud_IsBlocked(&pCont->rud));
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return sent.count > before; }));
}

// What the debug-query server reads of the manager link, its keep-alive and
// its connectivity monitor, by type and position: stopped and without ids
// from init on, the registered pair and running loops after a registration,
// and nothing once the link is destroyed.
TEST_F(ContRudTest, LinkKeepAliveAndMonitorAreInTheDebugQueryFromInitToDestroy)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    // The server from SetUp lives outside the debug query, so it is stopped before the query's
    // types are set up and a fresh one is started inside.
    stop();
    // The suite's own scratch-budget type gives way to the server's table.
    TearDownTestSuite();
    {
        KavTgtProboScope probo;
        stmp_Init(&stmp_g, 16, &tgtProbo_g.stmpObjType);
        start();
        for (UINT32 type : {PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, PROBO_EXPORTS_OBJ_TYPE__TGT_KALIVE,
                            PROBO_EXPORTS_OBJ_TYPE__TGT_CON_MONITOR}) {
            EXPECT_EQ(kavTest_NumObjs(type), 1u) << "type " << type;
        }
        // A query returns a copy of the state at that moment, which is why each object is queried
        // again after the registration.
        _RudQuery rud = kavTest_QueryObj<_RudQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, 0);
        EXPECT_EQ(rud.tgtId, 0u);
        EXPECT_EQ(rud.rudId, 0u);
        EXPECT_EQ(rud.reserved, 0u);
        KaliveQuery alive = kavTest_QueryObj<KaliveQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_KALIVE, 0);
        EXPECT_EQ(alive.bBlocked, TRUE);
        EXPECT_EQ(alive.bStop, TRUE);
        EXPECT_EQ(alive.reserved, 0u);
        CmonitorQuery mon = kavTest_QueryObj<CmonitorQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_CON_MONITOR, 0);
        EXPECT_EQ(mon.bStop, TRUE);
        // The initialisation tick is set from the start, while the start tick stays 0 until a
        // registration runs the monitor.
        EXPECT_NE(mon.initTicks, 0u);
        EXPECT_EQ(mon.startTicks, 0u);
        EXPECT_EQ(mon.reserved, 0u);

        ASSERT_EQ(addRud(kA, kX, 1, TRUE), MOS_RC__SUCCESS);
        rud = kavTest_QueryObj<_RudQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, 0);
        EXPECT_EQ(rud.tgtId, kX);
        EXPECT_EQ(rud.rudId, kA);
        EXPECT_EQ(rud.stage, pCont->rud.stage);
        alive = kavTest_QueryObj<KaliveQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_KALIVE, 0);
        EXPECT_EQ(alive.myTgtId, kX);
        EXPECT_EQ(alive.bBlocked, FALSE);
        EXPECT_EQ(alive.bStop, FALSE);
        mon = kavTest_QueryObj<CmonitorQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_CON_MONITOR, 0);
        EXPECT_EQ(mon.myTgtId, kX);
        EXPECT_EQ(mon.bStop, FALSE);
        EXPECT_GE(mon.startTicks, mon.initTicks);

        stop();
        for (UINT32 type : {PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, PROBO_EXPORTS_OBJ_TYPE__TGT_KALIVE,
                            PROBO_EXPORTS_OBJ_TYPE__TGT_CON_MONITOR}) {
            EXPECT_EQ(kavTest_NumObjs(type), 0u) << "type " << type;
        }
        // Must go before the scope ends, because this budget uses an object type from the scope's
        // table.
        stmp_Destroy(&stmp_g);
    }
    // Gives the tests that follow, and the suite's own tear-down, the registered type they expect.
    SetUpTestSuite();
    start(); // for the tear-down, outside the debug query
}

TEST_F(ContRudTest, RemovingAMissingFileStillForgetsTheIdentity)
{
    // Sets the ids directly, with no file behind them. The failed removal is reported, but the ids
    // are cleared all the same.
    pCont->rud.tgtId = kX;
    pCont->rud.rudId = kA;
    EXPECT_EQ(contRud_RemRud(&pCont->rud), MOS_RC__ERROR);
    EXPECT_EQ(pCont->rud.tgtId, 0u);
    EXPECT_EQ(pCont->rud.rudId, 0u);
}

} // namespace

namespace {

// What the repository file's syncs saw, in order: the file (holding which
// text) or its directory.
struct SyncLog {
    std::string repPath;
    std::vector<std::string> calls;
    static int Seam(void *pCtx, int fd)
    {
        SyncLog *pSelf = static_cast<SyncLog *>(pCtx);
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        if (S_ISDIR(st.st_mode)) {
            pSelf->calls.push_back("dir");
        } else {
            // Reads the file at the moment of the sync, which proves that the text was written
            // before the call and not after it.
            const std::string bytes = kavTest_ReadFile(pSelf->repPath);
            pSelf->calls.push_back("file:" + bytes.substr(0, bytes.find('\0')));
        }
        // Still does the real sync, so the writer gets a genuine result.
        return fsync(fd);
    }
};

} // namespace

// The identity must survive a power loss: the file is synced once it holds
// the text, then the directory that names it.
TEST_F(ContRudTest, RepositoryFileIsSyncedThenItsDirectory)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    SyncLog log{repPath, {}};
    contRud_SetFsyncSeam(SyncLog::Seam, &log);
    const BOOL bWritten = contRud_WriteRep(pCont.get(), kA, kX);
    // Takes the hook out before log goes out of scope, since the hook holds its address.
    contRud_SetFsyncSeam(nullptr, nullptr);
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"file:rudId=a1,tgtId=5eed01", "dir"}));
}

TEST_F(ContRudTest, FailedSyncIsAFailedWriteAttempt)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    static int calls;
    calls = 0;
    // Calls 1 and 2 fail and end an attempt each. Call 3 syncs the file and call 4 its directory,
    // which makes the four counted below.
    contRud_SetFsyncSeam([](void *, int) { return ++calls <= 2 ? -1 : 0; }, nullptr);
    const BOOL bWritten = contRud_WriteRep(pCont.get(), kA, kX);
    contRud_SetFsyncSeam(nullptr, nullptr);
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(calls, 4) << "two failed attempts, then a file and a directory sync";
    // When every sync fails, the retries come to an end and the write reports FALSE.
    contRud_SetFsyncSeam([](void *, int) { return -1; }, nullptr);
    EXPECT_FALSE(contRud_WriteRep(pCont.get(), kB, kY));
    contRud_SetFsyncSeam(nullptr, nullptr);
}

// A file readable by others (left so by hand or an older release) is
// narrowed whether it is rewritten or only read.
TEST_F(ContRudTest, RepositoryFileReadableByOthersIsNarrowedTo0600)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    auto mode = [&] {
        struct stat st;
        EXPECT_EQ(stat(repPath.c_str(), &st), 0);
        return st.st_mode & 0777;
    };
    writeRep(kA, kX);
    // Widens the mode before each path: 0644 for the read, 0666 for the rewrite.
    ASSERT_EQ(chmod(repPath.c_str(), 0644), 0);
    TgtId tgtId = 0;
    RudId rudId = 0;
    EXPECT_EQ(contRud_ReadValuesFromRepository(pCont.get(), &tgtId, &rudId), MOS_RC__SUCCESS);
    EXPECT_EQ(tgtId, kX);
    EXPECT_EQ(mode(), 0600u);
    ASSERT_EQ(chmod(repPath.c_str(), 0666), 0);
    EXPECT_TRUE(contRud_WriteRep(pCont.get(), kB, kY));
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(fileText(), "rudId=b2,tgtId=5eed02");
}
