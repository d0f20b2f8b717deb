# kovrin_install_systemd_units(<dir> <component>): installs every <dir>/*.service and
# <dir>/*.target to lib/systemd/system under the prefix, in <component>: installed, not
# enabled (see the README). Each unit's ExecStart names its program where this install puts it, the prefix
# being the one given at install time (cmake --install --prefix, or /usr when CPack
# installs), so /usr/lib/systemd/system and /usr/bin in the Debian package. A unit dropped
# into <dir> is picked up at the next configure.
function(kovrin_install_systemd_units dir component)
  file(GLOB units CONFIGURE_DEPENDS ${dir}/*.service ${dir}/*.target)
  foreach(unit_source IN LISTS units)
    get_filename_component(name ${unit_source} NAME)
    set(unit_staged ${CMAKE_CURRENT_BINARY_DIR}/systemd/${name})
    install(CODE "
      file(READ \"${unit_source}\" unit)
      string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\"
             unit \"\${unit}\")
      file(WRITE \"${unit_staged}\" \"\${unit}\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
           FILES \"${unit_staged}\")" COMPONENT ${component})
  endforeach()
endfunction()
