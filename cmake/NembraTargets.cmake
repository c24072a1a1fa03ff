# Helpers shared by the subdirectories.

# Link options for a shared library that carries the C++ runtime inside it and exports only what its
# sources mark as API. EXPORT_MAP names a linker version script that lists the exported names (Linux).
function(nembra_self_contained_shared_library target)
    cmake_parse_arguments(ARG "" "EXPORT_MAP" "" ${ARGN})
    if(WIN32)
        # -static (from the toolchain) pulls libstdc++, libgcc and winpthread in; keep their symbols out of
        # the export table.
        target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    else()
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL
                            -Wl,--no-undefined -Wl,-z,defs)
        if(ARG_EXPORT_MAP)
            target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_EXPORT_MAP})
            set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORT_MAP})
        endif()
    endif()
endfunction()

# A GoogleTest executable registered test by test with CTest. Every test process gets a virtual bus
# namespace of its own from the shared test main.
function(nembra_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE nembra_test_support GTest::gtest GTest::gmock ${ARG_LIBS})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
endfunction()

# After `target` is built, copies the nembra library into `folder` under the name that the programs linked
# against it load (libnembra.so.1, nembra.dll), for programs that must find it there.
function(nembra_copy_library_to target folder)
    if(WIN32)
        set(name $<TARGET_FILE_NAME:nembra>)
    else()
        set(name $<TARGET_SONAME_FILE_NAME:nembra>)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:nembra> ${folder}/${name})
endfunction()
