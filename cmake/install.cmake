# Installs the two libraries with their headers (include/modifreq/), the
# programs, their manual pages, a CMake package (find_package(modifreq), with
# components wavdata and fourier: targets modifreq::wavdata and
# modifreq::fourier) and pkg-config modules: modifreq_wavdata,
# modifreq_fourier, and modifreq for both.
include(CMakePackageConfigHelpers)

set(MODIFREQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/modifreq)
set(MODIFREQ_COMPONENTS wavdata fourier)

# One export set per component, so that a user who asks for one gets only its target.
foreach(component IN LISTS MODIFREQ_COMPONENTS)
    install(TARGETS modifreq_${component}
            EXPORT modifreq_${component}Targets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/modifreq)
    install(EXPORT modifreq_${component}Targets NAMESPACE modifreq::
            DESTINATION ${MODIFREQ_CMAKE_DIR})
endforeach()

string(REPLACE ";" " " MODIFREQ_COMPONENTS_TEXT "${MODIFREQ_COMPONENTS}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/modifreqConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/modifreqConfig.cmake
                              INSTALL_DESTINATION ${MODIFREQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/modifreqConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/modifreqConfig.cmake
              ${PROJECT_BINARY_DIR}/modifreqConfigVersion.cmake
        DESTINATION ${MODIFREQ_CMAKE_DIR})

# The pkg-config modules name the prefix the install goes to, which
# `cmake --install --prefix` may choose only then: they are written in two
# steps, everything but the prefix now, the prefix at install time (straight
# into the destination, so that installs from one build tree at once do not
# meet). An absolute prefix lets
# pkg-config drop the system directories (nothing but -l flags for a /usr
# install); DESTDIR staging keeps the final prefix, as packages need; a tree
# moved after its install is found with `pkg-config --define-prefix`.
set(MODIFREQ_PC_PREFIX "@MODIFREQ_PC_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(MODIFREQ_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(MODIFREQ_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
set(pc_stage ${PROJECT_BINARY_DIR}/pkgconfig)
set(modules modifreq)
configure_file(${CMAKE_CURRENT_LIST_DIR}/modifreq.pc.in ${pc_stage}/modifreq.pc.in @ONLY)
foreach(component IN LISTS MODIFREQ_COMPONENTS)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/modifreq_${component}.pc.in
                   ${pc_stage}/modifreq_${component}.pc.in @ONLY)
    list(APPEND modules modifreq_${component})
endforeach()
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
    set(pc_destination "\${MODIFREQ_PC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
    get_filename_component(MODIFREQ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    foreach(module ${modules})
        file(READ \"${pc_stage}/\${module}.pc.in\" content)
        string(CONFIGURE \"\${content}\" content @ONLY)
        set(file \"${pc_destination}/\${module}.pc\")
        message(STATUS \"Installing: \$ENV{DESTDIR}\${file}\")
        file(WRITE \"\$ENV{DESTDIR}\${file}\" \"\${content}\")
        # Readable by all whatever the installer's umask, as install(FILES) makes them.
        file(CHMOD \"\$ENV{DESTDIR}\${file}\"
             PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
    endforeach()
")

if(TARGET modifreq AND TARGET wavtrace)
    install(TARGETS modifreq wavtrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/modifreq.1 ${PROJECT_SOURCE_DIR}/docs/man/wavtrace.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
