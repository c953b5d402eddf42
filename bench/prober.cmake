qel_add_bench(prober_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/prober_bench.cpp LIBS qel_prober)
