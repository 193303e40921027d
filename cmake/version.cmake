# The project's version reaches the programs through one generated header.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/tavo_tools_version.h @ONLY)
