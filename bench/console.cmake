# The installers' console: /api/device-info latency per tab, and the lines
# route with 64 lines.
if(TARGET corvane_localapi)
  qel_add_bench(console_bench SOURCES console_bench.cpp LIBS corvane_localapi CURL::libcurl)
  qel_add_bench(console_lines_bench SOURCES console_lines_bench.cpp LIBS corvane_localapi)
endif()
