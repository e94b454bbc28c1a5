# Compile-time measures: most of a clean build is spent in third-party headers and in
# code generation for debug information and test code, not in our own logic.

# Line tables are enough for backtraces, gdb's `bt` and the sanitizers' reports; full
# debug information nearly doubles the time of the template-heavy units (Beast, JSON).
option(ORVIK_FULL_DEBUG_INFO "Full debug information instead of line tables" OFF)
if(NOT ORVIK_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
endif()

option(ORVIK_PCH "Precompile the heavy third-party headers" ON)

# Test programs and their helpers are compiled for quick builds, not for speed: what they
# exercise is the product's libraries, which keep the build's optimisation. (-O0 rather
# than -Og, which clang takes as -O1.)
function(orvik_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  if(ORVIK_FUZZ)
    # libFuzzer's coverage hooks serve the fuzz targets, which link no test code.
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# Every folder of the project, depth first.
function(orvik_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    orvik_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Two precompiled headers, built once each and shared by every target of their kind: one
# for product code and one for tests (GoogleTest on top, and the tests' -O0, which a shared
# header must match). A target whose flags differ (position-independent code for Qt or a
# loadable module), or whose definitions would make the compiler refuse the shared header
# (GMime's large-file macro; no spdlog, whose settings the header was made with), keeps
# plain includes: a refused header is only slower, never wrong.
function(orvik_enable_pch)
  if(NOT ORVIK_PCH)
    return()
  endif()
  set(headers <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem>
      <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread>
      <vector> <nlohmann/json.hpp> <spdlog/logger.h> <spdlog/sinks/base_sink.h> <fmt/format.h>)
  set(anchor ${PROJECT_BINARY_DIR}/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// holds the shared precompiled header\n")

  add_library(orvik_pch_code STATIC ${anchor})
  target_link_libraries(orvik_pch_code PUBLIC nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
  target_precompile_headers(orvik_pch_code PRIVATE ${headers})

  set(pch_targets orvik_pch_code)
  if(TARGET GTest::gmock)
    add_library(orvik_pch_tests STATIC ${anchor})
    target_link_libraries(orvik_pch_tests PUBLIC nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt
      GTest::gmock)
    orvik_test_code(orvik_pch_tests)
    target_precompile_headers(orvik_pch_tests PRIVATE ${headers} <gtest/gtest.h> <gmock/gmock.h>)
    list(APPEND pch_targets orvik_pch_tests)
  endif()

  orvik_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(t IN_LIST pch_targets)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    get_target_property(automoc ${t} AUTOMOC)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT sources OR automoc OR pic OR libs MATCHES "Qt6::|orvik_agent_window|X11::|GMIME|orvik_mailadmin"
       OR NOT libs MATCHES "orvik_|spdlog::")
      continue()
    endif()
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(options MATCHES "-O0")
      if(TARGET orvik_pch_tests)
        target_precompile_headers(${t} REUSE_FROM orvik_pch_tests)
      endif()
    else()
      target_precompile_headers(${t} REUSE_FROM orvik_pch_code)
    endif()
  endforeach()
endfunction()
