// Waiting in a test for what another thread brings about.
#pragma once

#include <chrono>
#include <thread>

// Waits up to limitMillis for pred() to hold, looking every millisecond;
// the test goes on either way and checks the answer.
template <typename Pred>
bool kavTest_WaitFor(Pred pred, int limitMillis = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
