# SPDX-License-Identifier: MIT
# Bash completion for 51-load and virtual-target (completion/NAME), installed where
# bash-completion loads a command's completion from on first use: its completionsdir, which its
# pkg-config file names (share/bash-completion/completions without it), taken relative to its
# prefix so that it goes under ours. The test completes command lines with the built programs.
set(completions_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(bash_completion_dir bash-completion completionsdir)
  pkg_get_variable(bash_completion_prefix bash-completion prefix)
  if(bash_completion_prefix AND bash_completion_dir MATCHES "^${bash_completion_prefix}/(.+)$")
    set(completions_dir ${CMAKE_MATCH_1})
  endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completion/51-load
              ${PROJECT_SOURCE_DIR}/completion/virtual-target
        DESTINATION ${completions_dir})

if(BUILD_TESTING)
  # In this folder's scope, not in a folder of its own added before enable_testing(), so that
  # CTest lists it.
  add_test(NAME bash_completion
           COMMAND bash ${PROJECT_SOURCE_DIR}/completion/completion_test.sh
                   $<TARGET_FILE:51-load> $<TARGET_FILE:virtual-target>)
  # completion_test.sh's status without bash-completion.
  set_tests_properties(bash_completion PROPERTIES SKIP_RETURN_CODE 77)
endif()
