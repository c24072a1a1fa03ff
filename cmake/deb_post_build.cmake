# Run by CPack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): what CPack's Debian packages lack
# is added to each package here.
# - ldconfig: CPack calls it from a postinst and a postrm of its own in a package that puts a shared
#   library into the loader's folders; a dpkg trigger does that job today. In each such package the two
#   scripts are replaced by the trigger.
# - Multi-Arch: this CMake's CPack writes no such field. CPACK_NEMBRA_DEB_MULTIARCH lists
#   "<package>=<value>" pairs, and each named package gets its field.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    execute_process(COMMAND dpkg-deb --field ${package} Package OUTPUT_VARIABLE name
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(multiarch "")
    foreach(pair IN LISTS CPACK_NEMBRA_DEB_MULTIARCH)
        if(pair MATCHES "^${name}=(.+)$")
            set(multiarch ${CMAKE_MATCH_1})
        endif()
    endforeach()
    execute_process(COMMAND dpkg-deb --info ${package} postinst OUTPUT_VARIABLE postinst RESULT_VARIABLE status
                    ERROR_QUIET)
    set(trigger OFF)
    if(status EQUAL 0 AND postinst MATCHES "\n\tldconfig\n")
        set(trigger ON)
    endif()
    if(NOT trigger AND multiarch STREQUAL "")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    if(trigger)
        file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
        file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
    endif()
    if(NOT multiarch STREQUAL "")
        # The field goes after Architecture, which may be the first line.
        file(READ ${tree}/DEBIAN/control control)
        string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: ${multiarch}\n" control "\n${control}")
        string(SUBSTRING "${control}" 1 -1 control)
        file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package} OUTPUT_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
