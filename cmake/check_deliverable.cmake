# Checks a built shared library: it may depend only on system libraries and may export only functions
# whose names begin with "j1939_".
#   cmake -DLIBRARY=<file> -DOBJDUMP=<objdump> -DFORMAT=elf|pe [-DEXPECTED_EXPORTS=a;b;...]
#         [-DSANITIZER_RUNTIMES=ON] -P check_deliverable.cmake
# SANITIZER_RUNTIMES allows the sanitizer runtime libraries of an instrumented development build.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
endif()
set(problems "")

if(FORMAT STREQUAL "elf")
    string(REGEX MATCHALL "NEEDED +[^\n]+" needed_lines "${headers}")
    set(allowed "^(libc\\.so\\.6|libm\\.so\\.6|libpthread\\.so\\.0|libdl\\.so\\.2|librt\\.so\\.1|ld-linux[-a-z0-9_.]*\\.so\\.[0-9])$")
    foreach(line ${needed_lines})
        string(REGEX REPLACE "NEEDED +" "" dep "${line}")
        string(STRIP "${dep}" dep)
        message(STATUS "needs ${dep}")
        if(NOT dep MATCHES "${allowed}" AND NOT (SANITIZER_RUNTIMES AND dep MATCHES "^lib(a|ub|t)san\\.so\\.[0-9]+$"))
            list(APPEND problems "depends on ${dep}")
        endif()
    endforeach()
    execute_process(COMMAND ${OBJDUMP} -T ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    string(REPLACE "\n" ";" symbol_lines "${symbols}")
    set(exports "")
    foreach(line ${symbol_lines})
        # Defined dynamic symbols: "addr flags section size [version] name", section not *UND*.
        if(line MATCHES "^[0-9a-f]+ .* ([^ ]+)$" AND NOT line MATCHES "\\*UND\\*")
            string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
            list(APPEND exports "${name}")
        endif()
    endforeach()
else()
    string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${headers}")
    # System DLLs of every Windows installation; compiler runtimes such as libstdc++-6.dll, libgcc_s_seh-1.dll
    # or libwinpthread-1.dll are not among them.
    set(allowed "^(kernel32|msvcrt|ntdll|advapi32|user32|ws2_32|ucrtbase|bcrypt|shell32|ole32|api-ms-win-[-a-z0-9]+)\\.dll$")
    foreach(line ${dll_lines})
        string(REGEX REPLACE "DLL Name: " "" dep "${line}")
        string(STRIP "${dep}" dep)
        string(TOLOWER "${dep}" dep_lower)
        message(STATUS "needs ${dep}")
        if(NOT dep_lower MATCHES "${allowed}")
            list(APPEND problems "depends on ${dep}")
        endif()
    endforeach()
    # Export names: the lines "[  n] name" after "[Ordinal/Name Pointer] Table". Brackets are removed before
    # the text becomes a list, since CMake lists do not split inside square brackets.
    string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*)" table "${headers}")
    string(REGEX REPLACE "[ \t]+\\[ *[0-9]+\\] ([^\n]+)\n" "\\1;" exports "${CMAKE_MATCH_1}")
    list(FILTER exports EXCLUDE REGEX "^$")
endif()

list(LENGTH exports export_count)
message(STATUS "${export_count} exported symbols: ${exports}")
foreach(name ${exports})
    if(NOT name MATCHES "^j1939_[a-z0-9_]+$")
        list(APPEND problems "exports ${name}")
    endif()
endforeach()
foreach(name ${EXPECTED_EXPORTS})
    if(NOT name IN_LIST exports)
        list(APPEND problems "does not export ${name}")
    endif()
endforeach()

if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: dependencies and exports are as expected")
