qel_add_bench(report_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp LIBS qel_report)
# The check round needs a test server: the tests' loopback server, when the
# tests are built.
if(TARGET qel_testsupport)
  target_link_libraries(report_bench PRIVATE qel_testsupport)
  target_compile_definitions(report_bench PRIVATE QEL_BENCH_LOOPBACK_SERVER)
endif()
