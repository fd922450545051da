# SPDX-License-Identifier: MIT
# Run by CPack (CPACK_PRE_BUILD_SCRIPTS, set in cmake/package.cmake) on the Debian package's staged
# files, before it packs them:
#   - adds what Debian asks of every package under /usr/share/doc/51-terminal: copyright (LICENSE
#     in Debian's machine-readable format) and changelog.gz (cmake/debian/changelog; a package
#     whose version has no Debian revision is "native", and lintian wants changelog.gz there, not
#     changelog.Debian.gz);
#   - removes the .comment sections (the compiler's version) from the programs and the static
#     libraries, as Debian's own strip step does;
#   - gives every file and folder the time SOURCE_DATE_EPOCH (the last commit's time when unset),
#     so that the package does not depend on when the tree was checked out or built. CPack reads
#     the variable too, for the times of the .deb's own members.
set(source_dir ${CPACK_FIFTY_ONE_SOURCE_DIR})
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(prefix ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc_dir ${prefix}/share/doc/${CPACK_PACKAGE_NAME})
set(scratch ${CPACK_TOPLEVEL_DIRECTORY}/debian-files)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})

function(fail message)
  message(FATAL_ERROR "cmake/debian-files.cmake: ${message}")
endfunction()

# install_file(SOURCE DESTINATION_DIR NAME): a plain file, mode 644, whatever the umask. Not
# file(INSTALL): CPack's DESTDIR is still set, and file(INSTALL) would put the file under it again.
function(install_file source destination name)
  file(MAKE_DIRECTORY ${destination})
  file(COPY_FILE ${source} ${destination}/${name})
  file(CHMOD ${destination}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# copyright: LICENSE's "Copyright (c) YEAR HOLDER" line, and the text after it as the licence,
# each line indented by one space and a blank line written " ." (Debian's copyright format 1.0).
file(STRINGS ${source_dir}/LICENSE license_lines)
set(holder "")
set(license_text "")
foreach(line IN LISTS license_lines)
  if(holder STREQUAL "")
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder ${CMAKE_MATCH_1})
    endif()
  elseif(line STREQUAL "")
    if(NOT license_text STREQUAL "")
      string(APPEND license_text " .\n")
    endif()
  else()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
if(holder STREQUAL "" OR license_text STREQUAL "")
  fail("no \"Copyright (c)\" line or no licence text in ${source_dir}/LICENSE")
endif()
file(WRITE ${scratch}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: MIT\n"
     "${license_text}")
install_file(${scratch}/copyright ${doc_dir} copyright)

# -n: no name or time in the gzip header.
execute_process(COMMAND gzip -9 -n -c ${source_dir}/cmake/debian/changelog
                OUTPUT_FILE ${scratch}/changelog.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("gzip of cmake/debian/changelog failed: ${status}")
endif()
install_file(${scratch}/changelog.gz ${doc_dir} changelog.gz)

file(GLOB programs ${prefix}/bin/*)
file(GLOB_RECURSE libraries ${prefix}/lib/*.a)
foreach(binary IN LISTS programs libraries)
  # -D: an archive rewritten in deterministic mode, as the build wrote it.
  execute_process(COMMAND ${CPACK_FIFTY_ONE_OBJCOPY} -D --remove-section=.comment ${binary}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("objcopy --remove-section=.comment ${binary} failed: ${status}")
  endif()
endforeach()

if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C ${source_dir} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE status)
  if(status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  # Every file, not only the newer ones as dpkg-deb clamps: a header untouched since an older
  # checkout would otherwise keep that checkout's time.
  execute_process(COMMAND find ${root} -exec touch --no-dereference
                          --date=@$ENV{SOURCE_DATE_EPOCH} {} +
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("setting the files' times to SOURCE_DATE_EPOCH failed: ${status}")
  endif()
endif()
