// SPDX-License-Identifier: MIT
// What the load and flood tests share: the size of their runs (smaller under the sanitizers),
// a 64-bit digest to compare large data by, test data from a fixed seed, and the virtual-target
// program run as a child with its port read from its first line.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/terminal_process.hpp"

#ifndef VIRTUAL_TARGET_BINARY
#error "VIRTUAL_TARGET_BINARY must name the virtual-target executable"
#endif
// The sizes at pseudo-terminal speed are divided by this: AddressSanitizer makes every byte that
// the programs handle several times dearer.
#ifndef SOAK_SCALE_DOWN
#define SOAK_SCALE_DOWN 1
#endif

namespace soak {

inline constexpr std::uint64_t k_scale_down = SOAK_SCALE_DOWN;

// 64-bit FNV-1a over everything added.
class Digest {
  public:
    void add(const std::uint8_t* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            value_ = (value_ ^ data[i]) * 0x100000001b3ULL;
        }
    }
    void add(const std::string& text) {
        add(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    std::uint64_t value() const { return value_; }
    std::string hex() const {
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value_));
        return text;
    }

  private:
    std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// Test data from a seed (splitmix64), in pieces of any length: the same seed gives the same bytes
// however they are asked for.
class Bytes {
  public:
    explicit Bytes(std::uint64_t seed) : state_(seed) {}
    void fill(std::uint8_t* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (left_ == 0) {
                state_ += 0x9e3779b97f4a7c15ULL;
                std::uint64_t z = state_;
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
                word_ = z ^ (z >> 31);
                left_ = 8;
            }
            data[i] = static_cast<std::uint8_t>(word_);
            word_ >>= 8;
            --left_;
        }
    }

  private:
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int left_ = 0;
};

// The user plus system CPU seconds of every child of this process that has ended and been
// waited for: its growth across one wait is that child's CPU time.
inline double waited_children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The virtual-target program with arguments, in a child (under PROGRAM_WRAPPER, see
// test::Command). The constructor returns once the program has printed its port.
class TargetProgram {
  public:
    explicit TargetProgram(const std::vector<std::string>& arguments)
        : command_(std::make_unique<test::Command>(VIRTUAL_TARGET_BINARY, arguments)) {
        const test::Command* command = command_.get();
        child_ = std::make_unique<test::Child>([command] {
            execv(command->path(), command->argv());
            _exit(127);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
            const std::string out = child_->out_so_far();
            if (const std::size_t end = out.find('\n'); end != std::string::npos) {
                port_ = out.substr(0, end);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (port_.empty()) {
            throw std::runtime_error("virtual-target printed no port: " +
                                     child_->wait(1000).describe());
        }
    }

    const std::string& port() const { return port_; }
    pid_t pid() const { return child_->pid(); }

    // SIGTERM, then waits for the program to write its dumps and end.
    test::ChildResult stop(int timeout_ms = 120000) {
        child_->kill(SIGTERM);
        return child_->wait(timeout_ms);
    }

  private:
    std::unique_ptr<test::Command> command_;
    std::unique_ptr<test::Child> child_;
    std::string port_;
};

}  // namespace soak
