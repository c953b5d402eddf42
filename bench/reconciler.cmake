qel_add_bench(reconciler_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reconciler_bench.cpp LIBS qel_reconciler)
