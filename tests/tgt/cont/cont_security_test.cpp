// The manager's security commands through the dispatcher, in this process
// (the reconfiguration gate of their rows needs a RECONF_START seen, which
// the test sets): enabling, the request the openssl command signs, the
// installed certificate answering node authentication, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont_cmd.h"
#include "net_msg_types.h"
#include "support/cyclic_env.h"
#include "support/run_program.h"
#include "support/security_keys.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/kav_manager.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security.h"

// Drives the security commands end to end: helpers build a record, put the server id in front, run
// it through contCmd_Execute on a UMT thread and return the code with the joined reply bytes. The
// openssl program acts as the independent party that checks requests, opens the key file, signs as
// the CA and verifies the certificate sent in a challenge answer. The tests share one global
// server object and the global init parameters, so the fixture resets both and starts each test in
// an emptied working directory. Within a test order matters: security is enabled first, then a
// request creates the key file, and only then can a certificate be installed.
KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

// Serves both as the server's own id and as the id at the head of each message, so the two match.
// Its hex digits reappear in the request's subject, and its bytes are the input of the derived
// pass phrase.
constexpr UINT64 kOwnId = 0x5eed0123ull;
// Set in the server object and passed to the record builders, so commands carry the generation the
// server holds.
constexpr UINT16 kGen = 7;

Cont cont_t;

// A reply copied out of the dispatcher's buffers, so it stays valid after they are freed. The body
// is those buffers joined in order, and is empty when there were none.
struct Answer {
    UINT32 rc = 0;
    std::vector<UINT8> body;
};

class ContSecurityTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kavTest_SharedKeys(&keys));
        // Clears what an earlier test left in the global object. It must come before the lock is
        // initialised, since zeroing afterwards would wipe the lock.
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        mosUmtRWLock_Init(&cont_t.rwLock);
        cont_t.bRecvAddRud = TRUE;
        cont_t.rud.tgtId = kOwnId;
        cont_t.rud.rudId = 0xABC;
        cont_t.rudTgtConnectionGenNum = kGen;
        cont_t.bRecvReconStartAtleastOnce = TRUE;
        tgtInitParam_G.bAllowDifferentRequestLen = TRUE;
        // An empty phrase selects the one derived from the server id. The reset is needed because
        // another test stores its own phrase in this global.
        tgtInitParam_G.certKeyPassword[0] = '\0';
        // Without a configuration directory the files go to the working one.
        dir = kavTest_TmpPath("contsec");
        // A kav_certificate.pem left by an earlier run would break the expectation that no
        // certificate exists before the first request.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        mosSecurity_ConfReset();
    }
    void TearDown() override
    {
        mosSecurityLayer_Destroy();
        mosUmtRWLock_Destroy(&cont_t.rwLock);
    }

    // Message layout is the 8 id bytes in host order, then the record. The lambda captures by
    // reference, so msg and answer must outlive the run; both are read or filled before this
    // function returns.
    static Answer Exec(UINT32 type, const std::vector<UINT8> &rec)
    {
        std::vector<UINT8> msg(8 + rec.size());
        memcpy(msg.data(), &kOwnId, 8);
        memcpy(msg.data() + 8, rec.data(), rec.size());
        Answer answer;
        kavUmt_Run([&] {
            ContCmdRsp rsp;
            contCmd_Execute(&cont_t, type, msg.data(), (UINT32)msg.size(), &rsp);
            answer.rc = rsp.context;
            for (UINT32 i = 0; i < rsp.numBufs; i++) {
                // The bytes have to be copied before contCmdRsp_Free, which ends the life of the
                // reply's buffers.
                answer.body.insert(answer.body.end(), rsp.pBufs[i], rsp.pBufs[i] + rsp.bufLens[i]);
            }
            contCmdRsp_Free(&rsp);
        });
        return answer;
    }
    static UINT32 Config(UINT32 mode, bool bUseExisting)
    {
        return Exec(TGT_MSG_TYPE__CONFIG_SECURITY, kavManager_ConfigSecurityRecord(kGen, mode, bUseExisting)).rc;
    }
    static Answer Csr() { return Exec(TGT_MSG_TYPE__GENERATE_CSR, kavManager_GenerateCsrRecord(kGen)); }
    static UINT32 Update(const std::string &pem)
    {
        return Exec(TGT_MSG_TYPE__UPDATE_CERTIFICATE, kavManager_UpdateCertificateRecord(kGen, pem)).rc;
    }
    // The request signed by the test CA with SHA-256.
    std::string Sign(const std::string &csr)
    {
        kavTest_WriteFile(dir + "/got.csr", csr);
        // With no -out option the signed PEM arrives on standard output, which is what gets
        // returned. The serial file is placed in the test's directory instead of beside the shared
        // CA keys.
        const KavTestRunResult res =
            kavTest_Run({"openssl", "x509", "-req", "-sha256", "-in", dir + "/got.csr", "-CA", keys.caCert,
                         "-CAkey", keys.dir + "/ca.key", "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-days",
                         "2"});
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    }
    // The DER certificate of this server's answer to a challenge, as a file.
    std::string ChallengeCert()
    {
        UINT64 id = kOwnId;
        UINT8 *pBuf = nullptr;
        UINT32 len = 0;
        EXPECT_EQ(mosAuth_CreateChallengeMsg(&id, sizeof(id), &pBuf, &len), MOS_RC__SUCCESS);
        // Copied first because the message buffer is destroyed on the next line.
        const std::vector<UINT8> challenge(pBuf, pBuf + len);
        mosAuth_DestroyMsg(pBuf);
        const Answer answer = Exec(NET_MSG_TYPE__CHALLENGE_RESPONSE, challenge);
        EXPECT_EQ(answer.rc, MOS_RC__SUCCESS);
        // The three lengths are read from a 16-byte header, so a shorter body yields an empty
        // path, which the caller asserts against.
        if (answer.body.size() < 16) {
            return "";
        }
        // The header holds big-endian lengths at offsets 0, 4 and 8, and the certificate follows
        // two variable parts. With r = 32 and n = 256, for example, it starts at 16 + 32 + 256 =
        // 304 and runs for k bytes.
        const UINT32 r = kavTest_Be32At(answer.body, 0);
        const UINT32 n = kavTest_Be32At(answer.body, 4);
        const UINT32 k = kavTest_Be32At(answer.body, 8);
        const std::string path = dir + "/answer.der";
        kavTest_WriteFile(path, std::string(answer.body.begin() + 16 + r + n, answer.body.begin() + 16 + r + n + k));
        return path;
    }

    KavTestKeys keys;
    std::string dir;
};

TEST_F(ContSecurityTest, EnableRequestSignInstallAndAnswerWithTheSignedCertificate)
{
    // Mode 2 is rejected and leaves security off, as the next two refusals show.
    EXPECT_EQ(Config(2, false), MOS_RC__INVALID);
    EXPECT_EQ(Csr().rc, MOS_RC__SECURITY_IS_DISABLED);
    EXPECT_EQ(Update("x"), MOS_RC__SECURITY_IS_DISABLED);
    ASSERT_EQ(Config(1, false), MOS_RC__SUCCESS);
    // No certificate file yet.
    EXPECT_EQ(Update(kavTest_ReadFile(keys.dir + "/node.pem")), MOS_RC__CERTIFICATE_DOES_NOT_EXIST);

    const Answer csr = Csr();
    ASSERT_EQ(csr.rc, MOS_RC__SUCCESS);
    const std::string csrText = kavManager_DecodeCsr(csr.body);
    // The decoded reply must equal the file the server wrote, so the manager's user gets the same
    // request that lies on disk.
    ASSERT_EQ(csrText, kavTest_ReadFile(dir + "/kav.csr"));
    kavTest_WriteFile(dir + "/check.csr", csrText);
    KavTestRunResult res = kavTest_Run({"openssl", "req", "-in", dir + "/check.csr", "-verify", "-noout", "-subject"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("GN = KAV-5eed0123"), std::string::npos) << res.out;
    // The key is protected by the phrase derived from the server id.
    char derived[65] = {};
    {
        // The octal escapes are the bytes 23 01 ed 5e 00 00 00 00, which is kOwnId in
        // little-endian order, so the digest is taken over the id's 8 raw bytes.
        const std::string hex = kavTest_Run({"sh", "-c",
                                             "printf '\\043\\001\\355\\136\\000\\000\\000\\000' | openssl dgst "
                                             "-sha256 -r"})
                                    .out;
        // A size of 32 keeps the first 31 hex digits of the digest plus the terminator; the rest
        // of the openssl output line is cut off.
        snprintf(derived, 32, "%s", hex.c_str());
    }
    res = kavTest_Run({"openssl", "pkey", "-in", dir + "/kav_certificate.pem", "-passin",
                       std::string("pass:") + derived, "-noout"});
    EXPECT_EQ(res.status, 0) << derived << res.err;

    ASSERT_EQ(Update(Sign(csrText)), MOS_RC__SUCCESS);
    // Node authentication now answers with the signed certificate.
    const std::string der = ChallengeCert();
    ASSERT_FALSE(der.empty());
    res = kavTest_Run({"openssl", "x509", "-inform", "DER", "-in", der, "-out", dir + "/answer.pem"});
    ASSERT_EQ(res.status, 0) << res.err;
    res = kavTest_Run({"openssl", "verify", "-CAfile", keys.caCert, dir + "/answer.pem"});
    EXPECT_EQ(res.status, 0) << res.out << res.err;

    // Another key's certificate is refused and the file stays as it is.
    const std::string before = kavTest_ReadFile(dir + "/kav_certificate.pem");
    // node.pem was refused earlier for lack of a certificate file; now the file exists, so the
    // refusal comes from the key mismatch.
    EXPECT_EQ(Update(kavTest_ReadFile(keys.dir + "/node.pem")), MOS_RC__ERROR_LOADING_SECURITY);
    EXPECT_EQ(kavTest_ReadFile(dir + "/kav_certificate.pem"), before);
    struct stat st;
    ASSERT_EQ(stat((dir + "/kav_certificate.pem").c_str(), &st), 0);
    // The file holds the private key, so only its owner may read or write it, even after a
    // certificate was installed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(Config(0, false), MOS_RC__SUCCESS);
    // Disabling wins over the files: a key and certificate are still on disk, yet a request is
    // refused.
    EXPECT_EQ(Csr().rc, MOS_RC__SECURITY_IS_DISABLED);
}

TEST_F(ContSecurityTest, ConfiguredPassPhraseProtectsTheKeyAndATooLongOneIsRefused)
{
    snprintf(tgtInitParam_G.certKeyPassword, sizeof(tgtInitParam_G.certKeyPassword), "configured-phrase");
    ASSERT_EQ(Config(1, false), MOS_RC__SUCCESS);
    ASSERT_EQ(Csr().rc, MOS_RC__SUCCESS);
    const KavTestRunResult res = kavTest_Run(
        {"openssl", "pkey", "-in", dir + "/kav_certificate.pem", "-passin", "pass:configured-phrase", "-noout"});
    EXPECT_EQ(res.status, 0) << res.err;
    // The existing file opens with the same phrase when enabling uses it.
    EXPECT_EQ(Config(1, true), MOS_RC__SUCCESS);

    // Changed while security is already enabled, so the next request must pick up the new phrase.
    // At 32 characters it is one longer than the 31-digit derived phrase, and the refusal must
    // come before the key file is touched.
    snprintf(tgtInitParam_G.certKeyPassword, sizeof(tgtInitParam_G.certKeyPassword), "%s", std::string(32, 'p').c_str());
    const std::string before = kavTest_ReadFile(dir + "/kav_certificate.pem");
    EXPECT_EQ(Csr().rc, MOS_RC__ERROR_LOADING_SECURITY);
    EXPECT_EQ(kavTest_ReadFile(dir + "/kav_certificate.pem"), before);
}

TEST_F(ContSecurityTest, RequestFileThatCannotBeMadeAnswers479AndTheServerGoesOn)
{
    ASSERT_EQ(Config(1, false), MOS_RC__SUCCESS);
    // A directory at the request's name: generation cannot replace it and
    // nothing can be read back.
    std::filesystem::create_directories(dir + "/kav.csr/inside");
    const Answer answer = Csr();
    EXPECT_EQ(answer.rc, MOS_RC__ERROR_LOADING_SECURITY);
    EXPECT_TRUE(answer.body.empty());
    std::filesystem::remove_all(dir + "/kav.csr");
    // No second enable is sent: the failed request left security on, and clearing the name is
    // enough for the next one to succeed.
    EXPECT_EQ(Csr().rc, MOS_RC__SUCCESS);
}

TEST_F(ContSecurityTest, EnablingWithAnExistingFileThatDoesNotOpenIsRefused)
{
    kavTest_WriteFile(dir + "/kav_certificate.pem", "no key here\n");
    // Authentication's own code: only a plain MOS_RC__ERROR becomes 479.
    EXPECT_EQ(Config(1, true), MOS_RC__ERROR_LOADING_AUTH_KEY_PAIR);
    // A failed enable must not leave security half on, so the request sees it as disabled.
    EXPECT_EQ(Csr().rc, MOS_RC__SECURITY_IS_DISABLED);
}

TEST_F(ContSecurityTest, CertificateRecordShorterThanItsLengthIsAnInterfaceError)
{
    ASSERT_EQ(Config(1, false), MOS_RC__SUCCESS);
    std::vector<UINT8> rec = kavManager_UpdateCertificateRecord(kGen, "-----BEGIN CERTIFICATE-----\n");
    // Only the tail is dropped; the length stored in the record still counts the 5 missing bytes,
    // so trusting it would read past the message's end.
    rec.resize(rec.size() - 5);
    EXPECT_EQ(Exec(TGT_MSG_TYPE__UPDATE_CERTIFICATE, rec).rc, MOS_RC__INTERFACE_ERROR);
}

TEST_F(ContSecurityTest, PathsLongerThan255CharactersAreRefusedNotCut)
{
    CHAR_A path[CONT_RUD__SECURITY_PATH_SIZE];
    // The longest path that fits, as one place of the buffer is kept for the terminator. One more
    // character must return false instead of a shortened path, which would name a different file.
    const std::string fits(CONT_RUD__SECURITY_PATH_SIZE - 1, 'f');
    ASSERT_TRUE(contRud_SecurityPath(fits.c_str(), path));
    EXPECT_EQ(std::string(path), fits);
    EXPECT_FALSE(contRud_SecurityPath((fits + "x").c_str(), path));
}

} // namespace
