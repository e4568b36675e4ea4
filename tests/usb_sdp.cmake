# Tests of the i.MX boot-ROM path: the loader and the simulator in-process, imx_uart against
# the simulator, the USB HID link under umockdev, and the Updater program's recovery stages.
foreach(t sdp_loader_test sdp_sim_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvantis_sdpsim)
    add_dependencies(${t} corvantis-sdp-sim)
  endif()
endforeach()
foreach(t sdp_hid_test imx_recovery_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvantis_sdpsim test_support)
    add_dependencies(${t} Updater corvantis-update-server)
  endif()
endforeach()
