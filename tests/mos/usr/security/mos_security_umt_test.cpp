// The security calls that run on user-mode threads: the library probe,
// which waits on the blocking pool, and signing and checking a response on
// a uthread of the default size (32 KiB with its record).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/security_keys.h"
#include "support/umt_env.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_lib.h"

namespace {

KAV_TEST_UMT_LAYERS();

// The id put into the challenge and then signed into the response; both sides have to use the same
// value.
constexpr UINT64 kOwnId = 0x5eed0042;

class SecurityUmtTest : public testing::Test {
protected:
    void TearDown() override { mosSecurityLayer_Destroy(); }
};

TEST_F(SecurityUmtTest, IsSupportedProbesTheLibraryAndLeavesItClosed)
{
    KavTest_UmtPool pool(1);
    // Starts with a code that is not the expected one, so a function that never ran cannot pass.
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavTest_RunInUmt(pool.Sched(), [&] { rc = mosSecurity_IsSupported(); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    // The probe opened the library only to look at it; a library left bound would make a later
    // mosSecurity_Init fail.
    EXPECT_FALSE(mosSecurity_LibIsLoaded());
}

TEST_F(SecurityUmtTest, SigningAndCheckingOnADefaultSizeUthread)
{
    KavTestKeys keys;
    ASSERT_TRUE(kavTest_SharedKeys(&keys));
    PMosSecurityConf pConf = mosSecurity_GetConf();
    // The configuration is process-wide, so values of an earlier test are cleared before the
    // authentication fields are set.
    mosSecurity_ConfReset();
    pConf->authConf.bEnable = TRUE;
    snprintf(pConf->authConf.keyPairFile, sizeof(pConf->authConf.keyPairFile), "%s", keys.nodePair.c_str());
    snprintf(pConf->authConf.password, sizeof(pConf->authConf.password), "%s", keys.password.c_str());
    snprintf(pConf->authConf.trustedCertFile, sizeof(pConf->authConf.trustedCertFile), "%s", keys.caCert.c_str());
    // Keys are loaded here on the test's own thread; only the probe, the signing and the checking
    // run on the uthread's small stack.
    ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    const std::vector<UINT8> challenge = kavTest_NewChallenge(kOwnId);

    KavTest_UmtPool pool(1);
    Mos_RC supported = MOS_RC__ILLEGAL, created = MOS_RC__ILLEGAL, verified = MOS_RC__ILLEGAL;
    kavTest_RunInUmt(pool.Sched(), [&] {
        // Probing while the library is in use must not unbind it, as the signing that follows
        // needs it.
        supported = mosSecurity_IsSupported();
        UINT8 *pBuf = nullptr;
        UINT32 len = 0;
        created = mosAuth_CreateResponseMsg(&kOwnId, sizeof(kOwnId), challenge.data(), (UINT32)challenge.size(),
                                            &pBuf, &len);
        // The message exists only after a success; it then belongs to the caller, who hands it
        // back with mosAuth_DestroyMsg.
        if (created == MOS_RC__SUCCESS) {
            verified = mosAuth_VerifyResponseMsg(challenge.data(), pBuf, len, nullptr);
            mosAuth_DestroyMsg(pBuf);
        }
    });
    EXPECT_EQ(supported, MOS_RC__SUCCESS);
    EXPECT_EQ(created, MOS_RC__SUCCESS);
    EXPECT_EQ(verified, MOS_RC__SUCCESS);
}

} // namespace
