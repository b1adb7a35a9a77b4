# Writes the desktop entry at install time, so Exec names the program where this
# install puts it (the prefix given to `cmake --install --prefix` included).
set(bindir "${CMAKE_INSTALL_PREFIX}/${VORN_INSTALL_BINDIR}")
if(IS_ABSOLUTE "${VORN_INSTALL_BINDIR}")
  set(bindir "${VORN_INSTALL_BINDIR}")
endif()
set(VORN_EXEC "${bindir}/vorn")
configure_file("${VORN_DESKTOP_IN}" "${VORN_DESKTOP_OUT}" @ONLY)
