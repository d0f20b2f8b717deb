# The features that need a library besides the compiler and CMake. Each is an option of
# three values: AUTO (the default: on when its package is found), ON (the configure step
# stops when the package is missing) and OFF (not looked for). A feature that is off is left
# out whole, and what asks for it says so when it runs; the configure step ends with a
# summary of what is on and off, and why (kovrin_feature_summary()).
#   KOVRIN_WITH_METRICS  the Prometheus endpoint of kovrin-echo and kovrin-ping
#                        (--metrics-listen), with prometheus-cpp
#   KOVRIN_WITH_OPENSSL  the HMAC of STAMP's authenticated mode (--key-file), with OpenSSL's
#                        libcrypto
#   KOVRIN_WITH_YAML     kovrin-ping's file_sd targets in YAML (.yml, .yaml), with yaml-cpp;
#                        JSON ones are read in every build
# Each sets KOVRIN_HAVE_<feature> (ON or OFF) for the rest of the build.

# kovrin_feature(<option> <summary> <package> <Debian package> <find_package arguments...>):
# declares the option, looks for the package unless the option is OFF, and sets
# KOVRIN_HAVE_<feature> in the caller's scope.
function(kovrin_feature option summary package debian)
  set(${option} AUTO CACHE STRING "${summary}, with ${package}: AUTO (when found), ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
  string(REGEX REPLACE "^KOVRIN_WITH_" "KOVRIN_HAVE_" have ${option})
  string(TOUPPER "${${option}}" choice)
  set(on OFF)
  if(choice STREQUAL "AUTO" OR choice)
    find_package(${ARGN} QUIET)
    if(${ARGV4}_FOUND)
      set(on ON)
      set(why "${package} found")
    elseif(choice STREQUAL "AUTO")
      set(why "${package} not found, Debian: apt-get install ${debian}")
    else()
      message(FATAL_ERROR "${option}=ON, but ${package} was not found. Install it (Debian: "
                          "apt-get install ${debian}), name its folder with "
                          "-D${ARGV4}_DIR=<dir>, or configure with -D${option}=AUTO or OFF.")
    endif()
  else()
    set(why "${option}=${${option}}")
  endif()
  set(${have} ${on} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY KOVRIN_FEATURE_LINES "  ${summary}: ${on} (${why})")
endfunction()

# A line of the summary for a part decided elsewhere (the tests).
function(kovrin_feature_note line)
  set_property(GLOBAL APPEND PROPERTY KOVRIN_FEATURE_LINES "  ${line}")
endfunction()

# The summary: one line per feature, at the end of the configure step.
function(kovrin_feature_summary)
  get_property(lines GLOBAL PROPERTY KOVRIN_FEATURE_LINES)
  list(JOIN lines "\n" text)
  message(STATUS "KOVRIN ${PROJECT_VERSION}, features of this build:\n${text}")
endfunction()
