# Both tools as ratios against the floors of their work, in the same run.
if(TARGET convert AND TARGET rehist AND TARGET storegen)
  add_executable(ratio_bench ${CMAKE_CURRENT_LIST_DIR}/ratio_bench.cpp)
  target_link_libraries(ratio_bench PRIVATE storegen_lib platform)
  target_compile_definitions(ratio_bench PRIVATE
    CONVERT_PROGRAM="$<TARGET_FILE:convert>"
    REHIST_PROGRAM="$<TARGET_FILE:rehist>")
  add_dependencies(ratio_bench convert rehist)
endif()
