# rehist end to end against the floor of reading the same day files.
if(TARGET rehist AND TARGET storegen)
  add_executable(rehist_bench ${CMAKE_CURRENT_LIST_DIR}/rehist_bench.cpp)
  target_link_libraries(rehist_bench PRIVATE storegen_lib dbm platform)
  target_compile_definitions(rehist_bench PRIVATE REHIST_PROGRAM="$<TARGET_FILE:rehist>")
  add_dependencies(rehist_bench rehist)
endif()
