# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE). dpkg-shlibdeps looks for the libraries of the
# packages' architecture first when it is told that architecture, which matters for the i386 packages of a
# build on an amd64 machine.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
