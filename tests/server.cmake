# Sharing server tests: they start the module simulator in-process, a second process through
# the sharing_peer helper, and a Python ZeroMQ peer (device/dealer_client.py).
if(TARGET server_test)
  add_executable(sharing_peer ${CMAKE_CURRENT_SOURCE_DIR}/device/sharing_peer.cpp)
  target_link_libraries(sharing_peer PRIVATE test_support_device corvantis_modsim)
  target_link_libraries(server_test PRIVATE corvantis_modsim)
  add_dependencies(server_test sharing_peer)
endif()
if(TARGET server_netns_test)
  target_link_libraries(server_netns_test PRIVATE corvantis_modsim)
endif()
if(TARGET server_interrupt_test)
  add_dependencies(server_interrupt_test sharing_peer)
endif()
