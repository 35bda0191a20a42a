// Test cases of once-only runtime services (started once per process, their
// threads never end): each case runs in a child process of its own, with the
// base runtime layers started there, so that cases never share the service
// and a case that ends its process fails only itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/base_layers.h"

// Longest a child case may run before SIGALRM ends it.
constexpr unsigned KAV_TEST_CHILD_CASE_TIMEOUT_SEC = 60;

// The failures the child recorded, on its standard error, where the parent
// shows them (a death-test child reports nothing by itself); its exit status.
inline int kavTest_ChildCaseStatus(void)
{
    const testing::TestResult *pResult = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < pResult->total_part_count(); i++) {
        const testing::TestPartResult &part = pResult->GetTestPartResult(i);
        if (part.failed()) {
            fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?", part.line_number(),
                    part.message());
        }
    }
    return pResult->Failed() ? 1 : 0;
}

// Runs the callable given in a child; the case passes when the child ends with status 0,
// which it does when the callable recorded no failure. The child's failures are
// printed on its standard error.
#define KAV_TEST_IN_CHILD(...)                                                          \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
            dup2(STDERR_FILENO, STDOUT_FILENO);                                         \
            alarm(KAV_TEST_CHILD_CASE_TIMEOUT_SEC);                                     \
            if (kavTest_BaseLayersStart(FALSE) != MOS_RC__SUCCESS) {                    \
                _exit(2);                                                               \
            }                                                                           \
            (__VA_ARGS__)();                                                            \
            fflush(nullptr);                                                            \
            _exit(kavTest_ChildCaseStatus());                                            \
        },                                                                              \
        testing::ExitedWithCode(0), "")
