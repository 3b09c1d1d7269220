# Warnings and sanitizers for every target of the project.
add_library(mf_options INTERFACE)
target_compile_options(mf_options INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 pairs Asio's coroutine-frame operator delete with the wrong
  # operator new and warns on every awaitable; the allocation is Asio's own and sound.
  target_compile_options(mf_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(MF_WERROR)
  target_compile_options(mf_options INTERFACE -Werror)
endif()
if(MF_SANITIZE)
  target_compile_options(mf_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(mf_options INTERFACE -fsanitize=address,undefined)
endif()
# mf_test_binary(TARGET): what every test binary links besides its own code. In the
# sanitizer build, a start-up step that lets an error report at exit end the
# process instead of hanging (see the source).
function(mf_test_binary target)
  if(MF_SANITIZE AND NOT BUILD_FUZZERS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_warmup.cpp)
  endif()
endfunction()
if(MF_TSAN)
  target_compile_options(mf_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 warns that atomic_thread_fence inside libstdc++ and Asio is not seen by TSan.
    target_compile_options(mf_options INTERFACE -Wno-tsan)
  endif()
  target_link_options(mf_options INTERFACE -fsanitize=thread)
endif()
if(BUILD_FUZZERS)
  # Every library the fuzz targets link is instrumented too, so coverage reaches into it.
  target_compile_options(mf_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
  target_link_options(mf_options INTERFACE -fsanitize=address,undefined)
endif()

# mf_add_test(NAME SOURCES... LIBS ...): one GoogleTest binary, its cases registered with CTest.
# Test data lives in ${PROJECT_SOURCE_DIR}/tests/data, reached through MF_TEST_DATA.
function(mf_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(BUILD_FUZZERS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} mf_options GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE MF_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  mf_test_binary(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# mf_add_fuzzer(NAME SOURCES... LIBS ... CORPUS dir): a libFuzzer target, built only with
# BUILD_FUZZERS=ON under clang. CORPUS is the seed folder kept in the repository; the
# test command runs each target over a copy of it for a bounded time.
set_property(GLOBAL PROPERTY MF_FUZZERS "")
if(BUILD_FUZZERS)
  # The fuzz build compiles only what the fuzz targets need.
  add_custom_target(mf_fuzzers)
endif()
function(mf_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} mf_options)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(mf_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY MF_FUZZERS "${name}=${F_CORPUS}")
  get_property(all GLOBAL PROPERTY MF_FUZZERS)
  string(REPLACE ";" "\n" lines "${all}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${lines}\n")
endfunction()
