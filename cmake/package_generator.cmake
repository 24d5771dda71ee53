# Read by cpack for each package it makes. The packages are installs staged
# with DESTDIR, as a distribution's are, so that the pkg-config modules name the
# prefix the files are for: /usr for the Debian package (the DEB generator's
# own way), CMAKE_INSTALL_PREFIX (/usr/local unless chosen) for the archive,
# whose paths start there (usr/local/bin/modifreq, to unpack in /).
if(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
