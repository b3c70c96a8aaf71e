# Small helpers so that every folder's CMakeLists.txt is a few declarative lines.

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough
    # g++ 12 at -O3 reports "literal" + std::string as an overlapping memcpy (a known false
    # positive of its -Wrestrict); the warning finds nothing real in this code base.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

function(kv_configure_toolchain)
  # Frame pointers keep the CPU profiler's stack walks cheap and signal-safe.
  add_compile_options(-fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-mno-omit-leaf-frame-pointer>)
  # The shipped (Release) binary carries function descriptions and line tables, no locals (-g1),
  # so that its profiles name source files and lines. Debug information changes no generated
  # code. A -g level the builder chose in CMAKE_CXX_FLAGS is left as it is.
  # The test builds (RelWithDebInfo) carry the same, so that the tests read what ships; a full -g
  # costs a fifth more compile time for locals no test reads.
  if(NOT CMAKE_CXX_FLAGS MATCHES "(^| )-g")
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo>:-g1>)
  endif()
  # Instrumented builds exist to run the tests once: -O1 compiles them in less than half the time
  # of -O2 and keeps the sanitizers' reports exact. The flag comes after the build type's -O2.
  if(NOT KV_SANITIZE STREQUAL "" OR KV_BUILD_FUZZERS)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1>)
  endif()
  # Debian's hardening (dpkg-buildflags with hardening=+all on bookworm) for every build that is
  # not instrumented: what ships and what the tests read is the binary a Debian package would be.
  # FORTIFY needs an optimizing build; the sanitizers bring checks of their own.
  if(KV_HARDEN AND KV_SANITIZE STREQUAL "" AND NOT KV_BUILD_FUZZERS)
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
    # A position-independent executable: every static library goes into the one program, so all
    # of it is compiled for an executable (-fPIE, not a shared object's -fPIC).
    add_compile_options(-fPIE)
    add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
  endif()
  if(KV_SANITIZE STREQUAL "address")
    # UndefinedBehaviorSanitizer's vptr check is left out: to tell whether an object's memory can
    # be read it writes it to a pipe of its own, and when the process is out of descriptors (which
    # the descriptor and pressure tests bring about on purpose) the pipe cannot be opened and every
    # virtual call is reported as made on an "invalid vptr", which ends the process. The other
    # UBSan checks and AddressSanitizer's own stay.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  elseif(KV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread)
    add_link_options(-fsanitize=thread)
  elseif(NOT KV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KV_SANITIZE must be empty, address or thread")
  endif()
  if(KV_BUILD_FUZZERS)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

function(kv_apply_warnings target)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  if(KV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kv_library(NAME SOURCES a.cpp b.cpp DEPS x y)
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kv_apply_warnings(${name})
endfunction()

# kv_test(NAME SOURCES a_test.cpp DEPS lib [LABELS l1 l2])
function(kv_test name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kv_apply_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}" TIMEOUT 600)
  kv_thread_checked_needs(${name} "${ARG_LABELS}")
endfunction()

# kv_fuzzer(NAME SOURCES harness.cpp DEPS lib): a libFuzzer binary, built only with
# KV_BUILD_FUZZERS (clang). It lands in BUILD/fuzz/NAME; its seed corpus is fuzz/corpus/<NAME
# without the fuzz_ prefix>/ and its dictionary fuzz/dict/<same>.dict. fuzz/run-all runs them all.
function(kv_fuzzer name)
  if(NOT KV_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  kv_apply_warnings(${name})
endfunction()

# A test labelled tsan adds what it runs to the target `thread-checked`: the ThreadSanitizer run
# builds only that, not the whole tree.
function(kv_thread_checked_needs target labels)
  if("tsan" IN_LIST labels)
    if(NOT TARGET thread-checked)
      add_custom_target(thread-checked)
    endif()
    add_dependencies(thread-checked ${target})
  endif()
endfunction()

# kv_e2e_test(NAME SCRIPT path.py [LABELS l]): a black-box test of the built binary, written in
# Python 3 (standard library only). The script finds the binary in $KV_BINARY.
function(kv_e2e_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "LABELS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT})
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${ARG_LABELS}" TIMEOUT 900
    ENVIRONMENT "KV_BINARY=$<TARGET_FILE:kestrel-vitrine>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  kv_thread_checked_needs(kestrel-vitrine "${ARG_LABELS}")
endfunction()
