# The iptables layer and the mark-based balance.
target_sources(qel_flow PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/iptables_ruleset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iptables_balance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iptable_rules.cpp)

# Pure parts: listings, rule texts, slot distribution, rule set differences.
qel_add_test(flow_iptables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iptables_test.cpp LIBS qel_flow)
# Against the real iptables of the sandbox's private network namespace.
qel_add_test(flow_iptables_sandbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iptables_sandbox_test.cpp LIBS qel_flow SANDBOX)
# The same against the legacy iptables, where the host has it: the
# alternatives are switched inside the sandbox's private copy of /etc.
if(TARGET flow_iptables_sandbox_test AND EXISTS /usr/sbin/iptables-legacy-save AND EXISTS /usr/sbin/ip6tables-legacy-restore)
  add_test(NAME flow_iptables_legacy_test
    COMMAND ${QEL_SANDBOX} bash -c "for t in iptables ip6tables; do for s in '' -save -restore; do ln -sf /usr/sbin/$t-legacy$s /etc/alternatives/$t$s || exit 1; done; done; iptables-save --version | grep -q legacy || exit 1; exec \"$0\""
      $<TARGET_FILE:flow_iptables_sandbox_test>)
  set_tests_properties(flow_iptables_legacy_test PROPERTIES LABELS sandbox TIMEOUT 300
    ENVIRONMENT "QEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
# The balance against iptables held in memory: hooks, budgets, retries.
qel_add_test(flow_mark_balance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mark_balance_test.cpp LIBS qel_flow)
