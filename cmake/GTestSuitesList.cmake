# Script half of orbana_discover_suites: lists BIN's suites and writes OUT,
# a ctest file with one test PREFIX.<suite> per suite carrying PROPS.
file(REMOVE ${OUT})
execute_process(COMMAND ${BIN} --gtest_list_tests
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _r TIMEOUT 60)
if(NOT _r EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${_r}): ${_err}")
endif()
string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_props "")
foreach(_p IN LISTS PROPS)
  string(APPEND _props " [=[${_p}]=]")
endforeach()
set(_text "")
foreach(_line IN LISTS _lines)
  # Suite lines start at the margin ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
  # test lines are indented.
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite ${CMAKE_MATCH_1})
    string(APPEND _text "add_test([=[${PREFIX}.${_suite}]=] [=[${BIN}]=] [=[--gtest_filter=${_suite}.*]=])\n")
    if(PROPS)
      string(APPEND _text "set_tests_properties([=[${PREFIX}.${_suite}]=] PROPERTIES${_props})\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUT} "${_text}")
