# SPDX-License-Identifier: MIT
# The hardening that Debian builds its packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): position-independent programs, the strong stack
# protector, stack clash and control-flow protection, fortified libc calls, and a read-only
# relocation table bound at start-up. `hardening-check` (Debian package devscripts) looks for them
# in the programs of the package; scripts/check-package runs it.
#
# On in every build: each flag costs little at run time. _FORTIFY_SOURCE only in Release and
# MinSizeRel builds (the package's and the README's): it needs optimisation (glibc warns without),
# it would hide findings in the sanitizer and fuzzing builds (the fortified calls bypass the
# sanitizers' own checks of the same functions), and it marks more libc results as not to be
# ignored, which the tests' helpers sometimes do.
option(HARDENING "Build with the hardening flags of Debian's packages" ON)
if(NOT HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Stack clash and control-flow protection exist only on some architectures (the latter on x86).
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)

if(NOT SANITIZE AND NOT FUZZ)
  # -U first: a compiler or a CXXFLAGS that defines it already would otherwise make a
  # redefinition warning, an error under WARNINGS_AS_ERRORS.
  set(release "$<CONFIG:Release,MinSizeRel>")
  add_compile_options($<${release}:-U_FORTIFY_SOURCE> $<${release}:-D_FORTIFY_SOURCE=2>)
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)
