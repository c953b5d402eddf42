qel_add_bench(hostnet_refresh_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostnet_refresh_bench.cpp LIBS qel_hostnet)
