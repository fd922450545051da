// SPDX-License-Identifier: MIT
#include "load/ports.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace load {

namespace {

// As the kernel's own limit on links followed in one lookup: a loop ends the walk.
constexpr int k_most_links_followed = 40;
// Sysfs attributes are one short line; a USB string is at most 126 characters.
constexpr std::size_t k_longest_attribute = 4096;
// The serial core's own bus (Linux 6.5 on): the tty's `device` is a "port" device under a "ctrl"
// device on it, and the hardware with the driver that users know is above both.
constexpr std::string_view k_serial_core_bus = "serial-base";
// Where sysfs keeps every device; the walks up from a tty's device stop here.
constexpr std::string_view k_devices = "/sys/devices/";
// PORT_UNKNOWN in the `type` attribute: the driver looked for a UART there and found none.
constexpr std::string_view k_absent_uart_type = "0";

// A tree whose every path is taken inside root: "/sys/x" means root/sys/x.
class Tree {
  public:
    explicit Tree(std::string root) : prefix_(std::move(root)) {
        while (!prefix_.empty() && prefix_.back() == '/') {
            prefix_.pop_back();
        }
    }

    // Where path (absolute, inside the tree) is on the machine.
    std::string real(const std::string& path) const { return prefix_ + path; }

    // path with every symbolic link followed, as a path inside the tree; none when some part of
    // it does not exist or the links loop. An absolute link target starts again at the root, and
    // ".." stops there, as if the tree were chrooted.
    std::optional<std::string> resolve(const std::string& path) const {
        // The components still to walk, the next one last.
        std::vector<std::string> pending;
        push_components(path, pending);
        std::vector<std::string> walked;
        int links = 0;
        while (!pending.empty()) {
            std::string component = std::move(pending.back());
            pending.pop_back();
            if (component == "..") {
                if (!walked.empty()) {
                    walked.pop_back();
                }
                continue;
            }
            const std::string candidate = joined(walked) + "/" + component;
            struct stat status {};
            if (lstat(real(candidate).c_str(), &status) != 0) {
                return std::nullopt;
            }
            if (!S_ISLNK(status.st_mode)) {
                walked.push_back(std::move(component));
                continue;
            }
            if (++links > k_most_links_followed) {
                return std::nullopt;
            }
            char target[PATH_MAX];
            const ssize_t length = readlink(real(candidate).c_str(), target, sizeof target);
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
                return std::nullopt;
            }
            const std::string_view target_text(target, static_cast<std::size_t>(length));
            if (target_text.front() == '/') {
                walked.clear();
            }
            push_components(target_text, pending);
        }
        return joined(walked).empty() ? "/" : joined(walked);
    }

    // The names in a folder of the tree (its links followed), sorted; none when it cannot be read.
    std::vector<std::string> entries(const std::string& folder) const {
        std::vector<std::string> names;
        const std::optional<std::string> resolved = resolve(folder);
        if (!resolved) {
            return names;
        }
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(real(*resolved), error)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A sysfs attribute as one line: surrounding white space dropped, control characters (a USB
    // device's strings are the device's to choose) shown as '?'. None when it cannot be read.
    std::optional<std::string> attribute(const std::string& folder, const std::string& name) const {
        const std::optional<std::string> text = contents(folder, name);
        return text ? std::optional<std::string>(one_line(*text)) : std::nullopt;
    }

    // A sysfs attribute file as it is; none when it cannot be read.
    std::optional<std::string> contents(const std::string& folder, const std::string& name) const {
        const std::optional<std::string> resolved = resolve(folder + "/" + name);
        if (!resolved) {
            return std::nullopt;
        }
        std::ifstream file(real(*resolved), std::ios::binary);
        if (!file) {
            return std::nullopt;
        }
        std::string text(k_longest_attribute, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (file.bad()) {
            return std::nullopt;
        }
        text.resize(static_cast<std::size_t>(file.gcount()));
        return text;
    }

  private:
    static void push_components(std::string_view path, std::vector<std::string>& pending) {
        std::vector<std::string> components;
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string_view component = path.substr(start, end - start);
            if (!component.empty() && component != ".") {
                components.emplace_back(component);
            }
            start = end + 1;
        }
        pending.insert(pending.end(), std::make_move_iterator(components.rbegin()),
                       std::make_move_iterator(components.rend()));
    }

    static std::string joined(const std::vector<std::string>& components) {
        std::string path;
        for (const std::string& component : components) {
            path += "/" + component;
        }
        return path;
    }

    static std::string one_line(std::string_view text) {
        const auto is_space = [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) != 0;
        };
        while (!text.empty() && is_space(text.front())) {
            text.remove_prefix(1);
        }
        while (!text.empty() && is_space(text.back())) {
            text.remove_suffix(1);
        }
        std::string line(text);
        for (char& c : line) {
            if (std::iscntrl(static_cast<unsigned char>(c)) != 0) {
                c = '?';
            }
        }
        return line;
    }

    std::string prefix_;
};

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The last component of the link folder/name points to, or "" when there is none.
std::string link_name(const Tree& tree, const std::string& folder, const char* name) {
    const std::optional<std::string> target = tree.resolve(folder + "/" + name);
    return target ? base_name(*target) : "";
}

// The driver that users know: the device's own, or, for the serial core's port and controller
// devices, that of the hardware above them.
std::string driver_of(const Tree& tree, std::string device) {
    while (device.starts_with(k_devices) &&
           link_name(tree, device, "subsystem") == k_serial_core_bus) {
        device = parent_of(device);
    }
    return link_name(tree, device, "driver");
}

// The USB device that the port belongs to: the nearest folder at or above the tty's device with
// idVendor and idProduct (above a USB serial port there is its interface, then the device).
void add_usb_details(const Tree& tree, std::string device, PortInfo& port) {
    for (; device.starts_with(k_devices); device = parent_of(device)) {
        const std::optional<std::string> vendor = tree.attribute(device, "idVendor");
        const std::optional<std::string> product_id = tree.attribute(device, "idProduct");
        if (vendor && product_id) {
            port.usb_id = *vendor + ":" + *product_id;
            port.product = tree.attribute(device, "product").value_or("");
            port.serial = tree.attribute(device, "serial").value_or("");
            return;
        }
    }
}

// The node's name under /dev: the DEVNAME that the kernel gives in uevent, else the sysfs name
// with '!' for '/', as the kernel makes it.
std::string device_node(const Tree& tree, const std::string& tty, const std::string& name) {
    if (const std::optional<std::string> uevent = tree.contents(tty, "uevent")) {
        constexpr std::string_view key = "DEVNAME=";
        std::size_t start = 0;
        while (start < uevent->size()) {
            const std::size_t end = std::min(uevent->find('\n', start), uevent->size());
            const std::string_view line = std::string_view(*uevent).substr(start, end - start);
            if (line.starts_with(key) && line.size() > key.size()) {
                return "/dev/" + std::string(line.substr(key.size()));
            }
            start = end + 1;
        }
    }
    std::string node = name;
    std::replace(node.begin(), node.end(), '!', '/');
    return "/dev/" + node;
}

// Text order, except that runs of digits compare as numbers: ttyS2 before ttyS10.
bool natural_less(std::string_view a, std::string_view b) {
    const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const std::size_t a_start = i;
            const std::size_t b_start = j;
            while (i < a.size() && is_digit(a[i])) {
                ++i;
            }
            while (j < b.size() && is_digit(b[j])) {
                ++j;
            }
            std::string_view a_number = a.substr(a_start, i - a_start);
            std::string_view b_number = b.substr(b_start, j - b_start);
            a_number.remove_prefix(std::min(a_number.find_first_not_of('0'), a_number.size()));
            b_number.remove_prefix(std::min(b_number.find_first_not_of('0'), b_number.size()));
            if (a_number.size() != b_number.size()) {
                return a_number.size() < b_number.size();
            }
            if (a_number != b_number) {
                return a_number < b_number;
            }
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<PortInfo> list_ports(const std::string& root) {
    const Tree tree(root);

    // Each stable name with the node it leads to.
    const std::string by_id_folder = "/dev/serial/by-id/";
    std::vector<std::pair<std::string, std::string>> stable_names;
    for (const std::string& name : tree.entries(by_id_folder)) {
        if (const std::optional<std::string> node = tree.resolve(by_id_folder + name)) {
            stable_names.emplace_back(*node, name);
        }
    }

    std::vector<PortInfo> ports;
    for (const std::string& name : tree.entries("/sys/class/tty")) {
        const std::optional<std::string> tty = tree.resolve("/sys/class/tty/" + name);
        // Without a device behind it, a tty is a virtual console, a pty or the like.
        const std::optional<std::string> device =
            tty ? tree.resolve(*tty + "/device") : std::nullopt;
        if (!device) {
            continue;
        }
        // The serial core lists a port for every UART the platform might have; `type` says
        // whether the driver found one there. `port` and `irq` do not: a legacy port keeps its
        // standard address and interrupt whether or not a UART answers at it.
        if (tree.attribute(*tty, "type") == k_absent_uart_type) {
            continue;
        }
        PortInfo port;
        port.path = device_node(tree, *tty, name);
        const std::string node = tree.resolve(port.path).value_or(port.path);
        for (const auto& [target, stable_name] : stable_names) {
            if (target == node) {
                port.by_id = stable_name;
                break;
            }
        }
        port.driver = driver_of(tree, *device);
        add_usb_details(tree, *device, port);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return natural_less(a.path, b.path); });
    return ports;
}

std::string format_port_line(const PortInfo& port) {
    std::string line;
    for (const std::string* field :
         {&port.path, &port.by_id, &port.driver, &port.usb_id, &port.product, &port.serial}) {
        if (field->empty()) {
            continue;
        }
        if (!line.empty()) {
            line += "  ";
        }
        line += *field;
    }
    return line;
}

std::string format_port_list(const std::vector<PortInfo>& ports) {
    if (ports.empty()) {
        return "no serial port found\n";
    }
    std::string list;
    for (const PortInfo& port : ports) {
        list += format_port_line(port) + "\n";
    }
    return list;
}

}  // namespace load
