# Included by the install script: writes the systemd unit with the paths of
# this install run and installs it. The prefix is only known now (it differs
# between `cmake --install --prefix ...` and cpack), so the unit cannot be
# written at configure time.
#
# Expects TALVORO_UNIT_TEMPLATE, TALVORO_UNIT_WORK_DIR, TALVORO_UNIT_DIR and
# TALVORO_BINDIR, TALVORO_LIBEXECDIR, TALVORO_DOCDIR (each relative to the
# prefix or absolute).
foreach(dir BINDIR LIBEXECDIR DOCDIR UNIT_DIR)
  if(NOT IS_ABSOLUTE "${TALVORO_${dir}}")
    set(TALVORO_${dir} "${CMAKE_INSTALL_PREFIX}/${TALVORO_${dir}}")
  endif()
endforeach()

# One rendering per destination, so that installs into different places from
# the same build tree (a test and cpack at once) never share the file.
string(MD5 destination_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(unit_file "${TALVORO_UNIT_WORK_DIR}/${destination_key}/talvoro-node.service")
configure_file("${TALVORO_UNIT_TEMPLATE}" "${unit_file}" @ONLY)
file(INSTALL DESTINATION "${TALVORO_UNIT_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${unit_file}")
