# GoogleTest for the tests: the installed package, or GoogleTest built here from
# the sources in MODIFREQ_GOOGLETEST_SOURCE where no installed one fits the
# target (a cross build, a 32-bit build on a 64-bit system). Debian's
# googletest package puts those sources in /usr/src/googletest.
set(MODIFREQ_GOOGLETEST_SOURCE "" CACHE PATH
    "GoogleTest sources to build the tests with instead of the installed GoogleTest")
if(MODIFREQ_GOOGLETEST_SOURCE)
    set(BUILD_GMOCK OFF CACHE BOOL "Builds the googlemock subproject")
    set(INSTALL_GTEST OFF CACHE BOOL "Enable installation of googletest")
    add_subdirectory(${MODIFREQ_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL)
    # Its warnings are GoogleTest's to fix, not this project's.
    target_compile_options(gtest PRIVATE -w)
    set(GTest_FOUND TRUE)
else()
    find_package(GTest QUIET)
endif()
