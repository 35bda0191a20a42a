/*
 * Finds out whether the scratch folder takes direct I/O by writing and reading back one block, and
 * supplies the aligned buffers such I/O needs.
 */
#include "support/direct_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#define KAV_TEST_DIRECT_BLOCK 4096

std::string kavTest_DirectIoProblem(void)
{
    std::filesystem::create_directories(KAV_TEST_TMP);
    std::string path = std::string(KAV_TEST_TMP) + "/direct_probe_" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    if (fd < 0) {
        return std::string("open with O_DIRECT: ") + strerror(errno);
    }
    // The open descriptor keeps the unnamed file alive, so close frees it on both the good and the
    // failing path.
    unlink(path.c_str());
    KavTestAlignedBuf buf(KAV_TEST_DIRECT_BLOCK, 1);
    std::string problem;
    if (pwrite(fd, buf.p, buf.size, 0) != (ssize_t)buf.size) {
        problem = std::string("write: ") + strerror(errno);
    } else if (pread(fd, buf.p, buf.size, 0) != (ssize_t)buf.size) {
        problem = std::string("read: ") + strerror(errno);
    }
    close(fd);
    return problem;
}

KavTestAlignedBuf::KavTestAlignedBuf(size_t sizeIn, unsigned seed) : size(sizeIn)
{
    // aligned_alloc wants a multiple of the alignment: 5000 becomes 8192, and 0 takes one block.
    // size keeps the requested length.
    size_t rounded = (sizeIn + KAV_TEST_DIRECT_BLOCK - 1) / KAV_TEST_DIRECT_BLOCK * KAV_TEST_DIRECT_BLOCK;
    p = static_cast<unsigned char *>(aligned_alloc(KAV_TEST_DIRECT_BLOCK, rounded == 0 ? KAV_TEST_DIRECT_BLOCK : rounded));
    for (size_t i = 0; i < sizeIn; i++) {
        // i * 7 repeats every 256 bytes, so i >> 9 makes neighbouring 512-byte sectors differ:
        // with seed 1, byte 0 is 131 and byte 512 is 132.
        p[i] = (unsigned char)(seed * 131 + i * 7 + (i >> 9));
    }
}

KavTestAlignedBuf::~KavTestAlignedBuf()
{
    free(p);
}
