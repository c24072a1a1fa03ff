# Where an installation puts things (GNUInstallDirs), and the Debian package of each install component.
# Included before the folders, whose targets' install rules use these names.

# On a multiarch system (Debian) libraries go to lib/<triplet> under any prefix, as the system's own do, so
# that the 32-bit and the 64-bit build install side by side. A value given on the command line stays; so
# does one changed later. (A build folder configured before this rule existed has GNUInstallDirs' "lib".)
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32 AND NOT NEMBRA_LIBDIR_CHOSEN)
    if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR
       (DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX} AND CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
        set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)"
            FORCE)
    endif()
    set(NEMBRA_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was given its multiarch default")
endif()
include(GNUInstallDirs)

# Every CAN driver library has the driver's file name, so each gets a folder of its own below this one:
# <libdir>/nembra/virtual, <libdir>/nembra/socketcan. None of them is on the system's library path, so an
# installed driver never stands in for the CAN interface maker's driver; NEMBRA_DRIVER_LIBRARY selects one.
set(NEMBRA_DRIVER_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/nembra)

# Install components and the Debian packages made of them.
#   runtime      libnembra<major>  the library and the CAN drivers
#   development  libnembra-dev     the header, the CMake package, pkg-config file and unversioned link
#   tools        nembra-tools      the command-line tools and their manual pages
#   documentation                  README, changelog, licence and the examples' sources (not packaged for
#                                  Debian; each Debian package carries its own copyright and changelog)
set(NEMBRA_PACKAGE_runtime libnembra${PROJECT_VERSION_MAJOR})
set(NEMBRA_PACKAGE_development libnembra-dev)
set(NEMBRA_PACKAGE_tools nembra-tools)

# Documents: into the documentation folder of an installation (share/doc/nembra[/SUBDIR]) and, for the
# Debian package of COMPONENT, into that package's own folder (share/doc/<package>[/SUBDIR]).
function(nembra_install_docs)
    cmake_parse_arguments(ARG "" "COMPONENT;SUBDIR" "FILES" ${ARGN})
    install(FILES ${ARG_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${ARG_SUBDIR} COMPONENT documentation)
    if(NOT WIN32)
        install(FILES ${ARG_FILES}
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NEMBRA_PACKAGE_${ARG_COMPONENT}}/${ARG_SUBDIR}
                COMPONENT ${ARG_COMPONENT} EXCLUDE_FROM_ALL)
    endif()
endfunction()

# A CAN driver library, into FOLDER with the runtime. Nothing links against a driver, so its Windows import
# library is left out.
function(nembra_install_driver target folder)
    install(TARGETS ${target}
            RUNTIME DESTINATION ${folder} COMPONENT runtime
            LIBRARY DESTINATION ${folder} COMPONENT runtime
            ARCHIVE DESTINATION ${folder} COMPONENT runtime EXCLUDE_FROM_ALL)
endfunction()
