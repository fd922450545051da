// SPDX-License-Identifier: MIT
// Load images made by the tests: raw data in Intel HEX, S-record and 32-bit ELF form. Written here
// from the formats' rules, not with the readers under test, so that a reader and its writer cannot
// share a mistake. The files go in a test::Scratch folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/elf_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/hex_word.hpp"

namespace load_test {

// Bytes meant for one address.
struct Block {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

namespace detail {

inline std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(two, sizeof two, "%02X", byte);
        text += two;
    }
    return text;
}

// A record's bytes followed by the checksum that makes every byte sum to 0 modulo 256 (Intel
// HEX) or the ones' complement of their sum (S-records).
inline std::vector<std::uint8_t> with_checksum(std::vector<std::uint8_t> bytes, bool complement) {
    std::uint8_t sum = 0;
    for (std::uint8_t byte : bytes) {
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    bytes.push_back(complement ? static_cast<std::uint8_t>(~sum)
                               : static_cast<std::uint8_t>(0x100 - sum));
    return bytes;
}

}  // namespace detail

// Intel HEX: an extended linear address record whenever the upper 16 bits change, data records
// of up to 16 bytes that never cross a 64 KiB boundary, a start linear address record (05) when
// start is given, then the end record.
inline std::string intel_hex(const std::vector<Block>& blocks,
                             std::optional<std::uint32_t> start = std::nullopt) {
    std::string text;
    std::int64_t upper = -1;
    for (const Block& block : blocks) {
        std::size_t done = 0;
        while (done < block.bytes.size()) {
            const std::uint32_t address = block.address + static_cast<std::uint32_t>(done);
            if (static_cast<std::int64_t>(address >> 16) != upper) {
                upper = address >> 16;
                text += ":" +
                        detail::hex_bytes(detail::with_checksum(
                            {2, 0, 0, 4, static_cast<std::uint8_t>(upper >> 8),
                             static_cast<std::uint8_t>(upper)},
                            false)) +
                        "\n";
            }
            const std::size_t to_boundary = 0x10000 - (address & 0xFFFF);
            const std::size_t count =
                std::min({std::size_t{16}, block.bytes.size() - done, to_boundary});
            std::vector<std::uint8_t> record{static_cast<std::uint8_t>(count),
                                             static_cast<std::uint8_t>(address >> 8),
                                             static_cast<std::uint8_t>(address), 0};
            record.insert(record.end(), block.bytes.begin() + static_cast<std::ptrdiff_t>(done),
                          block.bytes.begin() + static_cast<std::ptrdiff_t>(done + count));
            text += ":" + detail::hex_bytes(detail::with_checksum(record, false)) + "\n";
            done += count;
        }
    }
    if (start) {
        text += ":" +
                detail::hex_bytes(detail::with_checksum(
                    {4, 0, 0, 5, static_cast<std::uint8_t>(*start >> 24),
                     static_cast<std::uint8_t>(*start >> 16),
                     static_cast<std::uint8_t>(*start >> 8), static_cast<std::uint8_t>(*start)},
                    false)) +
                "\n";
    }
    return text + ":00000001FF\n";
}

// S-records: a header, S3 data records (32-bit addresses) of up to 32 bytes, then S7 with start
// as its address (0, which counts as none unless there is data at 0, when not given).
inline std::string srecords(const std::vector<Block>& blocks, std::uint32_t start = 0) {
    std::string text =
        "S0" + detail::hex_bytes(detail::with_checksum({7, 0, 0, 't', 'e', 's', 't'}, true)) + "\n";
    for (const Block& block : blocks) {
        for (std::size_t done = 0; done < block.bytes.size(); done += 32) {
            const std::size_t count = std::min<std::size_t>(32, block.bytes.size() - done);
            const std::uint32_t address = block.address + static_cast<std::uint32_t>(done);
            std::vector<std::uint8_t> record{
                static_cast<std::uint8_t>(count + 5), static_cast<std::uint8_t>(address >> 24),
                static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address)};
            record.insert(record.end(), block.bytes.begin() + static_cast<std::ptrdiff_t>(done),
                          block.bytes.begin() + static_cast<std::ptrdiff_t>(done + count));
            text += "S3" + detail::hex_bytes(detail::with_checksum(record, true)) + "\n";
        }
    }
    return text + "S7" +
           detail::hex_bytes(detail::with_checksum(
               {5, static_cast<std::uint8_t>(start >> 24), static_cast<std::uint8_t>(start >> 16),
                static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start)},
               true)) +
           "\n";
}

// A 32-bit little-endian executable with one PT_LOAD segment per block, its file bytes at the
// block's physical address. Each segment also asks for 16 zero-filled bytes beyond its file
// bytes, which are not data of the image. entry is e_entry (0, which counts as none unless there
// is data at 0, when not given).
inline std::vector<std::uint8_t> elf32(const std::vector<Block>& blocks, std::uint32_t entry = 0) {
    std::vector<test::ElfSegment> segments;
    for (const Block& block : blocks) {
        segments.push_back(
            {.physical_address = block.address, .bytes = block.bytes, .extra_memory = 16});
    }
    return test::elf_file(segments, {.entry = entry});
}

// A load in all four formats, its files in a scratch folder of its own: a raw image of raw's bytes
// at its address, then an Intel HEX, an S-record and an ELF file holding their blocks in the order
// given (which need not be address order). runs is what goes out, in order: command-line order,
// and address order within a file.
class FormatLoad {
  public:
    FormatLoad(const Block& raw, const std::vector<Block>& hex, const std::vector<Block>& srec,
               const std::vector<Block>& elf)
        : images_{scratch_.write("raw@image.bin", raw.bytes) + "@" + test::hex_word(raw.address),
                  scratch_.write("code.hex", intel_hex(hex)),
                  scratch_.write("data.srec", srecords(srec)),
                  scratch_.write("app.elf", elf32(elf))} {
        runs_.push_back(raw);
        for (std::vector<Block> file : {hex, srec, elf}) {
            std::sort(file.begin(), file.end(),
                      [](const Block& a, const Block& b) { return a.address < b.address; });
            runs_.insert(runs_.end(), file.begin(), file.end());
        }
    }

    const test::Scratch& scratch() const { return scratch_; }
    // The IMAGE arguments.
    const std::vector<std::string>& images() const { return images_; }
    const std::vector<Block>& runs() const { return runs_; }

  private:
    test::Scratch scratch_{"51-load-test"};
    std::vector<std::string> images_;
    std::vector<Block> runs_;
};

}  // namespace load_test
