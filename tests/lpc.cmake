# Tests of the LPC boot-ROM path: the simulator in-process and as a program, lpc21isp against it,
# and the Updater program's recovery against the simulator and the reference update server.
foreach(t nxp_serial_test lpc_sim_test lpc_recovery_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvantis_lpcsim)
    add_dependencies(${t} corvantis-lpc-sim corvantis-update-server Updater)
  endif()
endforeach()
