# orbana_discover_suites(TARGET [PROPERTIES prop value ...])
# Registers one ctest test per test suite of a googletest binary, named
# TARGET.<suite> and run as `TARGET --gtest_filter=<suite>.*`: a single
# process per suite instead of one per test. Starting a sanitized test binary
# costs more than most unit tests take, so the tests of a suite share one
# start and must not count on a fresh process. A failing run's output (shown
# by ctest) names the failing tests. The suites are listed when ctest starts,
# as gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) does, and again only
# after the binary changed.
set(_orbana_suites_script ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(orbana_discover_suites target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  # The properties travel as one bracket-quoted ;-list.
  string(REPLACE "]=]" "" _props "${ARG_PROPERTIES}")
  file(GENERATE OUTPUT ${_base}_include.cmake CONTENT
"set(_bin [=[$<TARGET_FILE:${target}>]=])
set(_list [=[${_base}_list.cmake]=])
if(NOT EXISTS \"\${_list}\" OR \"\${_bin}\" IS_NEWER_THAN \"\${_list}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" -DBIN=\${_bin} -DPREFIX=${target}
    [=[-DPROPS=${_props}]=] -DOUT=\${_list} -P [=[${_orbana_suites_script}]=]
    RESULT_VARIABLE _r)
  if(NOT _r EQUAL 0)
    add_test(${target}_NOT_LISTED \"\${_bin}\" --gtest_list_tests)
  endif()
endif()
if(EXISTS \"\${_list}\")
  include(\"\${_list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_base}_include.cmake)
endfunction()
