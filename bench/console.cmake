# The installers' console: /api/device-info latency per tab.
if(TARGET corvane_localapi)
  qel_add_bench(console_bench SOURCES console_bench.cpp LIBS corvane_localapi CURL::libcurl)
endif()
