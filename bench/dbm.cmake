add_executable(dbm_bench ${CMAKE_CURRENT_LIST_DIR}/dbm_bench.cpp)
target_link_libraries(dbm_bench PRIVATE dbm)
