# Compiler, warnings and sanitizers.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  message(FATAL_ERROR
    "kelvarond needs clang 19 or later, not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}: "
    "g++ 12 frees some temporaries of a co_await expression twice. Run `make build`, which installs "
    "and selects the right compiler.")
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_compile_options(-Wall -Wextra -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor
                    -Wimplicit-fallthrough -Wno-missing-field-initializers -Werror
                    -fstack-protector-strong)
add_link_options(-fuse-ld=mold)

find_program(CCACHE ccache)
if(CCACHE)
  # Without these two settings ccache misses on every file that uses the precompiled header.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE})
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

set(KELVARON_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize=")
if(KELVARON_SANITIZE)
  add_compile_options(-fsanitize=${KELVARON_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The vptr check probes memory through a pipe, so it cries wolf in the tests that run out of descriptors.
  add_compile_options(-fno-sanitize=vptr)
  add_link_options(-fsanitize=${KELVARON_SANITIZE})
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

option(KELVARON_FUZZ "Instrument for libFuzzer and build the fuzz targets" OFF)
if(KELVARON_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
