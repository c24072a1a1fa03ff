# What an installation holds besides the targets' own install rules (the library, its header and the
# drivers): the CMake package and pkg-config files, the tools with their manual pages, the documents; and the
# packages CPack makes of it: Debian packages on Linux, a zip archive on Windows.
# Included at the end of the top-level CMakeLists.txt, once every target exists.
include(CMakePackageConfigHelpers)

set(NEMBRA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(NEMBRA_PACKAGE_CONTACT "The nembra developers <nembra@example.org>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")

# CMake package: find_package(nembra 1.0) gives nembra::nembra. Any 1.x satisfies a request for 1.0.
set(nembra_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nembra)
install(EXPORT nembra-targets NAMESPACE nembra:: DESTINATION ${nembra_config_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/nembra-config.cmake.in
                              ${NEMBRA_PACKAGING_DIR}/nembra-config.cmake
                              INSTALL_DESTINATION ${nembra_config_dir} PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${NEMBRA_PACKAGING_DIR}/nembra-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${NEMBRA_PACKAGING_DIR}/nembra-config.cmake ${NEMBRA_PACKAGING_DIR}/nembra-config-version.cmake
        DESTINATION ${nembra_config_dir} COMPONENT development)

# pkg-config: written when installing, since the prefix is known only then (cmake --install --prefix, or
# /usr in the Debian packages).
if(NOT WIN32)
    install(CODE "
        set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
        set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
        set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
        set(version \"${PROJECT_VERSION}\")
        configure_file(\"${PROJECT_SOURCE_DIR}/packaging/nembra.pc.in\" \"${NEMBRA_PACKAGING_DIR}/nembra.pc\" @ONLY)
        " COMPONENT development)
    install(FILES ${NEMBRA_PACKAGING_DIR}/nembra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
            COMPONENT development)
endif()

# The tools: every executable target named nembra-* of tools/ (and its subfolders), each with a manual page
# made by help2man from its --help and --version. Installed tools find the library in the installation.
function(nembra_collect_targets folder out)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    foreach(subfolder ${subfolders})
        nembra_collect_targets(${subfolder} more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()
nembra_collect_targets(${PROJECT_SOURCE_DIR}/tools tool_dir_targets)
set(nembra_tools "")
foreach(target ${tool_dir_targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "^nembra-")
        list(APPEND nembra_tools ${target})
    endif()
endforeach()
find_program(NEMBRA_HELP2MAN help2man)
find_program(NEMBRA_GZIP gzip)
set(nembra_man_pages "")
foreach(tool ${nembra_tools})
    if(NOT WIN32)
        set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # Not in a sanitizer build, whose programs may need a special environment to run (the thread sanitizer's
    # fixed address-space layout).
    if(NOT WIN32 AND NOT NEMBRA_SANITIZE AND NEMBRA_HELP2MAN AND NEMBRA_GZIP)
        set(page ${CMAKE_BINARY_DIR}/man/${tool}.1.gz)
        add_custom_command(OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DHELP2MAN=${NEMBRA_HELP2MAN}
                    -DGZIP=${NEMBRA_GZIP} -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
            DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
            COMMENT "Manual page of ${tool}" VERBATIM)
        list(APPEND nembra_man_pages ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endif()
endforeach()
if(nembra_man_pages)
    add_custom_target(nembra_man_pages ALL DEPENDS ${nembra_man_pages})
elseif(NOT WIN32 AND NOT NEMBRA_SANITIZE)
    message(STATUS "help2man or gzip not found: the tools are installed without manual pages")
endif()

# Documents. Each Debian package carries the copyright and a changelog in Debian's format, made from
# CHANGELOG.md.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT documentation)
nembra_install_docs(COMPONENT development FILES ${PROJECT_SOURCE_DIR}/README.md)
if(NOT WIN32)
    include(${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake)
    nembra_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md "${NEMBRA_PACKAGE_CONTACT}"
                            ${NEMBRA_PACKAGING_DIR}/changelog.gz)
    foreach(component runtime development tools)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${NEMBRA_PACKAGING_DIR}/changelog.gz
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NEMBRA_PACKAGE_${component}}
                COMPONENT ${component} EXCLUDE_FROM_ALL)
    endforeach()
endif()

# CPack: cpack --config <build>/CPackConfig.cmake makes the packages into <build>/packages.
set(CPACK_PACKAGE_NAME nembra)
set(CPACK_PACKAGE_VENDOR "The nembra developers")
set(CPACK_PACKAGE_CONTACT "${NEMBRA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME nembra-${PROJECT_VERSION}-windows-x64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime development tools)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
    else()
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    endif()
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Dependencies on system libraries are computed from the binaries; the tools' need of the library
    # itself is stated below (dpkg-shlibdeps finds it in the build but no package that holds it).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)
    set(runtime_package ${NEMBRA_PACKAGE_runtime})

    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
        "SAE J1939 network stack over a CAN interface
nembra gives applications a J1939 network stack on a CAN interface: they
open J1939 channels, claim source addresses and send and receive messages
of up to 1785 bytes (transport protocol BAM and RTS/CTS), by polling or
through callbacks, from one or several processes.
.
This package holds the shared library, which loads the CAN interface's
driver library at run time, and two drivers of its own: a virtual CAN bus
in shared memory and a driver on Linux SocketCAN. They are selected with
the environment variable NEMBRA_DRIVER_LIBRARY.")

    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${NEMBRA_PACKAGE_development})
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${runtime_package} (= ${PROJECT_VERSION})")
    set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
        "SAE J1939 network stack over a CAN interface (development files)
nembra gives applications a J1939 network stack on a CAN interface through
a plain C interface.
.
This package holds the C header, the CMake package (find_package(nembra)),
the pkg-config file and the examples' sources.")

    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${NEMBRA_PACKAGE_tools})
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${runtime_package} (>= ${PROJECT_VERSION})")
    # The 32- and 64-bit library and development packages install side by side on one system (their
    # libraries lie in each architecture's own folder, everything else is the same bytes); the tools of
    # either architecture serve programs of any. cmake/deb_post_build.cmake writes the fields.
    set(CPACK_NEMBRA_DEB_MULTIARCH
        "${runtime_package}=same;${NEMBRA_PACKAGE_development}=same;${NEMBRA_PACKAGE_tools}=foreign")
    set(CPACK_COMPONENT_TOOLS_DESCRIPTION
        "command-line tools for J1939 buses
Tools that watch and drive a J1939 bus through nembra, on the virtual bus
or a real CAN interface: they print its traffic with transfers reassembled,
record and replay it, send messages and list its nodes. Each has a manual
page (nembra-dump(1) and the others).")
endif()
include(CPack)
