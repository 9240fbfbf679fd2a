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
  # Every header of the library's folders, in one flat folder: the headers
  # include each other by bare name, which then resolves beside them.
  set(_voro_header_dirs api/cea608 api/session api/link api/media api/services api/connection api/roles
    common/wire common/cea608 genner genner/output)
  set(_voro_headers "")
  foreach(_d ${_voro_header_dirs})
    file(GLOB _h CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_d}/*.h)
    list(APPEND _voro_headers ${_h})
  endforeach()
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
