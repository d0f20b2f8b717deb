# Installation and packaging of the toolkit: the CMake package (config, version and exported
# targets), the pkg-config file, the licence, and Debian packages made by CPack, one per
# install component:
#   library      libkovrin<major>: the shared library (a shared build only)
#   development  libkovrin-dev:    headers, static library, link name, CMake package, .pc file
#   tools        kovrin-tools:     the programs (FennowServerTest, kovrin-ping, kovrin-echo,
#                                  kovrin-udpserver), their manual pages and completions,
#                                  the systemd units, the agent's targets file, examples
#   plot         kovrin-plot:      kovrin-plot (Python 3, matplotlib), its page, completion
# The headers, the library and the programs are installed by their own directories.
include(CMakePackageConfigHelpers)

# A library built with libcrypto (KOVRIN_WITH_OPENSSL) asks its static users to link it.
set(KOVRIN_CONFIG_CRYPTO "# This build has no HMAC (built without OpenSSL's libcrypto): nothing more to link.")
set(KOVRIN_PC_REQUIRES_PRIVATE "")
if(KOVRIN_HAVE_OPENSSL)
  string(CONCAT KOVRIN_CONFIG_CRYPTO
         "# The static library calls libcrypto (the HMAC of STAMP's authenticated mode).\n"
         "find_dependency(OpenSSL COMPONENTS Crypto)")
  set(KOVRIN_PC_REQUIRES_PRIVATE "Requires.private: libcrypto")
endif()

set(KOVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kovrin)
set(KOVRIN_MAINTAINER "KOVRIN developers <kovrin-devel@example.org>")
set(KOVRIN_LIBRARY_PACKAGE libkovrin${PROJECT_VERSION_MAJOR})
set(KOVRIN_DEVELOPMENT_PACKAGE libkovrin-dev)
set(KOVRIN_TOOLS_PACKAGE kovrin-tools)
set(KOVRIN_PLOT_PACKAGE kovrin-plot)

install(EXPORT kovrinTargets NAMESPACE kovrin:: FILE kovrinTargets.cmake
        DESTINATION ${KOVRIN_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kovrinConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kovrinConfig.cmake
                              INSTALL_DESTINATION ${KOVRIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovrinConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kovrinConfig.cmake
              ${PROJECT_BINARY_DIR}/kovrinConfigVersion.cmake
        DESTINATION ${KOVRIN_CMAKE_DIR} COMPONENT development)

# pkg-config: with relative install directories the file names its prefix relative to its
# own place (${pcfiledir}); absolute ones are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KOVRIN_PC_PREFIX "")
  set(KOVRIN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KOVRIN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH KOVRIN_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" KOVRIN_PC_PREFIX "${KOVRIN_PC_PREFIX}")
  set(KOVRIN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KOVRIN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kovrin.pc.in ${PROJECT_BINARY_DIR}/kovrin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kovrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The licence, as Debian keeps it: share/doc/<package>/copyright in each package, in the
# machine-readable format with the text of LICENSE (each line indented, empty ones as " .").
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(KOVRIN_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND KOVRIN_LICENSE_TEXT " .\n")
  else()
    string(APPEND KOVRIN_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" KOVRIN_LICENSE_TEXT "${KOVRIN_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
set(KOVRIN_COMPONENTS development tools plot)
if(BUILD_SHARED_LIBS)
  list(PREPEND KOVRIN_COMPONENTS library)
endif()
# The Debian changelog, one entry per release, compressed as Debian keeps it (plain when gzip
# is missing), beside the copyright file of each package.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${PROJECT_BINARY_DIR}/changelog.Debian
               @ONLY)
find_program(KOVRIN_GZIP gzip)
set(KOVRIN_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.Debian)
if(KOVRIN_GZIP)
  set(KOVRIN_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${KOVRIN_CHANGELOG}
                     COMMAND ${KOVRIN_GZIP} -9nc ${PROJECT_BINARY_DIR}/changelog.Debian
                             > ${KOVRIN_CHANGELOG}
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian VERBATIM)
  add_custom_target(kovrin_changelog ALL DEPENDS ${KOVRIN_CHANGELOG})
endif()
# Each package's lintian overrides (cmake/debian/lintian: the tags every package has, then its
# component's own), each with its reason, as share/lintian/overrides/<package>.
foreach(component IN LISTS KOVRIN_COMPONENTS)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${KOVRIN_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KOVRIN_${upper}_PACKAGE}
          COMPONENT ${component})
  set(PACKAGE ${KOVRIN_${upper}_PACKAGE})
  set(overrides ${PROJECT_BINARY_DIR}/lintian/${PACKAGE})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lintian/common.in ${overrides} @ONLY)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${component}.in)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${component}.in
                   ${overrides}.${component} @ONLY)
    file(READ ${overrides}.${component} own)
    file(APPEND ${overrides} "${own}")
  endif()
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${component})
endforeach()
# The README and the reference it links to, in the same places relative to each other.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KOVRIN_TOOLS_PACKAGE} COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KOVRIN_TOOLS_PACKAGE} COMPONENT tools)

# Debian packages, one per component: cpack -G DEB --config <build>/CPackConfig.cmake. The
# library package exists in a shared build (-DBUILD_SHARED_LIBS=ON); the others then depend on
# it at exactly this version, and every package's dependencies on the system's libraries are
# read from its binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovrin)
set(CPACK_PACKAGE_VENDOR "The KOVRIN developers")
set(CPACK_PACKAGE_CONTACT "${KOVRIN_MAINTAINER}")
# CPack puts a summary it was given before every package's description; CPack's own default
# summary it leaves out, so that each description's first line is its package's summary.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KOVRIN_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOVRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Packaged programs and the shared library carry no symbol tables (cmake --install keeps them).
set(CPACK_STRIP_FILES ON)
# The library package declares its library (DEBIAN/shlibs: packages built against it depend
# on this version or later) and has ldconfig run by a trigger, not by maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${KOVRIN_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "UDP networking toolkit for Linux: shared library\n"
    "KOVRIN is a small UDP networking toolkit in C++17: a UDP socket with\n"
    "readiness waits, scatter/gather transfer, host names and address text,\n"
    "per-socket traffic statistics, a thread object and a multi-client server.\n"
    "This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${KOVRIN_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The static library calls libcrypto (STAMP's HMAC): its users link it, from libssl-dev.
if(KOVRIN_HAVE_OPENSSL)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev")
endif()
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "UDP networking toolkit for Linux: development files\n"
    "KOVRIN is a small UDP networking toolkit in C++17. This package holds the\n"
    "headers, the static library, the link name of the shared one, the CMake\n"
    "package (find_package(kovrin)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KOVRIN_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# The shared libraries the programs load are found by dpkg-shlibdeps; besides them, python3
# for kovrin-fleet-sd (a fleet's file_sd file from its hosts). The agent's targets file in
# /etc is the operator's to edit (a conffile).
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/conffiles)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
    "UDP networking toolkit for Linux: reflector, prober and agent, echo servers\n"
    "kovrin-echo, a UDP reflector (echo and STAMP); kovrin-ping, which measures\n"
    "round trips to a reflector and, as an agent, probes many targets and serves\n"
    "them to Prometheus; FennowServerTest, a threaded UDP echo server; and\n"
    "kovrin-udpserver, which runs the toolkit's multi-client server. With their\n"
    "manual pages, bash completions and systemd units (installed, not enabled),\n"
    "the agent's targets file and an example Prometheus configuration.\n"
    "kovrin-plot, which draws kovrin-ping's runs, is in the package kovrin-plot.")

set(CPACK_DEBIAN_PLOT_PACKAGE_NAME ${KOVRIN_PLOT_PACKAGE})
set(CPACK_DEBIAN_PLOT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PLOT_PACKAGE_ARCHITECTURE all)
# A Python 3 script that draws with matplotlib: a host that only reflects needs neither.
set(CPACK_DEBIAN_PLOT_PACKAGE_DEPENDS "python3, python3-matplotlib")
string(CONCAT CPACK_DEBIAN_PLOT_DESCRIPTION
    "UDP networking toolkit for Linux: latency graphs of kovrin-ping's runs\n"
    "kovrin-plot draws kovrin-ping's JSON lines (one run, several, or an agent's\n"
    "log) as a latency graph, one panel per target: the round trips over time,\n"
    "losses and the distribution, as PNG or SVG. It needs Python 3 and matplotlib.")

if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
  set(CPACK_COMPONENT_TOOLS_DEPENDS library)
  # The tools' dependency on the library is the component one above; dpkg-shlibdeps finds the
  # library among the packages being made.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${PROJECT_BINARY_DIR}/toolkit)
endif()
include(CPack)
