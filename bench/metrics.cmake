qel_add_bench(metrics_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp LIBS qel_metrics)
