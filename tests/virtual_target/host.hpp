// SPDX-License-Identifier: MIT
// The host side of the virtual target tests: host code runs in a forked child that opens the
// port with serial_open and speaks through the link and the monitor commands; the child reports
// what it saw on standard output, which the parent reads once the child has ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.hpp"
#include "tests/support/child.hpp"
#include "tests/support/hex_word.hpp"
#include "tests/support/output_tokens.hpp"
#include "tests/support/random_bytes.hpp"
#include "virtual_target/virtual_target.hpp"

namespace target_test {

// Runs body as the host of target, in a child. The child first drops its fork-inherited copies
// of the target's descriptors: a copy of the master held here would keep a hang-up from ever
// reaching the child's port. The target has already sent its start 0xAC (start() returns only
// then), so serial_open's input flush discards it and the host starts clean.
inline test::ChildResult run_host(const virtual_target::VirtualTarget& target,
                                  const std::function<void()>& body, int timeout_ms = 30000) {
    return test::run_in_child(
        [&] {
            target.close_inherited_descriptors();
            serial_open(target.port_path().c_str());
            body();
        },
        timeout_ms);
}

// What the host reports: one "result ..." line per value.
inline void report(long value) {
    std::printf("result %ld\n", value);
}

using test::tokens;

// The values of the "result" lines, in order.
inline std::vector<long> results(std::string_view out) {
    std::vector<long> values;
    for (const std::string& token : tokens(out)) {
        if (token.starts_with("result ")) {
            values.push_back(std::stol(token.substr(7)));
        }
    }
    return values;
}

// The bytes of the link's trace lines ("read %2x"), in order.
inline std::vector<std::uint8_t> traced_bytes(std::string_view out) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& token : tokens(out)) {
        if (token.starts_with("read ")) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(token.substr(5), nullptr, 16)));
        }
    }
    return bytes;
}

// The progress lines of target_write_block ("0x%08x"), in order.
inline std::vector<std::string> progress_lines(std::string_view out) {
    std::vector<std::string> lines;
    for (const std::string& token : tokens(out)) {
        if (token.starts_with("0x")) {
            lines.push_back(token);
        }
    }
    return lines;
}

}  // namespace target_test
