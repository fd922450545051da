// SPDX-License-Identifier: MIT
// What the readers share and the public header does not show: the one-line messages, the text
// formats' line and hex-digit scanning, and the collection of data into sorted, merged runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"

namespace image::internal {

// 0x followed by at least digits lowercase hex digits: hex(0x3c, 2) is "0x3c".
std::string hex(std::uint64_t value, int digits);

// A character as a message shows it: 'g' when printable, else its code, 0x07.
std::string describe_char(char c);

// "1 byte", "2 bytes": a count with its noun, for messages.
std::string quantity(std::uint64_t count, std::string_view noun);

// Error "NAME:LINE: what" for a text format.
[[noreturn]] void fail_at(std::string_view name, std::size_t line, const std::string& what);

// Error "NAME: what".
[[noreturn]] void fail(std::string_view name, const std::string& what);

// The whole message for data at address of first_name that other_name has too:
// "FIRST: data at 0x00001000 overlaps data of OTHER" ("other data of" when a file overlaps itself).
std::string overlap_message(std::string_view first_name, std::uint32_t address,
                            std::string_view other_name);

// Splits text into lines at LF (so a CRLF line ends in CR), numbered from 1, each with its
// leading and trailing white space removed; a blank line comes back empty.
class LineReader {
  public:
    explicit LineReader(std::span<const std::uint8_t> content);

    // The next line, false at the end of the content.
    bool next(std::string_view& line);
    // The number of the line next() gave last; 0 before the first.
    std::size_t number() const { return number_; }

  private:
    std::string_view rest_;
    std::size_t number_ = 0;
};

// Decodes the hex digits of a record (everything after its start character) into bytes. Fails
// at the line on a character that is no hex digit and on an odd number of digits.
void decode_hex(std::string_view digits, std::vector<std::uint8_t>& bytes, std::string_view name,
                std::size_t line);

// Collects a file's data in file order and gives it back sorted by address with adjacent data
// merged. Consecutive data that continues the previous piece is appended at once, so the usual
// file (records in address order) costs one run per gap, never a run per record.
class RunCollector {
  public:
    // Adds bytes at address; the caller has checked that they stay below 2^32. Empty data is
    // ignored.
    void add(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // Takes a whole run over without copying its bytes.
    void add(Run run);
    // The runs sorted and merged. Refuses overlapping data with a "NAME: ..." message naming
    // the file twice and the lowest address that is given twice.
    std::vector<Run> finish(std::string_view name);

  private:
    std::vector<Run> runs_;
};

// A file's contents with the start address it gives, of which 0 counts as none when no run (runs
// sorted, as RunCollector::finish gives them) holds address 0: tools write 0 when they have none.
Contents contents_with_start(std::vector<Run> runs, std::optional<std::uint32_t> given);

// Whether size bytes from address on stay at or below 0xFFFFFFFF.
inline bool fits(std::uint64_t address, std::uint64_t size) {
    return address <= 0xFFFFFFFFU && size <= 0x100000000U - address;
}

}  // namespace image::internal
