# Writes OUT, the bash completion of PROGRAM: the option words that COMMAND (a list, the
# program and its arguments before --completion-words; empty for a program without options)
# prints. Run by kovrin_bash_completion (KovrinCompletion.cmake) with cmake -P.
set(words "")
if(COMMAND)
  execute_process(COMMAND ${COMMAND} --completion-words OUTPUT_VARIABLE printed
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR printed STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --completion-words gave status ${status} and no words")
  endif()
  string(STRIP "${printed}" printed)
  string(REPLACE "\n" " " words "${printed}")
endif()
string(MAKE_C_IDENTIFIER "${PROGRAM}" name)
file(WRITE ${OUT}
"# bash completion for ${PROGRAM}: its options, written by the build from the program's own
# option table; anything else (a value, a file, a host) completes as bash does by default.
_kovrin_complete_${name}() {
    local word=\${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [[ \$word == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W \"${words}\" -- \"\$word\")
    fi
}
complete -o default -F _kovrin_complete_${name} ${PROGRAM}
")
