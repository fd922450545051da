// SPDX-License-Identifier: MIT
// Reading back what a load wrote, apart from the port: which reads cover a run, how what came
// back compares with what was written, and the lines that say so. The reads and the clock are the
// caller's (the program passes target_read_word, target_read_byte and the steady clock), so that
// the plan and the comparison are tested without a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "load/load.hpp"

namespace load {

// One read of the target's memory: a word (four bytes, least significant at address) or a byte.
enum class ReadSize : std::uint8_t { byte = 1, word = 4 };

// Calls read(address, size) for the reads that cover length bytes from address on, in address
// order: word reads wherever four bytes at an address divisible by four lie within the run,
// byte reads before the first such address and after the last word. A word read costs 5 bytes
// out and 4 back, a byte read 5 and 1, so words take the run in the fewest round trips.
void for_each_read(std::uint32_t address, std::uint64_t length,
                   const std::function<void(std::uint32_t address, ReadSize size)>& read);

struct MemoryReader {
    std::function<std::uint8_t(std::uint32_t address)> read_byte;
    std::function<std::uint32_t(std::uint32_t address)> read_word;
};

struct VerifyStats {
    std::uint64_t bytes = 0;   // bytes read back
    std::uint64_t blocks = 0;  // runs read back
    std::chrono::steady_clock::duration elapsed{};
    std::uint64_t differing = 0;  // bytes that came back other than written
    // The first differing byte, when there is one.
    std::uint32_t first_address = 0;
    std::uint8_t wrote = 0;
    std::uint8_t read = 0;
};

// Reads back every run of every image, in load order, and compares. done(bytes) is called after
// each read with the bytes read back so far, for a progress display. Every byte is read, also
// after a difference, so that the count is the whole story.
VerifyStats verify_images(const std::vector<image::Image>& images, const MemoryReader& reader,
                          const Clock& now, const std::function<void(std::uint64_t)>& done);

// The total of the bytes of every run of every image.
std::uint64_t total_bytes(const std::vector<image::Image>& images);

// "verified 70144 bytes in 2 blocks in 14.2 s (4.94 kB/s)".
std::string verified_line(const VerifyStats& stats);

// "verify: 12 bytes differ, the first at 0x00008010 (wrote 0x12, read 0x00)" (1 byte differs).
std::string verify_failure(const VerifyStats& stats);

}  // namespace load
