# The Python package orbex32 (python/orbex32) for the Debian package
# python3-orbex32: the modules in lib/python3/dist-packages, where Debian's
# python3 finds them, with a dist-info that names the package's version and
# its pytest11 entry point, so that pytest loads orbex32.pytest_plugin by itself.
# Component "python". To make the package: include this file before
# include(CPack) and add "python" to CPACK_COMPONENTS_ALL.
set(ORBEX_PYTHON_DIR lib/python3/dist-packages)
set(ORBEX_PYTHON_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../python)

install(DIRECTORY ${ORBEX_PYTHON_SOURCE}/orbex32 DESTINATION ${ORBEX_PYTHON_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

set(ORBEX_PYTHON_DIST_INFO ${CMAKE_CURRENT_BINARY_DIR}/python/orbex32-${PROJECT_VERSION}.dist-info)
configure_file(${CMAKE_CURRENT_LIST_DIR}/python/METADATA.in ${ORBEX_PYTHON_DIST_INFO}/METADATA @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/python/entry_points.txt ${ORBEX_PYTHON_DIST_INFO}/entry_points.txt COPYONLY)
file(WRITE ${ORBEX_PYTHON_DIST_INFO}/top_level.txt "orbex32\n")
file(WRITE ${ORBEX_PYTHON_DIST_INFO}/INSTALLER "cmake\n")
install(DIRECTORY ${ORBEX_PYTHON_DIST_INFO} DESTINATION ${ORBEX_PYTHON_DIR} COMPONENT python)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orbex32)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), liborbex32-1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest, orbex32-tools (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "The orbex32 Python package: links to the AI board, commands, console, logs and pytest fixtures, on liborbex32")
