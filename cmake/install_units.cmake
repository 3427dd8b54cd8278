# Installs the systemd units of contrib/ with the path the program was really
# installed to: the units as shipped name /usr/bin/mailstor (a distribution's
# package), while `cmake --install` puts it under its own prefix, /usr/local
# unless told otherwise. Runs at install time, so --prefix and DESTDIR count.
set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(program "${CMAKE_INSTALL_PREFIX}/${MAILSTOR_BINDIR}/mailstor")
file(GLOB units "${MAILSTOR_CONTRIB}/*.service")
file(MAKE_DIRECTORY "${unit_dir}")
foreach(unit ${units})
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "/usr/bin/mailstor " "${program} " text "${text}")
  message(STATUS "Installing: ${unit_dir}/${name}")
  file(WRITE "${unit_dir}/${name}" "${text}")
endforeach()
