# Precompiled headers for what nearly every unit parses: the standard
# library, nlohmann/json and tl::expected, and googletest in the tests. Two
# headers are built, one for libraries and programs and one for tests, each
# once in its own small target whose flags the others share (REUSE_FROM): a
# per-target header would cost about what it saves. Only headers from outside
# the tree go in, so an edit to our own headers never rebuilds the world.
#
# ccache caches units built on a precompiled header only when told to trust
# it (sloppiness pch_defines,time_macros); the compiler launcher in the top
# CMakeLists.txt passes that on. CMake adds -Winvalid-pch, so a header the
# compiler turns down (flags that differ) shows as a warning instead of a
# quietly slow build.
option(ORBANA_PCH "Precompile the heavy third-party headers" ON)

set(_orbana_pch_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <shared_mutex> <sstream> <string> <string_view> <thread> <unordered_map>
  <utility> <vector>
  <nlohmann/json.hpp> <tl/expected.hpp>)

if(ORBANA_PCH)
  # g++ turns a precompiled header down when a macro it was built without is
  # defined, and hiredis's pkg-config flags define _FILE_OFFSET_BITS=64 and,
  # through -pthread, _REENTRANT for every unit above the db module. Every
  # unit gets both: on 64-bit Linux off_t is 64 bits already and every
  # program links -pthread, so they change nothing else.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  add_compile_options(-pthread)
  add_library(orbana_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(orbana_pch PRIVATE nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(orbana_pch PRIVATE ${_orbana_pch_headers})
  if(ORBANA_TESTS)
    add_library(orbana_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
    target_link_libraries(orbana_test_pch PRIVATE nlohmann_json::nlohmann_json tl::expected GTest::gmock GTest::gtest)
    target_precompile_headers(orbana_test_pch PRIVATE ${_orbana_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(orbana_test_pch PRIVATE ${ORBANA_TEST_CODE_OPTIONS})
  endif()
endif()

# orbana_pch_use(TARGET [TEST]): TARGET's units start from the shared
# header, the test one when TEST is given.
function(orbana_pch_use target)
  if(NOT ORBANA_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM orbana_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM orbana_pch)
  endif()
endfunction()
