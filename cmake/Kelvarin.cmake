# Shared helpers for the component CMakeLists.

# The libraries, the daemon and the programs carry line tables and function
# names (-g1) in the default RelWithDebInfo build: a backtrace and gdb's
# breakpoints by line work, locals and types are not described. Full -g made
# the daemon's largest batch a quarter slower to compile and its object three
# times larger, and serves only a debugger in the build tree: the installed
# daemon is stripped. A Debug build keeps full -g; so does RelWithDebInfo
# configured with -DKELVARIN_DEBUG_INFO= (empty).
set(KELVARIN_DEBUG_INFO "-g1" CACHE STRING
    "Debug-info flag for all code in RelWithDebInfo builds (empty: the build type's -g)")
if(KELVARIN_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:${KELVARIN_DEBUG_INFO}>)
endif()

# g++ collects its garbage once its heap has grown by the default 100 % over
# at least 128 MB; on the large unity batches that is many collections.
# Letting the heap grow to 1 GB and by 400 % first compiles the host
# adapter's batch 7 % faster (101 s against 110 s user + system, side by
# side) for a quarter more memory (2.5 GB against 2.0 GB at its peak).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()

# Test code carries line tables and function names (enough for a backtrace
# and for gdb to step) instead of full variable information: that saves a
# fifth to two fifths of its compile time and most of its object size. It
# holds in Debug builds too, where the libraries and the daemon get full -g.
set(KELVARIN_TEST_DEBUG_INFO "-g1" CACHE STRING
    "Debug-info flag for test code in RelWithDebInfo and Debug builds (empty: the build type's)")

function(kelvarin_test_debug_info target)
  if(KELVARIN_TEST_DEBUG_INFO)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:RelWithDebInfo,Debug>:${KELVARIN_TEST_DEBUG_INFO}>)
  endif()
endfunction()

# Test code is optimised less than the daemon: code generation is the larger
# part of compiling a test source at -O2, and tests gain nothing from the
# speed. The libraries and the daemon that the tests link keep the build
# type's level, so what is tested is what ships. -Og (the optimisations that
# cost little to compile) builds a test batch 15 to 20 % faster than -O1 and
# faster than -O0, whose larger code takes longer to assemble.
set(KELVARIN_TEST_OPTIMIZATION "-Og" CACHE STRING
    "Optimisation flag for test code in RelWithDebInfo and Release builds (empty: the build type's)")

# Links a program that is never installed with the development linker.
function(kelvarin_dev_link target)
  if(KELVARIN_DEV_LINK_OPTIONS)
    target_link_options(${target} PRIVATE ${KELVARIN_DEV_LINK_OPTIONS})
  endif()
endfunction()

# The flags of test code: test executables, their support libraries, the stub program.
function(kelvarin_test_code target)
  kelvarin_test_debug_info(${target})
  kelvarin_dev_link(${target})
  if(KELVARIN_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:RelWithDebInfo,Release>:${KELVARIN_TEST_OPTIMIZATION}>)
  endif()
endfunction()

# Warnings for our own code only; third-party headers come in as SYSTEM. The
# stricter set is g++'s (the fuzz build's clang lacks some of these names).
set(KELVARIN_STRICT_WARNINGS
    -Wnon-virtual-dtor -Woverloaded-virtual -Wsuggest-override -Wduplicated-cond
    -Wduplicated-branches -Wcast-qual -Wmissing-declarations -Wredundant-decls -Wextra-semi
    -Wundef -Wpointer-arith -Wold-style-cast)
# In a unity batch g++ takes every source but the batch file for a header, and
# warns about a local type (a test's lambda, an anonymous-namespace helper)
# held by a template instantiated from it; that warning is meant for headers
# only.
if(KELVARIN_UNITY_BUILD)
  list(APPEND KELVARIN_STRICT_WARNINGS -Wno-subobject-linkage)
endif()
function(kelvarin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
                         "$<$<CXX_COMPILER_ID:GNU>:${KELVARIN_STRICT_WARNINGS}>")
endfunction()

# kelvarin_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library whose public headers live in <folder>/include.
# DEPS are private: what only the library's sources use, so its include paths,
# definitions and flags stop at this library (the link still gets them).
# PUBLIC_DEPS are the ones a public header includes, and only those: every
# target above sees their flags.
function(kelvarin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  kelvarin_warnings(${name})
endfunction()

# kelvarin_tests(<name> SOURCES ... DEPS ...)
# One GoogleTest executable, registered test by test with CTest.
function(kelvarin_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  kelvarin_warnings(${name})
  kelvarin_test_code(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
