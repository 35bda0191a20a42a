// Key pairs, requests and the certificate update, checked with the openssl
// command: what it reads from the files, their mode, and how a file is
// replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/base_layers.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/run_program.h"
#include "support/security_keys.h"
#include "support/test_tmp.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_cert.h"
#include "usr/security/mos_security_keypair.h"

namespace {

class KeyPairEnv : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kavTest_BaseLayersStart(FALSE), MOS_RC__SUCCESS); }
    void TearDown() override { kavTest_BaseLayersStop(); }
};
KAV_TEST_FILE_ENV(keyPairEnv_G, new KeyPairEnv());

constexpr const char *kPhrase = "generated-pass-phrase";

KavTestRunResult OpenSsl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavTest_Run(argv);
}

class KeyPairTest : public testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(kavTest_SharedKeys(&keys));
        mosSecurity_ConfReset();
        mosSecurity_GetConf()->bEnable = TRUE;
        ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
        dir = kavTest_TmpPath("keypair");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { mosSecurityLayer_Destroy(); }

    Mos_RC Generate(PMosSecurityCertConf pConf, const char *csr = "req.csr")
    {
        const MosSecurityKeyPairGenParams params = {dir.c_str(), "pair.pem", (const UINT8 *)kPhrase,
                                                    (UINT32)strlen(kPhrase), pConf, csr};
        return mosSecurity_GenerateKeyPairFileBlocking(&params);
    }
    Mos_RC GenerateDefault(const char *csr = "req.csr")
    {
        MosSecurityCertConf conf;
        EXPECT_EQ(mosSecurity_InitCertConfDefaults(&conf, "KAV-1f", ""), MOS_RC__SUCCESS);
        return Generate(&conf, csr);
    }
    // The request signed by the test CA, as PEM text.
    std::string SignRequest()
    {
        const KavTestRunResult res =
            OpenSsl({"x509", "-req", "-sha256", "-in", dir + "/req.csr", "-CA", keys.caCert, "-CAkey",
                     keys.dir + "/ca.key", "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-days", "2"});
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    }
    Mos_RC Update(const std::string &pem, const std::string &phrase = kPhrase)
    {
        return mosSecurity_UpdateKeyPairCert((dir + "/pair.pem").c_str(), phrase.c_str(), sizeof(Password),
                                             pem.data(), (UINT32)pem.size());
    }

    KavTestKeys keys;
    std::string dir;
};

TEST_F(KeyPairTest, GeneratedFilesAreWhatOpenSslReadsAndOwnerOnly)
{
    const mode_t oldMask = umask(0);
    const Mos_RC rc = GenerateDefault();
    umask(oldMask);
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    const std::string pair = dir + "/pair.pem";
    const std::string content = kavTest_ReadFile(pair);
    // The traditional encrypted form, key first, certificate second.
    const size_t keyAt = content.find("-----BEGIN RSA PRIVATE KEY-----");
    ASSERT_NE(keyAt, std::string::npos) << content;
    EXPECT_NE(content.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);
    EXPECT_LT(keyAt, content.find("-----BEGIN CERTIFICATE-----"));
    for (const std::string &file : {pair, dir + "/req.csr"}) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }

    KavTestRunResult res = OpenSsl({"x509", "-in", pair, "-noout", "-text"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("Version: 1 (0x0)"), std::string::npos);
    EXPECT_NE(res.out.find("Serial Number: 1 (0x1)"), std::string::npos);
    EXPECT_NE(res.out.find("sha1WithRSAEncryption"), std::string::npos);
    EXPECT_NE(res.out.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(res.out.find("GN = KAV-1f"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("O = Qor"), std::string::npos);
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_NE(res.out.find("CN = " + std::string(host)), std::string::npos);

    res = OpenSsl({"pkey", "-in", pair, "-passin", std::string("pass:") + kPhrase, "-noout"});
    EXPECT_EQ(res.status, 0) << res.err;
    res = OpenSsl({"pkey", "-in", pair, "-passin", "pass:wrong-phrase", "-noout"});
    EXPECT_NE(res.status, 0);
    res = OpenSsl({"req", "-in", dir + "/req.csr", "-verify", "-noout", "-text"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(res.err.find("verify OK"), std::string::npos) << res.err;

    // Validity: 25 hours back, 3650 days ahead of now.
    res = OpenSsl({"x509", "-in", pair, "-noout", "-checkend", "0"});
    EXPECT_EQ(res.status, 0);
    res = OpenSsl({"x509", "-in", pair, "-noout", "-checkend", std::to_string(315360000 - 3600)});
    EXPECT_EQ(res.status, 0);
    res = OpenSsl({"x509", "-in", pair, "-noout", "-checkend", std::to_string(315360000 + 3600)});
    EXPECT_NE(res.status, 0);

    // The query's fingerprint is the one openssl prints.
    FILE *f = fopen(pair.c_str(), "r");
    X509 *pCert = PEM_read_X509_p(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pCert, nullptr);
    MosSecurityCertQuery query;
    ASSERT_EQ(mosSecurity_QueryCert(pCert, &query), MOS_RC__SUCCESS);
    mosSecurity_FreeCert(pCert);
    res = OpenSsl({"x509", "-in", pair, "-noout", "-fingerprint", "-sha1"});
    EXPECT_EQ(strlen(query.digestBuf), 59u);
    EXPECT_NE(res.out.find(std::string("=") + query.digestBuf + "\n"), std::string::npos) << res.out;
}

TEST_F(KeyPairTest, SubjectHoldsOnlyTheFieldsGivenAndTooLongFieldsAreRefused)
{
    MosSecurityCertConf conf;
    ASSERT_EQ(mosSecurity_InitCertConf(&conf, "KAV-2", "node-cn", nullptr, nullptr, "IL", nullptr, nullptr, nullptr),
              MOS_RC__SUCCESS);
    ASSERT_EQ(Generate(&conf, nullptr), MOS_RC__SUCCESS);
    const KavTestRunResult res = OpenSsl({"x509", "-in", dir + "/pair.pem", "-noout", "-subject"});
    EXPECT_EQ(res.out, "subject=GN = KAV-2, CN = node-cn, C = IL\n");
    // No request asked for: none written.
    EXPECT_FALSE(std::filesystem::exists(dir + "/req.csr"));

    EXPECT_EQ(mosSecurity_InitCertConfDefaults(&conf, "KAV-0123456789abc", ""), MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(mosSecurity_InitCertConf(&conf, "", "", "", "", "USA", "", "", ""), MOS_RC__PARAMETER_OUT_OF_RANGE);
}

TEST_F(KeyPairTest, FilesReplaceASymlinkAtTheNameAndAFailureWritesNothing)
{
    const std::string target = dir + "/elsewhere.txt";
    kavTest_WriteFile(target, "not to be touched\n");
    std::filesystem::create_symlink(target, dir + "/pair.pem");
    std::filesystem::create_symlink(target, dir + "/req.csr");
    ASSERT_EQ(GenerateDefault(), MOS_RC__SUCCESS);
    EXPECT_EQ(kavTest_ReadFile(target), "not to be touched\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/pair.pem"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/req.csr"));
    EXPECT_NE(kavTest_ReadFile(dir + "/pair.pem").find("BEGIN CERTIFICATE"), std::string::npos);

    // A directory that does not exist: nothing is made anywhere.
    const std::string gone = dir + "/missing";
    const MosSecurityKeyPairGenParams params = {gone.c_str(), "pair.pem", (const UINT8 *)kPhrase,
                                                (UINT32)strlen(kPhrase), nullptr, nullptr};
    MosSecurityCertConf conf;
    ASSERT_EQ(mosSecurity_InitCertConfDefaults(&conf, "KAV-3", "x"), MOS_RC__SUCCESS);
    MosSecurityKeyPairGenParams p2 = params;
    p2.pCertConf = &conf;
    EXPECT_EQ(mosSecurity_GenerateKeyPairFileBlocking(&p2), MOS_RC__NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(gone));

    // A name too long for the full-name buffer is refused, never cut.
    const std::string longName(MOS_SECURITY__FULL_NAME_SIZE, 'n');
    p2.dirName = dir.c_str();
    p2.fileName = longName.c_str();
    EXPECT_EQ(mosSecurity_GenerateKeyPairFileBlocking(&p2), MOS_RC__PARAMETER_OUT_OF_RANGE);
}

TEST_F(KeyPairTest, UpdateInstallsASignedCertificateForTheFileKey)
{
    ASSERT_EQ(GenerateDefault(), MOS_RC__SUCCESS);
    const std::string pair = dir + "/pair.pem";
    const std::string before = kavTest_ReadFile(pair);
    const std::string keyPart = before.substr(0, before.find("-----BEGIN CERTIFICATE-----"));
    const std::string signedPem = SignRequest();
    ASSERT_EQ(Update(signedPem), MOS_RC__SUCCESS);
    EXPECT_EQ(kavTest_ReadFile(pair), keyPart + signedPem);
    struct stat st;
    ASSERT_EQ(stat(pair.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const KavTestRunResult res = OpenSsl({"verify", "-CAfile", keys.caCert, pair});
    EXPECT_EQ(res.status, 0) << res.out << res.err;
}

TEST_F(KeyPairTest, UpdateRefusesWhatIsNotACertificateOfTheFileKey)
{
    ASSERT_EQ(GenerateDefault(), MOS_RC__SUCCESS);
    const std::string pair = dir + "/pair.pem";
    const std::string before = kavTest_ReadFile(pair);
    const std::string signedPem = SignRequest();
    const struct {
        const char *name;
        std::string text;
        std::string phrase;
    } cases[] = {
        {"foreign certificate", kavTest_ReadFile(keys.dir + "/node.pem"), kPhrase},
        {"not PEM", "just some text\n", kPhrase},
        {"cut certificate", signedPem.substr(0, signedPem.size() / 2), kPhrase},
        {"wrong pass phrase", signedPem, "another-phrase"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Update(c.text, c.phrase), MOS_RC__INVALID) << c.name;
        EXPECT_EQ(kavTest_ReadFile(pair), before) << c.name;
    }
    EXPECT_EQ(mosSecurity_UpdateKeyPairCert((dir + "/none.pem").c_str(), kPhrase, sizeof(Password),
                                            signedPem.data(), (UINT32)signedPem.size()),
              MOS_RC__CERTIFICATE_DOES_NOT_EXIST);
}

TEST_F(KeyPairTest, UpdateOfAFileWithoutACertificateKeepsAllOfIt)
{
    ASSERT_EQ(GenerateDefault(), MOS_RC__SUCCESS);
    const std::string pair = dir + "/pair.pem";
    const std::string full = kavTest_ReadFile(pair);
    const std::string keyOnly = full.substr(0, full.find("-----BEGIN CERTIFICATE-----"));
    kavTest_WriteFile(pair, keyOnly);
    const std::string signedPem = SignRequest();
    ASSERT_EQ(Update(signedPem), MOS_RC__SUCCESS);
    EXPECT_EQ(kavTest_ReadFile(pair), keyOnly + signedPem);
}

} // namespace
