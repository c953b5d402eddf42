qel_add_bench(dial_event_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dial_event_bench.cpp LIBS qel_report)
