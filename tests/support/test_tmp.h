// Scratch paths for tests: tests of one program run side by side as separate
// processes, so every path carries the process id and the test's name.
#pragma once

#include <string>

// KAV_TEST_TMP/<prefix>_<pid>_<test name>; KAV_TEST_TMP is created if needed.
std::string kavTest_TmpPath(const char *pPrefix);
