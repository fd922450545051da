// SPDX-License-Identifier: MIT
// Output of the link and the monitor, split into its lines for comparison: the trace lines end in
// '\n', the block write's progress lines in '\r'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// The output split at both line ends, empty pieces left out.
inline std::vector<std::string> tokens(std::string_view out) {
    std::vector<std::string> all;
    std::size_t begin = 0;
    while (begin < out.size()) {
        std::size_t end = out.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) {
            end = out.size();
        }
        if (end > begin) {
            all.emplace_back(out.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return all;
}

}  // namespace test
