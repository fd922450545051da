// SPDX-License-Identifier: MIT
#include "tests/support/eventually.hpp"

#include <chrono>
#include <thread>

namespace test {

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look: the condition may have come true during the sleep.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace test
