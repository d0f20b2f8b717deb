# kovrin_install_man_pages(<dir> <component> [<page> <its component>]...): installs every
# <dir>/*.1 (roff sources, one per program) to man1 in <component>, or in the component named
# after the page, compressed with gzip -9n as Debian ships manual pages (plain when gzip is
# missing). A page dropped into <dir> is picked up at the next configure.
function(kovrin_install_man_pages dir component)
  set(owners ${ARGN})
  file(GLOB pages CONFIGURE_DEPENDS ${dir}/*.1)
  find_program(KOVRIN_GZIP gzip)
  set(outputs)
  foreach(page IN LISTS pages)
    get_filename_component(name ${page} NAME)
    if(KOVRIN_GZIP)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
      add_custom_command(OUTPUT ${out}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                         COMMAND ${KOVRIN_GZIP} -9nc ${page} > ${out}
                         DEPENDS ${page} VERBATIM)
      list(APPEND outputs ${out})
    else()
      set(out ${page})
    endif()
    set(owner ${component})
    list(FIND owners ${name} at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET owners ${at} owner)
    endif()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${owner})
  endforeach()
  add_custom_target(kovrin_man_pages ALL DEPENDS ${outputs})
endfunction()
