# Update and discovery from end to end: the Updater program against the module simulator, which
# the tests run in-process (inside network namespaces of their own for TCP/IP).
foreach(t update_network_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvantis_modsim)
    add_dependencies(${t} Updater)
  endif()
endforeach()
if(TARGET test_support)
  target_link_libraries(test_support PUBLIC corvantis_modsim)
endif()
