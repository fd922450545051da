// SPDX-License-Identifier: MIT
// 51-load --list: the serial ports of this machine, read from sysfs and /dev alone. No port is
// opened to probe it (opening some ports resets the board behind them): only directories, symbolic
// links and sysfs attribute files are read. Every path is taken inside a root folder, normally
// "/", so that a test can lay out a tree of its own; symbolic links in it are followed within the
// root, never out of it.
#pragma once

#include <string>
#include <vector>

namespace load {

// One serial port. Fields that the machine does not tell are empty.
struct PortInfo {
    std::string path;    // the device node, "/dev/ttyUSB0"
    std::string by_id;   // its stable name: the entry of /dev/serial/by-id that resolves to it
    std::string driver;  // "ftdi_sio", "cp210x", "cdc_acm", "serial8250"
    std::string usb_id;  // a USB adapter's idVendor:idProduct, "0403:6001"
    std::string product;
    std::string serial;

    bool operator==(const PortInfo&) const = default;
};

// The serial ports under root (root/sys/class/tty/*, root/dev/serial/by-id), sorted by path in
// natural order (ttyS2 before ttyS10). Left out: ttys without a `device` link (virtual consoles,
// ptys) and UARTs that the kernel reports absent (a `type` attribute of 0, PORT_UNKNOWN). A
// missing or unreadable tree gives an empty list; nothing fails, nothing is printed.
std::vector<PortInfo> list_ports(const std::string& root);

// One line, without newline: the fields that are known, in the order of PortInfo, two spaces
// apart, such as "/dev/ttyUSB0  usb-FTDI_X-if00-port0  ftdi_sio  0403:6001  FT232R USB UART  A50".
std::string format_port_line(const PortInfo& port);

// What --list prints: one line per port, or one line saying that there is none.
std::string format_port_list(const std::vector<PortInfo>& ports);

}  // namespace load
