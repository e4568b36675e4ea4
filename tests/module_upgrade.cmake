# The module simulator's upgrade command, driven packet by packet through the link engine.
if(TARGET module_upgrade_test)
  target_link_libraries(module_upgrade_test PRIVATE corvantis_modsim)
endif()
