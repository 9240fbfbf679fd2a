# Manual pages: the four programs' pages made by Debian's help2man from their
# own --help and --version, and one page per example settings file. Built
# with the programs; without help2man there are none (a message says so).
find_program(VORO_HELP2MAN help2man)
set(VORO_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(_voro_man_pages "")

# name|section|what|see also: the servers run as daemons (section 8), the
# engine and the client as commands (section 1).
set(_voro_man_programs
  "castellan|8|connection server of the voro closed-captioning network|voro_cs.conf(5), ferryman(8), tarrow(1), voro-client(1)"
  "ferryman|8|relay server of the voro closed-captioning network|voro_rs.conf(5), castellan(8), tarrow(1), voro-client(1)"
  "tarrow|1|automatic captioning engine of the voro closed-captioning network|tarrow.ini(5), castellan(8), ferryman(8), voro-client(1)"
  "voro-client|1|command-line client of the voro closed-captioning network|castellan(8), ferryman(8), tarrow(1)")
# tarrow's --version line is its banner ("Captioning engine version ..."),
# from which help2man would take the page's name.
file(STRINGS ${PROJECT_SOURCE_DIR}/tarrow/process/TarrowGlobals.h _tarrow_version_line
     REGEX "kTarrowVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" _tarrow_version "${_tarrow_version_line}")
if(VORO_HELP2MAN)
  foreach(_row ${_voro_man_programs})
    string(REPLACE "|" ";" _fields "${_row}")
    list(GET _fields 0 _prog)
    list(GET _fields 1 _section)
    list(GET _fields 2 _what)
    list(GET _fields 3 _see)
    if(NOT TARGET ${_prog})
      continue()
    endif()
    set(_page ${VORO_MAN_DIR}/${_prog}.${_section})
    # The SEE ALSO section, as help2man includes it.
    set(_include ${VORO_MAN_DIR}/${_prog}.h2m)
    string(REGEX REPLACE "([a-z_.-]+)\\(([0-9])\\)" ".BR \\1 (\\2)" _see_roff "${_see}")
    string(REPLACE ", " ",\n" _see_roff "${_see_roff}")
    file(WRITE ${_include} "[SEE ALSO]\n${_see_roff}\n")
    set(_version_args "")
    if(_prog STREQUAL "tarrow")
      set(_version_args "--version-string=tarrow ${_tarrow_version}")
    endif()
    add_custom_command(OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VORO_MAN_DIR}
      # A sanitizer tree's programs run here too: a report at their exit
      # (a leak the sanitizer finds in a --help run) must not fail the build.
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0
              ${VORO_HELP2MAN} --no-info --section=${_section} --name=${_what} --include=${_include} ${_version_args}
              --output=${_page} $<TARGET_FILE:${_prog}>
      DEPENDS ${_prog} ${_include}
      COMMENT "Manual page of ${_prog}"
      VERBATIM)
    list(APPEND _voro_man_pages ${_page})
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT programs)
  endforeach()
else()
  message(STATUS "help2man not found: no manual pages for the programs")
endif()

set(_voro_man_examples
  "voro_cs.conf|castellan (8)"
  "voro_rs.conf|ferryman (8)"
  "tarrow.ini|tarrow (1)")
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
