# The manual pages, written in man(7) roff under man/, are compressed at
# build time the way Debian ships them (gzip -9n: no name, no time stamp),
# and so is the changelog.
find_program(TAVO_GZIP gzip REQUIRED)

set(TAVO_MAN1_PAGES)
set(TAVO_MAN5_PAGES)
set(outputs)
function(tavo_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" gzip ${TAVO_GZIP} ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
set(pages tavo-rehist.1 tavo-convert.1 tavo-dbmdump.1 tavo-export.1 tavo-store.5)
if(TAVO_BROWSE)
  list(APPEND pages tavo-browse.1)
endif()
foreach(page ${pages})
  # The pages carry the project's version.
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  tavo_gzip(${CMAKE_BINARY_DIR}/man/${page} ${out})
  list(APPEND outputs ${out})
  if(page MATCHES "\\.1$")
    list(APPEND TAVO_MAN1_PAGES ${out})
  else()
    list(APPEND TAVO_MAN5_PAGES ${out})
  endif()
endforeach()

set(TAVO_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
tavo_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${TAVO_CHANGELOG_GZ})
list(APPEND outputs ${TAVO_CHANGELOG_GZ})

add_custom_target(man_pages ALL DEPENDS ${outputs})
