// SPDX-License-Identifier: MIT
// The layout of the allocation counts that the count-malloc preload library keeps in a file
// shared with the bench, so that the bench can read them while the counted program runs, and
// after it ended through a signal (when no destructor of the program runs).
#pragma once

#include <cstdint>

namespace count_malloc {

// The environment variable that names the counts file; the file must exist and be at least
// sizeof(Counts) long (the library does not create it, so that it never allocates a path).
inline constexpr const char* k_file_variable = "COUNT_MALLOC_FILE";

// How many allocations are logged one by one, from the first on.
inline constexpr std::uint32_t k_logged = 8192;

// One allocation: its size and the return address in the code that asked for it.
struct Entry {
    std::uint64_t size;
    std::uint64_t caller;
};

// Updated with atomic operations by the counted process; a reader takes a snapshot of the three
// counters, then reads the entries below the snapshot's allocation count.
struct Counts {
    std::uint64_t allocations;  // malloc, calloc, realloc, memalign and their kind
    std::uint64_t bytes;        // the sizes they asked for
    std::uint64_t frees;        // free of a pointer that was not null
    Entry entries[k_logged];    // entry i is allocation number i (from 0)
};

}  // namespace count_malloc
