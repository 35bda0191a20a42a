// Security in a running kav: the TLS library loaded at start-up, start-up
// refused when the library on the search path is broken (and served with
// security off when the load runs in the background), and a manager's
// node-authentication challenge answered with a response that the openssl
// command and the runtime's own check both accept.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../net/net_raw_client.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/security_keys.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/kav_run.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_cert.h"

namespace {

// A sanitized kav on a busy machine loads the TLS library and reads its
// keys slowly: the manager's connection waits longer than elsewhere.
constexpr int kConnectLimitMs = 6000;
constexpr UINT64 kRudId = 0xa1;
constexpr UINT64 kTgtId = 0x5eed0123;

// The security layer a test loaded in this process goes before the manager.
class ManagerEnv : public KavManagerEnv {
public:
    void TearDown() override
    {
        mosSecurityLayer_Destroy();
        KavManagerEnv::TearDown();
    }
};
KAV_TEST_FILE_ENV(env_G, new ManagerEnv());

using Bytes = std::vector<UINT8>;

class KavSecurityTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kavTest_SharedKeys(&keys)); }

    // The configuration keys of security that every run of a test shares.
    std::string SecurityConf(bool bAuthKeyPair = true)
    {
        std::string conf = "security_enable true\nssl_enable true\n";
        conf += "ssl_key_pair_file " + keys.nodePair + "\nssl_private_key_password " + keys.password + "\n";
        conf += "ssl_trust_cert_file " + keys.caCert + "\nauth_enable true\n";
        if (bAuthKeyPair) {
            conf += "auth_key_pair_file " + keys.nodePair + "\nauth_private_key_password " + keys.password + "\n";
        }
        return conf + "auth_trust_cert_file " + keys.caCert + "\n";
    }
    // Starts kav with conf; libDir, when given, leads the library search.
    void Launch(const std::string &conf, const std::string &libDir = "")
    {
        kav.conf = conf;
        if (!libDir.empty()) {
            kav.env.push_back({"LD_LIBRARY_PATH", libDir});
        }
        (void)kav.Launch();
    }
    std::string Trace() { return kav.Log(); }
    // Waits for the start-up to end, connects and registers as kTgtId; the
    // step that failed is reported.
    bool Serve()
    {
        if (!kav.WaitStarted()) {
            ADD_FAILURE() << "kav did not start: " << Trace();
            return false;
        }
        kav.hCon = kav.Connect(env_G->manager, env_G->cons, kConnectLimitMs);
        if (kav.hCon == NET_CON__INVALID_HCON) {
            ADD_FAILURE() << "no connection to kav";
            return false;
        }
        const KavManagerReply reply =
            env_G->manager.Command(kav.hCon, TGT_MSG_TYPE__ADD_RUD, kavManager_AddRudRecord(kRudId, kTgtId, 1, true),
                                   0, 20, MOS_TIMER_QUEUE_ID__1MIN);
        EXPECT_EQ(reply.code, MOS_RC__SUCCESS) << "registration, messaging " << reply.netRc;
        return reply.code == MOS_RC__SUCCESS;
    }
    // Security in this process, trusting ca, to build and check challenges.
    void StartLocalSecurity(const std::string &ca)
    {
        mosSecurityLayer_Destroy();
        PMosSecurityConf pConf = mosSecurity_GetConf();
        mosSecurity_ConfReset();
        pConf->authConf.bEnable = TRUE;
        snprintf(pConf->authConf.trustedCertFile, sizeof(pConf->authConf.trustedCertFile), "%s", ca.c_str());
        ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    }
    std::string Write(const std::string &name, const Bytes &bytes)
    {
        const std::string path = kav.dir + "/" + name;
        kavTest_WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    KavTestKeys keys;
    KavRun kav{env_G, kTgtId, "kavsec"};
};

TEST_F(KavSecurityTest, LoadsTheTlsLibraryAndAnswersAChallengeThatVerifies)
{
    StartLocalSecurity(keys.caCert);
    Launch(SecurityConf());
    ASSERT_TRUE(Serve());
    EXPECT_TRUE(kavTest_WaitFor(
        [&] { return Trace().find("MOS Security library initialized successfully") != std::string::npos; },
        KAV_RUN__START_LIMIT_MS));

    const Bytes challenge = kavTest_NewChallenge(kTgtId);
    const KavManagerReply reply = env_G->manager.Challenge(kav.hCon, challenge);
    ASSERT_EQ(reply.code, MOS_RC__SUCCESS);
    const Bytes &response = reply.body;
    ASSERT_GE(response.size(), 16u);
    const UINT32 r = kavTest_Be32At(response, 0);
    const UINT32 n = kavTest_Be32At(response, 4);
    const UINT32 k = kavTest_Be32At(response, 8);
    const UINT32 s = kavTest_Be32At(response, 12);
    ASSERT_EQ(response.size(), 16u + r + n + k + s);
    ASSERT_EQ(n, 8u);
    UINT64 id;
    memcpy(&id, response.data() + 16 + r, sizeof(id));
    EXPECT_EQ(id, kTgtId); // the server's id as its bytes lie in memory

    // The openssl command checks the signature with the certificate's key.
    const auto certBegin = response.begin() + 16 + r + n;
    const std::string certPath = Write("cert.der", Bytes(certBegin, certBegin + k));
    const KavTestRunResult pub =
        kavTest_Run({"openssl", "x509", "-inform", "DER", "-in", certPath, "-pubkey", "-noout"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    kavTest_WriteFile(kav.dir + "/pub.pem", pub.out);
    const std::string dataPath = Write("data.bin", Bytes(response.begin() + 16, response.begin() + 16 + r + n));
    const std::string sigPath = Write("sig.bin", Bytes(response.end() - s, response.end()));
    const KavTestRunResult dgst = kavTest_Run(
        {"openssl", "dgst", "-sha256", "-verify", kav.dir + "/pub.pem", "-signature", sigPath, dataPath});
    EXPECT_EQ(dgst.out, "Verified OK\n") << dgst.err;

    // So does the runtime's own check, which refuses a changed byte and a
    // certificate from an authority it does not trust.
    MosSecurityCertQuery query;
    EXPECT_EQ(mosAuth_VerifyResponseMsg(challenge.data(), response.data(), (UINT32)response.size(), &query),
              MOS_RC__SUCCESS);
    // The description of the certificate agrees with the openssl command's.
    const KavTestRunResult fp = kavTest_Run({"openssl", "x509", "-inform", "DER", "-in", certPath, "-noout",
                                             "-fingerprint", "-sha1", "-enddate", "-subject", "-nameopt", "compat"});
    ASSERT_EQ(fp.status, 0) << fp.err;
    EXPECT_NE(fp.out.find("sha1 Fingerprint=" + std::string(query.digestBuf) + "\n"), std::string::npos) << fp.out;
    EXPECT_NE(fp.out.find("notAfter=" + std::string(query.notValidAfter) + "\n"), std::string::npos) << fp.out;
    EXPECT_NE(fp.out.find("subject=" + std::string(query.subject) + "\n"), std::string::npos) << fp.out;
    EXPECT_EQ(std::string(query.issuer), "/CN=kav-test-ca");
    EXPECT_EQ(std::string(query.notValidAfterAsn1).size(), 13u) << query.notValidAfterAsn1; // YYMMDDHHMMSSZ
    Bytes changed = response;
    changed[16 + r + n + k + s / 2] ^= 0x80;
    EXPECT_EQ(mosAuth_VerifyResponseMsg(challenge.data(), changed.data(), (UINT32)changed.size(), nullptr),
              MOS_RC__SIG_VERIFY_FAILURE);
    StartLocalSecurity(keys.otherCaCert);
    EXPECT_EQ(mosAuth_VerifyResponseMsg(challenge.data(), response.data(), (UINT32)response.size(), nullptr),
              MOS_RC__SIG_VERIFY_FAILURE);
}

// kav's messaging stays plain even with the security layer started: a
// path's TLS request is refused with 432 and the socket closed.
TEST_F(KavSecurityTest, TlsRequestOnTheServerPortIsAnswered432)
{
    Launch(SecurityConf());
    ASSERT_TRUE(kav.WaitStarted()) << Trace();
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", kav.port));
    ASSERT_TRUE(c.Send(rawnet::sslRequest()));
    rawnet::Lead rsp;
    ASSERT_TRUE(c.RecvLead(&rsp));
    EXPECT_EQ(rawnet::get32(rsp.data(), rawnet::kProp), 0x42890841u);
    EXPECT_EQ(rawnet::get32(rsp.data(), rawnet::kMsgId), 0x700u);
    EXPECT_EQ(rawnet::get32(rsp.data(), rawnet::kChan), (uint32_t)MOS_RC__NET_SECURITY_DISABLED_ON_SERVER);
    EXPECT_TRUE(c.ClosedWithin(3000));
}

// The TLS library is opened by name at run time, never linked; and the
// program's own SHA-2 routines, which bear the library's names, stay out of
// the dynamic symbol table, where the library's calls could bind to them.
TEST(KavBinaryTest, LinksNoTlsLibraryAndExportsNoShaNames)
{
    const KavTestRunResult dyn = kavTest_Run({"readelf", "-d", kavRun_Program()});
    ASSERT_EQ(dyn.status, 0) << dyn.err;
    EXPECT_NE(dyn.out.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(dyn.out.find("libssl"), std::string::npos);
    EXPECT_EQ(dyn.out.find("libcrypto"), std::string::npos);
    const KavTestRunResult syms = kavTest_Run({"nm", "-D", "--defined-only", kavRun_Program()});
    ASSERT_EQ(syms.status, 0) << syms.err;
    for (const char *pPrefix : {" SHA256_", " SHA384_", " SHA512_"}) {
        EXPECT_EQ(syms.out.find(pPrefix), std::string::npos) << pPrefix;
    }
}

struct ChallengeAnswerCase {
    const char *name;
    bool bSecurity;    // security keys in the configuration
    bool bAuthKeyPair; // authentication has a key pair to sign with
    UINT64 challengedId;
    Mos_RC code;
};

class KavChallengeTest : public KavSecurityTest, public testing::WithParamInterface<ChallengeAnswerCase> {};

TEST_P(KavChallengeTest, Answer)
{
    const ChallengeAnswerCase &c = GetParam();
    StartLocalSecurity(keys.caCert);
    Launch(c.bSecurity ? SecurityConf(c.bAuthKeyPair) : "");
    ASSERT_TRUE(Serve());
    EXPECT_EQ(env_G->manager.Challenge(kav.hCon, kavTest_NewChallenge(c.challengedId)).code, (UINT32)c.code);
    EXPECT_TRUE(kavTest_WaitFor(
        [&] { return Trace().find("Challenge response command received") != std::string::npos; }, KAV_RUN__START_LIMIT_MS));
}

const ChallengeAnswerCase kChallengeAnswers[] = {
    // No lock exists before security was ever started.
    {"SecurityNeverStarted6", false, false, kTgtId, MOS_RC__NOT_READY},
    // Signing without a key fails inside the library: reported as 479.
    {"NoKeyToSignWith479", true, false, kTgtId, MOS_RC__ERROR_LOADING_SECURITY},
    {"AnotherServersId11", true, true, kTgtId + 1, MOS_RC__INVALID},
};

INSTANTIATE_TEST_SUITE_P(Cases, KavChallengeTest, testing::ValuesIn(kChallengeAnswers),
                         [](const testing::TestParamInfo<ChallengeAnswerCase> &info) {
                             return std::string(info.param.name);
                         });

struct BrokenLibraryCase {
    const char *name;
    bool bStub;         // the test-built library without SSL_CTX_new, else an empty file
    bool bAsynchronous; // security_asynchronous_load
    const char *trace;  // what the failure leaves in the trace
};

class KavBrokenLibraryTest : public KavSecurityTest, public testing::WithParamInterface<BrokenLibraryCase> {};

TEST_P(KavBrokenLibraryTest, StartUp)
{
    const BrokenLibraryCase &c = GetParam();
    std::string libDir = KAV_STUB_SSL_DIR;
    if (!c.bStub) {
        libDir = kav.dir + "/empty";
        std::filesystem::create_directories(libDir);
        kavTest_WriteFile(libDir + "/libssl.so.3", "");
    }
    Launch(SecurityConf() + (c.bAsynchronous ? "security_asynchronous_load true\n" : ""), libDir);
    if (c.bAsynchronous) {
        // Security stays off and the server serves.
        ASSERT_TRUE(Serve());
        EXPECT_TRUE(kavTest_WaitFor([&] { return Trace().find(c.trace) != std::string::npos; }, KAV_RUN__START_LIMIT_MS));
        EXPECT_EQ(Trace().find("MOS Security library initialized successfully"), std::string::npos);
    } else {
        const KavTestRunResult res = kavTest_Wait(kav.proc, KAV_RUN__START_LIMIT_MS);
        kav.proc.pid = 0;
        EXPECT_NE(res.status, 0);
        EXPECT_NE(Trace().find(c.trace), std::string::npos) << Trace();
        EXPECT_EQ(Trace().find("Start-up done: stage 100"), std::string::npos);
    }
}

const BrokenLibraryCase kBrokenLibraries[] = {
    {"EmptyLibsslFails485", false, false, "Failed to open security dynamic libraries (ERROR_LOADING_OPENSSL)"},
    {"StubWithoutSslCtxNewFails535", true, false, "Failed to load function SSL_CTX_new"},
    {"EmptyLibsslAsynchronousServes", false, true, "(ERROR_LOADING_OPENSSL)"},
    {"StubAsynchronousServes", true, true, "(OPENSSL_VERSION_TOO_OLD)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KavBrokenLibraryTest, testing::ValuesIn(kBrokenLibraries),
                         [](const testing::TestParamInfo<BrokenLibraryCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
