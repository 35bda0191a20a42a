// Runs one body on several threads at once, for tests of concurrent use.
#pragma once

#include <thread>
#include <vector>

// Calls body(t) on threads t = 0 .. numThreads - 1 and waits for all of them.
template <typename Body>
void kavTest_OnThreads(int numThreads, Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; t++) {
        threads.emplace_back(body, t);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}
