# Test registration.
#
#   brelan_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>])
#
# builds one GoogleTest program and registers it as one CTest entry. Suites whose name
# starts with "Env" need a process environment of their own: they are left out of the
# plain entry and run only through brelan_add_env_test.
#
#   brelan_add_env_test(<ctest-name> TARGET <test-program> FILTER <gtest-filter> ENV <VAR=value...>)
#
# registers one more CTest entry that runs the given suites of a test program in a
# process with the given environment (settings that the system reads once per process).

function(brelan_add_gtest name)
  if(NOT BRELAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  add_test(NAME ${name}
           COMMAND ${name} --gtest_filter=-Env* --gtest_death_test_style=threadsafe --gtest_brief=1
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

function(brelan_add_env_test name)
  if(NOT BRELAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TARGET;FILTER" "ENV" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${ARG_TARGET} --gtest_filter=${ARG_FILTER} --gtest_death_test_style=threadsafe --gtest_brief=1
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT "${ARG_ENV}")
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
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()
