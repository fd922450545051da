// SPDX-License-Identifier: MIT
// Intel HEX: ":LLAAAATT<data>CC" records, one a line. The address of a data record is the base set
// by the last extended address record (segment: value * 16; linear: value << 16; 0 before any)
// plus the record's 16-bit offset. A record whose bytes cross a 64 KiB boundary continues
// linearly across it (no wrap within the segment), and any byte past 0xFFFFFFFF is refused. The
// start records (03: CS:IP, 05: a 32-bit address) give the start address; all must agree.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "image/internal.hpp"

namespace image {

namespace {

using internal::fail_at;
using internal::hex;

// Record types.
constexpr std::uint8_t k_data = 0x00;
constexpr std::uint8_t k_end_of_file = 0x01;
constexpr std::uint8_t k_extended_segment_address = 0x02;  // base = value * 16
constexpr std::uint8_t k_start_segment_address = 0x03;     // CS:IP of the entry, not loaded
constexpr std::uint8_t k_extended_linear_address = 0x04;   // base = value << 16
constexpr std::uint8_t k_start_linear_address = 0x05;      // the entry address, not loaded

// Length, two address bytes, type; the checksum after the data.
constexpr std::size_t k_header_bytes = 4;
constexpr std::size_t k_overhead_bytes = k_header_bytes + 1;

struct TypeInfo {
    const char* what;
    std::size_t length;  // the data length the type must have
};

// What the non-data types are called in messages and how many data bytes they carry.
constexpr std::array<TypeInfo, 6> k_types{{{"data", 0},
                                           {"end-of-file", 0},
                                           {"extended segment address", 2},
                                           {"start segment address", 4},
                                           {"extended linear address", 2},
                                           {"start linear address", 4}}};

// The value of the 2 or 4 data bytes of an address record, most significant first.
std::uint32_t big_endian(std::span<const std::uint8_t> data) {
    std::uint32_t value = 0;
    for (const std::uint8_t byte : data) {
        value = value << 8 | byte;
    }
    return value;
}

// The start address of a file, from any number of start records. Records that give different
// addresses leave it ambiguous: the first that differs is refused.
class StartAddress {
  public:
    void give(std::uint32_t address, std::string_view name, std::size_t line) {
        if (!address_) {
            address_ = address;
            line_ = line;
        } else if (*address_ != address) {
            fail_at(name, line,
                    "start address " + hex(address, 8) + " differs from " + hex(*address_, 8) +
                        " given at line " + std::to_string(line_));
        }
    }
    std::optional<std::uint32_t> address() const { return address_; }

  private:
    std::optional<std::uint32_t> address_;
    std::size_t line_ = 0;  // of the record that gave address_
};

}  // namespace

Contents read_intel_hex(std::span<const std::uint8_t> content, std::string_view name) {
    internal::LineReader lines(content);
    internal::RunCollector runs;
    std::vector<std::uint8_t> record;
    std::uint32_t base = 0;
    StartAddress start;
    bool ended = false;
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) {
            continue;
        }
        const std::size_t number = lines.number();
        if (ended) {
            fail_at(name, number, "text after the end-of-file record");
        }
        if (line.front() != ':') {
            fail_at(name, number,
                    "a record starts with ':', not " + internal::describe_char(line.front()));
        }
        internal::decode_hex(line.substr(1), record, name, number);
        if (record.size() < k_overhead_bytes) {
            fail_at(name, number,
                    "record of " + internal::quantity(record.size(), "byte") +
                        " is too short: a record has at least " + std::to_string(k_overhead_bytes));
        }
        const std::size_t length = record[0];
        const std::size_t data_bytes = record.size() - k_overhead_bytes;
        if (length != data_bytes) {
            fail_at(name, number,
                    "record length " + hex(length, 2) + " but " +
                        internal::quantity(data_bytes, "data byte"));
        }
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i + 1 < record.size(); ++i) {
            sum = static_cast<std::uint8_t>(sum + record[i]);
        }
        const std::uint8_t checksum = record.back();
        const auto expected = static_cast<std::uint8_t>(0x100 - sum);
        if (checksum != expected) {
            fail_at(name, number,
                    "checksum is " + hex(checksum, 2) + ", the record's bytes sum to " +
                        hex(sum, 2) + ": it should be " + hex(expected, 2));
        }
        const std::uint8_t type = record[3];
        if (type >= k_types.size()) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", type);
            fail_at(name, number, std::string("unknown record type ") + digits);
        }
        if (type != k_data && length != k_types[type].length) {
            fail_at(name, number,
                    std::string(k_types[type].what) + " record (type 0" + std::to_string(type) +
                        ") of length " + hex(length, 2) + ", must be " +
                        hex(k_types[type].length, 2));
        }
        const std::span<const std::uint8_t> data(record.data() + k_header_bytes, length);
        switch (type) {
            case k_data: {
                const std::uint64_t offset = std::uint64_t{record[1]} << 8 | record[2];
                const std::uint64_t address = base + offset;
                if (!internal::fits(address, length)) {
                    fail_at(name, number,
                            "data runs past 0xffffffff: " + internal::quantity(length, "byte") +
                                " at " + hex(address, 8));
                }
                runs.add(static_cast<std::uint32_t>(address), data);
                break;
            }
            case k_end_of_file:
                ended = true;
                break;
            case k_extended_segment_address:
                base = big_endian(data) << 4;
                break;
            case k_extended_linear_address:
                base = big_endian(data) << 16;
                break;
            case k_start_segment_address: {
                const std::uint32_t cs_ip = big_endian(data);
                start.give((cs_ip >> 16 << 4) + (cs_ip & 0xFFFFU), name, number);
                break;
            }
            case k_start_linear_address:
                start.give(big_endian(data), name, number);
                break;
            default:
                break;
        }
    }
    if (!ended) {
        fail_at(name, std::max<std::size_t>(lines.number(), 1),
                "no end-of-file record: is the file truncated?");
    }
    return internal::contents_with_start(runs.finish(name), start.address());
}

}  // namespace image
