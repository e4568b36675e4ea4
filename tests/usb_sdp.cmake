# Tests of the i.MX boot-ROM path: the loader and the simulator in-process, imx_uart against
# the simulator, the USB HID link under umockdev, and the Updater program's recovery stages.
foreach(t sdp_loader_test sdp_sim_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvantis_sdpsim)
    add_dependencies(${t} corvantis-sdp-sim)
  endif()
endforeach()
if(TARGET sdp_hid_test)
  target_link_libraries(sdp_hid_test PRIVATE updater_app corvantis_sdpsim test_support)
  add_dependencies(sdp_hid_test Updater)
endif()
