# The layering as a build fact. Every orbana_module records its folder and
# its declared DEPS and TEST_DEPS; orbana_layering_tests() writes them to a
# manifest and adds the ctest that reads every `#include "..."` of every
# module against them and every DEPS against the layers below
# (check_layering.cmake says what passes).

# The layers, lowest first: a module's DEPS stay in its own layer or below.
# Every folder under src/service/ is a service. The services announce
# through the event ports of ws_events; the real-time layer that implements
# them (the hub on HTTP, the encoders) sits above every service, so no
# service can reach the hub or the transport.
set(ORBANA_LAYERS "base log platform" "http config db" "model" "repo" "services parser ws_events reporter"
    "ws ws_engine" "api" "server")

function(orbana_layering_record name dir deps test_deps)
  set_property(GLOBAL APPEND PROPERTY ORBANA_LAYERING_MODULES ${name})
  set_property(GLOBAL PROPERTY ORBANA_LAYERING_DIR_${name} ${dir})
  set_property(GLOBAL PROPERTY ORBANA_LAYERING_DEPS_${name} ${deps})
  set_property(GLOBAL PROPERTY ORBANA_LAYERING_TEST_DEPS_${name} ${test_deps})
endfunction()

function(orbana_layering_tests)
  get_property(_modules GLOBAL PROPERTY ORBANA_LAYERING_MODULES)
  set(_text "# Written by cmake/Layering.cmake at configure time.\n")
  string(APPEND _text "set(SRC_ROOT \"${PROJECT_SOURCE_DIR}/src\")\n")
  string(APPEND _text "set(MODULES ${_modules})\nset(CHECK_LAYERS ON)\n")
  foreach(_m IN LISTS _modules)
    get_property(_dir GLOBAL PROPERTY ORBANA_LAYERING_DIR_${_m})
    set(_index 0)
    foreach(_layer IN LISTS ORBANA_LAYERS)
      string(REPLACE " " ";" _names "${_layer}")
      if(_m IN_LIST _names OR ("services" IN_LIST _names AND _dir MATCHES "/src/service/"))
        string(APPEND _text "set(LAYER_${_m} ${_index})\n")
      endif()
      math(EXPR _index "${_index} + 1")
    endforeach()
    get_property(_deps GLOBAL PROPERTY ORBANA_LAYERING_DEPS_${_m})
    get_property(_test_deps GLOBAL PROPERTY ORBANA_LAYERING_TEST_DEPS_${_m})
    string(APPEND _text "set(DIR_${_m} \"${_dir}\")\nset(DEPS_${_m} ${_deps})\nset(TEST_DEPS_${_m} ${_test_deps})\n")
  endforeach()
  set(_manifest ${PROJECT_BINARY_DIR}/layering_manifest.cmake)
  file(GENERATE OUTPUT ${_manifest} CONTENT "${_text}")

  set(_check ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
  add_test(NAME layering COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_manifest} -P ${_check})
  # The check itself, on two small trees: one clean, one with a planted
  # back-edge that must fail it.
  set(_fixtures ${PROJECT_SOURCE_DIR}/cmake/layering_fixtures)
  add_test(NAME layering_check_passes_clean_tree
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_fixtures}/clean/manifest.cmake -P ${_check})
  add_test(NAME layering_check_fails_on_back_edge
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_fixtures}/back_edge/manifest.cmake
                   "-DEXPECT=${_fixtures}/back_edge/src/low/low.cpp:4: \"top/top.h\" belongs to module top, which low does not depend on|module low (layer 0) depends on mid (layer 1), above it"
                   -P ${PROJECT_SOURCE_DIR}/cmake/expect_layering_failure.cmake)
endfunction()
