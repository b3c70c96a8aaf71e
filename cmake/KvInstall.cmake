# What `make install` (cmake --install, DESTDIR honoured) and the Debian package put on a machine:
#   bin/kestrel-vitrine                          the server
#   share/man/man1/kestrel-vitrine.1.gz          its manual page
#   share/doc/kestrel-vitrine/                   example configuration, HAProxy example, README,
#                                                copyright, changelog
#   lib/systemd/system/kestrel-vitrine.service   the hardened unit, its paths set to this prefix
#   lib/systemd/system/kestrel-vitrine.socket    the socket unit that holds its listener
#   SYSCONFDIR/kestrel-vitrine/config.yaml       the document the unit reads (/etc for prefix /usr);
#                                                written only when absent, never over an edited one
include(GNUInstallDirs)

set(KV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrel-vitrine)

install(TARGETS kestrel-vitrine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages and changelogs compressed, without a time stamp (gzip -n), so the
# package is the same from one build to the next.
function(kv_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

kv_gzip_file(${PROJECT_SOURCE_DIR}/man/kestrel-vitrine.1 ${PROJECT_BINARY_DIR}/kestrel-vitrine.1.gz)

include(${CMAKE_CURRENT_LIST_DIR}/KvDebianVersion.cmake)
kv_debian_version(KV_PACKAGE_VERSION "${version}" ${PROJECT_VERSION})

# The changelog names the version this build carries; its date is SOURCE_DATE_EPOCH when set.
string(TIMESTAMP KV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
kv_gzip_file(${PROJECT_BINARY_DIR}/changelog ${PROJECT_BINARY_DIR}/changelog.gz)

add_custom_target(kv_install_files ALL
  DEPENDS ${PROJECT_BINARY_DIR}/kestrel-vitrine.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

install(FILES ${PROJECT_BINARY_DIR}/kestrel-vitrine.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.yaml DESTINATION ${KV_DOC_DIR}
  RENAME config.example.yaml)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/haproxy.cfg ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${KV_DOC_DIR})

# The unit and the configuration document depend on the prefix chosen at install time
# (cmake --install --prefix P, or the package's /usr), so they are written then.
set(KV_INSTALL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(kv_sysconf "/etc")
  else()
    set(kv_sysconf "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
]])
install(CODE "set(kv_source_dir \"${KV_INSTALL_SOURCE_DIR}\")
  set(kv_binary_dir \"${PROJECT_BINARY_DIR}\")
  set(kv_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  file(READ "${kv_source_dir}/deploy/kestrel-vitrine.service" kv_unit)
  string(REPLACE "/usr/bin/kestrel-vitrine" "${CMAKE_INSTALL_PREFIX}/${kv_bindir}/kestrel-vitrine"
    kv_unit "${kv_unit}")
  string(REPLACE "/etc/kestrel-vitrine/" "${kv_sysconf}/kestrel-vitrine/" kv_unit "${kv_unit}")
  # One staging file per destination: installs to several places may run at once.
  string(MD5 kv_where "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(WRITE "${kv_binary_dir}/unit/${kv_where}/kestrel-vitrine.service" "${kv_unit}")
  file(INSTALL "${kv_binary_dir}/unit/${kv_where}/kestrel-vitrine.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" FILE_PERMISSIONS OWNER_READ OWNER_WRITE
    GROUP_READ WORLD_READ)
  file(INSTALL "${kv_source_dir}/deploy/kestrel-vitrine.socket"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" FILE_PERMISSIONS OWNER_READ OWNER_WRITE
    GROUP_READ WORLD_READ)
  if(EXISTS "$ENV{DESTDIR}${kv_sysconf}/kestrel-vitrine/config.yaml")
    message(STATUS "Keeping: $ENV{DESTDIR}${kv_sysconf}/kestrel-vitrine/config.yaml")
  else()
    file(INSTALL "${kv_source_dir}/deploy/config.yaml" DESTINATION "${kv_sysconf}/kestrel-vitrine"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
]])
