# cmake -DMANIFEST=<file> -DEXPECT=<line>[|<line>...] -P expect_layering_failure.cmake
#
# Passes only when check_layering.cmake fails on MANIFEST and names every
# EXPECT line among its findings.

execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${MANIFEST} -P ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the layering check passed a tree with a back-edge:\n${all}")
endif()
string(REPLACE "|" ";" expected "${EXPECT}")
foreach(line IN LISTS expected)
  string(FIND "${all}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layering check failed without naming\n  ${line}\nit said:\n${all}")
  endif()
endforeach()
message("the layering check refused the back-edge:\n${all}")
