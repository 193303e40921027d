# convert end to end against rehist on the same generated store.
if(TARGET convert AND TARGET rehist AND TARGET storegen)
  add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp)
  target_link_libraries(convert_bench PRIVATE storegen_lib)
  target_compile_definitions(convert_bench PRIVATE
    CONVERT_PROGRAM="$<TARGET_FILE:convert>"
    REHIST_PROGRAM="$<TARGET_FILE:rehist>")
  add_dependencies(convert_bench convert rehist)
endif()
