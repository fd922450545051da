// SPDX-License-Identifier: MIT
// count-malloc: a preload library (LD_PRELOAD) that counts every heap allocation of a program
// and logs the first ones with their caller, into the file named by COUNT_MALLOC_FILE.
//
// It forwards to glibc's own allocator through its __libc_* entry points rather than dlsym, since
// dlsym itself allocates and would recurse. Nothing here allocates, takes a lock or calls into
// stdio; the counters are atomic, so a thread or a signal handler that allocates is counted too.
// operator new is replaced as well, so that an allocation made through it is logged with the
// caller of new (say, a vector in the program) rather than with the C++ runtime's new.
#include "bench/count_malloc.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

using count_malloc::Counts;

// Counts somewhere even without a file, so that the program runs the same.
Counts fallback;
Counts* counts = nullptr;

Counts* shared_counts() {
    Counts* found = __atomic_load_n(&counts, __ATOMIC_ACQUIRE);
    if (found != nullptr) {
        return found;
    }
    found = &fallback;
    // getenv, open and mmap allocate nothing.
    if (const char* path = getenv(count_malloc::k_file_variable); path != nullptr) {
        const int saved = errno;
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* mapped = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (mapped != MAP_FAILED) {
                found = static_cast<Counts*>(mapped);
            }
        }
        errno = saved;
    }
    __atomic_store_n(&counts, found, __ATOMIC_RELEASE);
    return found;
}

void count(std::size_t size, void* caller) {
    Counts* shared = shared_counts();
    const std::uint64_t number = __atomic_fetch_add(&shared->allocations, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&shared->bytes, size, __ATOMIC_RELAXED);
    if (number < count_malloc::k_logged) {
        shared->entries[number].size = size;
        shared->entries[number].caller = reinterpret_cast<std::uintptr_t>(caller);
    }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    count(size, __builtin_return_address(0));
    return __libc_malloc(size);
}

void* calloc(std::size_t count_of, std::size_t size) {
    count(count_of * size, __builtin_return_address(0));
    return __libc_calloc(count_of, size);
}

void* realloc(void* pointer, std::size_t size) {
    count(size, __builtin_return_address(0));
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (pointer != nullptr) {
        __atomic_fetch_add(&shared_counts()->frees, 1, __ATOMIC_RELAXED);
    }
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
    count(size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count(size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    count(size, __builtin_return_address(0));
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void* valloc(std::size_t size) {
    count(size, __builtin_return_address(0));
    return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

}  // extern "C"

namespace {

void* new_or_throw(std::size_t size, std::size_t alignment, void* caller) {
    count(size, caller);
    void* pointer = alignment == 0 ? __libc_malloc(size == 0 ? 1 : size)
                                   : __libc_memalign(alignment, size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

void* new_or_null(std::size_t size, std::size_t alignment, void* caller) noexcept {
    count(size, caller);
    return alignment == 0 ? __libc_malloc(size == 0 ? 1 : size)
                          : __libc_memalign(alignment, size == 0 ? 1 : size);
}

}  // namespace

// Every delete goes back to the allocator that new took from, and is counted as a free.
void operator delete(void* pointer) noexcept {
    free(pointer);
}
void operator delete[](void* pointer) noexcept {
    free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    free(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
    free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    free(pointer);
}
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    free(pointer);
}

void* operator new(std::size_t size) {
    return new_or_throw(size, 0, __builtin_return_address(0));
}
void* operator new[](std::size_t size) {
    return new_or_throw(size, 0, __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return new_or_throw(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return new_or_throw(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return new_or_null(size, 0, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return new_or_null(size, 0, __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return new_or_null(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return new_or_null(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
