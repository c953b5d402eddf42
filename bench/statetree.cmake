qel_add_bench(statetree_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/statetree_bench.cpp LIBS qel_statetree)
