# Reliability tests: the fault sweeps in e2e_test open the history database
# with the engine itself, to see whether the next open refuses it.
if(TARGET e2e_test)
  target_link_libraries(e2e_test PRIVATE dbm)
endif()
