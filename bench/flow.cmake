qel_add_bench(flow_pass_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_pass_bench.cpp LIBS qel_flow)
