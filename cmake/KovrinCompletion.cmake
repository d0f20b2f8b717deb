# kovrin_bash_completion(<program> <component> [COMMAND <command...>]): writes, at build time,
# the bash completion of <program> from its own option table (the words that
# `<command> --completion-words` prints; no COMMAND: a program without options), to
# <build>/completions/<program>, and installs it in <component> as
# share/bash-completion/completions/<program>, where bash-completion loads it on first use.
function(kovrin_bash_completion program component)
  cmake_parse_arguments(KC "" "" "COMMAND" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/completions/${program})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} "-DCOMMAND=${KC_COMMAND}" -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/KovrinCompletionScript.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/KovrinCompletionScript.cmake ${KC_COMMAND}
    COMMENT "Bash completion of ${program}" VERBATIM)
  add_custom_target(kovrin_completion_${program} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          COMPONENT ${component})
endfunction()
