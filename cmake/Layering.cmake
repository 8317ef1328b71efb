# The layering as a build fact. Every orbana_module records its folder and
# its declared DEPS and TEST_DEPS; orbana_layering_tests() writes them to a
# manifest and adds the ctest that reads every `#include "..."` of every
# module against them and every DEPS against the layers below
# (check_layering.cmake says what passes).

# The layers, lowest first: a module's DEPS stay in its own layer or below.
# Every folder under src/service/ is a service. The services announce
# through the event ports of events (src/events); the real-time layer that implements
# them (the hub on HTTP, the encoders) sits above every service, so no
# service can reach the hub or the transport.
set(ORBANA_LAYERS "base log platform" "http config db" "model" "repo" "services parser events reporter"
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
  get_property(_trees GLOBAL PROPERTY ORBANA_LAYERING_TREE_MANIFESTS)
  add_test(NAME layering COMMAND ${CMAKE_COMMAND} "-DMANIFESTS=${_manifest};${_trees}" -DCHECK=${_check}
                                 -P ${PROJECT_SOURCE_DIR}/cmake/check_layering_trees.cmake)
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

# A tree with an include root of its own (the installer's installer/src),
# checked by the same `layering` test: MODULES name its libraries (module m
# is the target orbana_m, whose LINK_LIBRARIES are its DEPS; its folder and
# TEST_DEPS come from orbana_layering_tree_module), LAYERS order them as
# ORBANA_LAYERS does.
function(orbana_layering_tree name root)
  cmake_parse_arguments(ARG "" "" "LAYERS;MODULES" ${ARGN})
  set(_text "# Written by cmake/Layering.cmake at configure time.\n")
  string(APPEND _text "set(SRC_ROOT \"${root}\")\nset(MODULES ${ARG_MODULES})\nset(CHECK_LAYERS ON)\n")
  foreach(_m IN LISTS ARG_MODULES)
    set(_index 0)
    foreach(_layer IN LISTS ARG_LAYERS)
      string(REPLACE " " ";" _names "${_layer}")
      if(_m IN_LIST _names)
        string(APPEND _text "set(LAYER_${_m} ${_index})\n")
      endif()
      math(EXPR _index "${_index} + 1")
    endforeach()
    get_property(_dir GLOBAL PROPERTY ORBANA_LAYERING_TREE_DIR_${_m})
    get_target_property(_deps orbana_${_m} LINK_LIBRARIES)
    get_property(_test_deps GLOBAL PROPERTY ORBANA_LAYERING_TREE_TEST_DEPS_${_m})
    string(APPEND _text "set(DIR_${_m} \"${_dir}\")\nset(DEPS_${_m} ${_deps})\nset(TEST_DEPS_${_m} ${_test_deps})\n")
  endforeach()
  set(_manifest ${PROJECT_BINARY_DIR}/layering_manifest_${name}.cmake)
  file(GENERATE OUTPUT ${_manifest} CONTENT "${_text}")
  set_property(GLOBAL APPEND PROPERTY ORBANA_LAYERING_TREE_MANIFESTS ${_manifest})
endfunction()

# One module of such a tree: its folder and the modules its tests also reach.
function(orbana_layering_tree_module module dir)
  set_property(GLOBAL PROPERTY ORBANA_LAYERING_TREE_DIR_${module} ${dir})
  set_property(GLOBAL PROPERTY ORBANA_LAYERING_TREE_TEST_DEPS_${module} ${ARGN})
endfunction()
