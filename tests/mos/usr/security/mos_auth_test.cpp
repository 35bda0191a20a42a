// Node authentication on the real TLS library: a challenge answered and
// checked, the response refused when any part of it is changed or its
// certificate is not trusted, and the challenge's edge cases.
#include <gtest/gtest.h>
#include <endian.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/base_layers.h"
#include "support/test_tmp.h"
#include "support/run_program.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/security_keys.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_lib.h"

namespace {

class AuthEnv : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kavTest_BaseLayersStart(FALSE), MOS_RC__SUCCESS); }
    void TearDown() override { kavTest_BaseLayersStop(); }
};
KAV_TEST_FILE_ENV(authEnv_G, new AuthEnv());

constexpr UINT64 kOwnId = 0x0123456789abcdefull;

using Bytes = std::vector<UINT8>;

// A challenge laid out by hand: lengths big-endian unless bHostOrder.
Bytes Challenge(UINT32 randomLen, const Bytes &id, bool bHostOrder = false)
{
    Bytes msg(MOS_AUTH_CHALLENGE__HDR_SIZE + id.size());
    const UINT32 lens[2] = {bHostOrder ? randomLen : htobe32(randomLen),
                            bHostOrder ? (UINT32)id.size() : htobe32((UINT32)id.size())};
    memcpy(msg.data(), lens, sizeof(lens));
    for (UINT32 i = 0; i < MOS_AUTH_RANDOM_BYTES_LEN; i++) {
        msg[8 + i] = (UINT8)(0xA0 + i);
    }
    if (!id.empty()) {
        memcpy(msg.data() + MOS_AUTH_CHALLENGE__HDR_SIZE, id.data(), id.size());
    }
    return msg;
}

Bytes IdBytes(UINT64 id)
{
    Bytes bytes(sizeof(id));
    memcpy(bytes.data(), &id, sizeof(id));
    return bytes;
}

class AuthTest : public testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(kavTest_SharedKeys(&keys)); }
    void TearDown() override { mosSecurityLayer_Destroy(); }

    // Security with authentication only: the node's key pair and trust in ca.
    void Start(const std::string &ca)
    {
        PMosSecurityConf pConf = mosSecurity_GetConf();
        mosSecurity_ConfReset();
        pConf->authConf.bEnable = TRUE;
        snprintf(pConf->authConf.keyPairFile, sizeof(pConf->authConf.keyPairFile), "%s", keys.nodePair.c_str());
        snprintf(pConf->authConf.password, sizeof(pConf->authConf.password), "%s", keys.password.c_str());
        snprintf(pConf->authConf.trustedCertFile, sizeof(pConf->authConf.trustedCertFile), "%s", ca.c_str());
        ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    }
    // The response of this node to challenge, or its code in *pRc.
    Bytes Respond(const Bytes &challenge, Mos_RC *pRc, UINT64 ownId = kOwnId, UINT32 idLen = sizeof(UINT64))
    {
        UINT8 *pBuf = nullptr;
        UINT32 len = 0;
        *pRc = mosAuth_CreateResponseMsg(&ownId, idLen, challenge.data(), (UINT32)challenge.size(), &pBuf, &len);
        Bytes response;
        if (*pRc == MOS_RC__SUCCESS) {
            response.assign(pBuf, pBuf + len);
            mosAuth_DestroyMsg(pBuf);
        }
        return response;
    }
    Mos_RC Verify(const Bytes &challenge, const Bytes &response)
    {
        return mosAuth_VerifyResponseMsg(challenge.data(), response.data(), (UINT32)response.size(), nullptr);
    }

    KavTestKeys keys;
};

TEST_F(AuthTest, ResponseVerifiesAndAnyChangedByteGives431)
{
    Start(keys.caCert);
    const Bytes challenge = kavTest_NewChallenge(kOwnId);
    ASSERT_EQ(challenge.size(), 48u);
    EXPECT_EQ(kavTest_Be32At(challenge, 0), 32u);
    EXPECT_EQ(kavTest_Be32At(challenge, 4), 8u);
    Mos_RC rc;
    const Bytes response = Respond(challenge, &rc);
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    const UINT32 r = kavTest_Be32At(response, 0);
    const UINT32 n = kavTest_Be32At(response, 4);
    const UINT32 k = kavTest_Be32At(response, 8);
    const UINT32 s = kavTest_Be32At(response, 12);
    EXPECT_EQ(r, 32u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(s, 256u); // RSA 2048
    ASSERT_EQ(response.size(), 16u + r + n + k + s);
    EXPECT_EQ(memcmp(response.data() + 16, challenge.data() + 8, 32), 0);
    EXPECT_EQ(memcmp(response.data() + 48, &kOwnId, 8), 0);
    EXPECT_EQ(Verify(challenge, response), MOS_RC__SUCCESS);

    struct Case {
        const char *part;
        size_t offset;
    };
    for (const Case &c : {Case{"random", 16}, Case{"id", 16 + r}, Case{"certificate", 16 + r + n + k / 2},
                          Case{"signature", 16 + r + n + k + s / 2}, Case{"last byte", response.size() - 1}}) {
        Bytes changed = response;
        changed[c.offset] ^= 0x01;
        EXPECT_EQ(Verify(challenge, changed), MOS_RC__SIG_VERIFY_FAILURE) << c.part;
    }
}

TEST_F(AuthTest, UntrustedCertificateGives431)
{
    Start(keys.otherCaCert);
    const Bytes challenge = kavTest_NewChallenge(kOwnId);
    Mos_RC rc;
    const Bytes response = Respond(challenge, &rc);
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Verify(challenge, response), MOS_RC__SIG_VERIFY_FAILURE);
}

struct ChallengeCase {
    const char *name;
    std::function<Mos_RC(AuthTest *)> run;
    Mos_RC rc;
    bool bStart = true; // security started with trust in the authority first
};

// A response with lengths that add up to its own length only modulo 2^32.
Bytes WrappedResponse()
{
    const UINT32 lens[4] = {htobe32(0xFFFFFFF0u), htobe32(0x20u), htobe32(1u), htobe32(1u)};
    Bytes response(16 + 0x12, 0x5A); // 16 + 0xFFFFFFF0 + 0x20 + 1 + 1 wraps to 0x22
    memcpy(response.data(), lens, sizeof(lens));
    return response;
}

const ChallengeCase kChallengeCases[] = {
    {"NeverStartedAnswers6",
     [](AuthTest *t) {
         Mos_RC rc;
         t->Respond(Challenge(32, IdBytes(kOwnId)), &rc);
         return rc;
     },
     MOS_RC__NOT_READY, false},
    {"Challenge40BytesPassesCheckButIdLen0Refused",
     [](AuthTest *t) {
         const Bytes challenge = Challenge(32, {});
         if (mosAuth_ChallengeMsgSanityCheck(challenge.data(), 40) == nullptr) {
             return MOS_RC__ERROR;
         }
         Mos_RC rc;
         t->Respond(challenge, &rc, kOwnId, 0);
         return rc;
     },
     MOS_RC__INVALID},
    {"RandomLen33Refused",
     [](AuthTest *t) {
         Mos_RC rc;
         t->Respond(Challenge(33, IdBytes(kOwnId)), &rc);
         return rc;
     },
     MOS_RC__INVALID},
    {"RandomLen16SignsRandomAndId",
     [](AuthTest *t) {
         const Bytes challenge = Challenge(16, IdBytes(kOwnId));
         Mos_RC rc;
         const Bytes response = t->Respond(challenge, &rc);
         if (rc != MOS_RC__SUCCESS || kavTest_Be32At(response, 0) != 16) {
             return MOS_RC__ERROR;
         }
         return t->Verify(challenge, response);
     },
     MOS_RC__SUCCESS},
    {"AnotherNodesIdRefused",
     [](AuthTest *t) {
         Mos_RC rc;
         t->Respond(Challenge(32, IdBytes(kOwnId + 1)), &rc);
         return rc;
     },
     MOS_RC__INVALID},
    {"HostOrderLengthsRefused",
     [](AuthTest *t) {
         Mos_RC rc;
         t->Respond(Challenge(32, IdBytes(kOwnId), true), &rc);
         return rc;
     },
     MOS_RC__INVALID},
    {"ResponseLengthsWrappingAt32BitsRefused",
     [](AuthTest *t) { return t->Verify(Challenge(32, IdBytes(kOwnId)), WrappedResponse()); },
     MOS_RC__SIG_VERIFY_FAILURE},
    {"AuthenticationOffAnswers6",
     [](AuthTest *t) {
         MosAuthConf off = {};
         if (mosAuth_UpdateConf(&off) != MOS_RC__SUCCESS) {
             return MOS_RC__ERROR;
         }
         Mos_RC rc;
         t->Respond(Challenge(32, IdBytes(kOwnId)), &rc);
         return rc;
     },
     MOS_RC__NOT_READY},
};

class AuthCaseTest : public AuthTest, public testing::WithParamInterface<ChallengeCase> {};

TEST_P(AuthCaseTest, ChallengeAnswer)
{
    if (GetParam().bStart) {
        Start(keys.caCert);
    }
    EXPECT_EQ(GetParam().run(this), GetParam().rc);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthCaseTest, testing::ValuesIn(kChallengeCases),
                         [](const testing::TestParamInfo<ChallengeCase> &info) {
                             return std::string(info.param.name);
                         });

// This node as an authority: a request the openssl command made comes
// back as a certificate that node issued with SHA-256, which the openssl
// command verifies with the node's certificate as its anchor.
TEST_F(AuthTest, SignedRequestBecomesACertificateTheNodeIssued)
{
    Start(keys.caCert);
    const std::string dir = kavTest_TmpPath("signed_req");
    std::filesystem::create_directories(dir);
    KavTestRunResult res = kavTest_Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        dir + "/leaf.key", "-out", dir + "/leaf.csr", "-subj", "/CN=kav-leaf"});
    ASSERT_EQ(res.status, 0) << res.err;
    const std::string csr = kavTest_ReadFile(dir + "/leaf.csr");
    UINT8 *pCert = nullptr;
    UINT32 certLen = 0;
    ASSERT_EQ(mosAuth_CreateSignedCertMsg(csr.data(), (UINT32)csr.size(), &pCert, &certLen), MOS_RC__SUCCESS);
    kavTest_WriteFile(dir + "/leaf.pem", std::string(reinterpret_cast<const char *>(pCert), certLen));
    mosAuth_DestroyMsg(pCert);
    res = kavTest_Run({"openssl", "x509", "-in", dir + "/leaf.pem", "-noout", "-text", "-serial"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("Issuer: CN = kav-test-node"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("Subject: CN = kav-leaf"), std::string::npos);
    EXPECT_NE(res.out.find("sha256WithRSAEncryption"), std::string::npos);
    const size_t serialAt = res.out.find("serial=");
    ASSERT_NE(serialAt, std::string::npos);
    // At most 8 decimal digits: below 10^8, at most 7 hexadecimal digits (odd ones padded).
    EXPECT_LE(std::stoull(res.out.substr(serialAt + 7), nullptr, 16), 99999999ull);
    // The node's certificate is no authority's, so no chain check would take
    // it as an anchor: the signature is checked with its key directly.
    FILE *f = fopen((dir + "/leaf.pem").c_str(), "r");
    X509 *pLeaf = PEM_read_X509_p(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pLeaf, nullptr);
    for (const std::string &issuer : {keys.dir + "/node.pem", keys.caCert}) {
        f = fopen(issuer.c_str(), "r");
        X509 *pIssuer = PEM_read_X509_p(f, nullptr, nullptr, nullptr);
        fclose(f);
        EVP_PKEY *pKey = X509_get_pubkey_p(pIssuer);
        EXPECT_EQ(X509_verify_p(pLeaf, pKey), issuer == keys.caCert ? 0 : 1) << issuer;
        EVP_PKEY_free_p(pKey);
        X509_free_p(pIssuer);
    }
    X509_free_p(pLeaf);
    res = kavTest_Run({"openssl", "x509", "-in", dir + "/leaf.pem", "-noout", "-checkend",
                       std::to_string(3650L * 86400 - 3600)});
    EXPECT_EQ(res.status, 0);

    const std::string notPem = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";
    EXPECT_EQ(mosAuth_CreateSignedCertMsg(notPem.data(), (UINT32)notPem.size(), &pCert, &certLen), MOS_RC__INVALID);
}

} // namespace
