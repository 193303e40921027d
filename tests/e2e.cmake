# End-to-end tests: the programs of this build run as child processes on
# temporary stores.
if(TARGET rehist AND TARGET convert AND TARGET dbmdump AND TARGET storegen AND TARGET textui)
  add_executable(fault_runner ${CMAKE_CURRENT_LIST_DIR}/fault_runner.cpp)
  target_link_libraries(fault_runner PRIVATE rehist_lib convert_lib textui platform_testing)

  add_library(e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support.cpp)
  target_compile_definitions(e2e_support PRIVATE
    TAVO_REHIST="$<TARGET_FILE:rehist>"
    TAVO_CONVERT="$<TARGET_FILE:convert>"
    TAVO_DBMDUMP="$<TARGET_FILE:dbmdump>"
    TAVO_FAULT_RUNNER="$<TARGET_FILE:fault_runner>")

  file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  if(E2E_TESTS)
    add_executable(e2e_test ${E2E_TESTS})
    target_link_libraries(e2e_test PRIVATE e2e_support storegen_lib dbmcheck GTest::gtest GTest::gtest_main)
    add_dependencies(e2e_test rehist convert dbmdump fault_runner)
    gtest_discover_tests(e2e_test DISCOVERY_TIMEOUT 60)
  endif()
endif()
