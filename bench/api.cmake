qel_add_bench(api_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp LIBS qel_api)
