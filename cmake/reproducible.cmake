# SPDX-License-Identifier: MIT
# Two builds of one commit give the same bytes, wherever their source tree and build folder lie,
# so that anyone can check that a package was built from the source it claims. The timestamps come
# from SOURCE_DATE_EPOCH (scripts/package sets it to the last commit's time; scdoc reads it for
# the man pages' date); this file keeps the paths and the archives' own timestamps out.
#
# REPRODUCIBLE writes the source and build folders as "." and "build" wherever the compiler
# records a path (__FILE__, __builtin_FILE(), debug information). Off by default outside Release
# builds, since a debugger then finds the sources only from the top of the tree.
if(CMAKE_BUILD_TYPE STREQUAL Release)
  set(reproducible_default ON)
else()
  set(reproducible_default OFF)
endif()
option(REPRODUCIBLE "Write source and build paths relative to their folders (for packages)"
       ${reproducible_default})
if(REPRODUCIBLE)
  # The build folder's map after the source folder's: both compilers take the build folder's for a
  # build folder inside the tree.
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()

# Archives in deterministic mode (D): every member with owner 0, group 0, mode 644 and time 0
# instead of the build's. Debian's ar does this by default; other builds of binutils and llvm-ar
# may not.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
