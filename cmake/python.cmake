# The Python package orbex32 (python/orbex32), component "python", packaged
# as python3-orbex32 by cmake/install.cmake, which includes this file before
# include(CPack). The modules go to lib/python3/dist-packages, where Debian's
# python3 finds them under /usr, with a dist-info that names the package's
# version and its pytest11 entry point, so that pytest loads
# orbex32.pytest_plugin by itself. Only the sources are installed: Debian's
# python3 byte-compiles them when the package is configured (the postinst and
# prerm below), so no compiled file of this build's
# interpreter lands in a package meant for every python3.
set(ORBEX_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the Python package orbex32 is installed, relative to the prefix (Debian's python3 reads lib/python3/dist-packages under /usr)")
set(ORBEX_PYTHON_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../python)

install(DIRECTORY ${ORBEX_PYTHON_SOURCE}/orbex32 DESTINATION ${ORBEX_PYTHON_INSTALL_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

set(ORBEX_PYTHON_DIST_INFO ${CMAKE_CURRENT_BINARY_DIR}/python/orbex32-${PROJECT_VERSION}.dist-info)
configure_file(${CMAKE_CURRENT_LIST_DIR}/python/METADATA.in ${ORBEX_PYTHON_DIST_INFO}/METADATA @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/python/entry_points.txt ${ORBEX_PYTHON_DIST_INFO}/entry_points.txt COPYONLY)
file(WRITE ${ORBEX_PYTHON_DIST_INFO}/top_level.txt "orbex32\n")
# No RECORD: pip leaves a distribution without one alone (it will not
# uninstall or overwrite what the package manager installed).
file(WRITE ${ORBEX_PYTHON_DIST_INFO}/INSTALLER "cmake\n")
install(DIRECTORY ${ORBEX_PYTHON_DIST_INFO} DESTINATION ${ORBEX_PYTHON_INSTALL_DIR} COMPONENT python)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${ORBEX_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# The modules load liborbex32.so.1 by its soname (ctypes) and call the C
# interface of this version, which any later 1.x keeps: the same ">= upstream
# version" that the library's shlibs gives the programs linked with it.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), ${ORBEX_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
# orbex32.AiSim runs orbex-aisim, and sample_firmware() finds the sample
# scripts in /usr/share/orbex32/firmware; the pytest plugin needs pytest.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest, ${ORBEX_DEB_TOOLS} (>= ${PROJECT_VERSION})")
# The maintainer scripts that byte-compile the modules when the package is
# configured and remove the compiled files before it goes, as Debian's Python
# packages do (py3compile and py3clean come with python3). CPack takes each
# control file by its name, so they are written as postinst and prerm.
set(ORBEX_PYTHON_MODULES_DIR ${CMAKE_INSTALL_PREFIX}/${ORBEX_PYTHON_INSTALL_DIR}/orbex32)
foreach(script postinst prerm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${ORBEX_DEB_PYTHON}.${script}.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/${ORBEX_DEB_PYTHON}/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/${ORBEX_DEB_PYTHON}/${script})
endforeach()
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python interface to the ORBEX32 AI board host library
orbex32 is liborbex32, the host library of the Acquisition Interface (AI)
board of a mass spectrometer, from Python 3: pure Python on ctypes, with no
compiled extension. A Link starts the library and runs its message loop on
a thread of its own; commands and their results, the engineering console,
the error and trace logs and the library's events come through it. It
builds firmware for the simulated AI and serves a board with orbex-aisim.
.
The pytest plugin orbex32.pytest_plugin, registered by entry point, gives
each test a started simulated board (the ai_board fixture) and fails the
test on the board's mismatches and unexpected error-log lines.")
