# What `cmake --install` puts where: the client library with its headers,
# pkg-config file and CMake package; the four programs with their manual
# pages; the example settings; the servers' systemd units; the database's
# schema.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd units go, relative to the prefix (or absolute)")
set(VORO_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the sysusers.d file of the service account goes, relative to the prefix (or absolute)")

if(TARGET vorocpp)
  # The interface headers, installed as include/voro/Name.h for a consumer's
  # #include <voro/Name.h>. They include each other by bare name in quotes,
  # which finds the header beside them before any folder of the consumer's;
  # the headers they include (members of the interface classes) come with
  # them, found here from their include lines.
  set(_voro_public_headers
    api/session/LogPrint.h api/session/LogLimiter.h api/session/VoroException.h api/session/VoroResponse.h
    api/session/VoroConnectionInfo.h api/session/VoroEventListener.h api/connection/VoroConnection.h
    api/roles/VoroCaptionerConnection.h api/roles/VoroEncoderConnection.h api/roles/VoroMultiMonConnection.h
    api/media/VoroAudioCodec.h api/media/VoroAudioPlayer.h api/media/VoroAudioTimer.h api/media/VoroAudioFactory.h
    api/media/VoroOpusCodecV1.h api/media/VoroPOSIXTimer.h api/media/RTPConnection.h api/media/VoroRtpSocket.h
    api/cea608/PrintChars.h api/cea608/PopOnCaptionEncoder.h api/cea608/EncoderCommandParser.h
    common/cea608/CaptionDecoder.h common/cea608/RollupCaptionState.h common/cea608/PopOnCaption.h
    common/cea608/PaintOnCaptionState.h common/cea608/TimedTextChunkInfo.h common/cea608/CEA608DecodeError.h
    common/wire/NetMessage.h common/wire/NetMessageType.h common/wire/NetUtils.h common/wire/UserInfo.h
    genner/output/AudioContributionNetMessage.h genner/output/EncoderTriggerNetMessage.h)
  set(_voro_header_dirs common/export api/cea608 api/session api/link api/media api/services api/connection api/roles
    common/wire common/cea608 genner genner/output)
  set(_todo ${_voro_public_headers})
  set(_voro_headers "")
  while(_todo)
    list(POP_FRONT _todo _h)
    if(_h IN_LIST _voro_headers)
      continue()
    endif()
    list(APPEND _voro_headers ${_h})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_h})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${_h} _lines REGEX "^#include \"[^\"]+\"")
    foreach(_l ${_lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _name "${_l}")
      foreach(_d ${_voro_header_dirs})
        if(EXISTS ${PROJECT_SOURCE_DIR}/${_d}/${_name})
          list(APPEND _todo ${_d}/${_name})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(TRANSFORM _voro_headers PREPEND ${PROJECT_SOURCE_DIR}/)
  install(FILES ${_voro_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/voro COMPONENT dev)

  get_target_property(VORO_LIB_VERSION vorocpp VERSION)
  get_target_property(VORO_LIB_SOVERSION vorocpp SOVERSION)
  install(TARGETS vorocpp LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)

  # The prefix as seen from the .pc file, so that a tree installed with
  # --prefix elsewhere (or moved) still describes itself.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VORO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH _up "/x/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/x")
    set(VORO_PC_PREFIX "\${pcfiledir}/${_up}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/libvorocpp.pc.in ${PROJECT_BINARY_DIR}/package/libvorocpp.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/libvorocpp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  set(VORO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorocpp)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/vorocppConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/vorocppConfig.cmake
    INSTALL_DESTINATION ${VORO_CMAKE_PACKAGE_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vorocppConfigVersion.cmake
    VERSION ${VORO_LIB_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/vorocppConfig.cmake ${PROJECT_BINARY_DIR}/package/vorocppConfigVersion.cmake
    DESTINATION ${VORO_CMAKE_PACKAGE_DIR} COMPONENT dev)
endif()

# The programs that link the library find it beside them in an installed tree.
foreach(_prog castellan ferryman tarrow voro-client)
  if(TARGET ${_prog})
    set_target_properties(${_prog} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${_prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

# Example settings: read-only samples beside the documentation, which the
# operator copies to /etc/voro and fills in.
file(GLOB _voro_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/conf/*.example)
install(FILES ${_voro_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT programs)
file(GLOB _voro_units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/conf/systemd/*.service.in)
foreach(_unit ${_voro_units})
  get_filename_component(_name ${_unit} NAME_WLE)
  set(VORO_INSTALL_BINDIR_FULL ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${_unit} ${PROJECT_BINARY_DIR}/package/${_name} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${_name} DESTINATION ${VORO_SYSTEMD_UNIT_DIR} COMPONENT programs)
endforeach()
# The session database's schema and the servers' role, for the operator to
# load with psql (the README shows the statements that add accounts).
install(FILES ${PROJECT_SOURCE_DIR}/castellan/db/schema.sql ${PROJECT_SOURCE_DIR}/castellan/db/server_role.sql
  DESTINATION ${CMAKE_INSTALL_DATADIR}/voro COMPONENT programs)
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
if(EXISTS ${PROJECT_SOURCE_DIR}/conf/systemd/voro.sysusers)
  install(FILES ${PROJECT_SOURCE_DIR}/conf/systemd/voro.sysusers DESTINATION ${VORO_SYSUSERS_DIR}
    RENAME voro.conf COMPONENT programs)
endif()
