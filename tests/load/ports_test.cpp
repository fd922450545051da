// SPDX-License-Identifier: MIT
// 51-load --list on a machine laid out by the test: sysfs and /dev in a temporary folder, with the
// symbolic links that the kernel and udev make (relative, absolute within the root, and relative
// with more ".." than there are folders). The unit reads it directly; the real program reads it
// through FIFTYONE_LOAD_SYSROOT.
#include "load/ports.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "load/arguments.hpp"
#include "tests/support/child.hpp"
#include "tests/support/files.hpp"

#ifndef LOAD_BINARY
#error "LOAD_BINARY must name the 51-load executable"
#endif

namespace load {

void PrintTo(const PortInfo& port, std::ostream* out) {
    *out << "{" << port.path << " | " << port.by_id << " | " << port.driver << " | " << port.usb_id
         << " | " << port.product << " | " << port.serial << "}";
}

}  // namespace load

namespace {

namespace fs = std::filesystem;
using load::PortInfo;

// A machine's tree in a temporary folder, removed with everything in it at the end. Paths given
// to it are absolute within the tree.
class FakeMachine {
  public:
    FakeMachine() : scratch_("ports_test") {}
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    const std::string& root() const { return scratch_.path(); }

    void folder(const std::string& path) const { fs::create_directories(root() + path); }

    void file(const std::string& path, const std::string& text) const {
        folder(fs::path(path).parent_path().string());
        std::ofstream(root() + path, std::ios::binary) << text;
    }

    // A link at path to target, written as it is (absolute within the tree, or relative).
    void link_as_written(const std::string& path, const std::string& target) const {
        folder(fs::path(path).parent_path().string());
        fs::create_symlink(target, root() + path);
    }

    // A relative link at path to target, as sysfs makes them. The target folder is made too.
    void link(const std::string& path, const std::string& target) const {
        folder(target);
        link_as_written(path,
                        fs::path(target).lexically_relative(fs::path(path).parent_path()).string());
    }

  private:
    test::Scratch scratch_;
};

const std::string k_usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
const std::string k_platform_uarts = "/sys/devices/platform/serial8250";

// A USB device with its ids and strings, as the files sysfs has for it.
void add_usb_device(const FakeMachine& machine, const std::string& device,
                    const std::string& vendor, const std::string& product_id,
                    const std::string& product, const std::string& serial) {
    machine.file(device + "/idVendor", vendor + "\n");
    machine.file(device + "/idProduct", product_id + "\n");
    machine.file(device + "/product", product + "\n");
    machine.file(device + "/serial", serial + "\n");
    machine.link(device + "/subsystem", "/sys/bus/usb");
}

// A tty with its class link and uevent (DEVNAME, when given), and its device link, when given.
void add_tty(const FakeMachine& machine, const std::string& tty, const std::string& device,
             const std::string& devname) {
    const std::string name = fs::path(tty).filename().string();
    machine.file(tty + "/dev", "4:64\n");
    machine.file(tty + "/uevent",
                 devname.empty() ? "MAJOR=4\n" : "MAJOR=4\nDEVNAME=" + devname + "\n");
    if (!device.empty()) {
        machine.link(tty + "/device", device);
    }
    machine.link("/sys/class/tty/" + name, tty);
    machine.file("/dev/" + name, "");
}

// A USB serial adapter behind a usb-serial driver: device, interface, usb-serial port, tty.
void add_usb_serial_adapter(const FakeMachine& machine) {
    const std::string device = k_usb + "/1-2";
    add_usb_device(machine, device, "1a2b", "3c4d", "USB Serial Adapter", "AB12CD34");
    const std::string interface = device + "/1-2:1.0";
    machine.link(interface + "/driver", "/sys/bus/usb/drivers/ftdi_sio");
    const std::string port = interface + "/ttyUSB0";
    machine.link(port + "/driver", "/sys/bus/usb-serial/drivers/ftdi_sio");
    machine.link(port + "/subsystem", "/sys/bus/usb-serial");
    add_tty(machine, port + "/tty/ttyUSB0", port, "ttyUSB0");
    machine.link_as_written("/dev/serial/by-id/usb-Maker_USB_Serial_Adapter_AB12CD34-if00-port0",
                            "../../ttyUSB0");
}

// A board that is a USB modem itself: its tty hangs off the interface. Its links are the
// awkward kinds: absolute within the root, and more ".." than there are folders above.
void add_usb_modem_board(const FakeMachine& machine) {
    const std::string device = k_usb + "/1-3";
    // Spaces after the product string, as some devices send them.
    add_usb_device(machine, device, "1209", "0001", "Test Board  ", "TB0001");
    const std::string interface = device + "/1-3:1.0";
    machine.link(interface + "/driver", "/sys/bus/usb/drivers/cdc_acm");
    const std::string tty = interface + "/tty/ttyACM0";
    machine.file(tty + "/uevent", "DEVNAME=ttyACM0\n");
    machine.link(tty + "/device", interface);
    machine.link_as_written("/sys/class/tty/ttyACM0", "../../../../../../../.." + tty);
    machine.file("/dev/ttyACM0", "");
    machine.link_as_written("/dev/serial/by-id/usb-Maker_Test_Board_TB0001-if00", "/dev/ttyACM0");
}

// Built-in UARTs: ttyS2 as kernels before the serial core's own bus list it (device: the
// platform device), ttyS10 and ttyS3 as later ones do (device: a port under a controller on the
// "serial-base" bus). ttyS3 has no UART behind it (type 0), though it has an address and an
// interrupt.
void add_platform_uarts(const FakeMachine& machine) {
    machine.link(k_platform_uarts + "/driver", "/sys/bus/platform/drivers/serial8250");
    machine.link(k_platform_uarts + "/subsystem", "/sys/bus/platform");

    add_tty(machine, k_platform_uarts + "/tty/ttyS2", k_platform_uarts, "");
    machine.file(k_platform_uarts + "/tty/ttyS2/type", "4\n");

    const std::string controller = k_platform_uarts + "/serial8250:0";
    machine.link(controller + "/driver", "/sys/bus/serial-base/drivers/ctrl");
    machine.link(controller + "/subsystem", "/sys/bus/serial-base");
    for (const std::string number : {"3", "10"}) {
        const std::string port = controller + "/serial8250:0." + number;
        machine.link(port + "/driver", "/sys/bus/serial-base/drivers/port");
        machine.link(port + "/subsystem", "/sys/bus/serial-base");
        const std::string tty = port + "/tty/ttyS" + number;
        add_tty(machine, tty, port, "ttyS" + number);
        machine.file(tty + "/type", number == "3" ? "0\n" : "4\n");
        machine.file(tty + "/port", number == "3" ? "0x2E8\n" : "0x0\n");
        machine.file(tty + "/irq", number == "3" ? "3\n" : "0\n");
    }
}

// Ttys with no device behind them, and a stable name whose port has gone.
void add_non_ports(const FakeMachine& machine) {
    add_tty(machine, "/sys/devices/virtual/tty/ptmx", "", "ptmx");
    add_tty(machine, "/sys/devices/virtual/tty/tty0", "", "tty0");
    machine.link_as_written("/dev/serial/by-id/usb-Gone-if00-port0", "../../ttyUSB7");
}

void lay_out_machine(const FakeMachine& machine) {
    add_usb_serial_adapter(machine);
    add_usb_modem_board(machine);
    add_platform_uarts(machine);
    add_non_ports(machine);
}

const std::vector<PortInfo> k_machine_ports = {
    {"/dev/ttyACM0", "usb-Maker_Test_Board_TB0001-if00", "cdc_acm", "1209:0001", "Test Board",
     "TB0001"},
    {"/dev/ttyS2", "", "serial8250", "", "", ""},
    {"/dev/ttyS10", "", "serial8250", "", "", ""},
    {"/dev/ttyUSB0", "usb-Maker_USB_Serial_Adapter_AB12CD34-if00-port0", "ftdi_sio", "1a2b:3c4d",
     "USB Serial Adapter", "AB12CD34"},
};

const std::string k_machine_listing =
    "/dev/ttyACM0  usb-Maker_Test_Board_TB0001-if00  cdc_acm  1209:0001  Test Board  TB0001\n"
    "/dev/ttyS2  serial8250\n"
    "/dev/ttyS10  serial8250\n"
    "/dev/ttyUSB0  usb-Maker_USB_Serial_Adapter_AB12CD34-if00-port0  ftdi_sio  1a2b:3c4d  USB "
    "Serial Adapter  AB12CD34\n";

TEST(Ports, ListsTheSerialPortsOfAMachineInNaturalOrder) {
    FakeMachine machine;
    lay_out_machine(machine);
    EXPECT_EQ(load::list_ports(machine.root()), k_machine_ports);
    // A root given with a trailing slash is the same root.
    EXPECT_EQ(load::list_ports(machine.root() + "/"), k_machine_ports);
}

TEST(Ports, AMachineWithoutSerialPortsOrWithoutSysfsListsNone) {
    FakeMachine machine;
    EXPECT_TRUE(load::list_ports(machine.root()).empty());
    add_non_ports(machine);
    EXPECT_TRUE(load::list_ports(machine.root()).empty());
    EXPECT_TRUE(load::list_ports(machine.root() + "/nowhere").empty());
}

TEST(Ports, ControlCharactersInADevicesStringsAreShownAsQuestionMarks) {
    FakeMachine machine;
    const std::string device = k_usb + "/1-4";
    add_usb_device(machine, device, "1a2b", "3c4d", "Bad\x1b[2JName", "S\x07N");
    const std::string interface = device + "/1-4:1.0";
    machine.link(interface + "/driver", "/sys/bus/usb/drivers/cdc_acm");
    add_tty(machine, interface + "/tty/ttyACM1", interface, "ttyACM1");
    const std::vector<PortInfo> ports = load::list_ports(machine.root());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].product, "Bad?[2JName");
    EXPECT_EQ(ports[0].serial, "S?N");
}

TEST(Ports, LinesGiveTheKnownFieldsTwoSpacesApart) {
    struct Case {
        PortInfo port;
        std::string line;
    };
    const Case cases[] = {
        {k_machine_ports[3],
         "/dev/ttyUSB0  usb-Maker_USB_Serial_Adapter_AB12CD34-if00-port0  ftdi_sio  1a2b:3c4d  USB "
         "Serial Adapter  AB12CD34"},
        {{"/dev/ttyS0", "", "serial8250", "", "", ""}, "/dev/ttyS0  serial8250"},
        {{"/dev/ttyUSB1", "", "cp210x", "10c4:ea60", "", "0001"},
         "/dev/ttyUSB1  cp210x  10c4:ea60  0001"},
        {{"/dev/ttyS1", "", "", "", "", ""}, "/dev/ttyS1"},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(load::format_port_line(each.port), each.line);
    }
    EXPECT_EQ(load::format_port_list({}), "no serial port found\n");
    EXPECT_EQ(load::format_port_list(k_machine_ports), k_machine_listing);
}

TEST(Ports, ListIsACommandLineOfItsOwn) {
    struct Case {
        std::vector<const char*> words;
        bool good;
    };
    const Case cases[] = {
        {{"--list"}, true},
        {{"-l"}, true},
        {{"--li"}, true},
        {{"-l", "-d", "/dev/ttyUSB0"}, true},
        {{"-l", "boot.bin@0x8000"}, false},
        {{"-l", "-t"}, false},
        {{"--list", "--call", "0x8000"}, false},
    };
    for (const Case& each : cases) {
        std::vector<const char*> argv = {"51-load"};
        argv.insert(argv.end(), each.words.begin(), each.words.end());
        const load::Arguments arguments =
            load::parse_arguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(arguments.error.empty(), each.good)
            << each.words.back() << ": " << arguments.error;
        if (each.good) {
            EXPECT_TRUE(arguments.list) << each.words.back();
        }
    }
}

// The real program, pointed at root.
test::ChildResult run_list(const std::string& root, const char* option = "--list") {
    return test::run_in_child([&] {
        setenv("FIFTYONE_LOAD_SYSROOT", root.c_str(), 1);
        execl(LOAD_BINARY, LOAD_BINARY, option, static_cast<char*>(nullptr));
        _exit(127);
    });
}

TEST(PortsProgram, ListsTheFakeMachinesPortsAndExitsZero) {
    FakeMachine machine;
    lay_out_machine(machine);
    for (const char* option : {"--list", "-l"}) {
        const test::ChildResult result = run_list(machine.root(), option);
        EXPECT_EQ(result.exit_code(), 0) << result.describe();
        EXPECT_EQ(result.out, k_machine_listing);
        EXPECT_EQ(result.err, "");
    }
}

TEST(PortsProgram, SaysSoWhenThereIsNoSerialPort) {
    FakeMachine machine;
    add_non_ports(machine);
    const test::ChildResult result = run_list(machine.root());
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.out, "no serial port found\n");
    EXPECT_EQ(result.err, "");
}

}  // namespace
