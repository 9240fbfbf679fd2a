# Manual pages: the four programs' pages made by Debian's help2man from their
# own --help and --version, and one page per example settings file. Built
# with the programs; without help2man there are none (a message says so).
find_program(VORO_HELP2MAN help2man)
set(VORO_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(_voro_man_pages "")

set(_voro_man_programs
  "castellan|connection server of the voro closed-captioning network"
  "ferryman|relay server of the voro closed-captioning network"
  "tarrow|automatic captioning engine of the voro closed-captioning network"
  "voro-client|command-line client of the voro closed-captioning network")
if(VORO_HELP2MAN)
  foreach(_row ${_voro_man_programs})
    string(REPLACE "|" ";" _fields "${_row}")
    list(GET _fields 0 _prog)
    list(GET _fields 1 _what)
    if(NOT TARGET ${_prog})
      continue()
    endif()
    set(_page ${VORO_MAN_DIR}/${_prog}.1)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VORO_MAN_DIR}
      # A sanitizer tree's programs run here too: a report at their exit
      # (a leak the sanitizer finds in a --help run) must not fail the build.
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0
              ${VORO_HELP2MAN} --no-info --section=1 --name=${_what} --output=${_page} $<TARGET_FILE:${_prog}>
      DEPENDS ${_prog}
      COMMENT "Manual page of ${_prog}"
      VERBATIM)
    list(APPEND _voro_man_pages ${_page})
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  endforeach()
else()
  message(STATUS "help2man not found: no manual pages for the programs")
endif()

set(_voro_man_examples
  "voro_cs.conf|castellan"
  "voro_rs.conf|ferryman"
  "tarrow.ini|tarrow")
foreach(_row ${_voro_man_examples})
  string(REPLACE "|" ";" _fields "${_row}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _prog)
  set(_example ${PROJECT_SOURCE_DIR}/conf/${_name}.example)
  set(_page ${VORO_MAN_DIR}/${_name}.5)
  add_custom_command(OUTPUT ${_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORO_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DEXAMPLE=${_example} -DNAME=${_name} -DPROGRAM=${_prog} -DOUT=${_page}
            -P ${PROJECT_SOURCE_DIR}/cmake/ExampleManPage.cmake
    DEPENDS ${_example} ${PROJECT_SOURCE_DIR}/cmake/ExampleManPage.cmake
    COMMENT "Manual page of ${_name}"
    VERBATIM)
  list(APPEND _voro_man_pages ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT programs)
endforeach()

add_custom_target(man_pages ALL DEPENDS ${_voro_man_pages})
