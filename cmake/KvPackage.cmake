# The Debian package (cpack -G DEB, `make package`): what the install rules install, under /usr,
# with Depends computed by dpkg-shlibdeps from the shared libraries the binary links.
#
# The binary is shipped stripped, as Debian wants, and its symbols and debug information go to
# /usr/lib/debug/.build-id/, where the profiler's symbolizer (libdw) finds them by build id: the
# profiles of an installed server still name functions.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-vitrine)
set(CPACK_PACKAGE_VERSION ${KV_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "kestrel-vitrine maintainers <maintainers@kestrel-vitrine.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small self-hosted web server for a personal portfolio site")
set(CPACK_PACKAGE_DESCRIPTION "kestrel-vitrine serves the index page of a personal portfolio site,
rendered afresh for every request, over HTTP/1.1 from one long-lived
process. It takes its settings from the command line, EXPOSE_PORT and an
optional YAML document (a file or an http/https URL), logs one line per
record on standard output, and on request opens a local-only profiling
service whose profiles the pprof tool and Perfetto read.
.
The package holds the server, its manual page, a hardened systemd service
with a socket unit that holds its listener across restarts and upgrades
(both enabled and started on installation), an example configuration and
an example HAProxy configuration for several replicas behind one TLS front.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install into the staging tree as DESTDIR with the real prefix, so that the paths written into
# the unit at install time are those of the installed system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrel-vitrine.invalid/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_CUSTOM_INSTALL_VARIABLES KV_SPLIT_DEBUG=ON)

# deb-systemd-helper and deb-systemd-invoke, which the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")

file(WRITE ${PROJECT_BINARY_DIR}/debian-control/conffiles "/etc/kestrel-vitrine/config.yaml\n")
# The maintainer scripts of a packaged service (deploy/debian): enabled and started on
# installation, the service restarted on upgrade, stopped on removal, every trace gone on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-control/conffiles
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)

# Runs last in the package's installation (KV_SPLIT_DEBUG is set only there): the symbols move
# out of the binary into the build-id file.
install(CODE [[
  if(KV_SPLIT_DEBUG)
    set(kv_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kestrel-vitrine")
    execute_process(COMMAND readelf -n "${kv_bin}" OUTPUT_VARIABLE kv_notes COMMAND_ERROR_IS_FATAL ANY)
    if(NOT kv_notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "kestrel-vitrine has no build id: cannot place its debug file")
    endif()
    set(kv_debug_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
    set(kv_debug "${kv_debug_dir}/${CMAKE_MATCH_2}.debug")
    file(MAKE_DIRECTORY "${kv_debug_dir}")
    execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections "${kv_bin}" "${kv_debug}"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${kv_bin}"
      COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${kv_debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
]])

include(CPack)
