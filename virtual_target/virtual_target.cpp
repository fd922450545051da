// The virtual target: pseudo-terminal, memory, the serving thread and the program's arguments.
#include "virtual_target/virtual_target.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "link/link.hpp"
#include "monitor/monitor.hpp"

namespace virtual_target {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, pattern);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above; a false alarm
    std::vsnprintf(line, sizeof line, pattern, arguments);
    va_end(arguments);
    return line;
}

// A descriptor that closes itself, so that a constructor failing half-way leaks nothing.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            // Never repeated: on Linux the descriptor is gone even when close reports EINTR.
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    if (pipe(ends) != 0) {
        fail("pipe");
    }
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    for (int end : ends) {
        // A program spawned by the owner must not keep the target's descriptors alive.
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
}

void poke(int fd) {
    const char byte = 0;
    // The pipe only has to become readable; a full pipe already is.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

std::uint32_t word_at(const std::uint8_t* bytes) {
    return link_word_value({bytes[0], bytes[1], bytes[2], bytes[3]});
}

// The whole 32-bit address space, stored as the 4 KiB pages that were ever written.
class Memory {
  public:
    void read(std::uint32_t address, std::uint8_t* out, std::size_t length) const {
        while (length != 0) {
            const std::uint32_t offset = address % k_page;
            const std::size_t piece = std::min<std::size_t>(length, k_page - offset);
            auto page = pages_.find(address / k_page);
            if (page == pages_.end()) {
                std::memset(out, 0, piece);
            } else {
                std::memcpy(out, page->second->data() + offset, piece);
            }
            // Unsigned arithmetic: the address wraps modulo 2^32, as on the target.
            address += static_cast<std::uint32_t>(piece);
            out += piece;
            length -= piece;
        }
    }

    void write(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
        while (length != 0) {
            const std::uint32_t offset = address % k_page;
            const std::size_t piece = std::min<std::size_t>(length, k_page - offset);
            auto& page = pages_[address / k_page];
            if (!page) {
                page = std::make_unique<Page>();  // value-initialised: all zero
            }
            std::memcpy(page->data() + offset, data, piece);
            address += static_cast<std::uint32_t>(piece);
            data += piece;
            length -= piece;
        }
    }

  private:
    static constexpr std::uint32_t k_page = 4096;
    using Page = std::array<std::uint8_t, k_page>;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

// One direction of an 8N1 line at a fixed rate: ten bit times per byte.
class Pacer {
  public:
    explicit Pacer(std::uint32_t line_rate) : rate_(line_rate) {}

    // How many bytes to move at once: about 10 ms of line time, so that the pauses stay long
    // enough to be kept and short enough that the flow looks even.
    std::size_t batch(std::size_t unpaced) const {
        return rate_ == 0 ? unpaced : std::max<std::size_t>(1, rate_ / 1000);
    }

    // When the bytes booked so far are through; the epoch (long past) when unpaced.
    Clock::time_point free_at() const { return busy_until_; }

    // Puts count more bytes on the line. An idle line starts from now, so that idle time is not
    // saved up for a later burst.
    Clock::time_point book(std::size_t count) {
        if (rate_ == 0) {
            return busy_until_;
        }
        busy_until_ = std::max(busy_until_, Clock::now());
        busy_until_ += std::chrono::nanoseconds(
            static_cast<std::int64_t>(count * std::uint64_t{10'000'000'000} / rate_));
        return busy_until_;
    }

  private:
    std::uint32_t rate_;
    Clock::time_point busy_until_{};
};

// Thrown inside the serving thread when the owner asks it to stop.
struct Stopped {};

// How many bytes follow each command letter before the command can be served (for a chunk: the
// header; its data comes after).
std::size_t frame_length(std::uint8_t command) {
    using namespace monitor_protocol;
    switch (command) {
        case k_read_byte:
        case k_read_word:
        case k_call:
            return 4;
        case k_write_byte:
            return 5;
        case k_write_word:
        case k_write_chunk:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

class VirtualTarget::Impl {
  public:
    explicit Impl(Options options);
    ~Impl();

    void start();
    void stop();
    void log(const std::string& line);

    Options options_;
    std::string port_path_;
    Fd master_;
    Fd slave_;
    Fd stop_read_, stop_write_;
    Fd done_read_, done_write_;
    std::FILE* log_file_ = nullptr;
    bool link_made_ = false;
    bool started_ = false;
    std::thread thread_;

    mutable std::mutex state_mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> log_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    bool done_ = false;
    bool waiting_for_host_ = false;

    mutable std::mutex memory_mutex_;
    Memory memory_;

  private:
    // Everything below belongs to the serving thread alone.
    enum class Stage { idle, frame, chunk_data };

    void serve();
    void wait_for_host();
    void receive_loop();
    void process(const std::uint8_t* data, std::size_t length);
    void start_command(std::uint8_t byte);
    void serve_frame();
    void finish_chunk();
    void served();
    void stall();
    void hang_up();
    void send(const std::uint8_t* data, std::size_t length);
    void send_byte(std::uint8_t byte) { send(&byte, 1); }
    void pause_until(Clock::time_point when);
    void wait_for(int fd, short events);
    void add_received(std::size_t count);
    void make_link();
    void remove_link();

    Pacer to_host_{0};
    Pacer from_host_{0};
    Stage stage_ = Stage::idle;
    std::uint8_t command_ = 0;
    std::array<std::uint8_t, 8> frame_{};
    std::size_t frame_have_ = 0;
    std::size_t frame_need_ = 0;
    std::uint32_t chunk_address_ = 0;
    std::uint32_t chunk_count_ = 0;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> receive_buffer_;
    std::uint64_t commands_ = 0;
    std::uint64_t chunks_ = 0;
    bool stalled_ = false;
};

VirtualTarget::Impl::Impl(Options options)
    : options_(std::move(options)), to_host_(options_.line_rate), from_host_(options_.line_rate) {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY));
    if (master_.get() < 0) {
        fail("posix_openpt");
    }
    fcntl(master_.get(), F_SETFD, FD_CLOEXEC);
    if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
        fail("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0) {
        fail("ptsname_r");
    }
    port_path_ = name;

    // Held for the target's whole life: while any slave descriptor is open, a host closing its
    // own does not hang the master up, so the host can come and go like on a real board.
    slave_.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave_.get() < 0) {
        fail(port_path_);
    }
    // The slave's default ECHO would send the target's own bytes straight back to it before any
    // host has set the line up; raw mode is also what a serial line carries.
    termios settings{};
    if (tcgetattr(slave_.get(), &settings) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&settings);
    if (tcsetattr(slave_.get(), TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
    // Non-blocking, so that a host that stops reading never keeps stop() waiting in write().
    fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK);

    make_pipe(stop_read_, stop_write_);
    make_pipe(done_read_, done_write_);

    if (options_.log_path == "-") {
        log_file_ = stderr;
    } else if (!options_.log_path.empty()) {
        const int fd =
            open(options_.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (log_file_ = fdopen(fd, "w")) == nullptr) {
            fail(options_.log_path);
        }
    }

    for (const Load& load : options_.loads) {
        std::ifstream file(load.path, std::ios::binary);
        if (!file) {
            fail(load.path);
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                              std::istreambuf_iterator<char>()};
        memory_.write(load.address, bytes.data(), bytes.size());
    }

    // Last: nothing after it can fail, so a failed construction leaves no link behind.
    make_link();
}

VirtualTarget::Impl::~Impl() {
    stop();
    remove_link();
    if (log_file_ != nullptr && log_file_ != stderr) {
        std::fclose(log_file_);
    }
}

void VirtualTarget::Impl::make_link() {
    if (options_.link.empty()) {
        return;
    }
    struct stat found {};
    if (lstat(options_.link.c_str(), &found) == 0) {
        // A stale link from an earlier run is ours to replace; a file or device is not.
        if (!S_ISLNK(found.st_mode)) {
            throw std::runtime_error(options_.link + ": exists and is not a symbolic link");
        }
        if (unlink(options_.link.c_str()) != 0) {
            fail(options_.link);
        }
    } else if (errno != ENOENT) {
        fail(options_.link);
    }
    if (symlink(port_path_.c_str(), options_.link.c_str()) != 0) {
        fail(options_.link);
    }
    link_made_ = true;
}

void VirtualTarget::Impl::remove_link() {
    if (!link_made_) {
        return;
    }
    link_made_ = false;
    // Someone may have pointed it elsewhere meanwhile (a second target); leave theirs alone.
    char target[256];
    const ssize_t length = readlink(options_.link.c_str(), target, sizeof target);
    if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)) == port_path_) {
        unlink(options_.link.c_str());
    }
}

void VirtualTarget::Impl::log(const std::string& line) {
    std::lock_guard lock(state_mutex_);
    if (options_.keep_log) {
        log_.push_back(line);
    }
    if (log_file_ != nullptr) {
        std::fprintf(log_file_, "%s\n", line.c_str());
        std::fflush(log_file_);
    }
    changed_.notify_all();
}

void VirtualTarget::Impl::start() {
    if (started_) {
        throw std::logic_error("VirtualTarget::start called twice");
    }
    started_ = true;
    // The thread inherits the signal mask: with every signal blocked there, a signal meant for
    // the owner (the program's SIGTERM) reaches the owner's thread and its handler.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    std::unique_lock lock(state_mutex_);
    changed_.wait(lock, [this] { return sent_ >= 1 || done_ || waiting_for_host_; });
}

void VirtualTarget::Impl::stop() {
    poke(stop_write_.get());
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(state_mutex_);
    if (!done_) {
        // Never started: serving has ended all the same.
        done_ = true;
        poke(done_write_.get());
        changed_.notify_all();
    }
}

void VirtualTarget::Impl::serve() {
    try {
        // Everything the start needs is allocated, and its lines logged, before the start byte
        // goes out: start() returns on that byte, and a host process forked right then (tests
        // fork theirs) must not inherit an allocator lock that this thread happened to hold.
        std::vector<std::uint8_t> piece;
        piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(options_.flood, 65536)));
        receive_buffer_.resize(65536);
        chunk_.reserve(monitor_protocol::k_chunk_limit);
        if (options_.wait_for_host) {
            wait_for_host();
        }
        log("start (sent 0xac)");
        if (options_.flood != 0) {
            log(format("flood %llu bytes seed %u", static_cast<unsigned long long>(options_.flood),
                       options_.flood_seed));
        }
        if (options_.stall_after == std::uint64_t{0}) {
            // Stalled from the start on: the start byte and the flood are no answers, so they
            // still go out.
            stall();
        }
        send_byte(k_target_ready);
        FloodGenerator generator(options_.flood_seed);
        for (std::uint64_t left = options_.flood; left != 0; left -= piece.size()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
            std::generate(piece.begin(), piece.end(), [&] { return generator.next(); });
            send(piece.data(), piece.size());
        }
        receive_loop();
    } catch (const Stopped&) {
        // The owner is done with us.
    } catch (const std::exception& error) {
        log(std::string("error: ") + error.what());
    }
    std::lock_guard lock(state_mutex_);
    done_ = true;
    poke(done_write_.get());
    changed_.notify_all();
}

void VirtualTarget::Impl::wait_for_host() {
    // A host takes the line by setting it up (serial_open applies its own settings after it has
    // flushed its input), much as opening a real port resets many boards. The settings are the
    // only trace a pseudo-terminal keeps of that, so they are looked at every 20 ms.
    termios own{};
    if (tcgetattr(slave_.get(), &own) != 0) {
        fail("tcgetattr");
    }
    log("waiting for a host");
    {
        std::lock_guard lock(state_mutex_);
        waiting_for_host_ = true;
        changed_.notify_all();
    }
    for (;;) {
        pause_until(Clock::now() + std::chrono::milliseconds(20));
        termios now{};
        if (tcgetattr(slave_.get(), &now) != 0) {
            fail("tcgetattr");
        }
        if (now.c_iflag != own.c_iflag || now.c_oflag != own.c_oflag ||
            now.c_cflag != own.c_cflag || now.c_lflag != own.c_lflag) {
            return;
        }
    }
}

void VirtualTarget::Impl::receive_loop() {
    std::vector<std::uint8_t>& buffer = receive_buffer_;
    std::uint64_t received = 0;
    for (;;) {
        std::size_t want = from_host_.batch(buffer.size());
        if (options_.hangup_after) {
            const std::uint64_t left = *options_.hangup_after - received;
            if (left == 0) {
                hang_up();
                return;
            }
            // Bytes past the Nth are never taken from the line: they go down with it.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        }
        wait_for(master_.get(), POLLIN);
        const ssize_t got = read(master_.get(), buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail("read");
        }
        if (got == 0) {
            throw std::runtime_error("read: end of file on the master");
        }
        const auto count = static_cast<std::size_t>(got);
        received += count;
        add_received(count);
        // The bytes are only all in once the line has carried them.
        pause_until(from_host_.book(count));
        if (received == options_.hangup_after) {
            // The Nth byte arrives as the line drops: counted, not acted on.
            process(buffer.data(), count - 1);
            hang_up();
            return;
        }
        process(buffer.data(), count);
    }
}

void VirtualTarget::Impl::add_received(std::size_t count) {
    std::lock_guard lock(state_mutex_);
    received_ += count;
    changed_.notify_all();
}

void VirtualTarget::Impl::process(const std::uint8_t* data, std::size_t length) {
    std::size_t next = 0;
    while (next < length && !stalled_) {
        switch (stage_) {
            case Stage::idle:
                start_command(data[next++]);
                break;
            case Stage::frame:
                frame_[frame_have_++] = data[next++];
                if (frame_have_ == frame_need_) {
                    serve_frame();
                }
                break;
            case Stage::chunk_data: {
                const std::size_t take = std::min(length - next, chunk_count_ - chunk_.size());
                chunk_.insert(chunk_.end(), data + next, data + next + take);
                next += take;
                if (chunk_.size() == chunk_count_) {
                    finish_chunk();
                }
                break;
            }
        }
    }
}

void VirtualTarget::Impl::start_command(std::uint8_t byte) {
    const std::size_t length = frame_length(byte);
    if (length != 0) {
        command_ = byte;
        frame_have_ = 0;
        frame_need_ = length;
        stage_ = Stage::frame;
    } else if (byte == k_host_present) {
        log("host present");
        send(reinterpret_cast<const std::uint8_t*>(k_greeting.data()), k_greeting.size());
    } else {
        log(format("echo 0x%02x", byte));
        send_byte(byte);
    }
}

void VirtualTarget::Impl::serve_frame() {
    using namespace monitor_protocol;
    const std::uint32_t address = word_at(frame_.data());
    stage_ = Stage::idle;
    switch (command_) {
        case k_read_byte: {
            std::uint8_t value = 0;
            {
                std::lock_guard lock(memory_mutex_);
                memory_.read(address, &value, 1);
            }
            log(format("read-byte 0x%08x -> 0x%02x", address, value));
            send_byte(value);
            break;
        }
        case k_write_byte: {
            {
                std::lock_guard lock(memory_mutex_);
                memory_.write(address, &frame_[4], 1);
            }
            log(format("write-byte 0x%08x = 0x%02x", address, frame_[4]));
            break;
        }
        case k_read_word: {
            std::array<std::uint8_t, 4> value{};
            {
                std::lock_guard lock(memory_mutex_);
                memory_.read(address, value.data(), value.size());
            }
            log(format("read-word 0x%08x -> 0x%08x", address, link_word_value(value)));
            send(value.data(), value.size());
            break;
        }
        case k_write_word: {
            {
                std::lock_guard lock(memory_mutex_);
                memory_.write(address, &frame_[4], 4);
            }
            log(format("write-word 0x%08x = 0x%08x", address, word_at(&frame_[4])));
            break;
        }
        case k_call:
            // Nothing runs at the address: the called code returns to the monitor at once.
            log(format("call 0x%08x (returned)", address));
            send_byte(k_target_ready);
            break;
        case k_write_chunk: {
            const std::uint32_t count = word_at(&frame_[4]);
            if (count == 0 || count > k_chunk_limit) {
                // No answer: a host that sent this is out of step, and the monitor just looks
                // for the next command in what follows.
                log(format("protocol error: chunk count %u at 0x%08x", count, address));
                return;
            }
            chunk_address_ = address;
            chunk_count_ = count;
            chunk_.clear();
            stage_ = Stage::chunk_data;
            return;  // served once its data is in
        }
        default:
            return;
    }
    served();
}

void VirtualTarget::Impl::finish_chunk() {
    {
        std::lock_guard lock(memory_mutex_);
        memory_.write(chunk_address_, chunk_.data(), chunk_.size());
    }
    stage_ = Stage::idle;
    ++chunks_;
    const std::uint8_t sum = monitor_protocol::chunk_checksum(chunk_.data(), chunk_.size());
    if (chunks_ == options_.corrupt_ack) {
        const auto wrong = static_cast<std::uint8_t>(sum + 1);
        log(format("write-chunk 0x%08x count %u sum 0x%02x (answered 0x%02x: corrupted)",
                   chunk_address_, chunk_count_, sum, wrong));
        send_byte(wrong);
    } else {
        log(format("write-chunk 0x%08x count %u sum 0x%02x", chunk_address_, chunk_count_, sum));
        send_byte(sum);
    }
    served();
}

void VirtualTarget::Impl::served() {
    ++commands_;
    if (commands_ == options_.stall_after) {
        stall();
    }
}

void VirtualTarget::Impl::stall() {
    stalled_ = true;
    log(format("stalled after %llu commands", static_cast<unsigned long long>(commands_)));
}

void VirtualTarget::Impl::hang_up() {
    std::uint64_t received = 0;
    {
        std::lock_guard lock(state_mutex_);
        received = received_;
    }
    log(format("hangup after %llu bytes", static_cast<unsigned long long>(received)));
    // Closing the master is what the host sees: its reads end. Our slave goes too, so that
    // nothing of the dropped line stays held in this process.
    master_.reset();
    slave_.reset();
}

void VirtualTarget::Impl::send(const std::uint8_t* data, std::size_t length) {
    while (length != 0) {
        pause_until(to_host_.free_at());
        wait_for(master_.get(), POLLOUT);
        const ssize_t put = write(master_.get(), data, std::min(length, to_host_.batch(length)));
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail("write");
        }
        const auto count = static_cast<std::size_t>(put);
        to_host_.book(count);
        data += count;
        length -= count;
        std::lock_guard lock(state_mutex_);
        sent_ += count;
        changed_.notify_all();
    }
}

void VirtualTarget::Impl::pause_until(Clock::time_point when) {
    for (;;) {
        const auto left = when - Clock::now();
        if (left <= Clock::duration::zero()) {
            return;
        }
        // Rounded up: waking early would only loop; the stop pipe cuts the pause short.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd stop{stop_read_.get(), POLLIN, 0};
        if (poll(&stop, 1, static_cast<int>(ms)) > 0) {
            throw Stopped{};
        }
    }
}

void VirtualTarget::Impl::wait_for(int fd, short events) {
    for (;;) {
        std::array<pollfd, 2> watch{{{stop_read_.get(), POLLIN, 0}, {fd, events, 0}}};
        const int ready = poll(watch.data(), watch.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if (watch[0].revents != 0) {
            throw Stopped{};
        }
        // An error or hang-up condition is left for the read or write to report.
        if (watch[1].revents != 0) {
            return;
        }
    }
}

// ---- The public face ------------------------------------------------------------------------

VirtualTarget::VirtualTarget(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

VirtualTarget::~VirtualTarget() = default;

const std::string& VirtualTarget::port_path() const {
    return impl_->port_path_;
}

void VirtualTarget::start() {
    impl_->start();
}

void VirtualTarget::stop() {
    impl_->stop();
}

int VirtualTarget::done_fd() const {
    return impl_->done_read_.get();
}

bool VirtualTarget::wait_done(int timeout_ms) const {
    std::unique_lock lock(impl_->state_mutex_);
    return impl_->changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [this] { return impl_->done_; });
}

std::vector<std::string> VirtualTarget::log() const {
    std::lock_guard lock(impl_->state_mutex_);
    return impl_->log_;
}

bool VirtualTarget::wait_for_log(const std::function<bool(const std::vector<std::string>&)>& accept,
                                 int timeout_ms) const {
    std::unique_lock lock(impl_->state_mutex_);
    return impl_->changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return accept(impl_->log_); });
}

bool VirtualTarget::wait_for_line(std::string_view line, int timeout_ms) const {
    return wait_for_log(
        [line](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        timeout_ms);
}

std::uint64_t VirtualTarget::bytes_received() const {
    std::lock_guard lock(impl_->state_mutex_);
    return impl_->received_;
}

std::uint64_t VirtualTarget::bytes_sent() const {
    std::lock_guard lock(impl_->state_mutex_);
    return impl_->sent_;
}

std::vector<std::uint8_t> VirtualTarget::read_memory(std::uint32_t address,
                                                     std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    std::lock_guard lock(impl_->memory_mutex_);
    impl_->memory_.read(address, bytes.data(), length);
    return bytes;
}

void VirtualTarget::write_memory(std::uint32_t address, const std::uint8_t* data,
                                 std::size_t length) {
    std::lock_guard lock(impl_->memory_mutex_);
    impl_->memory_.write(address, data, length);
}

void VirtualTarget::write_dumps() const {
    for (const Dump& dump : impl_->options_.dumps) {
        std::ofstream file(dump.path, std::ios::binary | std::ios::trunc);
        if (!file) {
            fail(dump.path);
        }
        // In pieces: a dump may span the whole address space.
        std::vector<std::uint8_t> piece;
        std::uint32_t address = dump.address;
        for (std::uint64_t left = dump.length; left != 0; left -= piece.size()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            {
                std::lock_guard lock(impl_->memory_mutex_);
                impl_->memory_.read(address, piece.data(), piece.size());
            }
            file.write(reinterpret_cast<const char*>(piece.data()),
                       static_cast<std::streamsize>(piece.size()));
            address += static_cast<std::uint32_t>(piece.size());
        }
        file.close();
        if (!file) {
            fail(dump.path);
        }
    }
}

void VirtualTarget::close_inherited_descriptors() const noexcept {
    for (Fd* fd : {&impl_->master_, &impl_->slave_, &impl_->stop_read_, &impl_->stop_write_,
                   &impl_->done_read_, &impl_->done_write_}) {
        fd->reset();
    }
}

// ---- The program's arguments ----------------------------------------------------------------

namespace {

// Decimal, or hex after 0x; no sign, no blanks, nothing after the digits, at most max.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (value > (max - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

constexpr std::uint64_t k_u32_max = 0xFFFFFFFF;
constexpr std::uint64_t k_u64_max = ~std::uint64_t{0};

}  // namespace

Arguments parse_arguments(int argc, const char* const* argv) {
    Arguments parsed;
    // A program is watched in a terminal and runs for long: log to the screen, keep nothing.
    parsed.options.log_path = "-";
    parsed.options.keep_log = false;
    Options& options = parsed.options;

    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!argument.starts_with("--")) {
            parsed.error = "unexpected argument '" + std::string(argument) + "'";
            return parsed;
        }
        std::string_view name = argument;
        std::optional<std::string_view> value;
        if (const auto equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const auto bad = [&](const std::string& why) {
            parsed.error = std::string(name) + ": " + why;
            return parsed;
        };

        if (name == "--help" || name == "--wait-for-host") {
            if (value) {
                return bad("takes no value");
            }
            (name == "--help" ? parsed.help : options.wait_for_host) = true;
            continue;
        }
        static constexpr std::array<std::string_view, 10> k_valued{
            "--line-rate", "--corrupt-ack", "--hangup-after", "--stall-after", "--flood",
            "--seed",      "--load",        "--dump",         "--link",        "--log"};
        if (std::find(k_valued.begin(), k_valued.end(), name) == k_valued.end()) {
            parsed.error = "unknown option '" + std::string(name) + "'";
            return parsed;
        }
        if (!value) {
            if (i + 1 >= argc) {
                return bad("needs a value");
            }
            value = argv[++i];
        }
        const std::string_view text = *value;

        if (name == "--line-rate" || name == "--seed") {
            const auto number = parse_number(text, k_u32_max);
            if (!number) {
                return bad("'" + std::string(text) + "' is no number from 0 to 4294967295");
            }
            (name == "--line-rate" ? options.line_rate : options.flood_seed) =
                static_cast<std::uint32_t>(*number);
        } else if (name == "--corrupt-ack" || name == "--hangup-after" || name == "--stall-after" ||
                   name == "--flood") {
            const auto number = parse_number(text, k_u64_max);
            if (!number || (name == "--corrupt-ack" && *number == 0)) {
                return bad("'" + std::string(text) + "' is no " +
                           (name == "--corrupt-ack" ? "chunk number (from 1)" : "count"));
            }
            if (name == "--corrupt-ack") {
                options.corrupt_ack = number;
            } else if (name == "--hangup-after") {
                options.hangup_after = number;
            } else if (name == "--stall-after") {
                options.stall_after = number;
            } else {
                options.flood = *number;
            }
        } else if (name == "--load") {
            // The last '@': a file name may contain one, an address never does.
            const auto at = text.rfind('@');
            const auto address = at == std::string_view::npos
                                     ? std::nullopt
                                     : parse_number(text.substr(at + 1), k_u32_max);
            if (at == 0 || !address) {
                return bad("'" + std::string(text) + "' is not FILE@ADDRESS");
            }
            options.loads.push_back(
                {std::string(text.substr(0, at)), static_cast<std::uint32_t>(*address)});
        } else if (name == "--dump") {
            const auto at = text.rfind('@');
            const auto colon = at == std::string_view::npos ? at : text.find(':', at);
            std::optional<std::uint64_t> address;
            std::optional<std::uint64_t> length;
            if (colon != std::string_view::npos) {
                address = parse_number(text.substr(at + 1, colon - at - 1), k_u32_max);
                length = parse_number(text.substr(colon + 1), k_u32_max + 1);
            }
            if (at == 0 || !address || !length) {
                return bad("'" + std::string(text) + "' is not FILE@ADDRESS:LENGTH");
            }
            options.dumps.push_back(
                {std::string(text.substr(0, at)), static_cast<std::uint32_t>(*address), *length});
        } else {
            if (text.empty()) {
                return bad("needs a path");
            }
            (name == "--link" ? options.link : options.log_path) = std::string(text);
        }
    }
    return parsed;
}

std::string usage_text() {
    return "usage: virtual-target [OPTION]...\n"
           "Serves a virtual target board with its resident monitor on a pseudo-terminal.\n"
           "Prints the port's path as the first line, then serves until SIGINT, SIGTERM or\n"
           "SIGHUP (or a --hangup-after hang-up), writes the dumps and exits 0.\n"
           "\n"
           "  --line-rate BAUD        pace both directions at BAUD/10 bytes per second (0: off)\n"
           "  --corrupt-ack N         answer the Nth chunk (from 1) with a wrong sum\n"
           "  --hangup-after N        hang up as the Nth byte from the host arrives\n"
           "  --stall-after N         answer nothing more once N commands are served\n"
           "  --flood N               send N pseudo-random bytes right after the start 0xAC\n"
           "  --wait-for-host         start (send 0xAC) only once a host has set the line up\n"
           "  --seed S                the flood's seed (default 1; xorshift32)\n"
           "  --load FILE@ADDRESS     preload memory with FILE (repeatable)\n"
           "  --dump FILE@ADDRESS:LENGTH  write memory to FILE on exit (repeatable)\n"
           "  --link PATH             make PATH a symbolic link to the port while serving\n"
           "  --log FILE              log to FILE instead of standard error\n"
           "  --help                  show this text\n"
           "Numbers are decimal or 0x-prefixed hex. Flags take their value next or after '='.\n"
           "Typed letters g s r w c W start monitor commands; 0x90 is greeted with \"ok\";\n"
           "any other byte is echoed.\n";
}

}  // namespace virtual_target
