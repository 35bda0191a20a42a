// What the tests of the cyclic files and of the trace layer share: the
// runtime layers a writer thread stands on, and reading back what was written.
#pragma once

#include <string>

// The object registry, OS threads, ticks and the cyclic-file writer, in the
// runtime's order; stopped in the reverse order. Failures are test failures.
void kavTest_StartCyclicLayers(void);
void kavTest_StopCyclicLayers(void);

// The whole file; "" when it does not exist.
std::string kavTest_ReadFile(const std::string &path);
bool kavTest_FileExists(const std::string &path);
// text starts with a 22-character local time stamp "dd/mm hh:mm:ss.uuuuuu "
// of today (or of the day before, for a test that runs across midnight).
bool kavTest_StartsWithTimePrefix(const std::string &text);
