# kovrin_header_check(<target> <library> <header>...): an object library, built only on
# request (cmake --build <dir> --target <target>), with one source per public header that
# includes it twice and nothing else. It shows that each header compiles on its own, with
# the library's include path and the project's warnings, and that its include guard works.
function(kovrin_header_check target library)
  set(sources)
  set(dirs)
  foreach(header IN LISTS ARGN)
    get_filename_component(dir ${header} DIRECTORY)
    list(APPEND dirs ${dir})
    get_filename_component(name ${header} NAME)
    get_filename_component(stem ${header} NAME_WE)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source}
         CONTENT "// Generated: ${name} compiles on its own.\n#include \"${name}\"\n#include \"${name}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${sources})
  list(REMOVE_DUPLICATES dirs)
  target_include_directories(${target} PRIVATE ${dirs})
  target_link_libraries(${target} PRIVATE ${library})
endfunction()
