# The fuzz targets under libFuzzer. CMake builds a project with one C++ compiler, so the fuzz binary is a
# separate build of cmake/fuzz configured with clang; ctest runs it briefly under the label `fuzz`.

# Debian's default clang++ (14) lacks std::expected with libstdc++ 12; newer ones come first.
find_program(FUZZ_CXX NAMES clang++-19 clang++-18 clang++-17 clang++ DOC "clang++ for the libFuzzer build")

if(FUZZ_CXX AND NOT FUZZ_CXX_CHECKED STREQUAL FUZZ_CXX)
  set(probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
  file(WRITE ${probe_dir}/probe.cpp [=[
#include <cstddef>
#include <cstdint>
#include <expected>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return std::expected<int, int>(0).value(); }
]=])
  execute_process(COMMAND ${FUZZ_CXX} -std=c++23 -fsanitize=fuzzer,address,undefined probe.cpp -o probe
    WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(FUZZ_CXX_WORKS ON CACHE INTERNAL "")
  else()
    set(FUZZ_CXX_WORKS OFF CACHE INTERNAL "")
  endif()
  set(FUZZ_CXX_CHECKED ${FUZZ_CXX} CACHE INTERNAL "")
endif()

option(FUZZ "Build the libFuzzer target with clang and run it briefly in ctest" ${FUZZ_CXX_WORKS})
if(NOT FUZZ)
  return()
endif()
if(NOT FUZZ_CXX_WORKS)
  message(FATAL_ERROR "FUZZ needs a clang++ that builds C++23 std::expected with -fsanitize=fuzzer "
    "(Debian: clang-19 libclang-rt-19-dev); found '${FUZZ_CXX}'")
endif()

include(ExternalProject)
set(FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
# The outer build counts this sub-build as one job; left alone its own ninja would start a compiler per core
# beside the outer ones, which a two-core machine can't hold. Half the cores keeps the sum near the -j given.
cmake_host_system_information(RESULT FUZZ_CORES QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR FUZZ_JOBS "(${FUZZ_CORES} + 1) / 2")
ExternalProject_Add(capture_fuzz_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/fuzz
  BINARY_DIR ${FUZZ_DIR}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FUZZ_CXX} -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    -DWERROR=${WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${FUZZ_JOBS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${FUZZ_DIR}/capture_fuzz ${FUZZ_DIR}/backup_fuzz ${FUZZ_DIR}/multipart_fuzz
    ${FUZZ_DIR}/framing_fuzz)

# Each corpus stays in the build tree, so each run starts where the last one stopped; the targets under
# tests/fuzz also read their seeds from the source tree.
file(MAKE_DIRECTORY ${FUZZ_DIR}/corpus)
add_test(NAME capture_fuzz
  COMMAND ${FUZZ_DIR}/capture_fuzz -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix=${FUZZ_DIR}/ ${FUZZ_DIR}/corpus)
set_tests_properties(capture_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
foreach(name backup multipart framing)
  file(MAKE_DIRECTORY ${FUZZ_DIR}/corpus-${name})
  add_test(NAME ${name}_fuzz
    COMMAND ${FUZZ_DIR}/${name}_fuzz -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix=${FUZZ_DIR}/${name}- ${FUZZ_DIR}/corpus-${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set_tests_properties(${name}_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
