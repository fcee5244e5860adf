# Installation and packages: the shared library with its SONAME, both public
# headers, pkg-config and CMake package files; the tools add their own rules
# (component "tools"). `make package` turns the components into .deb files.
include(CMakePackageConfigHelpers)

install(TARGETS orbex32 EXPORT Orbex32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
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

# The .pc file finds its prefix from its own place, so a staged or relocated
# install works as well as the configured one.
file(RELATIVE_PATH ORBEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orbex32.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orbex32.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orbex32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The tools, the sample boot files and their firmware scripts.
foreach(tool orbex-acquire orbex-console orbex-decode orbex-aisim orbex-mkboot)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/orbex-acquire.1 ${PROJECT_SOURCE_DIR}/docs/man/orbex-console.1
  ${PROJECT_SOURCE_DIR}/docs/man/orbex-decode.1 ${PROJECT_SOURCE_DIR}/docs/man/orbex-aisim.1
  ${PROJECT_SOURCE_DIR}/docs/man/orbex-mkboot.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
if(DEFINED ORBEX_SIM_BOOT_DIR)
  install(FILES ${ORBEX_SIM_BOOT_DIR}/TARVO8.TP ${ORBEX_SIM_BOOT_DIR}/TARVOM.TP ${ORBEX_SIM_BOOT_DIR}/TARVO.TP
    DESTINATION ${CMAKE_INSTALL_DATADIR}/orbex32/boot COMPONENT tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/firmware/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orbex32/firmware
    COMPONENT tools FILES_MATCHING PATTERN "*.fw")
endif()

# Debian packages: liborbex32-1 (library), liborbex32-dev (headers and build
# files), orbex32-tools (the programs, sample boot files, man pages).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbex32)
set(CPACK_PACKAGE_VENDOR "ORBEX32 for POSIX")
set(CPACK_PACKAGE_CONTACT "ORBEX32 maintainers <orbex32@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library for the Acquisition Interface board")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need liborbex32.so.1 of this very build, which is not installed yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborbex32-1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborbex32-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "liborbex32-1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orbex32-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "liborbex32-1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "liborbex32.so.1, the AI board host library")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Headers, pkg-config and CMake files for liborbex32")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Acquisition runner, engineering console, link decoder and simulated AI")
include(CPack)
