# kv_debian_version(OUT TEXT PROJECT_VERSION): the package version for the version text TEXT.
# Debian wants an upstream version that begins with a digit: TEXT itself when it does (1.4.2,
# 2.0~rc1; a leading v is dropped), else PROJECT_VERSION, a tilde and TEXT, which sorts before
# that release (develop gives 0.1~develop); an empty TEXT gives PROJECT_VERSION. Characters Debian
# does not allow become dots.
#
# Also a script: cmake -Dversion=TEXT -Dproject_version=0.1 -P cmake/KvDebianVersion.cmake
function(kv_debian_version out text project_version)
  string(REGEX REPLACE "^[vV]([0-9])" "\\1" text "${text}")
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." text "${text}")
  if(text STREQUAL "")
    set(result ${project_version})
  elseif(text MATCHES "^[0-9]")
    set(result ${text})
  else()
    set(result ${project_version}~${text})
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kv_debian_version(result "${version}" "${project_version}")
  message("${result}")
endif()
