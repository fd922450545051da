// SPDX-License-Identifier: MIT
#include "load/verify.hpp"

#include <array>
#include <cstdio>

#include "link/word.hpp"

namespace load {

namespace {

// A word read covers four bytes, the value of ReadSize::word.
constexpr std::uint64_t k_word_bytes = 4;

}  // namespace

void for_each_read(std::uint32_t address, std::uint64_t length,
                   const std::function<void(std::uint32_t address, ReadSize size)>& read) {
    // Computed in 64 bits so that a run reaching the top of the 32-bit address space does not
    // wrap. For example, address 2 and length 9 give end 11, read as bytes at 2 and 3, a word at
    // 4, then bytes at 8, 9 and 10.
    const std::uint64_t end = std::uint64_t{address} + length;
    std::uint64_t next = address;
    while (next < end) {
        // A word only where the address is a multiple of four and four bytes remain before the
        // end; otherwise one byte.
        const bool word = next % k_word_bytes == 0 && end - next >= k_word_bytes;
        read(static_cast<std::uint32_t>(next), word ? ReadSize::word : ReadSize::byte);
        next += word ? k_word_bytes : 1;
    }
}

std::uint64_t total_bytes(const std::vector<image::Image>& images) {
    std::uint64_t total = 0;
    for (const image::Image& one : images) {
        for (const image::Run& run : one.runs) {
            total += run.bytes.size();
        }
    }
    return total;
}

VerifyStats verify_images(const std::vector<image::Image>& images, const MemoryReader& reader,
                          const Clock& now, const std::function<void(std::uint64_t)>& done) {
    VerifyStats stats;
    const auto compare = [&stats](std::uint32_t address, std::uint8_t wrote, std::uint8_t read) {
        if (wrote != read) {
            if (stats.differing == 0) {
                stats.first_address = address;
                stats.wrote = wrote;
                stats.read = read;
            }
            ++stats.differing;
        }
    };
    const auto start = now();
    for (const image::Image& one : images) {
        for (const image::Run& run : one.runs) {
            for_each_read(run.address, run.bytes.size(), [&](std::uint32_t address, ReadSize size) {
                // Each address that for_each_read passes lies in [run.address, run.address +
                // size), so this offset stays inside run.bytes.
                const std::uint8_t* wrote = run.bytes.data() + (address - run.address);
                if (size == ReadSize::word) {
                    const std::array<std::uint8_t, 4> read =
                        link_word_bytes(reader.read_word(address));
                    // Byte i of the word read back is compared with the byte written at address +
                    // i.
                    for (std::uint32_t i = 0; i < k_word_bytes; ++i) {
                        compare(address + i, wrote[i], read[i]);
                    }
                } else {
                    compare(address, *wrote, reader.read_byte(address));
                }
                // The enum's value is its byte count, so this adds 1 or 4.
                stats.bytes += static_cast<std::uint64_t>(size);
                done(stats.bytes);
            });
            // Counts every run, including an empty one, for which for_each_read makes no read.
            ++stats.blocks;
        }
    }
    stats.elapsed = now() - start;
    return stats;
}

std::string verified_line(const VerifyStats& stats) {
    // The "verified" line uses the same layout as a load's transfer summary.
    return transfer_line("verified", stats.bytes, stats.blocks, stats.elapsed);
}

std::string verify_failure(const VerifyStats& stats) {
    char text[128];
    // The address and the two bytes are those of the first difference; only the count covers all
    // of them.
    std::snprintf(text, sizeof text,
                  "verify: %llu %s, the first at 0x%08x (wrote 0x%02x, read 0x%02x)",
                  static_cast<unsigned long long>(stats.differing),
                  stats.differing == 1 ? "byte differs" : "bytes differ", stats.first_address,
                  stats.wrote, stats.read);
    return text;
}

}  // namespace load
