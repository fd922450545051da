# SPDX-License-Identifier: MIT
# The Debian package, made by `cpack -G DEB` in a configured and built tree (scripts/package does
# it all): everything the install rules install, under /usr whatever CMAKE_INSTALL_PREFIX says,
# named 51-terminal_VERSION_ARCH.deb. Its Depends come from dpkg-shlibdeps on the programs
# (packages dpkg-dev and file). cmake/debian-files.cmake adds what a Debian package carries
# besides (copyright, changelog) and makes its bytes reproducible; scripts/check-package runs
# Debian's checks on it. The libraries' folder is the build's: Debian's multiarch one
# (lib/x86_64-linux-gnu) where configured for /usr, as scripts/package does; lib otherwise.
set(CPACK_PACKAGE_NAME 51-terminal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "51-terminal maintainers")
set(CPACK_PACKAGE_CONTACT "51-terminal maintainers <maintainers@users.noreply.c-seed-7e218e7a.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "host side of a serial link to a target board: terminal, loader, monitor library")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPack installs with CMAKE_INSTALL_PREFIX set to CPACK_INSTALL_PREFIX under DESTDIR, so that the
# pkg-config file says /usr; left alone, CPACK_INSTALL_PREFIX would be the build's own prefix
# (/usr/local by default).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs without their symbol tables, as Debian ships them; the static libraries keep theirs.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake)
# For that script (CPack hands it every CPACK_ variable).
set(CPACK_FIFTY_ONE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_FIFTY_ONE_OBJCOPY ${CMAKE_OBJCOPY})
# The extended description; CPack puts the summary line first and indents the rest. Lines of
# at most 76 characters: lintian warns of more than 80 with the indent.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
51-terminal is a bare terminal on the first serial port (/dev/ttyS0, 115200
8N1): typed keys go to the target unchanged and every byte from the target
shows as a line of hexadecimal.

51-load writes Intel HEX, S-record, ELF and raw images into the target
through its resident monitor, can call an address afterwards and then act as
the terminal, on any serial port.

virtual-target serves a virtual target board on a pseudo-terminal, for
trying and testing without hardware.

For developers: static libraries for the serial link and the monitor
commands, with headers, a CMake package (FiftyOneTerminal) and a pkg-config
file (51-terminal).")

include(CPack)
