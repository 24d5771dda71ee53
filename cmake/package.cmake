# Binary packages of an install (`make package`, or cpack in the build tree):
# a .tar.gz of the installed tree and a Debian package, each holding both
# install components. Another maintainer address: -DCPACK_PACKAGE_CONTACT=...
set(CPACK_GENERATOR TGZ DEB)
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
# Everything in the packages goes through the install rules above: none of
# CPack's own source or component splitting.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES OFF)
# Per generator, read when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_generator.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries the programs load (the C and C++ run-time libraries; ours too,
# in a BUILD_SHARED_LIBS build, where the package itself holds them), as
# dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

include(CPack)
