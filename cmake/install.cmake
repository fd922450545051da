# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix: the programs with their bash completion, the link
# and monitor libraries with their headers (their own rules, in link/ and monitor/), a CMake
# package and a pkg-config file for them. The man pages' rule is in man/. Tests and benchmarks
# have no install rules.
#
# An outside project uses the libraries with
#   find_package(FiftyOneTerminal 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE FiftyOneTerminal::monitor)
# or with `pkg-config --cflags --libs 51-terminal`; either way it writes #include "link/link.hpp".
include(CMakePackageConfigHelpers)

install(TARGETS 51-terminal 51-load virtual-target RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
include(${CMAKE_CURRENT_LIST_DIR}/completion.cmake)

set(package_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/FiftyOneTerminal)
install(EXPORT FiftyOneTerminalTargets NAMESPACE FiftyOneTerminal::
        FILE FiftyOneTerminalTargets.cmake DESTINATION ${package_config_dir})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/FiftyOneTerminalConfig.cmake.in
  ${PROJECT_BINARY_DIR}/FiftyOneTerminalConfig.cmake INSTALL_DESTINATION ${package_config_dir})
# 1.x satisfies a request for 1.0; 2.0 will not.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/FiftyOneTerminalConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/FiftyOneTerminalConfig.cmake
              ${PROJECT_BINARY_DIR}/FiftyOneTerminalConfigVersion.cmake
        DESTINATION ${package_config_dir})

# The pkg-config file names the prefix that it is installed under, which is known only at install
# time (`cmake --install --prefix ANY`, or /usr in the Debian package), so the install step itself
# writes it. Under DESTDIR (packagers, CPack) the prefix stays the final one.
set(pkgconfig_file ${PROJECT_BINARY_DIR}/pkgconfig/51-terminal.pc)
install(CODE "
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(CMAKE_INSTALL_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(CMAKE_INSTALL_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/51-terminal.pc.in]] [[${pkgconfig_file}]] @ONLY)
  file(INSTALL [[${pkgconfig_file}]]
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
