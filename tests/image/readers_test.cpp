// SPDX-License-Identifier: MIT
// The Intel HEX, S-record and ELF readers over bytes in memory: what good files give, and the exact
// one-line message for each kind of malformed file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "tests/image/fixtures.hpp"

namespace {

using image_test::bytes_of;
using image_test::counting;
using image_test::elf_file;

// Picks which format reader a case calls directly; good cases also go through read_image, which
// detects the format itself, so this value only steers the direct call.
enum class Reader { intel_hex, srecord, elf32 };

// Runs the chosen reader on the bytes; name is handed on because every error message begins with
// it, as in "f.hex:2: ...".
image::Contents read(Reader reader, const std::vector<std::uint8_t>& content,
                     const std::string& name) {
    switch (reader) {
        case Reader::intel_hex:
            return image::read_intel_hex(content, name);
        case Reader::srecord:
            return image::read_srecords(content, name);
        case Reader::elf32:
            return image::read_elf32(content, name);
    }
    // Reached only for a value outside the three enumerators; gives an empty Contents so every
    // path returns.
    return {};
}

// One file that must be accepted, with the whole Contents it must give back.
struct GoodCase {
    std::string name;
    Reader reader;
    std::vector<std::uint8_t> content;
    // Expected runs in ascending address order, with touching data joined: 16 bytes at 0 and 4
    // bytes at 0x10 become one run of 20.
    std::vector<image::Run> runs;
    // nullopt where the file gives no start address, and also where it gives 0 but has no data at
    // address 0.
    std::optional<std::uint32_t> start;
};

// gtest prints parameters with this, so a failure names the case instead of dumping its bytes.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class GoodFile : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodFile, GivesItsDataSortedAndMergedAndItsStart) {
    const GoodCase& c = GetParam();
    // Runs and start are compared together through Contents' equality, so a wrong start fails as
    // surely as wrong data.
    const image::Contents expected{c.runs, c.start};
    // The name "f" never shows, since a good file raises no message.
    EXPECT_EQ(read(c.reader, c.content, "f"), expected);
    // The same through the format detection.
    EXPECT_EQ(image::read_image(c.content, "f"), expected);
}

// Takes a by value so the caller's vector stays as it was; used to put raw bytes after text, such
// as the 0x00 in hex_unprintable_byte, and a byte in front of an ELF image.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Worked values: a type 02 segment of 0x1000 times 16 is 0x10000, plus offset 0x0100 gives
// 0x10100. A start segment record with CS 0x1234 and IP 0x5678 gives 0x12340 + 0x5678 = 0x179B8,
// and with both 0xFFFF it gives 0xFFFF0 + 0xFFFF = 0x10FFEF. A record at offset 0xFFF8 with 16
// bytes goes on to 0x10007 rather than wrapping to 0. In hex_adjacent_records_merge the second
// record's bytes 04 00 10 00 10 11 12 13 sum to 0x5A, so its checksum is 0x100 - 0x5A = 0xA6.
const std::vector<GoodCase> k_good_files = {
    {"hex_adjacent_records_merge",
     Reader::intel_hex,
     bytes_of(":10000000000102030405060708090A0B0C0D0E0F78\n"
              ":0400100010111213A6\n"
              ":00000001FF\n"),
     {{0x0000, counting(0, 20)}},
     std::nullopt},
    {"hex_crlf_lowercase_blank_lines_and_white_space",
     Reader::intel_hex,
     bytes_of("\r\n  :0400100010111213a6 \t\r\n\r\n"
              ":10000000000102030405060708090a0b0c0d0e0f78\r\n"
              ":00000001ff\r\n\r\n  \n"),
     {{0x0000, counting(0, 20)}},
     std::nullopt},
    {"hex_no_newline_at_the_end",
     Reader::intel_hex,
     bytes_of(":0400100010111213A6\n:00000001FF"),
     {{0x0010, counting(0x10, 4)}},
     std::nullopt},
    {"hex_extended_linear_address_and_gap",
     Reader::intel_hex,
     bytes_of(":020000040800F2\n"
              ":04010000DEADBEEFC3\n"
              ":020200000102F9\n"
              ":0400000508000100EE\n"
              ":00000001FF\n"),
     {{0x08000100, {0xDE, 0xAD, 0xBE, 0xEF}}, {0x08000200, {0x01, 0x02}}},
     0x08000100},
    {"hex_extended_segment_address_times_16",
     Reader::intel_hex,
     bytes_of(":020000021000EC\n"
              ":04010000DEADBEEFC3\n"
              ":0400000300000000F9\n"
              ":00000001FF\n"),
     {{0x00010100, {0xDE, 0xAD, 0xBE, 0xEF}}},
     std::nullopt},
    {"hex_record_across_64k_continues_linearly",
     Reader::intel_hex,
     bytes_of(":10FFF800000102030405060708090A0B0C0D0E0F81\n:00000001FF\n"),
     {{0x0000FFF8, counting(0, 16)}},
     std::nullopt},
    {"hex_out_of_order_records_sorted_and_merged",
     Reader::intel_hex,
     bytes_of(":01002200CC11\n"
              ":0400100010111213A6\n"
              ":02002000AABB79\n"
              ":0000000000\n"
              ":00000001FF\n"),
     {{0x0010, counting(0x10, 4)}, {0x0020, {0xAA, 0xBB, 0xCC}}},
     std::nullopt},
    {"hex_last_byte_at_0xffffffff",
     Reader::intel_hex,
     bytes_of(":02000004FFFFFC\n:01FFFF005AA7\n:00000001FF\n"),
     {{0xFFFFFFFF, {0x5A}}},
     std::nullopt},
    {"hex_only_an_end_record", Reader::intel_hex, bytes_of(":00000001FF\n"), {}, std::nullopt},
    {"srec_header_16_bit_data_count_and_end",
     Reader::srecord,
     bytes_of("S008000068656C6C6FE3\n"
              "S10B10000001020304050607C8\n"
              "S107100808090A0BBA\n"
              "S5030002FA\n"
              "S9031000EC\n"),
     {{0x1000, counting(0, 12)}},
     0x1000},
    {"srec_24_bit_crlf_lowercase",
     Reader::srecord,
     bytes_of("\r\nS20712345601020356\r\n\r\nS8041234565f  \r\n"),
     {{0x123456, {1, 2, 3}}},
     0x123456},
    {"srec_32_bit_with_s6_count",
     Reader::srecord,
     bytes_of("S30780000000CAFEB0\nS604000001FA\nS705800000007A\n"),
     {{0x80000000, {0xCA, 0xFE}}},
     0x80000000},
    {"srec_out_of_order_and_gap",
     Reader::srecord,
     bytes_of("S107100808090A0BBA\n"
              "S30780000000CAFEB0\n"
              "S10B10000001020304050607C8\n"
              "S1032000DC\n"
              "S9031000EC\n"),
     {{0x1000, counting(0, 12)}, {0x80000000, {0xCA, 0xFE}}},
     0x1000},
    {"srec_last_byte_at_0xffffffff",
     Reader::srecord,
     bytes_of("S306FFFFFFFF7786\nS705800000007A\n"),
     {{0xFFFFFFFF, {0x77}}},
     0x80000000},
    {"elf_load_segments_at_physical_addresses",
     Reader::elf32,
     elf_file({{.physical_address = 0x08000000, .bytes = counting(0, 40)},
               {.physical_address = 0x20000000, .bytes = {9, 8, 7}, .extra_memory = 0x100}}),
     {{0x08000000, counting(0, 40)}, {0x20000000, {9, 8, 7}}},
     std::nullopt},
    {"elf_skips_other_segments_and_empty_ones",
     Reader::elf32,
     elf_file({{.physical_address = 0x1000, .bytes = {1, 2}, .type = PT_NOTE},
               {.physical_address = 0x3000, .bytes = {}, .extra_memory = 0x40},
               {.physical_address = 0x2000, .bytes = {3, 4}}}),
     {{0x2000, {3, 4}}},
     std::nullopt},
    {"elf_adjacent_segments_merge",
     Reader::elf32,
     elf_file({{.physical_address = 0x104, .bytes = counting(4, 4)},
               {.physical_address = 0x100, .bytes = counting(0, 4)}}),
     {{0x100, counting(0, 8)}},
     std::nullopt},
    {"elf_without_program_headers", Reader::elf32, elf_file({}), {}, std::nullopt},
    // Found by the fuzzer: the structures there are not aligned in memory.
    {"elf_program_headers_at_an_odd_offset",
     Reader::elf32,
     elf_file({{.physical_address = 0x100, .bytes = {1, 2, 3}},
               {.physical_address = 0x200, .bytes = {4}}},
              {.table_padding = 3}),
     {{0x100, {1, 2, 3}}, {0x200, {4}}},
     std::nullopt},
    // Start addresses; a start of 0 is one only where the file has data at 0.
    {"hex_start_segment_address_is_cs_times_16_plus_ip",
     Reader::intel_hex,
     bytes_of(":0280000001027B\n:0400000312345678E5\n:00000001FF\n"),
     {{0x8000, {1, 2}}},
     0x179B8},
    {"hex_start_segment_address_at_its_highest",
     Reader::intel_hex,
     bytes_of(":04000003FFFFFFFFFD\n:00000001FF\n"),
     {},
     0x10FFEF},
    {"hex_start_records_that_agree",
     Reader::intel_hex,
     bytes_of(":040000050000801067\n"
              ":0400000308000010E1\n"
              ":040000050000801067\n"
              ":0280000001027B\n"
              ":00000001FF\n"),
     {{0x8000, {1, 2}}},
     0x8010},
    {"hex_start_0_with_data_at_0",
     Reader::intel_hex,
     bytes_of(":020000000102FB\n:0400000500000000F7\n:00000001FF\n"),
     {{0, {1, 2}}},
     0},
    {"hex_start_0_without_data_at_0",
     Reader::intel_hex,
     bytes_of(":0280000001027B\n:0400000500000000F7\n:00000001FF\n"),
     {{0x8000, {1, 2}}},
     std::nullopt},
    {"srec_s7_start_keeps_its_low_bit",
     Reader::srecord,
     bytes_of("S10501000102F6\nS70508000101F0\n"),
     {{0x100, {1, 2}}},
     0x08000101},
    {"srec_s9_start_0_with_data_at_0",
     Reader::srecord,
     bytes_of("S10500000102F7\nS9030000FC\n"),
     {{0, {1, 2}}},
     0},
    {"srec_s8_start_0_without_data_at_0",
     Reader::srecord,
     bytes_of("S10501000102F6\nS804000000FB\n"),
     {{0x100, {1, 2}}},
     std::nullopt},
    {"elf_thumb_entry_keeps_its_low_bit",
     Reader::elf32,
     elf_file({{.physical_address = 0x08000000, .bytes = counting(0, 8)}}, {.entry = 0x08000101}),
     {{0x08000000, counting(0, 8)}},
     0x08000101},
    {"elf_entry_0_with_data_at_0",
     Reader::elf32,
     elf_file({{.physical_address = 0, .bytes = {1, 2}}}, {.entry = 0}),
     {{0, {1, 2}}},
     0},
    {"elf_entry_0_without_data_at_0",
     Reader::elf32,
     elf_file({{.physical_address = 0x100, .bytes = {1, 2}}}, {.entry = 0}),
     {{0x100, {1, 2}}},
     std::nullopt},
    {"elf_entry_without_program_headers",
     Reader::elf32,
     elf_file({}, {.entry = 0x1000}),
     {},
     0x1000},
};

// Each instance is named after its case, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Image, GoodFile, ::testing::ValuesIn(k_good_files),
                         [](const ::testing::TestParamInfo<GoodCase>& tp) {
                             return tp.param.name;
                         });

// One file that must be refused; message is the whole what() text, compared exactly.
struct BadCase {
    std::string name;
    Reader reader;
    std::vector<std::uint8_t> content;
    std::string message;
};

// Keeps failure output to the case name rather than the file's bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedFile, IsRefusedWithWhatIsWrong) {
    const BadCase& c = GetParam();
    // The extension only tells the three readers' messages apart; the line number follows the name
    // after a colon, and overlap messages carry no line number.
    const std::string name = c.reader == Reader::intel_hex ? "f.hex"
                             : c.reader == Reader::srecord ? "f.srec"
                                                           : "f.elf";
    // A reader that returns has accepted the file, which ADD_FAILURE records; an exception of any
    // type other than image::Error leaves the test body and gtest reports it.
    try {
        read(c.reader, c.content, name);
        ADD_FAILURE() << "accepted";
    } catch (const image::Error& error) {
        // Exact comparison: a changed word, case or number in a message fails the case.
        EXPECT_EQ(error.what(), c.message);
        // For docs/reliability.md (scripts/reliability): each malformed input and its message.
        std::printf("RELIABILITY: test=malformed_file case=%s message=\"%s\"\n", c.name.c_str(),
                    error.what());
    }
}

const std::vector<BadCase> k_malformed_files = {
    {"hex_bad_checksum", Reader::intel_hex,
     bytes_of(":10000000000102030405060708090A0B0C0D0E0F78\n:0400100010111213A7\n:00000001FF\n"),
     "f.hex:2: checksum is 0xa7, the record's bytes sum to 0x5a: it should be 0xa6"},
    {"hex_line_numbers_count_blank_crlf_lines", Reader::intel_hex,
     bytes_of("\r\n\r\n:00000001FE\r\n"),
     "f.hex:3: checksum is 0xfe, the record's bytes sum to 0x01: it should be 0xff"},
    {"hex_bad_hex_digit", Reader::intel_hex, bytes_of(":0400100010g11213A6\n:00000001FF\n"),
     "f.hex:1: bad hex digit 'g'"},
    {"hex_unprintable_byte", Reader::intel_hex,
     concat(bytes_of(":04001000"), {0x00, 0x10, 0x11, 0x12, 0x13, 0xA6}),
     "f.hex:1: bad hex digit 0x00"},
    {"hex_odd_digit_count", Reader::intel_hex, bytes_of(":0400100010111213A\n:00000001FF\n"),
     "f.hex:1: odd number of hex digits (17): a digit is missing or one too many"},
    {"hex_length_field_differs_from_data", Reader::intel_hex,
     bytes_of(":10000000000102030405060708090A0B00\n:00000001FF\n"),
     "f.hex:1: record length 0x10 but 12 data bytes"},
    {"hex_record_too_short", Reader::intel_hex, bytes_of(":0000FF\n"),
     "f.hex:1: record of 3 bytes is too short: a record has at least 5"},
    {"hex_unknown_record_type", Reader::intel_hex, bytes_of(":00000006FA\n:00000001FF\n"),
     "f.hex:1: unknown record type 06"},
    {"hex_end_record_with_data", Reader::intel_hex, bytes_of(":020000010000FD\n"),
     "f.hex:1: end-of-file record (type 01) of length 0x02, must be 0x00"},
    {"hex_no_colon", Reader::intel_hex, bytes_of(":0400100010111213A6\n00000001FF\n"),
     "f.hex:2: a record starts with ':', not '0'"},
    {"hex_missing_end_record", Reader::intel_hex,
     bytes_of(":10000000000102030405060708090A0B0C0D0E0F78\n:0400100010111213A6\n"),
     "f.hex:2: no end-of-file record: is the file truncated?"},
    {"hex_empty", Reader::intel_hex, {}, "f.hex:1: no end-of-file record: is the file truncated?"},
    {"hex_text_after_end_record", Reader::intel_hex,
     bytes_of(":00000001FF\n\n:0400100010111213A6\n"),
     "f.hex:3: text after the end-of-file record"},
    {"hex_data_past_0xffffffff", Reader::intel_hex,
     bytes_of(":02000004FFFFFC\n:09FFF800000102030405060708DC\n:00000001FF\n"),
     "f.hex:2: data runs past 0xffffffff: 9 bytes at 0xfffffff8"},
    {"hex_start_records_differ", Reader::intel_hex,
     bytes_of(":040000050000801067\n:020000000102FB\n:040000050000900067\n:00000001FF\n"),
     "f.hex:3: start address 0x00009000 differs from 0x00008010 given at line 1"},
    {"hex_start_segment_address_differs_from_linear", Reader::intel_hex,
     bytes_of(":0400000308000010E1\n\n:040000050000800077\n:00000001FF\n"),
     "f.hex:3: start address 0x00008000 differs from 0x00008010 given at line 1"},
    // A start of 0 is a start address as far as agreement goes.
    {"hex_start_0_then_another", Reader::intel_hex,
     bytes_of(":0400000500000000F7\n:040000050000800077\n:00000001FF\n"),
     "f.hex:2: start address 0x00008000 differs from 0x00000000 given at line 1"},
    {"hex_start_record_too_short", Reader::intel_hex, bytes_of(":020000050000F9\n:00000001FF\n"),
     "f.hex:1: start linear address record (type 05) of length 0x02, must be 0x04"},
    {"hex_overlapping_records", Reader::intel_hex,
     bytes_of(":020021001122AA\n:02002000AABB79\n:00000001FF\n"),
     "f.hex: data at 0x00000021 overlaps other data of f.hex"},
    {"srec_bad_checksum", Reader::srecord, bytes_of("S1041004EEF8\nS9031000EC\n"),
     "f.srec:1: checksum is 0xf8, the record's bytes sum to 0x06: it should be 0xf9"},
    {"srec_bad_hex_digit", Reader::srecord, bytes_of("S1041004EXF9\nS9031000EC\n"),
     "f.srec:1: bad hex digit 'X'"},
    {"srec_odd_digit_count", Reader::srecord, bytes_of("S1041004EEF\nS9031000EC\n"),
     "f.srec:1: odd number of hex digits (9): a digit is missing or one too many"},
    {"srec_count_differs_from_bytes", Reader::srecord, bytes_of("S1051004EEF9\nS9031000EC\n"),
     "f.srec:1: count 0x05 but 4 bytes follow it"},
    {"srec_count_too_small_for_address", Reader::srecord, bytes_of("S3030000FC\nS9031000EC\n"),
     "f.srec:1: count 0x03 is too small for an S3 record: it has 4 address bytes and a checksum"},
    {"srec_no_count_byte", Reader::srecord, bytes_of("S1\n"),
     "f.srec:1: S1 record without a count byte"},
    {"srec_reserved_s4", Reader::srecord, bytes_of("S4031000EC\nS9031000EC\n"),
     "f.srec:1: unknown record type S4 (reserved)"},
    {"srec_type_not_a_digit", Reader::srecord, bytes_of("SX031000EC\n"),
     "f.srec:1: bad record type 'X' after 'S'"},
    {"srec_no_s", Reader::srecord, bytes_of("S1041004EEF9\n\nX9031000EC\n"),
     "f.srec:3: a record starts with 'S', not 'X'"},
    {"srec_missing_termination", Reader::srecord, bytes_of("S1041004EEF9\n"),
     "f.srec:1: no termination record (S7, S8 or S9): is the file truncated?"},
    {"srec_text_after_termination", Reader::srecord, bytes_of("S9031000EC\nS1041004EEF9\n"),
     "f.srec:2: text after the termination record (S9)"},
    {"srec_termination_with_data", Reader::srecord, bytes_of("S904000001FA\n"),
     "f.srec:1: an S9 record has no data after its address, this one 1 byte"},
    {"srec_record_count_mismatch", Reader::srecord,
     bytes_of("S10B10000001020304050607C8\nS107100808090A0BBA\nS5030003F9\nS9031000EC\n"),
     "f.srec:3: record count 3 but 2 data records so far"},
    {"srec_data_past_0xffffffff", Reader::srecord,
     bytes_of("S316FFFFFFF0000102030405060708090A0B0C0D0E0F1074\nS9031000EC\n"),
     "f.srec:1: data runs past 0xffffffff: 17 bytes at 0xfffffff0"},
    {"srec_overlapping_records", Reader::srecord,
     bytes_of("S10B10000001020304050607C8\nS1041004EEF9\nS9031000EC\n"),
     "f.srec: data at 0x00001004 overlaps other data of f.srec"},
    {"elf_not_elf", Reader::elf32, bytes_of(":00000001FF\n"), "f.elf: not an ELF file"},
    {"elf_64_bit", Reader::elf32,
     elf_file({{.physical_address = 0, .bytes = {1}}}, {.elf_class = ELFCLASS64}),
     "f.elf: a 64-bit ELF file: only 32-bit ELF files are loaded"},
    {"elf_big_endian", Reader::elf32,
     elf_file({{.physical_address = 0, .bytes = {1}}}, {.byte_order = ELFDATA2MSB}),
     "f.elf: a big-endian ELF file: only little-endian ELF files are loaded"},
    {"elf_segment_starts_outside_the_file", Reader::elf32,
     elf_file({{.physical_address = 0, .bytes = {1, 2, 3, 4}, .offset = 0x1000}}),
     "f.elf: segment 0 lies outside the file: bytes 0x1000 to 0x1004 of a 88-byte file"},
    // 0x54 + 0xffffffff wraps to 0x53 in 32 bits, which would look inside the file.
    {"elf_segment_size_wraps_32_bits", Reader::elf32,
     elf_file({{.physical_address = 0, .bytes = {1, 2, 3, 4}, .file_size = 0xFFFFFFFF}}),
     "f.elf: segment 0 lies outside the file: bytes 0x54 to 0x100000053 of a 88-byte file"},
    {"elf_program_headers_outside_the_file", Reader::elf32,
     elf_file({{.physical_address = 0, .bytes = {1}}}, {.program_header_offset = 0xFFFFFFF0}),
     "f.elf: the program header table at offset 0xfffffff0 runs past the end of the 85-byte "
     "file"},
    {"elf_data_past_0xffffffff", Reader::elf32,
     elf_file({{.physical_address = 0xFFFFFFFE, .bytes = {1, 2, 3, 4}}}),
     "f.elf: segment 0 runs past 0xffffffff: 4 bytes at 0xfffffffe"},
    {"elf_overlapping_segments", Reader::elf32,
     elf_file({{.physical_address = 0x102, .bytes = {1, 2, 3, 4}},
               {.physical_address = 0x100, .bytes = {5, 6, 7, 8}}}),
     "f.elf: data at 0x00000102 overlaps other data of f.elf"},
};

// Same naming as the good cases; names must stay unique across this list.
INSTANTIATE_TEST_SUITE_P(Image, MalformedFile, ::testing::ValuesIn(k_malformed_files),
                         [](const ::testing::TestParamInfo<BadCase>& tp) { return tp.param.name; });

// The reader takes any span: the file need not start at an aligned address in memory.
TEST(Elf, ReadsAFileAtAnOddAddressInMemory) {
    // The vector's storage starts at an address the allocator aligns, so after the leading 0xEE
    // the ELF image begins one byte past it.
    const std::vector<std::uint8_t> file =
        concat({0xEE}, elf_file({{.physical_address = 0x100, .bytes = {1, 2, 3}}}));
    // Only the runs are checked; the span view means no copy re-aligns the bytes.
    EXPECT_EQ(image::read_elf32(std::span(file).subspan(1), "f.elf").runs,
              (std::vector<image::Run>{{0x100, {1, 2, 3}}}));
}

// A large file in address order, crossing 64 KiB boundaries with extended linear address
// records, comes back as one run with every byte in place.
TEST(IntelHex, LongFileInAddressOrderIsOneRun) {
    // The low half 0xFF00 leaves 256 bytes below the 64 KiB boundary at 0x08010000, so the records
    // have to cross it at once.
    const std::uint32_t start = 0x0800FF00;
    // 3 * 65536 + 100 = 196708 = 0x30064 bytes, ending at 0x0803FF63, so the upper halves 0x0800
    // to 0x0803 each get a type 04 record.
    const std::size_t size = 3 * 65536 + 100;
    std::string text;
    // No address >> 16 can exceed 0xFFFF, so the first pass always writes an extended linear
    // address record.
    std::uint32_t upper = 0xFFFFFFFF;
    // Builds one record line: length, big-endian 16-bit offset, type, data, then a checksum that
    // makes the bytes sum to 0 modulo 256.
    const auto record = [&text](std::uint8_t type, std::uint16_t offset,
                                const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                        static_cast<std::uint8_t>(offset >> 8),
                                        static_cast<std::uint8_t>(offset), type};
        bytes.insert(bytes.end(), data.begin(), data.end());
        std::uint8_t sum = 0;
        for (const std::uint8_t b : bytes) {
            sum = static_cast<std::uint8_t>(sum + b);
        }
        // A sum of 0x5A gives 0xA6; a sum of 0 gives 0x100, which the cast turns into 0.
        bytes.push_back(static_cast<std::uint8_t>(0x100 - sum));
        text += ':';
        for (const std::uint8_t b : bytes) {
            // Two uppercase digits per byte, high nibble first.
            constexpr char k_digits[] = "0123456789ABCDEF";
            text += k_digits[b >> 4];
            text += k_digits[b & 15];
        }
        text += '\n';
    };
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 repeats every 256 bytes; adding i / 256 shifts each 256-byte block, so a block
        // read back at the wrong place shows.
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    // 32-byte records: 0xFF00 is a multiple of 32, so no record straddles a 64 KiB boundary and
    // each needs only one upper half.
    for (std::size_t done = 0; done < size; done += 32) {
        const std::uint32_t address = start + static_cast<std::uint32_t>(done);
        // A new extended linear address record only when the upper half changes.
        if (address >> 16 != upper) {
            upper = address >> 16;
            record(0x04, 0,
                   {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
        }
        // Every record is full except the last: 196708 mod 32 leaves 4 bytes.
        const std::size_t length = std::min<std::size_t>(32, size - done);
        // The record keeps only the low 16 bits of the address; the type 04 records carry the
        // rest.
        record(0x00, static_cast<std::uint16_t>(address),
               {data.begin() + static_cast<std::ptrdiff_t>(done),
                data.begin() + static_cast<std::ptrdiff_t>(done + length)});
    }
    // End-of-file record with no data: the checksum is 0x100 - 0x01 = 0xFF.
    record(0x01, 0, {});
    // All 196708 bytes must come back as a single run starting at 0x0800FF00.
    const std::vector<image::Run> expected{{start, data}};
    EXPECT_EQ(image::read_intel_hex(bytes_of(text), "big.hex").runs, expected);
}

}  // namespace
