# A raw node on the virtual bus, free of GoogleTest, so that benchmarks and tools link it as the tests do.
add_library(nembra_raw_node STATIC ${CMAKE_CURRENT_LIST_DIR}/raw_node.cpp)
target_include_directories(nembra_raw_node PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(nembra_raw_node PUBLIC nembra_driver_abi trelix_virtual)
