// SPDX-License-Identifier: MIT
// Descriptors where the guarded calls meet their limits: above what select() can wait on.
#pragma once

#include <sys/select.h>

namespace test {

// A descriptor number that select() cannot wait on.
inline constexpr int k_above_select_limit = FD_SETSIZE + 10;

// Whether this process may raise its descriptor limit far enough for k_above_select_limit.
bool can_open_above_select_limit();

// For a child process: raises the descriptor limit, moves fd to k_above_select_limit (closing
// fd) and returns the new number; -1 on failure.
int move_above_select_limit(int fd);

}  // namespace test
