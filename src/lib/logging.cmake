# The process-wide logger behind j1939_start_log: standard output and the log file.
add_library(nembra_logging STATIC ${CMAKE_CURRENT_LIST_DIR}/logger.cpp)
target_link_libraries(nembra_logging PUBLIC nembra_base)
