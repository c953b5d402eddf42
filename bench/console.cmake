# The installers' console: /api/device-info latency per tab, and the lines
# view with 64 lines and 16 browsers, the daemon side included.
if(TARGET corvane_localapi)
  qel_add_bench(console_bench SOURCES console_bench.cpp LIBS corvane_localapi CURL::libcurl)
  # The daemon side of the lines view is the real reporter.
  qel_add_bench(console_lines_bench SOURCES console_lines_bench.cpp LIBS corvane_localapi qel_report)
endif()
