# The project's warnings, set on its own targets only (never as global flags, so a project
# that includes this one keeps its own): kovrin_enable_warnings(<dir>) gives every target
# built under <dir> -Wall -Wextra -Wpedantic, and -Werror with KOVRIN_WARNINGS_AS_ERRORS.
# It runs once every directory has been added, so targets added later anywhere in the tree
# get the same flags without a line of their own.
option(KOVRIN_WARNINGS_AS_ERRORS "Treat the compiler's warnings as errors (CI)" OFF)

set(KOVRIN_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(KOVRIN_WARNINGS_AS_ERRORS)
  list(APPEND KOVRIN_WARNING_FLAGS -Werror)
endif()

function(kovrin_enable_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS
                   "$<$<COMPILE_LANGUAGE:CXX>:${KOVRIN_WARNING_FLAGS}>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kovrin_enable_warnings(${subdir})
  endforeach()
endfunction()
