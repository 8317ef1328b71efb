# cmake -DMANIFEST=<file> -P check_layering.cmake
#
# Fails when a source file of a module includes ("...") a header of another
# module that the module's declared DEPS do not reach. A module reaches its
# own folder, the modules in its DEPS and, through them, theirs (they are
# linked PUBLIC); its *_test.cpp files also reach its TEST_DEPS. An include
# is attributed to the module whose folder is the longest prefix of its path
# under SRC_ROOT; includes that name no module folder (system and library
# headers) are not ours to check. The manifest sets SRC_ROOT, MODULES and,
# per module M, DIR_M, DEPS_M and TEST_DEPS_M (dependency names as the CMake
# targets spell them: orbana_M; anything else is a library and ignored).
# With CHECK_LAYERS set, each module also has LAYER_M (0 lowest), and a
# module whose DEPS name a module of a higher layer fails, as does a module
# without a layer.

cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -P check_layering.cmake")
endif()
include(${MANIFEST})

# Folder of each module relative to SRC_ROOT ("service/agent").
foreach(_m IN LISTS MODULES)
  file(RELATIVE_PATH _rel ${SRC_ROOT} ${DIR_${_m}})
  set(REL_${_m} ${_rel})
endforeach()

function(module_deps out list)
  set(_r "")
  foreach(_d IN LISTS list)
    if(_d MATCHES "^orbana_(.+)$")
      list(APPEND _r ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${_r} PARENT_SCOPE)
endfunction()

# Everything `m` reaches through DEPS (itself included).
function(reach out m)
  set(_seen ${m})
  set(_todo ${m})
  while(_todo)
    list(POP_FRONT _todo _cur)
    module_deps(_ds "${DEPS_${_cur}}")
    foreach(_d IN LISTS _ds)
      if(NOT _d IN_LIST _seen)
        list(APPEND _seen ${_d})
        list(APPEND _todo ${_d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# The module owning a path relative to SRC_ROOT, or "".
function(owner out path)
  set(_best "")
  set(_best_len -1)
  foreach(_m IN LISTS MODULES)
    set(_rel ${REL_${_m}})
    string(LENGTH "${_rel}" _len)
    string(FIND "${path}" "${_rel}/" _at)
    if(_at EQUAL 0 AND _len GREATER _best_len)
      set(_best ${_m})
      set(_best_len ${_len})
    endif()
  endforeach()
  set(${out} "${_best}" PARENT_SCOPE)
endfunction()

set(_violations 0)
set(_files_checked 0)
if(CHECK_LAYERS)
  foreach(_m IN LISTS MODULES)
    if(NOT DEFINED LAYER_${_m})
      message("module ${_m} has no layer: place it in ORBANA_LAYERS (cmake/Layering.cmake)")
      math(EXPR _violations "${_violations} + 1")
      continue()
    endif()
    module_deps(_ds "${DEPS_${_m}}")
    foreach(_d IN LISTS _ds)
      if(DEFINED LAYER_${_d} AND LAYER_${_d} GREATER LAYER_${_m})
        message("module ${_m} (layer ${LAYER_${_m}}) depends on ${_d} (layer ${LAYER_${_d}}), above it")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()
endif()
foreach(_m IN LISTS MODULES)
  reach(_reach ${_m})
  set(_test_reach ${_reach})
  module_deps(_tds "${TEST_DEPS_${_m}}")
  foreach(_td IN LISTS _tds)
    reach(_r ${_td})
    list(APPEND _test_reach ${_r})
  endforeach()

  file(GLOB_RECURSE _files ${DIR_${_m}}/*.h ${DIR_${_m}}/*.cpp)
  foreach(_f IN LISTS _files)
    file(RELATIVE_PATH _frel ${SRC_ROOT} ${_f})
    owner(_fowner ${_frel})
    if(NOT _fowner STREQUAL _m)
      continue()  # a module nested in this folder checks its own files
    endif()
    math(EXPR _files_checked "${_files_checked} + 1")
    set(_allowed ${_reach})
    if(_f MATCHES "_test\\.cpp$" OR _f MATCHES "/test_[^/]*\\.h$" OR _f MATCHES "_test_[^/]*\\.h$")
      set(_allowed ${_test_reach})
    endif()
    file(STRINGS ${_f} _lines)
    set(_n 0)
    foreach(_line IN LISTS _lines)
      math(EXPR _n "${_n} + 1")
      if(NOT _line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(_inc ${CMAKE_MATCH_1})
      owner(_iowner ${_inc})
      if(_iowner STREQUAL "" OR _iowner IN_LIST _allowed)
        continue()
      endif()
      message("${_f}:${_n}: \"${_inc}\" belongs to module ${_iowner}, which ${_m} does not depend on")
      math(EXPR _violations "${_violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "layering: ${_violations} back-edge(s)")
endif()
message("layering: ${_files_checked} files checked, every include within the declared DEPS")
