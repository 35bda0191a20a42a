// spanfile --create_file --size_gb SIZE --file_name PATH
#include <csignal>

#include "spanfile.h"

int main(int argc, char **argv)
{
    // Past the file-size limit the kernel would end the process before the
    // failed reservation is reported and its file removed.
    signal(SIGXFSZ, SIG_IGN);
    return spanfile_Main(argc, argv);
}
