// Binds the TLS library twice in a row, as a manager's second request to
// switch security on would after a failed first one, and prints each
// result ("attempt<n>=<code>"); run with LD_LIBRARY_PATH naming a folder
// whose libssl.so.3 is broken.
#include <cstdio>

#include "usr/security/mos_security_lib.h"

int main()
{
    for (int attempt = 1; attempt <= 2; attempt++) {
        const Mos_RC rc = mosSecurity_InitIntrn();
        printf("attempt%d=%d\n", attempt, (int)rc);
        if (rc == MOS_RC__SUCCESS) {
            mosSecurity_FiniIntrn();
        }
    }
    fflush(stdout);
    return 0;
}
