// kelb_extract BUNDLE: unpacks a package bundle beside itself.
#include <csignal>
#include <cstdio>

#include "kelb_extract.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("\nUsage: kelb_extract <kelb_file_path>\n\n");
        return 1;
    }
    // A closed output must not kill the run halfway through a file.
    signal(SIGPIPE, SIG_IGN);
    if (kelbExtract_Bundle(argv[1]) != RC_SUCCESS) {
        return 1;
    }
    printf("Operation completed successfully.\n");
    return 0;
}
