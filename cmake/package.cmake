# Binary packages of an install (`make package`, or cpack in the build tree):
# a .tar.gz of the installed tree and a Debian package, each holding both
# install components. Another maintainer address: -DCPACK_PACKAGE_CONTACT=...

# The Debian package's dependencies come from dpkg-shlibdeps; without it CPack
# would write a package that depends on nothing, so there is none.
find_program(MODIFREQ_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(MODIFREQ_DPKG_SHLIBDEPS)
if(MODIFREQ_DPKG_SHLIBDEPS)
    set(CPACK_GENERATOR TGZ DEB)
else()
    set(CPACK_GENERATOR TGZ)
    message(STATUS "modifreq: dpkg-shlibdeps not found (apt-get install dpkg-dev): "
                   "the packages are the .tar.gz alone, no .deb")
endif()
set(CPACK_PACKAGE_NAME modifreq)
set(CPACK_PACKAGE_VENDOR "The modifreq developers")
if(NOT DEFINED CPACK_PACKAGE_CONTACT)
    set(CPACK_PACKAGE_CONTACT
        "The modifreq developers <maintainers@users.noreply.c-seed-b20f082f.example>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "edit a test tone in the frequency domain and save it as a WAV file")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "modifreq synthesizes a four-second 440 Hz tone, rewrites its spectrum with its\n"
    "own radix-2 FFT and saves the result as a mono 8-bit PCM WAV file; wavtrace\n"
    "prints the header fields of such a file. The package holds both programs and\n"
    "their C++ libraries (a PCM WAV file record and the FFT) with headers, a CMake\n"
    "package and pkg-config modules.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Each package holds the whole install (cmake/install.cmake), both components.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES OFF)
# Per generator, read when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_generator.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Depends: the packages of the libraries the programs load (the C and C++
# run-time libraries; in a BUILD_SHARED_LIBS build ours are in the package).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
