# The XDP path of kovrin-echo (--xdp): a BPF program compiled with clang for the BPF target,
# embedded in kovrin-echo as a libbpf skeleton (bpftool) and loaded with libbpf. An option of
# three values, as the features of cmake/KovrinFeatures.cmake: AUTO (the default: on when clang, bpftool and
# libbpf are found), ON (the configure step stops when one is missing) and OFF (not looked
# for). Off, kovrin-echo is built without it and --xdp says so when it runs.
# Sets KOVRIN_HAVE_XDP (ON or OFF) and, when on, the imported target PkgConfig::KOVRIN_LIBBPF.
set(KOVRIN_WITH_XDP AUTO CACHE STRING
    "XDP path of kovrin-echo (--xdp), with clang, bpftool and libbpf: AUTO (when found), ON or OFF")
set_property(CACHE KOVRIN_WITH_XDP PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${KOVRIN_WITH_XDP}" kovrin_xdp_choice)
set(KOVRIN_HAVE_XDP OFF)
if(kovrin_xdp_choice STREQUAL "AUTO" OR kovrin_xdp_choice)
  find_program(KOVRIN_BPF_CLANG NAMES clang clang-14 clang-15 clang-16)
  find_program(KOVRIN_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KOVRIN_LIBBPF QUIET IMPORTED_TARGET libbpf)
  endif()
  set(kovrin_xdp_missing "")
  if(NOT KOVRIN_BPF_CLANG)
    list(APPEND kovrin_xdp_missing clang)
  endif()
  if(NOT KOVRIN_BPFTOOL)
    list(APPEND kovrin_xdp_missing bpftool)
  endif()
  if(NOT KOVRIN_LIBBPF_FOUND)
    list(APPEND kovrin_xdp_missing libbpf-dev)
  endif()
  if(kovrin_xdp_missing STREQUAL "")
    set(KOVRIN_HAVE_XDP ON)
    set(kovrin_xdp_why "clang, bpftool and libbpf found")
  else()
    list(JOIN kovrin_xdp_missing " " kovrin_xdp_packages)
    if(kovrin_xdp_choice STREQUAL "AUTO")
      set(kovrin_xdp_why "${kovrin_xdp_packages} not found, Debian: apt-get install ${kovrin_xdp_packages}")
    else()
      message(FATAL_ERROR "KOVRIN_WITH_XDP=ON, but these were not found: ${kovrin_xdp_packages} "
                          "(Debian: apt-get install ${kovrin_xdp_packages}). Install them, or "
                          "configure with -DKOVRIN_WITH_XDP=AUTO or OFF.")
    endif()
  endif()
else()
  set(kovrin_xdp_why "KOVRIN_WITH_XDP=${KOVRIN_WITH_XDP}")
endif()
# Its line of the configure step's summary (cmake/KovrinFeatures.cmake).
kovrin_feature_note("XDP path of kovrin-echo (--xdp): ${KOVRIN_HAVE_XDP} (${kovrin_xdp_why})")

# kovrin_bpf_skeleton(<target> <source.bpf.c> <name>): compiles source for BPF and makes
# <name>.skel.h (the object embedded, with its maps and programs) in the build tree, on the
# include path of target.
function(kovrin_bpf_skeleton target source name)
  execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE multiarch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(includes -I${CMAKE_CURRENT_SOURCE_DIR}/xdp)
  if(multiarch)
    # The kernel's asm headers (asm/types.h) sit under the multiarch folder.
    list(APPEND includes -I/usr/include/${multiarch})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  file(MAKE_DIRECTORY ${dir})
  get_filename_component(base ${source} NAME_WE)
  add_custom_command(
    OUTPUT ${dir}/${base}.bpf.o
    COMMAND ${KOVRIN_BPF_CLANG} -target bpf -mcpu=v3 -O2 -g -Wall -Werror ${includes}
            -c ${source} -o ${dir}/${base}.bpf.o
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/xdp/kovrin_echo_xdp.h
    COMMENT "Compiling the BPF program ${base}" VERBATIM)
  # bpftool's code is not ours to check: the skeleton goes between NOLINTBEGIN and NOLINTEND
  # (the static analyser follows a call into it from our code).
  add_custom_command(
    OUTPUT ${dir}/${name}.skel.h
    COMMAND sh -c "{ echo '// NOLINTBEGIN'; '${KOVRIN_BPFTOOL}' gen skeleton '${dir}/${base}.bpf.o' name ${name} && echo '// NOLINTEND'; } > '${dir}/${name}.skel.h.new' && mv '${dir}/${name}.skel.h.new' '${dir}/${name}.skel.h'"
    DEPENDS ${dir}/${base}.bpf.o
    COMMENT "Making the skeleton ${name}.skel.h" VERBATIM)
  add_custom_target(${target}_bpf DEPENDS ${dir}/${name}.skel.h ${dir}/${base}.bpf.o)
  add_dependencies(${target} ${target}_bpf)
  # A system folder: the skeleton is bpftool's code, not ours to check.
  target_include_directories(${target} SYSTEM PRIVATE ${dir})
endfunction()
