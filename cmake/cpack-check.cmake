# Read by cpack before it packages: the Debian packages need the layout of a
# build configured with the prefix /usr (the library in the multiarch
# directory, documents in each package's /usr/share/doc/<package>/, the Python
# package in /usr/lib/python3/dist-packages, where Debian's python3 reads it).
if(NOT CPACK_ORBEX_INSTALL_PREFIX STREQUAL "/usr" OR NOT CPACK_ORBEX_DOCS_PER_PACKAGE)
  message(FATAL_ERROR "The Debian packages are made from a build tree configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr (this one has '${CPACK_ORBEX_INSTALL_PREFIX}', "
    "ORBEX_DOCS_PER_PACKAGE=${CPACK_ORBEX_DOCS_PER_PACKAGE}): use `make package`, "
    "which makes build-package/")
endif()
if(NOT CPACK_ORBEX_PYTHON_INSTALL_DIR STREQUAL "lib/python3/dist-packages")
  message(FATAL_ERROR "python3-orbex32 installs into /usr/lib/python3/dist-packages, where "
    "Debian's python3 reads packages, but this build tree has "
    "ORBEX_PYTHON_INSTALL_DIR=${CPACK_ORBEX_PYTHON_INSTALL_DIR}: use `make package`, "
    "which makes build-package/ with the default")
endif()
