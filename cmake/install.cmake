# Installs the two libraries with their headers (include/modifreq/), the
# programs, their manual pages, a CMake package (find_package(modifreq),
# targets modifreq::wavdata and modifreq::fourier) and a pkg-config module.
include(CMakePackageConfigHelpers)

set(MODIFREQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/modifreq)

install(TARGETS modifreq_wavdata modifreq_fourier
        EXPORT modifreqTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/modifreq)
install(EXPORT modifreqTargets NAMESPACE modifreq:: DESTINATION ${MODIFREQ_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/modifreqConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/modifreqConfig.cmake
                              INSTALL_DESTINATION ${MODIFREQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/modifreqConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/modifreqConfig.cmake
              ${PROJECT_BINARY_DIR}/modifreqConfigVersion.cmake
        DESTINATION ${MODIFREQ_CMAKE_DIR})

# The module finds the prefix from its own place, so that it stays right for
# `cmake --install --prefix` and for a DESTDIR staging tree.
file(RELATIVE_PATH MODIFREQ_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MODIFREQ_PC_TO_PREFIX "${MODIFREQ_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(MODIFREQ_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(MODIFREQ_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/modifreq.pc.in ${PROJECT_BINARY_DIR}/modifreq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/modifreq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET modifreq AND TARGET wavtrace)
    install(TARGETS modifreq wavtrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/modifreq.1 ${PROJECT_SOURCE_DIR}/docs/man/wavtrace.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
