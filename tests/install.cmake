# cmake --install: programs, the library's public headers and its pkg-config file, checked by
# building the example host program against the installed tree (plain builds only: an
# instrumented library needs its sanitizer's flags in every program that links it).
if(SANITIZE STREQUAL "")
  add_test(NAME InstallTree.ExampleBuildsAgainstTheInstalledLibrary
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_check.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(InstallTree.ExampleBuildsAgainstTheInstalledLibrary PROPERTIES LABELS unit TIMEOUT 300)
endif()
