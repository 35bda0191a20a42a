// spanfile: the command line, its checks, and the creation and reservation
// of the file through the runtime's file layer.
#include "spanfile.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mos.h"
#include "mos_rc.h"
#include "usr/mos_io.h"

typedef struct _SpanfileArgs {
    BOOL bCreate;
    BOOL bSizeGiven;
    INT64 sizeGb;
    const CHAR_A *pFileName; // NULL when not given
} SpanfileArgs;

enum SpanfileOption { SPANFILE_OPT__CREATE = 1, SPANFILE_OPT__SIZE, SPANFILE_OPT__NAME, SPANFILE_OPT__HELP };

// Where the command line has decided the exit status already.
#define SPANFILE__GO_ON (-1)

static void spanfile_PrintUsage(void)
{
    printf("%s\n", SPANFILE__USAGE);
}

// Reads the options in order: the help option ends the run with status 0 and
// an option not in the table with status 1, whichever comes first.
static int spanfile_ParseArgs(int argc, char **argv, SpanfileArgs *pArgs)
{
    static const struct option options[] = {
        {"create_file", no_argument, nullptr, SPANFILE_OPT__CREATE},
        {"size_gb", required_argument, nullptr, SPANFILE_OPT__SIZE},
        {"file_name", required_argument, nullptr, SPANFILE_OPT__NAME},
        {"help", no_argument, nullptr, SPANFILE_OPT__HELP},
        {nullptr, 0, nullptr, 0},
    };
    // The usage is the whole answer to a bad option.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case SPANFILE_OPT__CREATE:
            pArgs->bCreate = TRUE;
            break;
        case SPANFILE_OPT__SIZE:
            pArgs->bSizeGiven = TRUE;
            // Text that is not a number reads as 0; out-of-range text
            // saturates instead of wrapping.
            pArgs->sizeGb = strtoll(optarg, nullptr, 10);
            break;
        case SPANFILE_OPT__NAME:
            pArgs->pFileName = optarg;
            break;
        case SPANFILE_OPT__HELP:
            spanfile_PrintUsage();
            return 0;
        default:
            spanfile_PrintUsage();
            return 1;
        }
    }
    return SPANFILE__GO_ON;
}

// The checks in their fixed order; the first failing one decides.
static int spanfile_CheckArgs(const SpanfileArgs *pArgs)
{
    const CHAR_A *pError = nullptr;
    if (!pArgs->bCreate) {
        pError = "No main command given";
    } else if (!pArgs->bSizeGiven) {
        pError = "No file size given";
    } else if (pArgs->sizeGb <= 0) {
        // A negative size is no more a file than a zero one.
        pError = "Size cannot be zero";
    } else if (pArgs->pFileName == nullptr) {
        pError = "File name not given";
    }
    if (pError == nullptr) {
        return SPANFILE__GO_ON;
    }
    printf("Error: %s\n", pError);
    spanfile_PrintUsage();
    return 1;
}

// Grows the open file to sizeGb GiB with its space reserved.
static Mos_RC spanfile_Reserve(HMosIO hIO, INT64 sizeGb)
{
    if (sizeGb > SPANFILE__MAX_SIZE_GB) {
        // Its byte count would wrap and reserve far less than asked.
        return MOS_RC__INVALID;
    }
    return mosIO_ExtendAndReserveFile(hIO, (UINT64)sizeGb << SPANFILE__GB_SHIFT);
}

static int spanfile_Create(const CHAR_A *pPath, INT64 sizeGb)
{
    printf("Creating file %s with size %lld GB\n", pPath, (long long)sizeGb);
    // Only a file this run made may go when the reservation fails: an
    // existing file or a device node is somebody else's.
    struct stat st;
    BOOL bExisted = lstat(pPath, &st) == 0;
    MosIO io;
    Mos_RC rc = mosIO_open(&io, pPath, TRUE, FALSE);
    if (rc != MOS_RC__SUCCESS) {
        printf("Error %s(%d) create file %s\n", MOS_RC__GET_STR(rc), (int)rc, pPath);
        return 1;
    }
    rc = spanfile_Reserve(&io, sizeGb);
    (void)mosIO_close(&io);
    if (rc != MOS_RC__SUCCESS) {
        printf("Error %s(%d) allocating storage on disk\n", MOS_RC__GET_STR(rc), (int)rc);
        if (!bExisted) {
            (void)unlink(pPath);
        }
        return 1;
    }
    printf("Successfully created file %s with size %lld GB\n", pPath, (long long)sizeGb);
    return 0;
}

int spanfile_Main(int argc, char **argv)
{
    Mos_RC rc = mos_Init(nullptr);
    if (rc != MOS_RC__SUCCESS) {
        printf("Failed to initialize MOS environment. Status %s\n", MOS_RC__GET_STR(rc));
        return 1;
    }
    SpanfileArgs args = {FALSE, FALSE, 0, nullptr};
    int status = spanfile_ParseArgs(argc, argv, &args);
    if (status == SPANFILE__GO_ON) {
        status = spanfile_CheckArgs(&args);
    }
    if (status == SPANFILE__GO_ON) {
        status = spanfile_Create(args.pFileName, args.sizeGb);
    }
    return status;
}
