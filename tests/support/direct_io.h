// Direct (cache-bypassing) I/O in the scratch folder: file I/O tests need a
// file system that takes it (tmpfs, for one, refuses O_DIRECT).
#pragma once

#include <gtest/gtest.h>

#include <string>

// Empty when an O_DIRECT write and read of one 4 KiB block work in
// KAV_TEST_TMP; else why not.
std::string kavTest_DirectIoProblem(void);

// Skips the running test, saying why, when the scratch folder cannot do
// direct I/O.
#define KAV_SKIP_WITHOUT_DIRECT_IO()                                                                   \
    do {                                                                                               \
        std::string kavDirectIoProblem = kavTest_DirectIoProblem();                                    \
        if (!kavDirectIoProblem.empty()) {                                                             \
            GTEST_SKIP() << "direct I/O does not work in " KAV_TEST_TMP ": " << kavDirectIoProblem;    \
        }                                                                                              \
    } while (0)

// An aligned buffer of whole 4 KiB pages, filled with a pattern of seed.
struct KavTestAlignedBuf {
    explicit KavTestAlignedBuf(size_t size, unsigned seed = 0);
    ~KavTestAlignedBuf();
    KavTestAlignedBuf(const KavTestAlignedBuf &) = delete;
    KavTestAlignedBuf &operator=(const KavTestAlignedBuf &) = delete;
    unsigned char *p;
    size_t size;
};
