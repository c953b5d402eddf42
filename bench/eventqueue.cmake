qel_add_bench(eventqueue_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/eventqueue_bench.cpp LIBS qel_eventqueue)
