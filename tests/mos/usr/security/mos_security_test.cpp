// The security layer on the real TLS library of the machine: the
// configuration cases from a configuration file through the layer's load,
// the reference-counted contexts and their rebuild, the library version,
// and the loader's refusals of a broken library in a process of its own.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/base_layers.h"
#include "support/file_env.h"
#include "support/run_program.h"
#include "support/security_keys.h"
#include "support/test_tmp.h"
#include "usr/mos_conf.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_lib.h"
#include "usr/security/mos_ssl.h"

namespace {

// Keeps the base layers up for the whole program run, so that a single test only has to load and
// destroy the security layer itself.
class SecurityEnv : public testing::Environment {
public:
    // A fatal failure here makes gtest skip the tests, so none of them runs without the layers
    // beneath.
    void SetUp() override { ASSERT_EQ(kavTest_BaseLayersStart(FALSE), MOS_RC__SUCCESS); }
    void TearDown() override { kavTest_BaseLayersStop(); }
};
KAV_TEST_FILE_ENV(securityEnv_G, new SecurityEnv());

// A library function the layer does not use, looked up in the copy of the
// library the layer opened, to look inside what the layer built.
template <typename Func>
Func LibFunc(const char *pName)
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this works
    // after a successful mosSecurity_Init and never loads a copy of its own. The dlclose below
    // gives back just this reference; the returned pointer stays good as long as the layer keeps
    // the library open.
    void *handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    Func pFunc = reinterpret_cast<Func>(dlsym(handle, pName));
    EXPECT_NE(pFunc, nullptr) << pName;
    dlclose(handle);
    return pFunc;
}

// The text is taken by value and edited in place. An empty from must not be passed, since it is
// found at every position.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a value that contains from itself is not
    // replaced again. With "{dir}/a" and "/tmp/x" the match is at 0 and the next search starts at
    // 6.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// The configuration and the context manager are process-wide, so the tests share them. Each test
// gets a folder for its configuration file and leaves the layer destroyed for the next one.
class SecurityTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kavTest_SharedKeys(&keys));
        dir = kavTest_TmpPath("security");
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // Runs as well after tests whose load failed or that never loaded. Without it the next
        // mosSecurity_Init would be refused, because a second load on a bound library answers
        // MOS_RC__ERROR_LOADING_OPENSSL.
        mosSecurityLayer_Destroy();
        std::filesystem::remove_all(dir);
    }
    // Loads the security keys of conf (placeholders {pair}, {ca}, {pass},
    // {dir}) from a file into the process-wide configuration.
    void LoadConf(const std::string &conf)
    {
        // Each step works on the result of the one before, so a placeholder inside an inserted
        // value would be filled in too.
        std::string text = Replace(conf, "{pair}", keys.nodePair);
        text = Replace(text, "{ca}", keys.caCert);
        text = Replace(text, "{pass}", keys.password);
        text = Replace(text, "{dir}", dir);
        kavTest_WriteFile(dir + "/conf.txt", text);
        MosConfEntry *pEntries = nullptr;
        UINT32 numEntries = 0;
        mosSecurity_GetConfEntry(&pEntries, &numEntries);
        // The reader takes several tables with a count for each; here there is one, so the address
        // of numEntries serves as the array of counts.
        const MosConfEntry *tables[] = {pEntries};
        // The assertion needs a function that returns void, and a failure leaves LoadConf only,
        // not the test that called it.
        ASSERT_EQ(mosConf_ProcessFile((dir + "/conf.txt").c_str(), tables, &numEntries, 1), MOS_RC__SUCCESS);
    }
    // A configuration of context 0 with the node's key pair.
    MosSslConf KeyPairConf()
    {
        // Starts from the loaded values, so cipher list, method and depth stay as the file set
        // them. LoadConf has to run first.
        MosSslConf conf = mosSecurity_GetConf()->sslConf;
        conf.bEnable = TRUE;
        conf.contextId = MOS_SSL_CONTEXT_ID__DEFAULT;
        snprintf(conf.keyPairFile, sizeof(conf.keyPairFile), "%s", keys.nodePair.c_str());
        snprintf(conf.password, sizeof(conf.password), "%s", keys.password.c_str());
        return conf;
    }
    // Null as long as the context is not built. Tests compare this pointer before and after a call
    // to see whether the context was replaced.
    SSL_CTX *Context(UINT32 id) { return mosSsl_GetManager()->contextData[id].pSslCtx; }

    KavTestKeys keys;
    std::string dir;
};

// One configuration text and the state expected after loading it.
struct ConfCase {
    const char *name;
    const char *conf;
    // The expected result of mosSecurity_Init; reading the file itself has to succeed in all
    // cases, the bad ones included.
    Mos_RC rc;
    bool bInitialized;
    int builtContext;         // the one context built, -1 for none
    const char *pMethod;      // the library's method function the context must use, or nullptr
    bool bAuthEnabled;
};

// A bad context id, method name or depth falls back to a default and still loads, while a bad
// file, pass phrase or cipher list fails with a code of its own. The failing rows expect no
// context, no authentication and no bound library. A row with builtContext -1 skips the checks of
// method and depth.
const ConfCase kConfCases[] = {
    {"NoSecurityKeys", "", MOS_RC__SUCCESS, false, -1, nullptr, false},
    {"LowerCaseMethodSelectsTls11", "ssl_enable true\nssl_method tlsv1.1\n", MOS_RC__SUCCESS, true, 0,
     "TLSv1_1_method", false},
    {"UnknownMethodFallsBackToTls12", "ssl_enable true\nssl_method TLSv9.9\n", MOS_RC__SUCCESS, true, 0,
     "TLSv1_2_method", false},
    {"ContextId3AndDepth0FallBack", "ssl_enable true\nssl_context_id 3\nssl_cert_verify_depth 0\n",
     MOS_RC__SUCCESS, true, 0, "TLSv1_2_method", false},
    {"ContextId2IsTheOneBuilt", "ssl_enable true\nssl_context_id 2\n", MOS_RC__SUCCESS, true, 2, nullptr, false},
    {"KeyPairWithItsPassPhrase",
     "ssl_enable true\nssl_key_pair_file {pair}\nssl_private_key_password {pass}\nssl_trust_cert_file {ca}\n",
     MOS_RC__SUCCESS, true, 0, nullptr, false},
    {"SslOffWithSecurityOnLoadsAuthenticationOnly",
     "security_enable true\nauth_enable true\nauth_key_pair_file {pair}\nauth_private_key_password {pass}\n"
     "auth_trust_cert_file {ca}\n",
     MOS_RC__SUCCESS, true, -1, nullptr, true},
    {"WrongPassPhrase486", "ssl_enable true\nssl_key_pair_file {pair}\nssl_private_key_password wrong\n",
     MOS_RC__ERROR_LOADING_SSL_KEY_PAIR, false, -1, nullptr, false},
    {"MissingTrustFile487", "ssl_enable true\nssl_trust_cert_file {dir}/missing.pem\n",
     MOS_RC__ERROR_LOADING_SSL_TRUST, false, -1, nullptr, false},
    {"CiphersNope488", "ssl_enable true\nssl_cipher_list NOPE\n", MOS_RC__INVALID_SSL_CIPHERS, false, -1, nullptr,
     false},
    {"AuthWrongPassPhrase489", "auth_enable true\nauth_key_pair_file {pair}\nauth_private_key_password wrong\n",
     MOS_RC__ERROR_LOADING_AUTH_KEY_PAIR, false, -1, nullptr, false},
    {"AuthMissingTrustFile490", "auth_enable true\nauth_trust_cert_file {dir}/missing.pem\n",
     MOS_RC__ERROR_LOADING_AUTH_TRUST, false, -1, nullptr, false},
};

class SecurityConfTest : public SecurityTest, public testing::WithParamInterface<ConfCase> {};

TEST_P(SecurityConfTest, LoadGivesItsCodeAndContexts)
{
    const ConfCase &c = GetParam();
    LoadConf(c.conf);
    EXPECT_EQ(mosSecurity_Init(nullptr), c.rc);
    EXPECT_EQ(mosSecurity_IsInitialized(), c.bInitialized ? TRUE : FALSE);
    // A failed or disabled load leaves the library unbound.
    EXPECT_EQ(mosSecurity_LibIsLoaded(), c.bInitialized ? TRUE : FALSE);
    // Walks all slots, so a context built under the wrong id is caught as well. With builtContext
    // -1 no id matches and every slot must be null.
    for (int id = 0; id < (int)MOS_SSL_CONTEXT_ID__NUM; id++) {
        EXPECT_EQ(Context(id) != nullptr, id == c.builtContext) << "context " << id;
    }
    EXPECT_EQ(mosAuth_GetManager()->bEnable, c.bAuthEnabled ? TRUE : FALSE);
    if (c.builtContext >= 0) {
        SSL_CTX *pCtx = Context(c.builtContext);
        auto pGetMethod = LibFunc<const SSL_METHOD *(*)(const SSL_CTX *)>("SSL_CTX_get_ssl_method");
        if (c.pMethod != nullptr) {
            auto pMethod = LibFunc<const SSL_METHOD *(*)(void)>(c.pMethod);
            // A method function of the library returns the same address on each call, so equal
            // pointers mean that the context was made with that method.
            EXPECT_EQ(pGetMethod(pCtx), pMethod());
        }
        auto pGetDepth = LibFunc<int (*)(const SSL_CTX *)>("SSL_CTX_get_verify_depth");
        // Compared with the depth in the configuration rather than the one in the file: for
        // "ssl_cert_verify_depth 0" the two differ, and the next check makes sure that the 0 did
        // not survive.
        EXPECT_EQ(pGetDepth(pCtx), (int)mosSecurity_GetConf()->sslConf.certVerifyDepth);
        EXPECT_GE(mosSecurity_GetConf()->sslConf.certVerifyDepth, (UINT64)MOS_SSL_MIN_CERT_VERIFY_DEPTH);
    }
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SecurityConfTest, testing::ValuesIn(kConfCases),
                         [](const testing::TestParamInfo<ConfCase> &info) { return std::string(info.param.name); });

// There is no mosSecurity_Init here: the fallbacks are already in place once the file is read.
TEST_F(SecurityTest, FallbackValuesOfTheConfiguration)
{
    LoadConf("ssl_context_id 3\nssl_cert_verify_depth 0\n");
    EXPECT_EQ(mosSecurity_GetConf()->sslConf.contextId, 0u);
    EXPECT_EQ(mosSecurity_GetConf()->sslConf.certVerifyDepth, (UINT64)MOS_SSL_DEFAULT_CERT_VERIFY_DEPTH);
}

TEST_F(SecurityTest, UpdateWithReferenceHeldAnswers588AndKeepsTheContext)
{
    LoadConf("ssl_enable true\n");
    ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    SSL_CTX *pOld = Context(0);
    const MosSslConf conf = KeyPairConf();
    PMosSslContextData pRef = mosSsl_GetContextRef(MOS_SSL_CONTEXT_ID__DEFAULT);
    // The count was 0 after the load, so this one reference is all that blocks the update below.
    EXPECT_EQ(pRef->refCnt, 1u);
    EXPECT_EQ(mosSsl_UpdateConf(&conf), MOS_RC__ERROR_UPDATING_SECURITY_CONF);
    EXPECT_EQ(Context(0), pOld);
    mosSsl_FreeContextRef(MOS_SSL_CONTEXT_ID__DEFAULT);
    // The same configuration passes once the reference is given back, which shows that the refusal
    // came from the reference and not from the values.
    EXPECT_EQ(mosSsl_UpdateConf(&conf), MOS_RC__SUCCESS);
    EXPECT_NE(Context(0), nullptr);
    EXPECT_NE(Context(0), pOld);
}

// A rebuild that fails must leave the context that serves in place.
TEST_F(SecurityTest, FailedRebuildKeepsTheOldContext)
{
    LoadConf("ssl_enable true\n");
    ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    SSL_CTX *pOld = Context(0);
    ASSERT_NE(pOld, nullptr);
    struct Case {
        const char *name;
        // Spoils one field of a configuration that would otherwise be accepted.
        std::function<void(MosSslConf *)> change;
        Mos_RC rc;
    };
    // The last row differs from the configuration file, where id 3 falls back to 0: a direct
    // update with id 3 is refused.
    const Case cases[] = {
        {"wrong pass phrase", [](MosSslConf *p) { snprintf(p->password, sizeof(p->password), "wrong"); },
         MOS_RC__ERROR_LOADING_SSL_KEY_PAIR},
        {"missing trust file",
         [](MosSslConf *p) { snprintf(p->trustedCertFile, sizeof(p->trustedCertFile), "/nonexistent.pem"); },
         MOS_RC__ERROR_LOADING_SSL_TRUST},
        {"bad ciphers", [](MosSslConf *p) { snprintf(p->sslCipherList, sizeof(p->sslCipherList), "NOPE"); },
         MOS_RC__INVALID_SSL_CIPHERS},
        {"context id out of range", [](MosSslConf *p) { p->contextId = 3; }, MOS_RC__ERROR_UPDATING_SECURITY_CONF},
    };
    for (const Case &c : cases) {
        // Made anew for each case; otherwise the wrong pass phrase of the first would make the
        // later ones fail for the wrong reason.
        MosSslConf conf = KeyPairConf();
        c.change(&conf);
        EXPECT_EQ(mosSsl_UpdateConf(&conf), c.rc) << c.name;
        EXPECT_EQ(Context(0), pOld) << c.name;
    }
}

// Undoing a failed load must not undo the load before it that succeeded.
TEST_F(SecurityTest, SecondLoadIsRefusedAndLeavesTheFirstBound)
{
    LoadConf("ssl_enable true\n");
    ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    SSL_CTX *pCtx = Context(0);
    // The refusal has to come before anything is undone, as the library and the context of the
    // first load are still in use.
    EXPECT_EQ(mosSecurity_Init(nullptr), MOS_RC__ERROR_LOADING_OPENSSL);
    EXPECT_TRUE(mosSecurity_LibIsLoaded());
    EXPECT_EQ(Context(0), pCtx);
    const MosSslConf conf = KeyPairConf();
    // Building another context calls into the library, so this proves that its functions are still
    // bound.
    EXPECT_EQ(mosSsl_UpdateConf(&conf), MOS_RC__SUCCESS);
}

TEST_F(SecurityTest, PassPhraseCopiedOnlyWhenItFits)
{
    const Password password = "phrase";
    struct Case {
        int size;
        int result;
    };
    // The result is the length without the terminator, or 0 if the phrase does not fit. "phrase"
    // has 6 characters: size 6 has no room for the terminator and gives 0, size 7 gives 6.
    for (const Case &c : {Case{6, 0}, Case{7, 6}, Case{0, 0}, Case{64, 6}}) {
        // Zeroed, so that the buffer reads as an empty string when nothing was copied.
        char buf[64] = {};
        EXPECT_EQ(mosSecurity_CopyPassword(buf, c.size, password, sizeof(Password)), c.result) << c.size;
        EXPECT_EQ(std::string(buf), c.result > 0 ? "phrase" : "") << c.size;
    }
}

TEST_F(SecurityTest, MethodNamesWithoutCase)
{
    EXPECT_EQ(mosSsl_GetMethodType("tlsv1.0"), MOS_SSL_METHOD_TYPE__TLS_1_0);
    EXPECT_EQ(mosSsl_GetMethodType("TLSV1.1"), MOS_SSL_METHOD_TYPE__TLS_1_1);
    EXPECT_EQ(mosSsl_GetMethodType("TLSv1.2"), MOS_SSL_METHOD_TYPE__TLS_1_2);
    // A name that is not known gives TLS 1.2, the same fallback as in the configuration.
    EXPECT_EQ(mosSsl_GetMethodType("SSLv3"), MOS_SSL_METHOD_TYPE__TLS_1_2);
}

TEST_F(SecurityTest, LibraryVersion)
{
    CHAR_A version[128];
    BOOL bSupported = FALSE;
    // Before a load there is no library to ask, and the call says so instead of loading one.
    EXPECT_EQ(mosSecurity_GetLibVersion(version, sizeof(version), &bSupported), MOS_RC__SECURITY_NOT_SUPPORTED);
    // This key alone binds the library, with neither TLS nor authentication switched on.
    LoadConf("security_enable true\n");
    ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosSecurity_GetLibVersion(version, sizeof(version), &bSupported), MOS_RC__SUCCESS);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(std::string(version).rfind("OpenSSL 3", 0), 0u) << version;
    EXPECT_TRUE(bSupported);
    // Five bytes cannot hold the version text. The flag is optional and may be null.
    EXPECT_EQ(mosSecurity_GetLibVersion(version, 5, nullptr), MOS_RC__BUF_TOO_SMALL);
}

// A failed binding must not leave the files open: the second attempt meets
// the library as the first did instead of an "already open" refusal.
TEST(SecurityLoaderTest, SecondAttemptAfterAFailureGivesTheSameCode)
{
    const std::string emptyDir = kavTest_TmpPath("empty_libssl");
    std::filesystem::create_directories(emptyDir);
    // An empty file has the right name but is no shared object, so opening it fails. The stub
    // library of the second case gets further and is refused for its version.
    kavTest_WriteFile(emptyDir + "/libssl.so.3", "");
    struct Case {
        std::string libDir;
        Mos_RC rc;
    };
    for (const Case &c : {Case{emptyDir, MOS_RC__ERROR_LOADING_OPENSSL},
                          Case{KAV_STUB_SSL_DIR, MOS_RC__OPENSSL_VERSION_TOO_OLD}}) {
        KavTestRunOptions opt;
        // The dynamic loader reads this variable when a program starts, so the broken library can
        // only be put in place for a child process.
        opt.env = {{"LD_LIBRARY_PATH", c.libDir}};
        const KavTestRunResult res = kavTest_Run({std::string(KAV_PROBE_DIR) + "/mos_security_load_probe"}, opt);
        // The probe returns 0 even if both bindings fail; another status means that it did not run
        // properly.
        ASSERT_EQ(res.status, 0) << res.err;
        const std::string code = std::to_string((int)c.rc);
        EXPECT_EQ(res.out, "attempt1=" + code + "\nattempt2=" + code + "\n") << c.libDir;
    }
    std::filesystem::remove_all(emptyDir);
}

} // namespace
