# Writes the gzip-compressed manual page of a command-line tool, made by help2man from its --help and
# --version. The NAME line is the first line of the help's description (the paragraph after "Usage:").
#   cmake -DTOOL=<program> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DOUTPUT=<page.1.gz> -P man_page.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help failed: ${status}")
endif()
get_filename_component(name ${TOOL} NAME_WE)
set(summary "a nembra command-line tool")
if(help MATCHES "^Usage:[^\n]*\n+([^\n]+)")
    string(STRIP "${CMAKE_MATCH_1}" summary)
    string(REGEX REPLACE "[.:,;]$" "" summary "${summary}")
endif()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
get_filename_component(folder "${page}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary} --output=${page} ${TOOL}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man ${TOOL} failed: ${status}")
endif()
# -n: no name or time stamp inside, so that the same page gives the same bytes.
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${status}")
endif()
