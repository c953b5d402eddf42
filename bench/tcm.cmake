if(TARGET qel_tcm)
  qel_add_bench(tcm_bench SOURCES tcm_bench.cpp LIBS qel_tcm)
  target_compile_definitions(tcm_bench PRIVATE QEL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
