// Sets bits of a bitmap in memory mode and ends without destroying it, as a
// server that stops would: argv devId index numOfBits bit...
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "bm/bitmap.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_conf.h"

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s devId index numOfBits bit...\n", argv[0]);
        return 2;
    }
    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        return 3;
    }
    UINT64 devId = strtoull(argv[1], nullptr, 0);
    UINT32 index = (UINT32)strtoul(argv[2], nullptr, 0);
    UINT32 numOfBits = (UINT32)strtoul(argv[3], nullptr, 0);
    Bitmap bm;
    if (bitmap_Init(&bm, numOfBits, 0, nullptr, nullptr, nullptr, TRUE, FALSE, devId, index) != MOS_RC__SUCCESS) {
        return 4;
    }
    for (int i = 4; i < argc; i++) {
        // Without the bitmap lock: this process has no uthreads and no other changer.
        (void)bitmap_ChangeBits(&bm, (UINT32)strtoul(argv[i], nullptr, 0), 1, TRUE, FALSE, FALSE);
    }
    _exit(0);
}
