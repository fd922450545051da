// SPDX-License-Identifier: MIT
// S-records: "S" type, count byte, address, data, checksum, one a line. The count is the number of
// bytes after it; the checksum is the ones' complement of the low byte of the sum of the count,
// address and data bytes. S1/S2/S3 carry data at 16/24/32-bit addresses; S5/S6 the number of data
// records so far, which must match; S7/S8/S9 end the file and give the start address.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

// The role a record type plays: it picks the branch of the switch below, and for count and
// termination records it forbids any bytes between the address and the checksum.
enum class Kind { header, data, count, termination, reserved };

// address_bytes is how many bytes follow the count as the address field; for S5/S6 that field
// holds the data-record count, and for S7/S8/S9 the start address.
struct TypeInfo {
    Kind kind;
    std::size_t address_bytes;
};

// S0 to S9 by their digit. S4 is reserved and refused.
constexpr std::array<TypeInfo, 10> k_types{{{Kind::header, 2},
                                            {Kind::data, 2},
                                            {Kind::data, 3},
                                            {Kind::data, 4},
                                            {Kind::reserved, 0},
                                            {Kind::count, 2},
                                            {Kind::count, 3},
                                            {Kind::termination, 4},
                                            {Kind::termination, 3},
                                            {Kind::termination, 2}}};

}  // namespace

// Reads every line in turn and decodes its hex into the reused `record` buffer. It then checks the
// count, the checksum and the field lengths and hands data to `runs`; the first problem ends the
// read through fail_at, with the line number.
Contents read_srecords(std::span<const std::uint8_t> content, std::string_view name) {
    internal::LineReader lines(content);
    internal::RunCollector runs;
    std::vector<std::uint8_t> record;
    // Counts S1/S2/S3 records only. It is 64-bit so that the modulo check at S5/S6 sees the full
    // total.
    std::uint64_t data_records = 0;
    std::uint32_t start = 0;
    std::string ended;  // the termination record's type once seen
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) {
            continue;
        }
        // Blank lines are counted too, so messages give the line's place in the file.
        const std::size_t number = lines.number();
        // Once a termination record is seen, any later non-blank line fails; blank lines are
        // skipped above.
        if (!ended.empty()) {
            fail_at(name, number, "text after the termination record (" + ended + ")");
        }
        if (line.front() != 'S') {
            fail_at(name, number,
                    "a record starts with 'S', not " + internal::describe_char(line.front()));
        }
        if (line.size() < 2) {
            fail_at(name, number, "record type missing after 'S'");
        }
        if (line[1] < '0' || line[1] > '9') {
            fail_at(name, number,
                    "bad record type " + internal::describe_char(line[1]) + " after 'S'");
        }
        if (line[1] == '4') {
            fail_at(name, number, "unknown record type S4 (reserved)");
        }
        const std::string type_name(line.substr(0, 2));
        // The digit indexes k_types directly; for example, "S8" gives {termination, 3}.
        const TypeInfo type = k_types[static_cast<std::size_t>(line[1] - '0')];
        internal::decode_hex(line.substr(2), record, name, number);
        if (record.empty()) {
            fail_at(name, number, type_name + " record without a count byte");
        }
        // For example, "S1130000…" has count 0x13, so exactly 19 decoded bytes must follow the
        // count byte.
        const std::size_t count = record[0];
        const std::size_t following = record.size() - 1;
        if (count != following) {
            fail_at(name, number,
                    "count " + hex(count, 2) + " but " + internal::quantity(following, "byte") +
                        (following == 1 ? " follows" : " follow") + " it");
        }
        // S1 needs at least 3 (two address bytes and a checksum) and S3 needs at least 5; this
        // check also keeps the data length below from going negative.
        if (count < type.address_bytes + 1) {
            fail_at(name, number,
                    "count " + hex(count, 2) + " is too small for an " + type_name +
                        " record: it has " + std::to_string(type.address_bytes) +
                        " address bytes and a checksum");
        }
        // Sums the count, address and data bytes, which is everything but the final checksum,
        // wrapping at 256. For example, bytes 03 00 00 sum to 03, so the checksum must be FC.
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i + 1 < record.size(); ++i) {
            sum = static_cast<std::uint8_t>(sum + record[i]);
        }
        const std::uint8_t checksum = record.back();
        const auto expected = static_cast<std::uint8_t>(~sum);
        if (checksum != expected) {
            fail_at(name, number,
                    "checksum is " + hex(checksum, 2) + ", the record's bytes sum to " +
                        hex(sum, 2) + ": it should be " + hex(expected, 2));
        }
        // Most significant byte first: the S2 address bytes 01 02 03 give 0x010203.
        std::uint32_t address = 0;
        for (std::size_t i = 0; i < type.address_bytes; ++i) {
            address = address << 8 | record[1 + i];
        }
        // Whatever lies between the address and the checksum; with count 0x13 on S1, that is 19 −
        // 2 − 1 = 16 bytes.
        const std::span<const std::uint8_t> data(record.data() + 1 + type.address_bytes,
                                                 count - type.address_bytes - 1);
        if ((type.kind == Kind::count || type.kind == Kind::termination) && !data.empty()) {
            fail_at(name, number,
                    "an " + type_name + " record has no data after its address, this one " +
                        internal::quantity(data.size(), "byte"));
        }
        switch (type.kind) {
            case Kind::data:
                if (!internal::fits(address, data.size())) {
                    fail_at(name, number,
                            "data runs past 0xffffffff: " +
                                internal::quantity(data.size(), "byte") + " at " + hex(address, 8));
                }
                runs.add(address, data);
                ++data_records;
                break;
            case Kind::count:
                // A 16-bit count holds only the low bits of a larger number of records.
                if (address != data_records % (std::uint64_t{1} << (8 * type.address_bytes))) {
                    fail_at(name, number,
                            "record count " + std::to_string(address) + " but " +
                                internal::quantity(data_records, "data record") + " so far");
                }
                break;
            case Kind::termination:
                // Only one termination record can be taken, since any line after it fails at the
                // top of the loop.
                ended = type_name;
                start = address;
                break;
            case Kind::header:
            // A header's bytes pass the checks but are not kept; S4 never gets here, as it is
            // refused above.
            case Kind::reserved:
                break;
        }
    }
    if (ended.empty()) {
        fail_at(name, std::max<std::size_t>(lines.number(), 1),
                "no termination record (S7, S8 or S9): is the file truncated?");
    }
    // The start address is 0 only if the termination record carried 0.
    return internal::contents_with_start(runs.finish(name), start);
}

}  // namespace image
