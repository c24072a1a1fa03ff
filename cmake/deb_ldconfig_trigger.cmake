# Run by CPack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS). CPack calls ldconfig from a
# postinst and a postrm of its own in a package that puts a shared library into the loader's folders; a dpkg
# trigger does that job today. In each such package the two scripts are replaced by the trigger.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    execute_process(COMMAND dpkg-deb --info ${package} postinst OUTPUT_VARIABLE postinst RESULT_VARIABLE status
                    ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT postinst MATCHES "\n\tldconfig\n")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package} OUTPUT_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
