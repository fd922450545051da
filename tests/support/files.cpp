// SPDX-License-Identifier: MIT
#include "tests/support/files.hpp"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test {

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    // istreambuf_iterator takes every byte unformatted, whitespace included.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    // When the file did not open, nothing is inserted and the result is an empty string.
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failure to flush the last buffered bytes count as a write
    // failure.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

Scratch::Scratch(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern's own writable
    // buffer is passed.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

Scratch::~Scratch() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::filesystem::remove_all(path_, ignored);
}

std::string Scratch::operator/(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
}

std::string Scratch::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::string file = *this / name;
    write_file(file, bytes);
    return file;
}

std::string Scratch::write(const std::string& name, const std::string& text) const {
    return write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace test
