# Test registration.
#
#   brelan_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>] [TIMEOUT <seconds>])
#
# builds one GoogleTest program and registers it as one CTest entry. Suites whose name
# starts with "Env" need a process environment of their own: they are left out of the
# plain entry and run only through brelan_add_env_test. Every test program may include
# the shared test helpers of platform/os/tests/support (brelan_test/...).
#
#   brelan_add_env_test(<ctest-name> TARGET <test-program> FILTER <gtest-filter> ENV <VAR=value...>
#                       [TIMEOUT <seconds>])
#
# registers one more CTest entry that runs the given suites of a test program in a
# process with the given environment (settings that the system reads once per process).
# The entry also sets BRELAN_TEST_ENTRY=<ctest-name>: outside such an entry the suites skip
# (brelan_test/env_suite.h), so a test program started by hand runs green.
#
# Time-outs: an entry is stopped after TIMEOUT seconds, BRELAN_TEST_TIMEOUT (120) by default,
# so that a hang shows within minutes. Give an entry a TIMEOUT of its own, a few times its
# normal run time, when that passes the default. Sanitizer builds run slower: every
# time-out is multiplied by BRELAN_TEST_TIMEOUT_SCALE (10 with ThreadSanitizer, 4 with
# AddressSanitizer, else 1; -DBRELAN_TEST_TIMEOUT_SCALE=<n> sets another). An entry added
# with add_test gets its time-out from brelan_set_test_timeout(<ctest-name> [<seconds>]).
#
# ThreadSanitizer build: brelan_set_test_timeout also gives the entry TSAN_OPTIONS naming
# cmake/tsan_suppressions.txt, which suppresses reports inside moodycamel's queue header (its
# fences are invisible to the sanitizer) and glibc's time-zone code (its lock is too), and the
# lock-order reports of the test that nests job groups in every order on purpose (the job
# waits random test). A program run by hand needs the same,
# and die_after_fork=0 for the children its death tests fork (they may start threads):
#   TSAN_OPTIONS="suppressions=<source>/cmake/tsan_suppressions.txt die_after_fork=0"
# AddressSanitizer build: the same helper gives ASAN_OPTIONS naming cmake/asan_suppressions.txt,
# which lets the platform layer's exported globals be defined in several libraries (clang
# reports them otherwise). By hand: ASAN_OPTIONS=suppressions=<source>/cmake/asan_suppressions.txt

set(BRELAN_TEST_TIMEOUT 120 CACHE STRING "Seconds after which a test entry without a TIMEOUT of its own is stopped")
if(NOT BRELAN_TEST_TIMEOUT_SCALE)
  if(BRELAN_SANITIZE_THREAD)
    set(BRELAN_TEST_TIMEOUT_SCALE 10)
  elseif(BRELAN_SANITIZE)
    set(BRELAN_TEST_TIMEOUT_SCALE 4)
  else()
    set(BRELAN_TEST_TIMEOUT_SCALE 1)
  endif()
endif()

# Sets the entry's time-out: `seconds`, or the default when left out or empty, times the
# scale; in the sanitizer builds it adds the suppressions to the entry's environment
# (call it after any ENVIRONMENT of the entry is set).
function(brelan_set_test_timeout name)
  set(seconds "${ARGV1}")
  if(NOT seconds)
    set(seconds ${BRELAN_TEST_TIMEOUT})
  endif()
  math(EXPR scaled "${seconds} * ${BRELAN_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${scaled})
  if(BRELAN_SANITIZE_THREAD)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.txt")
  endif()
  if(BRELAN_SANITIZE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "ASAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/asan_suppressions.txt")
  endif()
endfunction()

function(brelan_add_gtest name)
  if(NOT BRELAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/platform/os/tests/support")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  add_test(NAME ${name}
           COMMAND ${name} --gtest_filter=-Env* --gtest_death_test_style=threadsafe --gtest_brief=1
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
  brelan_set_test_timeout(${name} "${ARG_TIMEOUT}")
endfunction()

function(brelan_add_env_test name)
  if(NOT BRELAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TARGET;FILTER;TIMEOUT" "ENV" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${ARG_TARGET} --gtest_filter=${ARG_FILTER} --gtest_death_test_style=threadsafe --gtest_brief=1
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set(environment ${ARG_ENV})
  list(FILTER environment EXCLUDE REGEX "^$")
  list(APPEND environment "BRELAN_TEST_ENTRY=${name}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  brelan_set_test_timeout(${name} "${ARG_TIMEOUT}")
endfunction()

#   brelan_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
# builds a Google Benchmark program; the tests never run it.
function(brelan_add_benchmark name)
  if(NOT BRELAN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  # Helpers every benchmark may use (timing beside memcpy).
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench/common")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()
