# Project-wide helpers: warnings, sanitizer flavours and one function per
# kind of target, so every directory declares its pieces the same way.

set(ZQ_WARNINGS -Wall -Wextra)
if(ZQ_WERROR)
  list(APPEND ZQ_WARNINGS -Werror)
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
# -pthread on every compile, not only where a library asks for it: one set
# of flags lets every test reuse one precompiled header.
add_compile_options(-pthread)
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
    if(ZQ_UNITY GREATER 0)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZQ_UNITY})
    endif()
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

# Test programs. Each stage's tests link into one program (see
# _zq_test_program), so a test build links a dozen programs instead of one
# per test file, each carrying the sanitizer runtime and the same libraries
# again. zq_test(NAME name SOURCES x_test.cc DEPS ... [LABELS l...]) still
# declares one test: its sources compile as an object library called NAME,
# so a directory can give them defines and build dependencies of their own,
# and the object library joins its stage's program. Every case is registered
# with ctest by its GoogleTest name. Label "tsan" marks the concurrency tests
# that the ThreadSanitizer build runs; label "root" marks tests that need
# root (live capture, namespaces).
# Extra compile flags of the test sources alone (after the build type's, so
# an -O here wins). The sanitizer flavours build them without optimising:
# test bodies full of assertion macros are most of a sanitizer build's
# compile time at -O2, while the code they test keeps the flavour's level.
set(ZQ_TEST_COMPILE_FLAGS "" CACHE STRING "Extra compile flags for test sources")
separate_arguments(ZQ_TEST_COMPILE_FLAGS_LIST UNIX_COMMAND "${ZQ_TEST_COMPILE_FLAGS}")

if(ZQ_TESTS)
  # One precompiled GoogleTest and GoogleMock header every test source
  # reuses: parsing them is most of a small test file's compile time.
  add_library(zq_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
  target_compile_options(zq_test_pch PRIVATE ${ZQ_WARNINGS} ${ZQ_TEST_COMPILE_FLAGS_LIST})
  target_link_libraries(zq_test_pch PUBLIC GTest::gmock Threads::Threads)
  target_precompile_headers(zq_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # The main function every test program shares, compiled once.
  add_library(zq_test_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_main.cc)
  _zq_common(zq_test_main)
  target_compile_options(zq_test_main PRIVATE ${ZQ_TEST_COMPILE_FLAGS_LIST})
  target_link_libraries(zq_test_main PUBLIC GTest::gmock Threads::Threads)
  target_precompile_headers(zq_test_main REUSE_FROM zq_test_pch)
endif()

# The program a test joins: its stage, from the first matching directory
# prefix, then its labels, since ctest labels belong to a whole program.
# Tests that count allocations share a program of their own: the counting
# operator new replaces the global one for everything linked with it.
set(ZQ_TEST_STAGES
  "agents/proto/mysql=mysql" "agents/proto/query=mysql"
  "agents/proto/pcap=capture" "agents/proto/tcp=capture" "agents/proto/utils=capture"
  "core/digest=digest"
  "agents/dbagent=stats" "agents/queryagent=stats" "agents/queries=stats" "agents/dbstatus=stats"
  "core=core" "process=core" "quantile=core" "ewma=core"
  "log=service" "config=service" "api-client=service" "xnet=service" "keelhold=service"
  "agents=frame" "tools=tools" "tests=integration" "bench=tools" "fuzz=tools")
function(_zq_test_program out deps labels)
  set(group "")
  if("zq_tests_alloccount" IN_LIST deps)
    set(group alloc)
  else()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(entry IN LISTS ZQ_TEST_STAGES)
      string(REPLACE "=" ";" pair "${entry}")
      list(GET pair 0 prefix)
      list(GET pair 1 stage)
      if(rel STREQUAL prefix OR rel MATCHES "^${prefix}/")
        set(group ${stage})
        break()
      endif()
    endforeach()
    if(NOT group)
      message(FATAL_ERROR "no test stage for ${rel}: add it to ZQ_TEST_STAGES")
    endif()
  endif()
  set(name zq_${group})
  if(labels)
    list(SORT labels)
    list(JOIN labels _ suffix)
    string(APPEND name _${suffix})
  endif()
  set(${out} ${name}_tests PARENT_SCOPE)
endfunction()

function(zq_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ZQ_TESTS)
    return()
  endif()
  if(ZQ_TSAN_ONLY AND NOT "tsan" IN_LIST A_LABELS)
    # Declared, so the directory's settings for it still apply, but
    # neither built nor registered.
    add_library(${A_NAME} OBJECT EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  if(ZQ_TSAN_ONLY)
    # Under ThreadSanitizer each test keeps a program of its own: what a
    # program links changes what runs in every thread of it (with
    # libunwind linked, its backtrace replaces glibc's and leaves a
    # per-thread cache whose destructor ThreadSanitizer's thread exit
    # does not survive), and the flavour builds only a few dozen tests.
    set(prog ${A_NAME}_tsan)
  else()
    _zq_test_program(prog "${A_DEPS}" "${A_LABELS}")
  endif()
  # A helper source several tests of one program list (a replay fixture,
  # say) is compiled once: a second copy would define its symbols twice.
  get_property(seen GLOBAL PROPERTY ZQ_TEST_SOURCES_OF_${prog})
  set(sources "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    if(NOT abs IN_LIST seen)
      list(APPEND sources ${abs})
      set_property(GLOBAL APPEND PROPERTY ZQ_TEST_SOURCES_OF_${prog} ${abs})
    endif()
  endforeach()
  add_library(${A_NAME} OBJECT ${sources})
  _zq_common(${A_NAME})
  target_compile_options(${A_NAME} PRIVATE ${ZQ_TEST_COMPILE_FLAGS_LIST})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} GTest::gmock Threads::Threads)
  target_precompile_headers(${A_NAME} REUSE_FROM zq_test_pch)
  if(NOT TARGET ${prog})
    add_executable(${prog} $<TARGET_OBJECTS:zq_test_main>)
    _zq_common(${prog})
    target_link_libraries(${prog} PRIVATE GTest::gmock GTest::gtest)
    include(GoogleTest)
    # Listed when ctest starts rather than after each link: the build never
    # waits on a sanitizer program starting up.
    gtest_discover_tests(${prog}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES LABELS "${A_LABELS}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
    if("tsan" IN_LIST A_LABELS)
      add_dependencies(zq_tsan_tests ${prog})
    endif()
    set_property(GLOBAL APPEND PROPERTY ZQ_TEST_PROGRAMS ${prog})
  endif()
  target_link_libraries(${prog} PRIVATE ${A_NAME})
  # The program a test's cases run in, for scripts that run them by hand.
  set_property(GLOBAL PROPERTY ZQ_TEST_PROGRAM_OF_${A_NAME} ${prog})
endfunction()

# zq_test_program(out name): the program target that holds test NAME.
function(zq_test_program out name)
  get_property(prog GLOBAL PROPERTY ZQ_TEST_PROGRAM_OF_${name})
  set(${out} ${prog} PARENT_SCOPE)
endfunction()

# zq_test_files(target...): the tests read files of the source tree, named
# under ZQ_SOURCE_DIR (the tree's root).
function(zq_test_files)
  if(NOT ZQ_TESTS)
    return()
  endif()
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
