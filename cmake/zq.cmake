# Project-wide helpers: warnings, sanitizer flavours and one function per
# kind of target, so every directory declares its pieces the same way.

set(ZQ_WARNINGS -Wall -Wextra -Werror)
if(ZQ_FUZZ)
  # The clang fuzz build only drives targets; gcc's -Werror build is the
  # one that keeps the code warning-free.
  set(ZQ_WARNINGS -Wall -Wextra)
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Aggregate targets for the extra flavours: the ThreadSanitizer build only
# builds the tests labelled "tsan", the fuzz build only the fuzz targets.
add_custom_target(zq_tsan_tests)
add_custom_target(zq_fuzz_targets)

if(ZQ_SANITIZE STREQUAL "asan")
  set(ZQ_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZQ_SANITIZE STREQUAL "tsan")
  set(ZQ_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZQ_SANITIZE must be empty, asan or tsan")
endif()
if(ZQ_SAN_FLAGS)
  add_compile_options(${ZQ_SAN_FLAGS})
  add_link_options(${ZQ_SAN_FLAGS})
endif()

# Target name of a directory: "zq_" plus the path with "/" and "-" as "_",
# e.g. agents/proto/tcp/sniffer -> zq_agents_proto_tcp_sniffer.
function(zq_dir_target out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" name "${rel}")
  set(${out} "zq_${name}" PARENT_SCOPE)
endfunction()

function(_zq_common target)
  target_compile_options(${target} PRIVATE ${ZQ_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# zq_library(SOURCES a.cc b.cc DEPS other_targets...)
# The library of the current directory, named by zq_dir_target. A directory
# with only headers gets an INTERFACE library.
function(zq_library)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  zq_dir_target(t)
  if(A_SOURCES)
    add_library(${t} STATIC ${A_SOURCES})
    _zq_common(${t})
    target_link_libraries(${t} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${t} INTERFACE)
    target_include_directories(${t} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${t} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# The ThreadSanitizer flavour builds only the tests labelled "tsan"
# (target zq_tsan_tests) and registers only those with ctest, so that ctest
# in its build directory runs exactly what was built. Directories of
# script tests (which drive the built programs) return early there.
set(ZQ_TSAN_ONLY OFF)
if(ZQ_SANITIZE STREQUAL "tsan")
  set(ZQ_TSAN_ONLY ON)
endif()

# zq_test(NAME name SOURCES x_test.cc DEPS ... [LABELS l...])
# A GoogleTest program registered with ctest, test by test. Label "tsan"
# marks the concurrency tests that the ThreadSanitizer build runs; label
# "root" marks tests that need root (live capture, namespaces). A test that
# reads files of the tree names them under ZQ_SOURCE_DIR (zq_test_files),
# so the program passes from any working directory, not only from ctest's.
function(zq_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _zq_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(ZQ_TSAN_ONLY AND NOT "tsan" IN_LIST A_LABELS)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${A_NAME}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES LABELS "${A_LABELS}"
    DISCOVERY_TIMEOUT 60)
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(zq_tsan_tests ${A_NAME})
  endif()
endfunction()

# zq_test_files(target...): the tests read files of the source tree, named
# under ZQ_SOURCE_DIR (the tree's root).
function(zq_test_files)
  foreach(t IN LISTS ARGN)
    target_compile_definitions(${t} PRIVATE ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# zq_tool(NAME name SOURCES ... DEPS ...): a test or diagnostic program.
function(zq_tool)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _zq_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

# zq_bench(NAME name SOURCES ... DEPS ...): a Google Benchmark program.
function(zq_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT ZQ_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  _zq_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# zq_fuzz(NAME name SOURCES ... DEPS ... [CORPUS dir])
# The source defines LLVMFuzzerTestOneInput. With ZQ_FUZZ and clang it is a
# libFuzzer program; otherwise it links a replayer main that feeds it every
# file of the corpus, registered as a test so the ordinary build runs it.
function(zq_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _zq_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(ZQ_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(zq_fuzz_targets ${A_NAME})
    set(corpus "")
    if(A_CORPUS)
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
    endif()
    # One line per target for scripts/test: program and seed corpus.
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${A_NAME}\t${corpus}\n")
  else()
    target_sources(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
    if(ZQ_TSAN_ONLY)
    elseif(A_CORPUS)
      add_test(NAME ${A_NAME} COMMAND ${A_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
    else()
      add_test(NAME ${A_NAME} COMMAND ${A_NAME})
    endif()
  endif()
endfunction()

# clang 14 cannot use libstdc++ 12's <source_location> (it needs a builtin
# from clang 15); the fuzz build gets a stand-in searched before the
# standard headers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/cmake/compat/clang14)
endif()
