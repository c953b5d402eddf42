# The host network module: device lifecycle, real tree refresh and link
# monitor (beside the NetworkManager wrapper of CMakeLists.txt).
target_sources(qel_hostnet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hostnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtree.cpp
)
target_link_libraries(qel_hostnet PUBLIC qel_netlink qel_appctx qel_api qel_eventqueue qel_netconf)

qel_add_test(hostnet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostnet_test.cpp LIBS qel_hostnet qel_netlink_fake SANDBOX)
