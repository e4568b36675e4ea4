# Network discovery tests start the module simulator in a network namespace of their own.
if(TARGET network_discovery_test)
  target_link_libraries(network_discovery_test PRIVATE corvantis_modsim)
endif()
