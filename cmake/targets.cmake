# How a folder becomes a library, a test program or a fuzzer.

# Builds a precompiled header that other targets reuse through kelvaron_use_pch.
function(kelvaron_pch name)
  file(CONFIGURE OUTPUT ${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_precompile_headers(${name} PRIVATE
    <algorithm> <atomic> <chrono> <coroutine> <deque> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <thread> <unordered_map> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> ${ARGN})
endfunction()

function(kelvaron_use_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

kelvaron_pch(kelvaron_pch)

# kelvaron_library(<folder> [PUBLIC ...] [PRIVATE ...]) builds src/<folder> as kelvaron_<folder>.
function(kelvaron_library folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(kelvaron_${folder} STATIC ${sources})
  target_include_directories(kelvaron_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelvaron_${folder} ${ARGN})
  kelvaron_use_pch(kelvaron_${folder} kelvaron_pch)
endfunction()

# kelvaron_embed(<folder> <file>) lets the folder's sources include "<folder>/<file>.inc", which is the text of
# src/<folder>/<file> as a string literal.
function(kelvaron_embed folder name)
  set(source ${PROJECT_SOURCE_DIR}/src/${folder}/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/embedded/${folder}/${name}.inc
       CONTENT "R\"embedded(@text@)embedded\"" @ONLY)
  target_include_directories(kelvaron_${folder} PRIVATE ${PROJECT_BINARY_DIR}/embedded)
endfunction()

# kelvaron_tests(<folder> [LABEL <label>] [LIBRARIES ...]) builds tests/<folder> as <folder>_tests.
# CTest runs each test in a process of its own.
function(kelvaron_tests folder)
  cmake_parse_arguments(arg "" "LABEL" "LIBRARIES" ${ARGN})
  if(NOT arg_LABEL)
    set(arg_LABEL ${folder})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  add_executable(${folder}_tests ${sources})
  target_link_libraries(${folder}_tests PRIVATE ${arg_LIBRARIES} kelvaron_test_support GTest::gmock_main)
  kelvaron_use_pch(${folder}_tests kelvaron_test_pch)
  gtest_discover_tests(${folder}_tests TEST_PREFIX ${folder}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 LABELS ${arg_LABEL})
endfunction()

# kelvaron_fuzzer(<name> <library>...) builds tests/fuzz/<name>_fuzzer.cpp and adds a brief run of it,
# seeded from tests/fuzz/seeds/<name>, as a test.
function(kelvaron_fuzzer name)
  if(NOT KELVARON_FUZZ)
    return()
  endif()
  add_executable(${name}_fuzzer ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}_fuzzer.cpp)
  target_link_libraries(${name}_fuzzer PRIVATE ${ARGN})
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  kelvaron_use_pch(${name}_fuzzer kelvaron_pch)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
           COMMAND ${name}_fuzzer -max_total_time=10 ${corpus} ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/${name})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
