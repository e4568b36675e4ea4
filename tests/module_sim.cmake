# The module simulator's tests link its library and start its program; the link engine's
# acceptance test drives the engine against the library in-process.
if(TARGET module_sim_test)
  target_link_libraries(module_sim_test PRIVATE corvantis_modsim)
  add_dependencies(module_sim_test corvantis-module-sim)
endif()
if(TARGET qlink_sim_test)
  target_link_libraries(qlink_sim_test PRIVATE corvantis_modsim)
endif()
