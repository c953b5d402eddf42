qel_add_bench(iptables_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/iptables_bench.cpp LIBS qel_flow)
