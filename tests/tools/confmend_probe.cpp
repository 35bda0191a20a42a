// confmend_probe ROOT STOPPER TYPE KEY [VALUE] RESTART: confmend's logic on
// the installation root ROOT, stopping components with the program STOPPER,
// so that tests work on a tree of their own and never stop a real process.
// The tool's source is compiled in: the test programs do not link the tools.
#include <vector>

#include "../../src/tools/installer_scripts/confmend/confmend.cpp"

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    ConfmendEnv env = {argv[1], argv[2]};
    std::vector<char *> args = {argv[0]};
    args.insert(args.end(), argv + 3, argv + argc);
    args.push_back(nullptr);
    return confmend_ExitStatus(confmend_Run((int)args.size() - 1, args.data(), &env));
}
