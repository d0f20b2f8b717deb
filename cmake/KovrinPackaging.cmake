# Installation and packaging of the toolkit: the CMake package (config, version and exported
# targets), the pkg-config file, and a Debian package made by CPack. The headers, the library
# and the programs are installed by their own directories.
include(CMakePackageConfigHelpers)

set(KOVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kovrin)

install(EXPORT kovrinTargets NAMESPACE kovrin:: FILE kovrinTargets.cmake
        DESTINATION ${KOVRIN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kovrinConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kovrinConfig.cmake
                              INSTALL_DESTINATION ${KOVRIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovrinConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kovrinConfig.cmake
              ${PROJECT_BINARY_DIR}/kovrinConfigVersion.cmake
        DESTINATION ${KOVRIN_CMAKE_DIR})

# pkg-config: with relative install directories the file names its prefix relative to its
# own place (${pcfiledir}); absolute ones are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KOVRIN_PC_PREFIX "")
  set(KOVRIN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KOVRIN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/kovrin")
else()
  file(RELATIVE_PATH KOVRIN_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" KOVRIN_PC_PREFIX "${KOVRIN_PC_PREFIX}")
  set(KOVRIN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KOVRIN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/kovrin")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kovrin.pc.in ${PROJECT_BINARY_DIR}/kovrin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kovrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A Debian package of everything installed above: cpack -G DEB (or the target "package").
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovrin)
set(CPACK_PACKAGE_VENDOR "KOVRIN developers")
set(CPACK_PACKAGE_CONTACT "KOVRIN developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The package's run-time dependencies of the programs, read from them by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
