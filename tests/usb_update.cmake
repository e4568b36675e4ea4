# The Updater program on the emulated USB bus, against in-process module simulators.
if(TARGET update_usb_test)
  target_link_libraries(update_usb_test PRIVATE test_support corvantis_modsim)
  add_dependencies(update_usb_test Updater)
endif()
