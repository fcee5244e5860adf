# Installation and packages: the shared library with its SONAME, the public
# headers, pkg-config and CMake package files, the tools with their manual
# pages, the sample boot files and the documents. Every path comes from
# GNUInstallDirs, so the library lands in lib/x86_64-linux-gnu when the prefix
# is /usr on Debian and in lib otherwise; the Python package orbex32 goes to
# lib/python3/dist-packages (cmake/python.cmake). `make package` turns the
# four components (runtime, development, tools, python) into .deb files; see
# docs/packaging.md.
include(CMakePackageConfigHelpers)

# Directories whose libraries the dynamic loader finds by itself (with
# ldconfig for /usr/local): tools installed under these prefixes carry no
# runpath, as Debian wants. Under any other prefix they carry $ORIGIN/../<libdir>,
# so that PREFIX/bin/orbex-acquire finds PREFIX/<libdir>/liborbex32.so.1
# wherever the tree is put.
set(ORBEX_SYSTEM_PREFIXES "/usr;/usr/local" CACHE STRING
  "Install prefixes whose tools get no runpath (the loader finds the library there)")

# Debian keeps each package's documents in /usr/share/doc/<package>/, beside
# its copyright and changelog.Debian.gz; any other install puts them all in
# CMAKE_INSTALL_DOCDIR (share/doc/orbex32).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(orbex_per_package_docs_default ON)
else()
  set(orbex_per_package_docs_default OFF)
endif()
option(ORBEX_DOCS_PER_PACKAGE
  "Install documents, copyright and changelog in each Debian package's share/doc/<package>"
  ${orbex_per_package_docs_default})

set(ORBEX_DEB_RUNTIME liborbex32-1)
set(ORBEX_DEB_DEVELOPMENT liborbex32-dev)
set(ORBEX_DEB_TOOLS orbex32-tools)
set(ORBEX_DEB_PYTHON python3-orbex32)
set(ORBEX_COMPONENTS runtime development tools python)
foreach(component ${ORBEX_COMPONENTS})
  string(TOUPPER ${component} upper)
  if(ORBEX_DOCS_PER_PACKAGE)
    set(ORBEX_DOCDIR_${component} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORBEX_DEB_${upper}})
  else()
    set(ORBEX_DOCDIR_${component} ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

# The library: a shared object is not a program, so it is installed without
# the execute bits (Debian's rule for libraries).
install(TARGETS orbex32 EXPORT Orbex32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orbex32.h ${PROJECT_SOURCE_DIR}/include/orbex_host.h
  ${PROJECT_SOURCE_DIR}/include/orbex_simulator.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(ORBEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orbex32)
install(EXPORT Orbex32Targets NAMESPACE Orbex32:: DESTINATION ${ORBEX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/Orbex32Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/Orbex32Config.cmake INSTALL_DESTINATION ${ORBEX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/Orbex32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Orbex32Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/Orbex32ConfigVersion.cmake
  DESTINATION ${ORBEX_CMAKE_DIR} COMPONENT development)

# The .pc file names the install prefix itself (prefix=/usr for the packages),
# so that pkg-config leaves out the system directories. It is written when
# installing, not when configuring, so that `cmake --install --prefix P` gets
# prefix=P; with DESTDIR it is the final prefix, without the staging root.
install(CODE "
  set(ORBEX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ORBEX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-pc.cmake\")
  orbex_install_pc(\"${CMAKE_CURRENT_LIST_DIR}/orbex32.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/pc-install\")
  " COMPONENT development)

# The tools, the sample boot files and their firmware scripts.
install(CODE "set(ORBEX_SYSTEM_PREFIXES_AT_INSTALL \"${ORBEX_SYSTEM_PREFIXES}\")" COMPONENT tools)
file(RELATIVE_PATH ORBEX_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool orbex-acquire orbex-console orbex-decode orbex-aisim orbex-mkboot)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${ORBEX_BIN_TO_LIB}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # The prefix is known only now (cmake --install --prefix, CPack's /usr).
    install(CODE "
      set(orbex_tool \"${CMAKE_INSTALL_BINDIR}/${tool}\")
      if(NOT IS_ABSOLUTE \"\${orbex_tool}\")
        set(orbex_tool \"\${CMAKE_INSTALL_PREFIX}/\${orbex_tool}\")
      endif()
      string(REGEX REPLACE \"/+$\" \"\" orbex_prefix \"\${CMAKE_INSTALL_PREFIX}\")
      list(FIND ORBEX_SYSTEM_PREFIXES_AT_INSTALL \"\${orbex_prefix}\" orbex_system)
      if(orbex_system GREATER -1)
        file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${orbex_tool}\")
      endif()
      " COMPONENT tools)
  endif()
endforeach()

# The link's Wireshark dissector, where Debian's Wireshark and tshark look for Lua plugins
# (tshark -G folders: lib/<multiarch>/wireshark/plugins under /usr); docs/capture.md.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/orbex32.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)

# Manual pages, compressed as Debian wants them (gzip -9n: best compression,
# no name or time stamp, so that the same page gives the same bytes).
set(ORBEX_MAN_PAGES orbex-acquire orbex-console orbex-decode orbex-aisim orbex-mkboot)
set(man_outputs)
foreach(page ${ORBEX_MAN_PAGES})
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Manual page ${page}.1.gz"
    VERBATIM)
  list(APPEND man_outputs ${copy}.gz)
endforeach()
add_custom_target(orbex_man_pages ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

if(DEFINED ORBEX_SIM_BOOT_DIR)
  install(FILES ${ORBEX_SIM_BOOT_DIR}/TARVO8.TP ${ORBEX_SIM_BOOT_DIR}/TARVOM.TP ${ORBEX_SIM_BOOT_DIR}/TARVO.TP
    DESTINATION ${CMAKE_INSTALL_DATADIR}/orbex32/boot COMPONENT tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/firmware/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orbex32/firmware
    COMPONENT tools FILES_MATCHING PATTERN "*.fw")
endif()

# The documents: the guides (docs/*.md) and, once `make docs` has built it into
# this build tree's docs/html, the API reference, all with the development
# files, since they are one linked set about the library and its tools.
file(GLOB ORBEX_GUIDES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${ORBEX_GUIDES} DESTINATION ${ORBEX_DOCDIR_development} COMPONENT development)
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html DESTINATION ${ORBEX_DOCDIR_development}
  COMPONENT development OPTIONAL)

# Each Debian package's copyright (machine-readable, DEP-5) and
# changelog.Debian.gz, in its own share/doc/<package>/.
# The Maintainer field: -DORBEX_MAINTAINER="Name <address>", else Debian's
# DEBFULLNAME and DEBEMAIL from the environment (as dch uses them), else the
# project's placeholder in the reserved example.org domain.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(orbex_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(orbex_maintainer_default "ORBEX32 for POSIX maintainers <maintainers@orbex32.example.org>")
endif()
set(ORBEX_MAINTAINER "${orbex_maintainer_default}" CACHE STRING
  "The Maintainer of the Debian packages, as 'Name <address>'")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(ORBEX_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(ORBEX_DOCS_PER_PACKAGE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
    COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian
    COMMENT "changelog.Debian.gz for the packages"
    VERBATIM)
  add_custom_target(orbex_debian_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz)
  foreach(component ${ORBEX_COMPONENTS})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
      DESTINATION ${ORBEX_DOCDIR_${component}} COMPONENT ${component})
  endforeach()
endif()

# Lintian's overrides, each with its reason in the file.
foreach(component ${ORBEX_COMPONENTS})
  string(TOUPPER ${component} upper)
  set(package ${ORBEX_DEB_${upper}})
  set(overrides ${CMAKE_CURRENT_LIST_DIR}/debian/${package}.lintian-overrides)
  if(ORBEX_DOCS_PER_PACKAGE AND EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

# Debian packages: liborbex32-1 (library), liborbex32-dev (headers, build
# files, documents), orbex32-tools (the programs, sample boot files, manual
# pages), the first and third each with its -dbgsym package of debug symbols;
# and python3-orbex32 (the Python package, architecture all), whose own
# settings are in cmake/python.cmake.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbex32)
set(CPACK_PACKAGE_VENDOR "ORBEX32 for POSIX")
set(CPACK_PACKAGE_CONTACT "${ORBEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORBEX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ORBEX_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Directories the packages make are rwxr-xr-x whatever the umask, and the
# control files (md5sums, shlibs, triggers) get the modes dpkg gives them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries, their debug symbols in <package>-dbgsym (.ddeb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need liborbex32.so.1 of this very build, which is not installed yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# An application built against 1.0.0 runs with any later 1.x: shlibs says
# liborbex32-1 (>= 1.0.0).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORBEX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ORBEX_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ORBEX_DEB_RUNTIME} (= ${ORBEX_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ORBEX_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ORBEX_DEB_RUNTIME} (= ${ORBEX_DEB_VERSION})")
# A summary line, then the long description, for each package. (No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before every one.)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "host library for the ORBEX32 Acquisition Interface board
liborbex32 is the library through which a mass-spectrometer data system
talks to its Acquisition Interface (AI) board: start-up and boot download,
the link protocol with its channels and checksums, the file, kernel and
console services the board asks of the host, and the command queue with
its time-outs and window messages. A simulated AI board is built in as the
default device; a real board or another process is reached through a
device server.
.
This package contains the shared library liborbex32.so.1.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files for the ORBEX32 AI board host library
liborbex32 is the library through which a mass-spectrometer data system
talks to its Acquisition Interface (AI) board.
.
This package contains the C headers (orbex32.h, orbex_host.h,
orbex_simulator.h), the pkg-config file, the CMake package
(find_package(Orbex32)) and the guides to the library and its tools.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "acquisition runner, console and link tools for the ORBEX32 AI board
Programs built on liborbex32 for the Acquisition Interface (AI) board of a
mass spectrometer:
 orbex-acquire  boots the AI and follows an acquisition;
 orbex-console  the board's engineering console on a terminal;
 orbex-decode   prints a recorded link capture packet by packet;
 orbex-aisim    the simulated AI as a device server;
 orbex-mkboot   builds boot images for the simulated AI.
The sample boot files and firmware scripts of the simulated AI are
included, so that every program runs without hardware.")
# python3-orbex32: the Python package's install rules and its package.
include(${CMAKE_CURRENT_LIST_DIR}/python.cmake)
# cpack refuses a build tree that would give packages of the wrong layout.
set(CPACK_ORBEX_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_ORBEX_DOCS_PER_PACKAGE ${ORBEX_DOCS_PER_PACKAGE})
set(CPACK_ORBEX_PYTHON_INSTALL_DIR ${ORBEX_PYTHON_INSTALL_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-check.cmake)
include(CPack)
