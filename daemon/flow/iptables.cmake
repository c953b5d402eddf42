# The iptables layer and the mark-based balance.
target_sources(qel_flow PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/iptables_ruleset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iptables_balance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iptable_rules.cpp)

# Pure parts: listings, rule texts, slot distribution, rule set differences.
qel_add_test(flow_iptables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iptables_test.cpp LIBS qel_flow)
# Against the real iptables of the sandbox's private network namespace.
qel_add_test(flow_iptables_sandbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iptables_sandbox_test.cpp LIBS qel_flow SANDBOX)
