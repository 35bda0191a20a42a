// spanfile: creates a file of a whole number of GiB with its space reserved
// on the file system, to be handed to the data server as a device.
#pragma once

#include "mos_types.h"

#define SPANFILE__USAGE                                                                                    \
    "Usage:\n--create_file\nCreates a new file\n   Mandatory parameter:\n       --size_gb <SIZE_IN_GB> The " \
    "file size in gigabyte\n       --file_name <FILE_NAME> The name of the file to be created"
#define SPANFILE__GB_SHIFT 30
// The largest size whose byte count a file offset can hold.
#define SPANFILE__MAX_SIZE_GB (INT64_MAX >> SPANFILE__GB_SHIFT)

// Runs one command line (argv[0] is the program's name), printing progress
// and errors to standard output. Returns the exit status: 0 on success or
// for the usage, 1 on any failure.
int spanfile_Main(int argc, char **argv);
