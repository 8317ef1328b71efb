# cmake -DMANIFESTS=<file;file...> -DCHECK=<check_layering.cmake> -P check_layering_trees.cmake
#
# Runs check_layering.cmake once per manifest (the main tree under src/ and
# each tree with its own include root) and fails when any of them fails.
cmake_minimum_required(VERSION 3.25)
set(_failed "")
foreach(_m IN LISTS MANIFESTS)
  if(_m STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_m} -P ${CHECK} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    list(APPEND _failed ${_m})
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "layering failed for: ${_failed}")
endif()
