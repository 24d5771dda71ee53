# Installs the two libraries with their headers (include/modifreq/), the
# programs, their manual pages, a CMake package (find_package(modifreq), with
# components wavdata and fourier: targets modifreq::wavdata and
# modifreq::fourier), pkg-config modules (modifreq_wavdata, modifreq_fourier,
# and modifreq for both) and LICENSE, README.md and CHANGELOG.md in the
# documentation directory. Two install components (`cmake --install
# --component`): Runtime, what running the programs needs (the programs, their
# manual pages, shared libraries, the documents), and Development, what
# building against the libraries needs (headers, static archives, the
# libraries' link names, the CMake package and the pkg-config modules).
include(CMakePackageConfigHelpers)

set(MODIFREQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/modifreq)
set(MODIFREQ_COMPONENTS wavdata fourier)

# One export set per component, so that a user who asks for one gets only its target.
foreach(component IN LISTS MODIFREQ_COMPONENTS)
    install(TARGETS modifreq_${component}
            EXPORT modifreq_${component}Targets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                    NAMELINK_COMPONENT Development
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
            PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/modifreq COMPONENT Development)
    install(EXPORT modifreq_${component}Targets NAMESPACE modifreq::
            DESTINATION ${MODIFREQ_CMAKE_DIR} COMPONENT Development)
endforeach()

string(REPLACE ";" " " MODIFREQ_COMPONENTS_TEXT "${MODIFREQ_COMPONENTS}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/modifreqConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/modifreqConfig.cmake
                              INSTALL_DESTINATION ${MODIFREQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/modifreqConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/modifreqConfig.cmake
              ${PROJECT_BINARY_DIR}/modifreqConfigVersion.cmake
        DESTINATION ${MODIFREQ_CMAKE_DIR} COMPONENT Development)

# The pkg-config modules name the prefix the install goes to, which
# `cmake --install --prefix` may choose only then, and the libraries of the
# configuration installed (the Debug postfix): they are written in two steps,
# everything but those now, those at install time (straight into the
# destination, so that installs from one build tree at once do not meet). An
# absolute prefix lets pkg-config drop the system directories (nothing but -l
# flags for a /usr install); DESTDIR staging keeps the final prefix, as
# packages need; a tree moved after its install is found with
# `pkg-config --define-prefix`. pkg-config knows no configurations, and its
# users expect the optimized libraries: a Debug install leaves in place a
# module that names them (another configuration's install), and writes its
# own only where there is none.
set(MODIFREQ_PC_PREFIX "@MODIFREQ_PC_PREFIX@")
set(MODIFREQ_PC_LIBRARY "@MODIFREQ_PC_LIBRARY@")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(MODIFREQ_PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(MODIFREQ_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
set(pc_stage ${PROJECT_BINARY_DIR}/pkgconfig)
# module:library, the library empty for the module that only requires the others.
set(modules modifreq:)
configure_file(${CMAKE_CURRENT_LIST_DIR}/modifreq.pc.in ${pc_stage}/modifreq.pc.in @ONLY)
foreach(component IN LISTS MODIFREQ_COMPONENTS)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/modifreq_${component}.pc.in
                   ${pc_stage}/modifreq_${component}.pc.in @ONLY)
    list(APPEND modules modifreq_${component}:$<TARGET_FILE_BASE_NAME:modifreq_${component}>)
endforeach()
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
    set(pc_destination "\${MODIFREQ_PC_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
    get_filename_component(MODIFREQ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    foreach(entry ${modules})
        string(REGEX REPLACE \":.*\" \"\" module \"\${entry}\")
        string(REGEX REPLACE \"^[^:]*:\" \"\" MODIFREQ_PC_LIBRARY \"\${entry}\")
        set(file \"${pc_destination}/\${module}.pc\")
        if(NOT MODIFREQ_PC_LIBRARY STREQUAL \"\" AND NOT MODIFREQ_PC_LIBRARY STREQUAL module
           AND EXISTS \"\$ENV{DESTDIR}\${file}\")
            file(READ \"\$ENV{DESTDIR}\${file}\" existing)
            if(existing MATCHES \"-l\${module}\\n\")
                message(STATUS \"Kept (it names the libraries without postfix): \$ENV{DESTDIR}\${file}\")
                continue()
            endif()
        endif()
        file(READ \"${pc_stage}/\${module}.pc.in\" content)
        string(CONFIGURE \"\${content}\" content @ONLY)
        message(STATUS \"Installing: \$ENV{DESTDIR}\${file}\")
        file(WRITE \"\$ENV{DESTDIR}\${file}\" \"\${content}\")
        # Readable by all whatever the installer's umask, as install(FILES) makes them.
        file(CHMOD \"\$ENV{DESTDIR}\${file}\"
             PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
    endforeach()
" COMPONENT Development)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

if(TARGET modifreq AND TARGET wavtrace)
    install(TARGETS modifreq wavtrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/modifreq.1 ${PROJECT_SOURCE_DIR}/docs/man/wavtrace.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()
