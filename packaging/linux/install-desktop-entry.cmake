# Run by `cmake --install`: writes the desktop entry with Exec naming the program under the prefix
# of this install, and installs it. Set beforehand: TOLVEK_ENTRY_TEMPLATE, TOLVEK_ENTRY_OUT,
# TOLVEK_ENTRY_BUNDLE_ID.
set(program "${CMAKE_INSTALL_PREFIX}/bin/tolvek-desktop")
# Exec quoting: inside double quotes \ " ` $ take a backslash; then the key file's own escape
# doubles every backslash, and % is doubled for the field codes.
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "`" "\\`" program "${program}")
string(REPLACE "$" "\\$" program "${program}")
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix holds a line break: ${CMAKE_INSTALL_PREFIX}")
endif()
set(TOLVEK_DESKTOP_EXEC "\"${program}\"")
set(TOLVEK_BUNDLE_ID "${TOLVEK_ENTRY_BUNDLE_ID}")
configure_file("${TOLVEK_ENTRY_TEMPLATE}" "${TOLVEK_ENTRY_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${TOLVEK_ENTRY_OUT}")
