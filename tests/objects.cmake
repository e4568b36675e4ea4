# Object-layer tests start the module simulator in-process; the module test also runs the
# example host program.
foreach(t module_test router_test link_stream_test link_store_test module_shared_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvantis_modsim)
  endif()
endforeach()
if(TARGET module_test AND TARGET corvantis-module-info)
  add_dependencies(module_test corvantis-module-info)
endif()
