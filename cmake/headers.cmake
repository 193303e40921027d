# tavo_headers(TARGET PATH...): the folders or files PATH (from the top of the
# source tree) become includable as "PATH/..." for TARGET and whatever links
# it, and nothing else of the tree does. Each target gets a tree of links of
# its own in the build directory, so a header of a library that is not linked
# does not compile.
#
# tavo_private_headers(TARGET PATH...): the same for TARGET's own sources
# alone; what links TARGET cannot include them.
function(tavo_link_headers root)
  # Links of an earlier configuration go; what they point at stays.
  file(REMOVE_RECURSE ${root})
  foreach(path ${ARGN})
    cmake_path(GET path PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
endfunction()

function(tavo_headers target)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  tavo_link_headers(${root} ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

function(tavo_private_headers target)
  set(root ${CMAKE_BINARY_DIR}/private/${target})
  tavo_link_headers(${root} ${ARGN})
  target_include_directories(${target} PRIVATE ${root})
endfunction()
