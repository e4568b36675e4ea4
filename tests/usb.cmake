# Tests of the USB transport and USB discovery against modules emulated with umockdev.
# Each tests/usb/<name>_test.cpp runs under umockdev-wrapper (through run-umockdev.sh).
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
if(UMOCKDEV_FOUND AND UMOCKDEV_WRAPPER)
  file(GLOB USB_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/usb/support/*.cpp)
  add_library(test_support_usb STATIC ${USB_SUPPORT_SOURCES})
  target_include_directories(test_support_usb PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/usb ${CMAKE_SOURCE_DIR})
  target_link_libraries(test_support_usb PUBLIC corvantis PkgConfig::UMOCKDEV GTest::gtest)
  if(TARGET corvantis_modsim)
    target_link_libraries(test_support_usb PUBLIC corvantis_modsim)
  endif()

  file(GLOB USB_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/usb/*_test.cpp)
  foreach(f ${USB_TESTS})
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_link_libraries(${name} PRIVATE test_support_usb test_support_device
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/usb/run-umockdev.sh)
    set(labels unit)
    if(name IN_LIST THREADED_TESTS)
      set(labels threaded)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${labels}
      ENVIRONMENT "CORVANTIS_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANTIS_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
else()
  message(STATUS "umockdev not found: USB emulation tests are not built")
endif()

# The kernel-node tests talk to the module simulator's node.
if(TARGET cvusb_node_test)
  target_link_libraries(cvusb_node_test PRIVATE corvantis_modsim)
endif()
