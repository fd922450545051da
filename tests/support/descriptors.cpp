// SPDX-License-Identifier: MIT
#include "tests/support/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace test {

// Only the hard limit matters, because the soft limit can be raised up to it. Descriptor number k
// needs a limit of at least k + 1, hence the strict comparison.
bool can_open_above_select_limit() {
    rlimit files{};
    return getrlimit(RLIMIT_NOFILE, &files) == 0 &&
           (files.rlim_max == RLIM_INFINITY ||
            files.rlim_max > static_cast<rlim_t>(k_above_select_limit));
}

int move_above_select_limit(int fd) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return -1;
    }
    // Set to one above the number, because dup2 onto k fails unless k is below the soft limit.
    files.rlim_cur = static_cast<rlim_t>(k_above_select_limit) + 1;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 || dup2(fd, k_above_select_limit) < 0) {
        return -1;
    }
    close(fd);
    return k_above_select_limit;
}

}  // namespace test
