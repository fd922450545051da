// SPDX-License-Identifier: MIT
// The figures of what the programs take from the machine: heap and memory; see figures.hpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench/count_malloc.hpp"
#include "bench/figures.hpp"
#include "tests/support/hex_word.hpp"

namespace {

// The allocation counter's file, mapped: create, read, and attribute allocations to objects.
class CountsFile {
  public:
    // The file is created or emptied, then sized to exactly one Counts, which fills it with zero
    // bytes, so every counter starts from nothing. It is mapped shared and read-only, so what the
    // counted process writes to the file is seen here. The descriptor is closed straight after
    // mmap because the mapping stays valid without it; any failure goes to lab::fail_errno.
    explicit CountsFile(const std::string& path) : path_(path) {
        const int fd = lab::open_file(path, O_RDWR | O_CREAT | O_TRUNC);
        if (ftruncate(fd, sizeof(count_malloc::Counts)) != 0) {
            lab::fail_errno("ftruncate");
        }
        void* mapped = mmap(nullptr, sizeof(count_malloc::Counts), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED) {
            lab::fail_errno("mmap");
        }
        counts_ = static_cast<const count_malloc::Counts*>(mapped);
    }
    ~CountsFile() { munmap(const_cast<count_malloc::Counts*>(counts_), sizeof *counts_); }
    // Copies are refused because each copy would unmap the same region in its destructor.
    CountsFile(const CountsFile&) = delete;
    CountsFile& operator=(const CountsFile&) = delete;

    // What the counted program's environment needs: the library and the file.
    std::vector<std::string> environment(const std::string& preload) const {
        // The counted process gets the preload library and this file's path, under the variable
        // named by count_malloc::k_file_variable.
        return {"LD_PRELOAD=" + preload, std::string(count_malloc::k_file_variable) + "=" + path_};
    }
    std::uint64_t allocations() const {
        // Read atomically with acquire order, since another process raises the count while this
        // one reads it.
        return __atomic_load_n(&counts_->allocations, __ATOMIC_ACQUIRE);
    }
    // "N allocations, B bytes: object n, ..." for allocations [from, to), by the object that
    // called the allocator (the program itself is "our code").
    std::string account(std::uint64_t from, std::uint64_t to, const lab::AddressMap& map,
                        const std::string& program, std::uint64_t* ours) const {
        // Object name to (allocations, bytes); a std::map, so the objects come out in name order.
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_object;
        std::uint64_t bytes = 0;
        *ours = 0;
        // Only the first k_logged allocations have entries. Those past it are left out of the
        // bytes and the per-object tallies, while the headline still counts to - from. For
        // example, from 0 to k_logged + 5 names five allocations that appear in no object's tally.
        for (std::uint64_t i = from; i < to && i < count_malloc::k_logged; ++i) {
            std::string object = map.object_at(counts_->entries[i].caller);
            // Allocations called from the program's own object are relabelled and counted into
            // *ours, which the heap rows require to be zero.
            if (object == program) {
                object = program + " (our code)";
                ++*ours;
            }
            ++by_object[object].first;
            by_object[object].second += counts_->entries[i].size;
            bytes += counts_->entries[i].size;
        }
        std::string text = std::to_string(to - from) +
                           (to - from == 1 ? " allocation, " : " allocations, ") +
                           grouped(static_cast<double>(bytes)) + " B";
        // The first object follows the headline after a colon; every later one follows a comma.
        std::string sep = ": ";
        for (const auto& [object, tally] : by_object) {
            text += sep + object + " " + std::to_string(tally.first) + " (" +
                    grouped(static_cast<double>(tally.second)) + " B)";
            sep = ", ";
        }
        return text;
    }

  private:
    std::string path_;
    const count_malloc::Counts* counts_ = nullptr;
};

}  // namespace

void figure_heap(const Config& config, Report& report) {
    {
        // Each block is a scope of its own, so its counter mapping and its terminal are released
        // before the next part begins.
        const std::uint64_t bytes = config.tiny ? 2000 : 100000;
        CountsFile counts(config.bench.work + "/counts-terminal");
        test::Pty port;
        test::Pty console;
        lab::Terminal terminal(config.bench, true, port, console,
                               counts.environment(config.bench.preload));
        lab::Session session(terminal, port);
        session.wait_banner(10000);
        // One byte through the loop first: start-up is over once it has been shown.
        session.exchange({'x'}, 0, 10000);
        // Allocations before this count are start-up; the address map is read only now, after
        // start-up, so objects loaded during start-up can be found by address.
        const std::uint64_t started = counts.allocations();
        const lab::AddressMap map(terminal.pid());
        const std::vector<std::uint8_t> flood = lab::pattern_bytes(bytes, 9);
        session.exchange(flood, 0, 600000);
        const std::uint64_t after = counts.allocations();
        report.note_command("LD_PRELOAD=" + config.bench.preload + " COUNT_MALLOC_FILE=FILE " +
                            config.bench.terminal);
        std::uint64_t ours = 0;
        // ours is reset by every account call, so the start-up count is saved before the second
        // call overwrites it.
        const std::string startup = counts.account(0, started, map, "51-terminal", &ours);
        const std::uint64_t startup_ours = ours;
        const std::string later = counts.account(started, after, map, "51-terminal", &ours);
        // Whether the flood row is met depends only on allocations made after start-up.
        report.add({"heap",
                    "51-terminal after start-up: " + grouped(static_cast<double>(bytes)) +
                        " flooded bytes, " + std::to_string(session.answers()) + " answers",
                    later, "0 from our code", ""},
                   true, ours == 0);
        report.add({"heap", "51-terminal start-up, exec to the first byte shown", startup,
                    "0 from our code; the runtime's own reported apart", ""},
                   true, startup_ours == 0);
        terminal.stop();
    }
    {
        // 64 KiB when tiny, 4 MiB otherwise.
        const std::uint64_t size = config.tiny ? 64 << 10 : 4 << 20;
        CountsFile counts(config.bench.work + "/counts-load");
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::string before_text;
        std::string during_text;
        std::uint64_t during_ours = 0;
        pid_t load = -1;
        lab::PeerHooks hooks;
        // The hooks capture by reference. first is taken at the first chunk byte. last is taken at
        // the last chunk, and the map is read there while the load process still runs. load must
        // hold its pid by then; load_into_peer fills it through &load.
        hooks.first_byte = [&] { first = counts.allocations(); };
        hooks.last_chunk = [&] {
            last = counts.allocations();
            const lab::AddressMap map(load);
            std::uint64_t ignored = 0;
            // The own-code count of the before part is thrown away, because that row is only
            // reported and never met or failed.
            before_text = counts.account(0, first, map, "51-load", &ignored);
            during_text = counts.account(first, last, map, "51-load", &during_ours);
        };
        lab::load_into_peer(config.bench, report, size, nullptr, hooks,
                            counts.environment(config.bench.preload), &load);
        report.note_command("LD_PRELOAD=" + config.bench.preload + " COUNT_MALLOC_FILE=FILE " +
                            config.bench.load + " -d PORT -s 115200 IMAGE@" +
                            test::hex_word(lab::k_load_address));
        report.add({"heap",
                    "51-load during a block write of " + size_text(size) +
                        " (first chunk byte to last chunk)",
                    during_text, "0 from our code", ""},
                   true, during_ours == 0);
        report.add({"heap", "51-load before the block write (start-up, image read)", before_text,
                    "reported", ""},
                   false, false);
    }
}

void figure_memory(const Config& config, Report& report) {
    // 4 MiB when tiny, 256 MiB otherwise.
    const std::uint64_t size = config.tiny ? 4 << 20 : 256 << 20;
    rusage usage{};
    lab::load_into_peer(config.bench, report, size, &usage);
    // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB. For example, a 266,240 KiB peak
    // while writing a 256 MiB image is 260 MiB, which is 4 MiB over the image and so meets the 8
    // MiB limit.
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    const double image_mib = static_cast<double>(size) / (1 << 20);
    report.add(
        {"memory", "peak resident set of 51-load writing a " + size_text(size) + " image",
         fixed(peak_mib, 1) + " MiB = the image + " + fixed(peak_mib - image_mib, 1) + " MiB",
         "image + a small constant (<= 8 MiB)", ""},
        true, peak_mib - image_mib <= 8);
}
