// The bench's building blocks; see lab.hpp.
#include "bench/lab.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "monitor/monitor.hpp"

namespace lab {

namespace {

constexpr std::uint8_t k_target_call = 0xAC;
constexpr std::uint8_t k_host_answer = 0x90;
constexpr const char* k_banner = "Pretending to be a terminal - interrupt to exit.";

int left_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The link's raw 8N1 settings, so that the ideal host's line is the real one's.
void make_raw(int fd) {
    termios settings{};
    settings.c_iflag = IGNPAR;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &settings);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length != 0) {
        const ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void fail_errno(const std::string& what) {
    throw Failure(what + ": " + std::strerror(errno));
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100 * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = seed == 0 ? 1 : seed;
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        throw Failure("cannot write " + path);
    }
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw Failure("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Pipe::Pipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) {
        fail_errno("pipe2");
    }
}

Pipe::~Pipe() {
    for (int end : ends_) {
        if (end >= 0) {
            close(end);
        }
    }
}

void Pipe::close_write_end() {
    if (ends_[1] >= 0) {
        close(ends_[1]);
        ends_[1] = -1;
    }
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>& extra_environment) {
    // Everything the child needs is built before the fork: it only calls async-signal-safe
    // functions.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    std::vector<char*> environment;
    std::size_t inherited = 0;
    while (environ[inherited] != nullptr) {
        ++inherited;
    }
    environment.reserve(extra_environment.size() + inherited + 1);
    for (const std::string& variable : extra_environment) {
        environment.push_back(const_cast<char*>(variable.c_str()));
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        fail_errno("fork");
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int standard[3] = {in, out, err};
        int high[3];
        for (int i = 0; i < 3; ++i) {
            high[i] = fcntl(standard[i], F_DUPFD_CLOEXEC, 10);
        }
        for (int i = 0; i < 3; ++i) {
            dup2(high[i], i);
        }
        signal(SIGPIPE, SIG_DFL);
        execve(arguments[0], arguments.data(), environment.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid, int timeout_ms, rusage* usage) {
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::milliseconds(timeout_ms);
    rusage own{};
    for (;;) {
        int status = 0;
        const pid_t ended = wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &own);
        if (ended == pid) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            fail_errno("wait4");
        }
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw Failure("a child process did not end in time (killed)");
        }
        // Soon for a child about to end, seldom for one that runs long (a paced block write),
        // so that the bench's own wake-ups disturb the measured programs little.
        std::this_thread::sleep_for(std::clamp<Clock::duration>((Clock::now() - begin) / 20,
                                                                std::chrono::milliseconds(1),
                                                                std::chrono::milliseconds(20)));
    }
}

bool has_ended(pid_t pid, int* status) {
    return waitpid(pid, status, WNOHANG) == pid;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

AddressMap::AddressMap(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string skip;
        std::string path;
        fields >> range >> skip >> skip >> skip >> skip >> path;
        const auto dash = range.find('-');
        if (dash == std::string::npos || path.empty()) {
            continue;
        }
        const auto slash = path.rfind('/');
        ranges_.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16),
                           slash == std::string::npos ? path : path.substr(slash + 1)});
    }
}

std::string AddressMap::object_at(std::uint64_t address) const {
    for (const Range& range : ranges_) {
        if (address >= range.begin && address < range.end) {
            return range.object;
        }
    }
    return "?";
}

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    const std::string line = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may hold spaces: count the fields after the last
    // ')'. utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) {
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- The block write ------------------------------------------------------------------------

pid_t start_ideal_host(const std::string& port, const std::vector<std::uint8_t>& data,
                       std::uint32_t address) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        fail_errno("fork");
    }
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        _exit(2);
    }
    make_raw(fd);
    const std::uint8_t* next = data.data();
    std::size_t left = data.size();
    while (left != 0) {
        const std::uint32_t count = monitor_protocol::next_chunk_length(static_cast<std::uint32_t>(
            std::min<std::size_t>(left, monitor_protocol::k_chunk_limit)));
        std::uint8_t header[9] = {monitor_protocol::k_write_chunk};
        for (int i = 0; i < 4; ++i) {
            header[1 + i] = static_cast<std::uint8_t>(address >> (8 * i));
            header[5 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
        for (std::uint8_t byte : header) {
            if (!write_all(fd, &byte, 1)) {
                _exit(2);
            }
        }
        if (!write_all(fd, next, count)) {
            _exit(2);
        }
        std::uint8_t ack = 0;
        if (read(fd, &ack, 1) != 1) {
            _exit(2);
        }
        if (ack != monitor_protocol::chunk_checksum(next, count)) {
            _exit(3);
        }
        next += count;
        left -= count;
        address += count;
    }
    _exit(0);
}

PeerResult serve_chunks(int master, std::uint64_t payload, pid_t host, const PeerHooks& hooks,
                        int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint8_t header[9] = {};
    std::size_t header_have = 0;
    std::uint32_t count = 0;
    std::uint32_t data_have = 0;
    std::uint8_t sum = 0;
    std::uint64_t received = 0;
    PeerResult result;
    Clock::time_point first{};
    bool started = false;
    Clock::time_point acknowledged{};
    std::vector<double> turnarounds;
    turnarounds.reserve(static_cast<std::size_t>(payload / monitor_protocol::k_chunk_limit) + 1);
    while (received < payload) {
        pollfd watch{master, POLLIN, 0};
        const int ready = poll(&watch, 1, left_ms(deadline));
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) {
                fail_errno("poll");
            }
            int status = 0;
            if (has_ended(host, &status)) {
                throw Failure("the host ended before the last chunk (" + describe_status(status) +
                              ")");
            }
            if (Clock::now() >= deadline) {
                throw Failure("the block write did not finish in time");
            }
            continue;
        }
        const ssize_t got = read(master, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail_errno("read from the host");
        }
        const auto now = Clock::now();
        if (!started) {
            first = now;
            started = true;
            if (hooks.first_byte) {
                hooks.first_byte();
            }
        } else if (header_have == 0) {
            turnarounds.push_back(
                std::chrono::duration<double, std::micro>(now - acknowledged).count());
        }
        const std::uint8_t* byte = buffer.data();
        const std::uint8_t* const end = byte + got;
        while (byte != end) {
            if (header_have < sizeof header) {
                header[header_have++] = *byte++;
                if (header_have == 1 && header[0] != monitor_protocol::k_write_chunk) {
                    throw Failure("the host sent a byte that starts no chunk: " +
                                  std::to_string(header[0]));
                }
                if (header_have == sizeof header) {
                    count = static_cast<std::uint32_t>(header[5] | header[6] << 8 |
                                                       header[7] << 16 | header[8] << 24);
                    if (count == 0 || count > monitor_protocol::k_chunk_limit) {
                        throw Failure("bad chunk count " + std::to_string(count));
                    }
                    data_have = 0;
                    sum = 0;
                }
                continue;
            }
            const auto take =
                static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(end - byte, count - data_have));
            for (std::uint32_t i = 0; i < take; ++i) {
                sum = static_cast<std::uint8_t>(sum + byte[i]);
            }
            byte += take;
            data_have += take;
            if (data_have == count) {
                received += count;
                ++result.chunks;
                header_have = 0;
                if (received >= payload && hooks.last_chunk) {
                    hooks.last_chunk();
                }
                if (!write_all(master, &sum, 1)) {
                    fail_errno("write of the acknowledgement");
                }
                acknowledged = Clock::now();
            }
        }
    }
    result.seconds = seconds(Clock::now() - first);
    result.turnaround_us = median(turnarounds);
    return result;
}

// ---- A board behind the network -------------------------------------------------------------

namespace {

constexpr int k_relay_wait_ms = 5000;

// The first of the usual program folders that holds name; empty if none does. ser2net lives in
// sbin, which a user's PATH may lack.
std::string find_program(const std::string& name) {
    for (const char* folder :
         {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// A TCP port of 127.0.0.1 that nothing uses now: the kernel's pick for a socket bound to port 0.
// Something else may take it before ser2net binds it; ser2net then does not listen, and the
// figure says so.
int free_local_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int saved = errno;
    close(fd);
    if (!bound) {
        errno = saved;
        fail_errno("bind to 127.0.0.1");
    }
    return ntohs(address.sin_port);
}

// Whether a TCP socket listens on 127.0.0.1:port, from /proc/net/tcp: asked this way, ser2net
// sees no connection (which would open the device).
bool listening_on(int port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        // State 0A is LISTEN.
        if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

// Stops pid if it runs: SIGTERM, then SIGKILL after the wait. Never throws.
void stop_process(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    try {
        wait_for(pid, k_relay_wait_ms);
    } catch (const Failure&) {
        // wait_for has killed and reaped it.
    }
}

// A log's lines joined by "; ", for a failure message: each once (ser2net says its errors twice,
// once behind "ser2net[PID]: " to its log and once to standard error), and without ser2net's
// notice that it has no mDNS, which it never needs here.
std::string log_words(const std::string& path) {
    std::istringstream log(read_text(path));
    std::set<std::string> seen;
    std::string words;
    for (std::string line; std::getline(log, line);) {
        const auto prefix = line.find("]: ");
        if (line.starts_with("ser2net[") && prefix != std::string::npos) {
            line.erase(0, prefix + 3);
        }
        if (!line.empty() && line.find("mdns") == std::string::npos && seen.insert(line).second) {
            words += (words.empty() ? "" : "; ") + line;
        }
    }
    return words.empty() ? "nothing in its log" : words.substr(0, 300);
}

std::string accepter_text(const RelaySettings& settings, const std::string& port) {
    return std::string(settings.nodelay ? "tcp(nodelay)" : "tcp") + ",127.0.0.1," + port;
}

std::string socat_target_text(const RelaySettings& settings, const std::string& port) {
    return "tcp:127.0.0.1:" + port + (settings.nodelay ? ",nodelay" : "");
}

std::string chardelay_text(const RelaySettings& settings) {
    return settings.chardelay ? "true" : "false";
}

}  // namespace

Relay::Relay(const std::string& device, const std::string& folder, RelaySettings settings)
    : settings_(settings), path_(folder + "/board") {
    const std::string ser2net = find_program("ser2net");
    if (ser2net.empty()) {
        throw RelayUnavailable("ser2net is not installed");
    }
    const std::string socat = find_program("socat");
    if (socat.empty()) {
        throw RelayUnavailable("socat is not installed");
    }
    const std::string port = std::to_string(free_local_port());
    const std::string config = folder + "/ser2net.yaml";
    {
        std::ofstream file(config, std::ios::trunc);
        file << "%YAML 1.1\n---\n"
             << "connection: &board\n"
             << "    accepter: " << accepter_text(settings_, port)
             << "\n"
             // local: the pty has no modem lines to watch.
             << "    connector: serialdev," << device << ",115200n81,local\n"
             << "    options:\n"
             << "      chardelay: " << chardelay_text(settings_) << "\n";
        if (!file) {
            throw Failure("cannot write " + config);
        }
    }
    const std::string ser2net_log = folder + "/ser2net.log";
    const std::string socat_log = folder + "/socat.log";
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int ser2net_out =
        open(ser2net_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int socat_out = open(socat_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The children have their own copies once started.
    const auto close_ours = [&] {
        for (int fd : {null, ser2net_out, socat_out}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    try {
        if (null < 0 || ser2net_out < 0 || socat_out < 0) {
            fail_errno("open of the relay's logs");
        }
        // -d: in the foreground, its log on standard output; -u: no UUCP lock files in the
        // machine's lock folder for the bench's ptys.
        ser2net_ = spawn({ser2net, "-d", "-u", "-c", config}, null, ser2net_out, ser2net_out);
        const auto deadline = Clock::now() + std::chrono::milliseconds(k_relay_wait_ms);
        while (!listening_on(std::stoi(port))) {
            int status = 0;
            if (has_ended(ser2net_, &status)) {
                ser2net_ = -1;
                throw RelayUnavailable("ser2net ended (" + describe_status(status) +
                                       "): " + log_words(ser2net_log));
            }
            if (Clock::now() > deadline) {
                throw RelayUnavailable("ser2net did not listen on 127.0.0.1:" + port + ": " +
                                       log_words(ser2net_log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // socat makes its pty (and the link) first, then connects; -d -d has it say when both
        // are open and the copying begins.
        socat_ = spawn({socat, "-d", "-d", "pty,link=" + path_ + ",rawer,echo=0",
                        socat_target_text(settings_, port)},
                       null, null, socat_out);
        while (read_text(socat_log).find("starting data transfer loop") == std::string::npos) {
            int status = 0;
            if (has_ended(socat_, &status)) {
                socat_ = -1;
                throw Failure("socat ended (" + describe_status(status) +
                              "): " + log_words(socat_log));
            }
            if (Clock::now() > deadline) {
                throw Failure("socat did not connect to ser2net: " + log_words(socat_log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (...) {
        close_ours();
        stop();
        throw;
    }
    close_ours();
}

Relay::~Relay() {
    stop();
}

void Relay::stop() {
    // socat first, so that ser2net sees its client leave rather than its device.
    stop_process(socat_);
    socat_ = -1;
    stop_process(ser2net_);
    ser2net_ = -1;
}

std::vector<std::string> Relay::commands() const {
    return {"ser2net -d -u -c DIR/ser2net.yaml   (accepter: " + accepter_text(settings_, "PORT") +
                "; connector: serialdev,PTY,115200n81,local; chardelay: " +
                chardelay_text(settings_) + ")",
            "socat -d -d pty,link=DIR/board,rawer,echo=0 " + socat_target_text(settings_, "PORT")};
}

// ---- A terminal under measurement -----------------------------------------------------------

Terminal::Terminal(const Binaries& binaries, bool real, test::Pty& port, test::Pty& console,
                   const std::vector<std::string>& extra_environment) {
    // The harness passes the bench's environment on to the program.
    for (const std::string& variable : extra_environment) {
        putenv(const_cast<char*>(variable.c_str()));
    }
    test::TerminalOptions where;
    where.stdout_fd = out_.write_end();
    launched_ = Clock::now();
    try {
        if (real) {
            harness_ = std::make_unique<test::TerminalProcess>(binaries.terminal, port.slave_path(),
                                                               console, where);
        } else {
            // The same launch, the console as controlling terminal included; the minimal loop is
            // told its port, so it needs no namespace.
            where.arguments = {port.slave_path()};
            harness_ = std::make_unique<test::TerminalProcess>(binaries.minimal, console, where);
        }
    } catch (...) {
        for (const std::string& variable : extra_environment) {
            unsetenv(variable.substr(0, variable.find('=')).c_str());
        }
        throw;
    }
    for (const std::string& variable : extra_environment) {
        unsetenv(variable.substr(0, variable.find('=')).c_str());
    }
    started_ = Clock::now();
    if (harness_->launch() != test::TerminalProcess::Launch::running) {
        throw Failure(std::string(real ? "51-terminal" : "the minimal loop") +
                      " could not be started: " + harness_->launch_message());
    }
    out_.close_write_end();
    set_nonblocking(out_.read_end());
}

pid_t Terminal::pid() const {
    return harness_->pid();
}

void Terminal::stop() {
    harness_->kill(SIGTERM);
    harness_->wait(10000);
}

Session::Session(Terminal& terminal, test::Pty& port)
    : terminal_(terminal), master_(port.master()) {
    set_nonblocking(master_);
}

void Session::read_output(Clock::time_point now) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(terminal_.output(), buffer, sizeof buffer);
        if (got <= 0) {
            if (got == 0) {
                throw Failure("the terminal's output ended");
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return;
            }
            fail_errno("read of the terminal's output");
        }
        partial_.append(buffer, static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (std::size_t newline = partial_.find('\n'); newline != std::string::npos;
             newline = partial_.find('\n', begin)) {
            const std::string_view line(partial_.data() + begin, newline - begin);
            begin = newline + 1;
            if (!banner_) {
                if (line != k_banner) {
                    throw Failure("expected the banner, got \"" + std::string(line) + "\"");
                }
                banner_ = true;
                continue;
            }
            if (shown_ >= sent_.size()) {
                throw Failure("a line for no byte sent: \"" + std::string(line) + "\"");
            }
            char expected[16];
            std::snprintf(expected, sizeof expected, "read %x", sent_[shown_]);
            if (line != expected) {
                throw Failure("line " + std::to_string(shown_ + 1) + ": expected \"" + expected +
                              "\", got \"" + std::string(line) + "\"");
            }
            ++shown_;
        }
        partial_.erase(0, begin);
        last_line_ = now;
    }
}

void Session::read_answers(Clock::time_point now) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EAGAIN) {
                return;
            }
            fail_errno("read of the terminal's answers");
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != k_host_answer || calls_.empty()) {
                throw Failure("the terminal sent " + std::to_string(buffer[i]) +
                              " where no 0x90 was due");
            }
            latencies_.push_back(
                std::chrono::duration<double, std::micro>(now - calls_.front()).count());
            calls_.pop_front();
            ++answers_;
        }
    }
}

Clock::time_point Session::wait_banner(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!banner_) {
        pollfd watch{terminal_.output(), POLLIN, 0};
        if (poll(&watch, 1, left_ms(deadline)) > 0) {
            read_output(Clock::now());
        } else if (Clock::now() >= deadline) {
            throw Failure("no banner in time");
        }
    }
    return Clock::now();
}

Clock::time_point Session::exchange(const std::vector<std::uint8_t>& bytes,
                                    std::uint32_t bytes_per_second, int timeout_ms) {
    const std::size_t base = sent_.size();
    const std::uint64_t answers_due =
        answers_ + calls_.size() +
        static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), k_target_call));
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    // A paced flood wakes at each byte's time: no slack on those wake-ups. Only for the while:
    // a child forked later would inherit it, and the measured programs run as they would anyway.
    const auto slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK));
    struct RestoreSlack {
        unsigned long slack;
        ~RestoreSlack() { prctl(PR_SET_TIMERSLACK, slack); }
    } restore{slack};
    if (bytes_per_second != 0) {
        prctl(PR_SET_TIMERSLACK, 1UL);
    }
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::milliseconds(timeout_ms);
    std::size_t written = 0;
    while (written < bytes.size() || shown_ < sent_.size() || answers_ < answers_due) {
        auto now = Clock::now();
        if (now >= deadline) {
            throw Failure("the terminal showed " + std::to_string(shown_ - base) + " of " +
                          std::to_string(bytes.size()) + " bytes in time");
        }
        // What may go out now; on a paced line, a byte no earlier than its time.
        std::size_t due = bytes.size();
        if (bytes_per_second != 0) {
            due = std::min(bytes.size(),
                           static_cast<std::size_t>(seconds(now - begin) * bytes_per_second) + 1);
        }
        if (written < due) {
            const ssize_t put = write(master_, bytes.data() + written, due - written);
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                fail_errno("write to the terminal's port");
            }
            for (ssize_t i = 0; i < std::max<ssize_t>(put, 0); ++i) {
                if (bytes[written + static_cast<std::size_t>(i)] == k_target_call) {
                    calls_.push_back(now);
                }
            }
            written += static_cast<std::size_t>(std::max<ssize_t>(put, 0));
        }
        // Wait for output, answers, room in the port, or the next byte's time.
        pollfd watch[2] = {{terminal_.output(), POLLIN, 0}, {master_, POLLIN, 0}};
        if (written < due) {
            watch[1].events |= POLLOUT;
        }
        timespec limit{0, 50'000'000};
        if (bytes_per_second != 0 && written == due && written < bytes.size()) {
            const double next = static_cast<double>(written) / bytes_per_second;
            const double wait = std::max(0.0, next - seconds(Clock::now() - begin));
            limit.tv_sec = static_cast<time_t>(wait);
            limit.tv_nsec = static_cast<long>((wait - static_cast<double>(limit.tv_sec)) * 1e9);
        }
        const int ready = ppoll(watch, 2, &limit, nullptr);
        if (ready < 0 && errno != EINTR) {
            fail_errno("ppoll");
        }
        now = Clock::now();
        if (ready > 0 && (watch[1].revents & POLLIN) != 0) {
            read_answers(now);
        }
        if (ready > 0 && (watch[0].revents & (POLLIN | POLLHUP)) != 0) {
            read_output(now);
        }
        if (ready > 0 && (watch[1].revents & (POLLERR | POLLHUP)) != 0) {
            throw Failure("the terminal's port hung up");
        }
    }
    return begin;
}

}  // namespace lab
