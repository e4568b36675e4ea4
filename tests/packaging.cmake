# Packaging checks, in plain builds (the package holds the plain programs): man pages against
# the usage texts, bash completion, and the Debian package made from this build tree. The udev
# rule's ids are checked by tests/app/udev_rule_test.cpp.
if(SANITIZE STREQUAL "")
  foreach(check man completion package)
    add_test(NAME Packaging.${check}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${check}_check.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
    set_tests_properties(Packaging.${check} PROPERTIES LABELS unit TIMEOUT 300)
  endforeach()
endif()
