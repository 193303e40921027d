# Installed, every program carries the package's prefix: a bare "convert"
# would shadow another well-known program. The build tree keeps the short
# names. storegen, the tests and the benchmarks are never installed.
include(GNUInstallDirs)

function(tavo_install_program target installed_name)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ${installed_name})
  # install(PROGRAMS) has no --strip of its own; strip as Debian's tools do.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${installed_name}\")
    endif()")
endfunction()

foreach(tool rehist convert dbmdump)
  tavo_install_program(${tool} tavo-${tool})
endforeach()
if(TAVO_BROWSE)
  tavo_install_program(browse tavo-browse)
endif()
# Its own name in the build tree as well: "export" is the shell's.
tavo_install_program(tavo-export tavo-export)

install(FILES ${TAVO_MAN1_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TAVO_MAN5_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

set(TAVO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavo-tools)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${TAVO_DOC_DIR})
install(FILES ${TAVO_CHANGELOG_GZ} DESTINATION ${TAVO_DOC_DIR})
