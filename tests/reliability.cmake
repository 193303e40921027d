# Reliability tests. The fault sweeps in e2e_test open the history database
# with the engine itself, to see whether the next open refuses it; the
# capacity script checks what a full history kept with store_check.
if(TARGET e2e_test)
  target_link_libraries(e2e_test PRIVATE dbm)
endif()
if(TARGET dbmcheck)
  add_executable(store_check ${CMAKE_CURRENT_LIST_DIR}/store_check.cpp)
  target_link_libraries(store_check PRIVATE dbmcheck)
endif()
