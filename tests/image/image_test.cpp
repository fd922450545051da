// SPDX-License-Identifier: MIT
// What the formats share: telling a format from content, raw binaries, the overlap check across
// the files of a load, and reading a file whole.
#include "image/image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/image/fixtures.hpp"
#include "tests/support/files.hpp"

namespace {

using image::Format;
using image::Image;
using image_test::bytes_of;
using image_test::counting;

// The message of the image::Error that body throws, or "" when it throws none.
template <typename Body>
std::string error_of(Body body) {
    // Catches only image::Error; any other exception leaves error_of and fails the test, so a case
    // expecting "" shows that the body returned normally.
    try {
        body();
    } catch (const image::Error& error) {
        return error.what();
    }
    return "";
}

// name doubles as the generated test name through the naming lambda below, so it keeps to letters,
// digits and underscores, as gtest requires.
struct DetectCase {
    std::string name;
    std::vector<std::uint8_t> content;
    Format format;
};

// Printing the name alone keeps a failure from dumping the content bytes.
void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.name;
}

class DetectFormat : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectFormat, GoesByContent) {
    EXPECT_EQ(image::detect_format(GetParam().content), GetParam().format);
}

// ELF is recognised only by all four magic bytes at offset 0, so white space before them, or a
// cut-short magic, gives unknown. Intel HEX and S-record are found after leading white space and
// blank lines. An S needs a digit after it, so "S" alone and "Some text" are unknown. The bytes 0
// to 255 in order match no format.
INSTANTIATE_TEST_SUITE_P(
    Image, DetectFormat,
    ::testing::Values(
        DetectCase{"elf_magic", image_test::elf_file({}), Format::elf32},
        DetectCase{"elf_magic_alone",
                   bytes_of("\x7f"
                            "ELF"),
                   Format::elf32},
        DetectCase{"colon", bytes_of(":00000001FF\n"), Format::intel_hex},
        DetectCase{"colon_after_white_space", bytes_of(" \r\n\t\n:00000001FF"), Format::intel_hex},
        DetectCase{"s_digit", bytes_of("S00600004844521B\n"), Format::srecord},
        DetectCase{"s_digit_after_blank_lines", bytes_of("\n\r\nS9"), Format::srecord},
        DetectCase{"s_alone", bytes_of("S"), Format::unknown},
        DetectCase{"s_letter", bytes_of("Some text\n"), Format::unknown},
        DetectCase{"elf_magic_cut_short",
                   bytes_of("\x7f"
                            "EL"),
                   Format::unknown},
        DetectCase{"elf_magic_after_white_space",
                   bytes_of(" \x7f"
                            "ELF"),
                   Format::unknown},
        DetectCase{"empty", {}, Format::unknown},
        DetectCase{"only_white_space", bytes_of(" \n\r\n"), Format::unknown},
        DetectCase{"binary", counting(0, 256), Format::unknown}),
    [](const ::testing::TestParamInfo<DetectCase>& tp) { return tp.param.name; });

// Unknown content is refused, not treated as raw: the message names the file and the name@ADDRESS
// form that loads it raw.
TEST(ReadImage, RefusesAnUnknownFormatAndNamesTheRawForm) {
    EXPECT_EQ(error_of([] { image::read_image(counting(0, 16), "firmware.bin"); }),
              "firmware.bin: not an Intel HEX, S-record or ELF file; to load a raw binary, give "
              "it as firmware.bin@ADDRESS");
}

TEST(RawImage, IsOneRunThatTakesTheBytesOver) {
    std::vector<std::uint8_t> content = counting(0, 1000);
    // The pointer is taken before the move, since content is left unspecified after it. Comparing
    // it with the run's data() shows the buffer was taken over, not copied.
    const std::uint8_t* const data = content.data();
    const std::vector<image::Run> runs = image::raw_image(std::move(content), 0x20000000, "f.bin");
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].address, 0x20000000U);
    EXPECT_EQ(runs[0].bytes, counting(0, 1000));
    EXPECT_EQ(runs[0].bytes.data(), data);
}

// 16 bytes at 0xFFFFFFF0 end exactly at 0xFFFFFFFF and are taken. From 0xFFFFFFF1 the last byte
// would be at 0x100000000, so that call is refused. An empty file makes no run at all, even at the
// top address.
TEST(RawImage, EndsAtTheTopOfTheAddressSpace) {
    EXPECT_EQ(image::raw_image(counting(0, 16), 0xFFFFFFF0, "f.bin"),
              (std::vector<image::Run>{{0xFFFFFFF0, counting(0, 16)}}));
    EXPECT_EQ(error_of([] { image::raw_image(counting(0, 16), 0xFFFFFFF1, "f.bin"); }),
              "f.bin: 16 bytes at 0xfffffff1 run past 0xffffffff");
    EXPECT_TRUE(image::raw_image({}, 0xFFFFFFFF, "empty.bin").empty());
}

// Each Image here is a file name and its runs, in load order; that order decides which file a
// message names first.
struct OverlapCase {
    std::string name;
    std::vector<Image> images;
    std::string message;  // "" when they do not overlap
};

void PrintTo(const OverlapCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckOverlaps : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(CheckOverlaps, NamesBothFilesAndTheFirstSharedAddress) {
    EXPECT_EQ(error_of([] { image::check_overlaps(GetParam().images); }), GetParam().message);
}

image::Run run(std::uint32_t address, std::size_t size) {
    return image::Run{address, counting(0, size)};
}

// Runs that touch without sharing a byte pass: 0x100 plus 0x10 ends where 0x110 begins. With
// several clashes, the lowest shared address is reported, so c.bin's byte at 0x8 beats b.srec's
// clash at 0x150. In the load-order case, b.srec covers 0x100 to 0x200, so 0x200 is the first
// shared byte, and a.hex, loaded first, is still named first. A clash inside one file, or with a
// file of the same name, reads "other data of".
INSTANTIATE_TEST_SUITE_P(
    Image, CheckOverlaps,
    ::testing::Values(
        OverlapCase{"disjoint_and_adjacent",
                    {{"a.hex", {run(0x100, 0x10), run(0x200, 0x10)}},
                     {"b.srec", {run(0x110, 0xF0)}},
                     {"c.bin", {run(0xFFFFFFF0, 0x10)}}},
                    ""},
        OverlapCase{"none_and_empty", {{"a.hex", {}}, {"b.elf", {run(0, 1)}}}, ""},
        OverlapCase{"second_starts_inside_first",
                    {{"a.hex", {run(0x100, 0x10)}}, {"b.srec", {run(0x108, 0x10)}}},
                    "a.hex: data at 0x00000108 overlaps data of b.srec"},
        OverlapCase{"first_starts_inside_second_named_in_load_order",
                    {{"a.hex", {run(0x200, 0x10)}}, {"b.srec", {run(0x100, 0x101)}}},
                    "a.hex: data at 0x00000200 overlaps data of b.srec"},
        OverlapCase{"lowest_shared_address_of_several",
                    {{"a.hex", {run(0x0, 0x10), run(0x100, 0x100)}},
                     {"b.srec", {run(0x150, 0x10)}},
                     {"c.bin", {run(0x8, 0x1)}}},
                    "a.hex: data at 0x00000008 overlaps data of c.bin"},
        OverlapCase{"after_disjoint_runs",
                    {{"a.hex", {run(0x0, 0x10), run(0x100, 0x100)}},
                     {"b.srec", {run(0x20, 0x10), run(0x150, 0x10)}}},
                    "a.hex: data at 0x00000150 overlaps data of b.srec"},
        OverlapCase{"same_start",
                    {{"a.hex", {run(0x40, 1)}}, {"b.srec", {run(0x40, 1)}}},
                    "a.hex: data at 0x00000040 overlaps data of b.srec"},
        OverlapCase{"within_one_file",
                    {{"a.hex", {run(0x0, 0x10), run(0x8, 0x10)}}, {"b.srec", {run(0x1000, 1)}}},
                    "a.hex: data at 0x00000008 overlaps other data of a.hex"},
        OverlapCase{"same_file_given_twice",
                    {{"a.bin", {run(0x0, 0x10)}}, {"a.bin", {run(0x0, 0x10)}}},
                    "a.bin: data at 0x00000000 overlaps other data of a.bin"},
        OverlapCase{"at_the_top_of_the_address_space",
                    {{"a.bin", {run(0xFFFFFF00, 0x100)}}, {"b.bin", {run(0xFFFFFFFF, 1)}}},
                    "a.bin: data at 0xffffffff overlaps data of b.bin"}),
    [](const ::testing::TestParamInfo<OverlapCase>& tp) { return tp.param.name; });

// start is compared only when message is empty, so the 0 in the error rows is never read.
struct StartCase {
    std::string name;
    std::vector<Image> images;
    std::uint32_t start;  // when message is ""
    std::string message;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(LoadStart, IsTheOneStartTheImagesCarry) {
    const StartCase& c = GetParam();
    std::uint32_t start = 0;
    // The lambda assigns start through its reference capture, so it is checked only when no error
    // was thrown.
    EXPECT_EQ(error_of([&] { start = image::load_start(c.images); }), c.message);
    if (c.message.empty()) {
        EXPECT_EQ(start, c.start);
    }
}

const std::string k_no_start = "no image carries a start address: give one with -c ADDRESS";

// Images without a start are skipped, zero counts as a start, and equal starts agree. In the last
// case, b.hex's 0xffffffff matches c.srec's but differs from d.elf's 0, and that pair is the one
// reported, not e.elf.
INSTANTIATE_TEST_SUITE_P(
    Image, LoadStart,
    ::testing::Values(
        StartCase{"no_images", {}, 0, k_no_start},
        StartCase{"none_carries_one",
                  {{"a.bin", {run(0x100, 1)}, std::nullopt}, {"b.hex", {}, std::nullopt}},
                  0,
                  k_no_start},
        StartCase{"one_among_images_without",
                  {{"a.bin", {run(0x100, 1)}, std::nullopt},
                   {"b.elf", {}, 0x00009001},
                   {"c.bin", {}, std::nullopt}},
                  0x00009001,
                  ""},
        StartCase{"zero_is_a_start", {{"a.hex", {run(0, 1)}, 0}}, 0, ""},
        StartCase{"the_same_twice",
                  {{"a.hex", {}, 0x8000}, {"b.bin", {}, std::nullopt}, {"c.srec", {}, 0x8000}},
                  0x8000,
                  ""},
        StartCase{"two_that_differ",
                  {{"a.hex", {}, 0x00008000}, {"b.elf", {}, 0x00009001}},
                  0,
                  "a.hex: start address 0x00008000 differs from b.elf's 0x00009001"},
        StartCase{"the_first_that_differs_from_the_first",
                  {{"a.bin", {}, std::nullopt},
                   {"b.hex", {}, 0xFFFFFFFF},
                   {"c.srec", {}, 0xFFFFFFFF},
                   {"d.elf", {}, 0},
                   {"e.elf", {}, 1}},
                  0,
                  "b.hex: start address 0xffffffff differs from d.elf's 0x00000000"}),
    [](const ::testing::TestParamInfo<StartCase>& tp) { return tp.param.name; });

// Sizes run from an empty file through one byte and exactly 65536 bytes to 300000, which is no
// multiple of 65536.
TEST(ReadFile, GivesEveryByte) {
    test::Scratch dir("image_test");
    ASSERT_FALSE(dir.path().empty());
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300000}}) {
        std::vector<std::uint8_t> content(size);
        for (std::size_t i = 0; i < size; ++i) {
            // i ^ (i >> 8) keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is
            // 1, so a block placed at a wrong offset shows.
            content[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
        }
        const std::string path = dir.path() + "/" + std::to_string(size);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (size > 0) {  // fwrite must not see the null data() of an empty vector
            EXPECT_EQ(std::fwrite(content.data(), 1, size, file), size);
        }
        ASSERT_EQ(std::fclose(file), 0);
        EXPECT_EQ(image::read_file(path), content) << size << " bytes";
    }
}

// Each message is the path, a colon and the system's error text, and a directory is refused with
// its own reason rather than read as a file.
TEST(ReadFile, RefusesWithTheSystemsReason) {
    test::Scratch dir("image_test");
    ASSERT_FALSE(dir.path().empty());
    EXPECT_EQ(error_of([&dir] { image::read_file(dir.path() + "/missing.hex"); }),
              dir.path() + "/missing.hex: No such file or directory");
    EXPECT_EQ(error_of([&dir] { image::read_file(dir.path()); }), dir.path() + ": Is a directory");
}

}  // namespace
