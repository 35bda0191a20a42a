// confmend TYPE KEY [VALUE] RESTART: the result is the exit status only.
#include "confmend.h"

int main(int argc, char **argv)
{
    static const ConfmendEnv env = {CONFMEND__ROOT, CONFMEND__PKILL};
    return confmend_ExitStatus(confmend_Run(argc, argv, &env));
}
