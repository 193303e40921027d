# The project's version reaches the programs, and the tests that check what
# they print, through one generated header (target tavo_version).
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/tavo_tools_version.h @ONLY)
add_library(tavo_version INTERFACE)
target_include_directories(tavo_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
