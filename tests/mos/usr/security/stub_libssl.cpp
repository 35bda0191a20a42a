// A TLS library of the right file name that lacks SSL_CTX_new: every other
// function the security layer resolves from it is here, as an empty body,
// so that the loader's refusal names exactly the one that is missing.
#include "usr/security/mos_security_lib_list.h"

#define SSL_CTX_new kavStub_WithoutSslCtxNew
#define KAV_STUB__FUNC(name)    \
    extern "C" int name(void)   \
    {                           \
        return 0;               \
    }
MOS_SECURITY_LIB_SSL_FUNCS(KAV_STUB__FUNC)
