# Helpers shared by every folder's CMakeLists.txt.

# kelto_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest program registered with CTest, linked with the test support
# library (testing/). Tests run with their working directory in the build's
# bin folder so that helper programs and plug-ins are found beside them.
function(kelto_test name)
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelto_testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${KELTO_BIN_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELTO_BIN_DIR=${KELTO_BIN_DIR}")
endfunction()

# kelto_bench(<name> SOURCES <files...> LIBS <targets...>)
# A Google Benchmark program; built, never run by the tests.
function(kelto_bench name)
  if(NOT KELTO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# kelto_module(<target> <file-name> SOURCES ... LIBS ...)
# A deliverable that the system loads by name: a shared object without the
# "lib" prefix, named as the system names it (KtSrv4.so, IbxEnu4.so, ...).
function(kelto_module target filename)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${filename} SUFFIX ".so")
  target_link_libraries(${target} PRIVATE ${M_LIBS})
endfunction()

# kelto_add_subfolders(<folder>)
# Adds every direct subfolder of <folder> that has a CMakeLists.txt: helper
# programs and plug-ins of the tests, benchmark areas.
function(kelto_add_subfolders folder)
  file(GLOB dirs CONFIGURE_DEPENDS LIST_DIRECTORIES true ${folder}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# kelto_test_helper(<name> <test-target> SOURCES <files...> LIBS <targets...>)
# A program that a test starts as a second process; built with the tests and
# before the test program that starts it.
function(kelto_test_helper name test_target)
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(H "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${H_SOURCES})
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  if(TARGET ${test_target})
    add_dependencies(${test_target} ${name})
  endif()
endfunction()

# kelto_folder_library(<target> SHARED|STATIC [TESTS <test-target>]
#                      [LIBS <targets...>] [PRIVATE_LIBS <targets...>]
#                      [TEST_LIBS <targets...>] [TEST_SOURCES <files...>]
#                      [TESTS_APART <files...>])
# The library of a folder laid out as <folder>/<name>.h, src/*.cpp and
# tests/*_test.cpp: the sources become <target> (linking LIBS publicly and
# PRIVATE_LIBS privately, with include paths from the repository root), the
# tests one test program (with TEST_SOURCES, the tests' support files, and
# TEST_LIBS; TESTS_APART are left to a program of their own), and each
# subfolder of tests/ with a CMakeLists.txt (helper programs, plug-ins) is
# added. The folder's CMakeLists.txt adds what else its test program needs
# after the call, under if(TARGET <test-target>).
function(kelto_folder_library target kind)
  cmake_parse_arguments(L "" "TESTS" "LIBS;PRIVATE_LIBS;TEST_LIBS;TEST_SOURCES;TESTS_APART" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} ${kind} ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(apart IN LISTS L_TESTS_APART)
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${apart})
  endforeach()
  if(tests AND L_TESTS)
    kelto_test(${L_TESTS} SOURCES ${tests} ${L_TEST_SOURCES} LIBS ${target} ${L_TEST_LIBS})
  endif()
  kelto_add_subfolders(${CMAKE_CURRENT_SOURCE_DIR}/tests)
endfunction()

# kelto_fuzz(<name> SOURCES <files...> LIBS <targets...> [CORPUS <folder>])
# A fuzz harness: its sources define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize). With KELTO_FUZZ it becomes the libFuzzer program
# fuzz_<name>, run by scripts/fuzz. Otherwise, in a build with tests, it is
# linked with the replay main as fuzz_<name>_replay and the test
# fuzz.<name> replays its stored corpus (by default corpus/<name> beside the
# calling CMakeLists.txt).
function(kelto_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(KELTO_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY KELTO_FUZZ_HARNESSES ${name})
  elseif(KELTO_BUILD_TESTS)
    add_executable(fuzz_${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME fuzz.${name} COMMAND fuzz_${name}_replay ${F_CORPUS}
             WORKING_DIRECTORY ${KELTO_BIN_DIR})
    set_tests_properties(fuzz.${name} PROPERTIES ENVIRONMENT
      "KELTO_BIN_DIR=${KELTO_BIN_DIR};KELTO_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/registry_${name}")
  endif()
endfunction()
