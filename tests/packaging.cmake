# The manual pages as built render cleanly (needs man-db).
find_program(TAVO_MAN man)
if(TAVO_MAN)
  add_test(NAME ManPages.RenderWithoutWarningsAndHoldTheirSections
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/man_pages.sh ${CMAKE_BINARY_DIR}/man)
endif()
