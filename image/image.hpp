// SPDX-License-Identifier: MIT
// Load images: the files that 51-load writes into a board, read into runs of bytes at addresses.
//
// The readers are pure: bytes in, runs out. They touch no descriptor (only read_file does), so that
// unit tests and fuzzers drive them directly. Every problem is an image::Error whose text is one
// line naming the file, and the line for a text format, in the form editors jump to:
// "FILE:LINE: what is wrong" or "FILE: what is wrong". Nothing here ever ends the process.
// Addresses are 32-bit: data that would run past 0xFFFFFFFF is refused, and so is data that
// overlaps other data of the same load. A file may also carry the address its program starts at,
// which load_start turns into the one start address of a load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace image {

// Bytes to be written from address on; never empty, never past 0xFFFFFFFF.
struct Run {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;

    // One past the last address, which may be 2^32.
    std::uint64_t end() const { return std::uint64_t{address} + bytes.size(); }

    friend bool operator==(const Run&, const Run&) = default;
};

// What a file that carries its own addresses holds: its data, and the address its program starts
// at when the file gives one.
struct Contents {
    std::vector<Run> runs;
    std::optional<std::uint32_t> start;

    friend bool operator==(const Contents&, const Contents&) = default;
};

// What makes an image unloadable; what() is the whole one-line message.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Format { intel_hex, srecord, elf32, unknown };

// Tells a file's format from its content, never its name: the ELF magic; else the first
// character that is not white space: ':' for Intel HEX, 'S' and a digit for S-records.
Format detect_format(std::span<const std::uint8_t> content);

// Each reader returns the file's data sorted by address, adjacent data merged into one run, and
// its start address. It refuses every malformed record (bad checksum, bad hex digit, wrong length,
// unknown record type, a file that ends before its end record), overlapping data and data past
// 0xFFFFFFFF. name is the file's name for the messages.
//
// A start address of 0 in a file whose data does not include address 0 counts as no start
// address: tools write 0 when they have none. With data at 0 it is a start like any other.

// Intel HEX, record types 00 to 05 (data, end of file, extended segment address, start segment
// address, extended linear address, start linear address). A data record is at the base of the
// last extended address record (segment: value * 16, linear: value << 16) plus its offset, and
// one that crosses a 64 KiB boundary goes on linearly (it does not wrap within its segment). The
// start is a start linear address record's value or a start segment address record's CS * 16 +
// IP; start records that give different addresses are refused (one of 0 included), repeats of the
// same address are not. Lines end in LF or CRLF; blank lines and white space around a record are
// allowed, and only white space may follow the end-of-file record.
Contents read_intel_hex(std::span<const std::uint8_t> content, std::string_view name);

// Motorola S-records, S0 to S9 (S4 is reserved and refused). The S0 header is checked and
// ignored; an S5/S6 count must equal the number of data records before it (a 16-bit S5 count
// the low 16 bits of it); S7/S8/S9 ends the file, its address is the start, and only white space
// may follow.
Contents read_srecords(std::span<const std::uint8_t> content, std::string_view name);

// A 32-bit little-endian ELF file: the file bytes of each PT_LOAD segment at its physical
// address (what the loader zero-fills beyond them is not written), and the entry address e_entry
// as it stands (its low bit kept: Thumb code has an odd entry). Refuses other classes and byte
// orders and segments that lie outside the file.
Contents read_elf32(std::span<const std::uint8_t> content, std::string_view name);

// Reads a file that carries its own addresses, by its detected format. Anything else is refused
// with a message that says to give a raw binary as NAME@ADDRESS.
Contents read_image(std::span<const std::uint8_t> content, std::string_view name);

// A raw binary written from address on: one run, or none for an empty file. Refuses data that
// would run past 0xFFFFFFFF. Takes the bytes over, so that a large image is never copied.
std::vector<Run> raw_image(std::vector<std::uint8_t> content, std::uint32_t address,
                           std::string_view name);

// A file of the load with its runs and its start address (never one for a raw binary), as named
// on the command line.
struct Image {
    std::string name;
    std::vector<Run> runs;
    std::optional<std::uint32_t> start = std::nullopt;
};

// Refuses data of any image that overlaps data of another (or of itself): the message names both
// files and the first address they share.
void check_overlaps(const std::vector<Image>& images);

// The address to start the load at: the one start address that its images carry. Images without
// one do not count. Failure: Error "no image carries a start address: give one with -c ADDRESS",
// or, when two images carry different ones, Error "A: start address 0x00008000 differs from B's
// 0x00009001" naming the first image with a start and the first that differs from it.
std::uint32_t load_start(const std::vector<Image>& images);

// The whole content of the file at path. Failure: Error "PATH: <system error text>".
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace image
