// SPDX-License-Identifier: MIT
// Waiting for a condition that another process or thread brings about, with a limit, so that a
// fault fails a test instead of hanging it.
#pragma once

#include <functional>

namespace test {

// Polls condition every few milliseconds until it holds or timeout_ms passes; whether it held.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000);

}  // namespace test
