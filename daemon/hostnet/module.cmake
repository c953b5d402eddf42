# The host network module: device lifecycle, real tree refresh and link
# monitor (beside the NetworkManager wrapper of CMakeLists.txt).
target_sources(qel_hostnet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hostnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtree.cpp
)
target_link_libraries(qel_hostnet PUBLIC qel_netlink qel_appctx qel_api qel_eventqueue)

qel_add_test(hostnet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostnet_test.cpp LIBS qel_hostnet qel_netlink_fake SANDBOX)

# Lab acceptance of the module (sources in tests/hostnet_lab).
if(NOT TARGET hostnet_lab_test)
  qel_add_test(hostnet_lab_test SOURCES ${CMAKE_SOURCE_DIR}/tests/hostnet_lab/hostnet_lab_test.cpp LAB)
  if(TARGET hostnet_lab_test)
    add_dependencies(hostnet_lab_test qel-networkd)
  endif()
endif()
