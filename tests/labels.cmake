# SPDX-License-Identifier: MIT
# Labels for the cases that gtest_discover_tests finds, as many as a case needs: its own
# PROPERTIES LABELS "a;b" reaches CTest as LABELS a b (CMake 3.25 splits the list), so a case would
# keep only the first. label_discovered_tests(LIST LABEL...) gives every case that the call
# gtest_discover_tests(... TEST_LIST LIST) before it finds these labels, in place of any it gave.
# The labels that the scripts select by, rather than by test names:
#   load         the soak tests: scripts/run-ctest runs them after the rest, on their own
#   reliability  the tests whose RELIABILITY lines make docs/reliability.md (scripts/reliability)
#   no_valgrind  cases that scripts/check-valgrind leaves out: under valgrind they measure valgrind
function(label_discovered_tests test_list)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${test_list}_labels.cmake)
  file(WRITE ${file} "foreach(test IN LISTS ${test_list})\n"
                     "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARGN}\")\n"
                     "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# discover_tests_apart_for_valgrind(TARGET UNFIT TIMEOUT LABEL...): the target's cases in two
# lists, those that valgrind can run and those that the gtest filter UNFIT names; every case gets
# the time limit TIMEOUT (seconds, only to stop a hang) and the labels, the second list's cases
# no_valgrind too.
function(discover_tests_apart_for_valgrind target unfit timeout)
  gtest_discover_tests(${target} TEST_FILTER "-${unfit}" TEST_LIST ${target}_fit_for_valgrind
                       DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${timeout})
  label_discovered_tests(${target}_fit_for_valgrind ${ARGN})
  gtest_discover_tests(${target} TEST_FILTER "${unfit}" TEST_LIST ${target}_unfit_for_valgrind
                       DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${timeout})
  label_discovered_tests(${target}_unfit_for_valgrind ${ARGN} no_valgrind)
endfunction()
