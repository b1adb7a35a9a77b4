# Writes the desktop entry at install time, so Exec names the program where this
# install puts it (the prefix given to `cmake --install --prefix` included).
set(bindir "${CMAKE_INSTALL_PREFIX}/${VORN_INSTALL_BINDIR}")
if(IS_ABSOLUTE "${VORN_INSTALL_BINDIR}")
  set(bindir "${VORN_INSTALL_BINDIR}")
endif()
set(program "${bindir}/vorn")

# Exec is a command line, not a path: a path with a space or another reserved character is
# one argument only inside double quotes, where " ` $ and \ take a backslash; then the
# entry's own string escaping doubles every backslash, and a % is written as %%.
set(VORN_EXEC "${program}")
if(program MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" VORN_EXEC "${VORN_EXEC}")
  string(REPLACE "\"" "\\\"" VORN_EXEC "${VORN_EXEC}")
  string(REPLACE "`" "\\`" VORN_EXEC "${VORN_EXEC}")
  string(REPLACE "$" "\\$" VORN_EXEC "${VORN_EXEC}")
  set(VORN_EXEC "\"${VORN_EXEC}\"")
  string(REPLACE "\\" "\\\\" VORN_EXEC "${VORN_EXEC}")
endif()
string(REPLACE "%" "%%" VORN_EXEC "${VORN_EXEC}")
configure_file("${VORN_DESKTOP_IN}" "${VORN_DESKTOP_OUT}" @ONLY)
