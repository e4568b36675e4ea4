# The Updater program against a loopback server that answers too slowly or too much, and the
# LPC simulator for the recovery's server query.
if(TARGET update_server_bounds_test)
  target_link_libraries(update_server_bounds_test PRIVATE corvantis_lpcsim)
  add_dependencies(update_server_bounds_test Updater)
endif()
