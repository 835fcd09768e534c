# Shared helpers for the component CMakeLists.

# Warnings for our own code only; third-party headers come in as SYSTEM.
function(kelvarin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# kelvarin_library(<name> SOURCES ... DEPS ...)
# A static library whose public headers live in <folder>/include.
function(kelvarin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kelvarin_warnings(${name})
endfunction()

# kelvarin_tests(<name> SOURCES ... DEPS ...)
# One GoogleTest executable, registered test by test with CTest.
function(kelvarin_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  kelvarin_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
