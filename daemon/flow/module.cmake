# The module, default routes, policy routes and line tables, ECMP and the
# conntrack flush.
target_sources(qel_flow PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/flowcontrol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/defroute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policyroute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ecmp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conntrack.cpp
)

# The mark-based balance joins the module once its implementation is here.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/iptable_rules.cpp)
  target_compile_definitions(qel_flow PRIVATE QEL_HAVE_MARK_BALANCE)
endif()

# Deleting the connections of dead lines needs libnetfilter_conntrack.
pkg_check_modules(NFCT IMPORTED_TARGET libnetfilter_conntrack)
if(NFCT_FOUND)
  target_compile_definitions(qel_flow PRIVATE QEL_HAVE_NFCT)
  target_link_libraries(qel_flow PRIVATE PkgConfig::NFCT)
else()
  message(WARNING "libnetfilter_conntrack not found: flushDeadLineConns will only log an error")
endif()

qel_add_test(flow_routes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes_test.cpp LIBS qel_flow qel_netlink_fake)
qel_add_test(flow_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/flowcontrol_test.cpp LIBS qel_flow qel_prober qel_netlink_fake SANDBOX)
