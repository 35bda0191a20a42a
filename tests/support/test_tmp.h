// Scratch paths and files for tests: tests of one program run side by side as separate
// processes, so every path carries the process id and the test's name.
#pragma once

#include <string>

// KAV_TEST_TMP/<prefix>_<pid>_<test name> ("global" outside a test);
// KAV_TEST_TMP is created if needed.
std::string kavTest_TmpPath(const char *pPrefix);

// Replaces the file at path with bytes; a failure fails the current test.
void kavTest_WriteFile(const std::string &path, const std::string &bytes);
