# Shared helpers for the package CMakeLists files.

set(OSKEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(OSKEL_WERROR)
  list(APPEND OSKEL_WARNINGS -Werror)
endif()

find_package(Threads REQUIRED)

# oskel_library(NAME SOURCES... [DEPS targets...])
# One package: a library target named after its folder, whose public headers sit in the
# package folder and are included by the path from the repository root.
function(oskel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OSKEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The development server that cross-built tests reach (built by the native preset).
set(OSKEL_NATIVE_DEVSERVER "${PROJECT_SOURCE_DIR}/build/release/tools/devserver/devserver"
    CACHE FILEPATH "Native development server for the tests of a cross build")

# oskel_test(NAME SOURCES... [DEPS targets...] [DEVSERVER]): one GoogleTest executable
# registered with CTest. DEVSERVER: under an emulator the test runs beside a native development
# server (scripts/with-devserver) that testkit::RemoteDevServer reaches.
function(oskel_test name)
  if(NOT OSKEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "DEVSERVER" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OSKEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    # One CTest entry per binary: listing the cases would start the emulator once per case.
    # Under Wine the prefix lives in the build folder and Wine's own diagnostics are off.
    if(ARG_DEVSERVER)
      add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-devserver
               ${OSKEL_NATIVE_DEVSERVER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# oskel_bench(NAME SOURCES... [DEPS targets...]): one Google Benchmark executable in bench/.
# Benchmarks are built with everything else but run by hand, never by the test suite.
function(oskel_bench name)
  if(NOT OSKEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OSKEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# oskel_fuzz(NAME SOURCES... [DEPS targets...]): one libFuzzer target in fuzz/. Built only by the
# "fuzz" preset, whose compiler flags instrument every package for coverage and sanitizers.
function(oskel_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${OSKEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()
