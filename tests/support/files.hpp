// SPDX-License-Identifier: MIT
// Whole files in and out, and a private folder for a test's files that goes with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

// Every byte of path; throws std::runtime_error naming path when it cannot be opened.
std::vector<std::uint8_t> read_file(const std::string& path);
// The text of path; empty when it cannot be opened (a log not written yet).
std::string read_text(const std::string& path);
// Writes bytes as the whole of path; throws std::runtime_error naming path on failure.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A new folder under the temporary directory (its name starts with prefix), removed with all it
// holds when the Scratch goes. Throws std::system_error when it cannot be made.
class Scratch {
  public:
    explicit Scratch(const std::string& prefix = "test");
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    // The path of name in the folder.
    std::string operator/(const std::string& name) const;

    // Writes name in the folder and returns its path.
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    std::string write(const std::string& name, const std::string& text) const;

  private:
    std::string path_;
};

}  // namespace test
