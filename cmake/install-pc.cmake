# Run by `cmake --install` (and by CPack): writes orbex32.pc for the prefix
# being installed into and installs it beside the library.
function(orbex_install_pc template workdir)
  string(REGEX REPLACE "(.)/+$" "\\1" CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(libdir "${ORBEX_PC_LIBDIR}")
  if(IS_ABSOLUTE "${libdir}")
    set(pcdir "${libdir}/pkgconfig")
  else()
    set(pcdir "${CMAKE_INSTALL_PREFIX}/${libdir}/pkgconfig")
    set(libdir "\${prefix}/${libdir}")
  endif()
  set(includedir "${ORBEX_PC_INCLUDEDIR}")
  if(NOT IS_ABSOLUTE "${includedir}")
    set(includedir "\${prefix}/${includedir}")
  endif()
  set(ORBEX_PC_LIBDIR "${libdir}")
  set(ORBEX_PC_INCLUDEDIR "${includedir}")
  configure_file("${template}" "${workdir}/orbex32.pc" @ONLY)
  # file(INSTALL) adds DESTDIR and records the file in install_manifest.txt.
  file(INSTALL DESTINATION "${pcdir}" TYPE FILE FILES "${workdir}/orbex32.pc"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
