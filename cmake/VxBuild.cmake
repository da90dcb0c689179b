# Build-wide settings and the helper functions every subsystem uses.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Release builds keep their assertions: a failed check must stop the program
# at the fault, not corrupt guest state later.
foreach(lang C CXX)
  foreach(cfg RELEASE RELWITHDEBINFO MINSIZEREL)
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_${cfg} "${CMAKE_${lang}_FLAGS_${cfg}}")
  endforeach()
endforeach()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths under the tree are hashed relative to it, so a fresh clone in
  # another folder (as CI makes) reuses what an earlier build compiled; the
  # four presets together need more than ccache's default 5 GB.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_MAXSIZE=20G ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# The program folder (bin) holds what a player copies: veskar2 with its
# compiler and game folders, elfsift, libvx_engine2.so, which veskar2
# finds in its own folder as it does when installed, and libshaderc_deps.so,
# the shader compiler's own libraries that the Vulkan device opens from there. Every other program and
# library (tests, benchmarks, fuzzers, the tools the build and the tests run)
# lands in tests beside it; ctest and the scripts find them there through
# their targets.
set(VX_PROGRAM_FOLDER ${CMAKE_BINARY_DIR}/bin)
set(VX_TEST_FOLDER ${CMAKE_BINARY_DIR}/tests)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${VX_TEST_FOLDER})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${VX_TEST_FOLDER})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(VX_PLAYER_PROGRAMS veskar2 elfsift vx_engine2 shaderc_deps)

# The targets of a folder and of every folder below it.
function(vx_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vx_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Run once the whole tree is read, when every target exists. Without
# VX_BUILD_BENCHMARKS the benchmarks (the *_bench programs and what their
# bench folders make) stay out of the default build: no test runs them. The
# test vx_program_folder_test checks where every program and shared library
# of the build lands: the player's in the program folder, no other there.
# The target vx_player_programs builds the whole program folder; scripts/run
# builds it.
function(vx_place_player_programs)
  if(NOT VX_BUILD_BENCHMARKS)
    vx_targets_below(${CMAKE_SOURCE_DIR} all_targets)
    foreach(target IN LISTS all_targets)
      get_target_property(dir ${target} SOURCE_DIR)
      if(target MATCHES "_bench$" OR dir MATCHES "/bench$")
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endif()
  add_custom_target(vx_player_programs)
  set(files "")
  foreach(target IN LISTS VX_PLAYER_PROGRAMS)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${VX_PROGRAM_FOLDER}
        LIBRARY_OUTPUT_DIRECTORY ${VX_PROGRAM_FOLDER})
      add_dependencies(vx_player_programs ${target})
      list(APPEND files $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  # No test writes outside the tests' scratch root.
  add_test(NAME vx_scratch_names_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/scratch_names_test.sh ${PROJECT_SOURCE_DIR})
  # No product source reads the environment but the switch table's reader.
  add_test(NAME vx_env_reader_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/env_reader_test.sh ${PROJECT_SOURCE_DIR})
  # No product source writes to the standard streams but the log's writer.
  add_test(NAME vx_log_writer_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/log_writer_test.sh ${PROJECT_SOURCE_DIR})
  # What the README's two commands build holds every player program.
  add_test(NAME vx_run_scripts_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/run_scripts_test.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_BINARY_DIR} ${files})
  add_test(NAME vx_format_check_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/format_check_test.sh ${PROJECT_SOURCE_DIR})
  vx_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      string(APPEND lines "${target} $<TARGET_FILE_DIR:${target}>\n")
    endif()
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/program_folder_targets.txt)
  file(GENERATE OUTPUT ${list_file} CONTENT "${lines}")
  add_test(NAME vx_program_folder_test
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DFOLDER=${VX_PROGRAM_FOLDER}
            "-DPLAYER=${VX_PLAYER_PROGRAMS}" -P ${PROJECT_SOURCE_DIR}/cmake/check_program_folder.cmake)
  vx_add_library_cycle_test(${targets})
endfunction()

# The test vx_library_cycle_test fails when libraries of the build need each
# other: each library's direct links (PRIVATE ones too, as a static library's
# $<LINK_ONLY:...> entries carry them) go to a file that
# cmake/check_library_cycles.py reads. Every library is in the graph.
function(vx_add_library_cycle_test)
  set(lines "")
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      continue()
    endif()
    set(links "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(values ${target} ${property})
      if(values)
        list(APPEND links ${values})
      endif()
    endforeach()
    set(names "")
    foreach(link IN LISTS links)
      # A link given from another folder is fenced by ::@(...) markers.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^[A-Za-z0-9_.+-]+$")
        list(APPEND names ${link})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    list(JOIN names " " names)
    string(APPEND lines "${target}: ${names}\n")
  endforeach()
  set(graph ${CMAKE_BINARY_DIR}/library_links.txt)
  file(WRITE ${graph} "${lines}")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME vx_library_cycle_test
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_library_cycles.py ${graph})
  add_test(NAME vx_library_cycle_check_test
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/tests/check_library_cycles_test.py
            ${PROJECT_SOURCE_DIR}/cmake/check_library_cycles.py)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vx_place_player_programs)

option(VX_SANITIZE_ADDRESS "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VX_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(VX_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(VX_BUILD_BENCHMARKS "Build the benchmark programs with the default target" ON)
# The shader source checks give the same answer in every build of one tree;
# the test command runs the plain build too, so the sanitizer and fuzz
# builds leave them to it.
option(VX_CHECK_SHADER_SOURCES "Check the shader sources under every selector with the default target" ON)

# The identity of the supported disc: its boot program's SHA-256. Left
# empty, it is the digest of the demo disc's boot program made in this
# build (demo/), so the program as built accepts the demo disc; a player's
# build sets the release's digest.
set(VX_BOOT_ELF_SHA256 "" CACHE STRING
  "SHA-256 of the supported release's boot program (64 lower-case hexadecimal digits; empty: the demo disc's)")
string(LENGTH "${VX_BOOT_ELF_SHA256}" vx_identity_length)
if(NOT VX_BOOT_ELF_SHA256 STREQUAL "" AND
   (NOT vx_identity_length EQUAL 64 OR NOT VX_BOOT_ELF_SHA256 MATCHES "^[0-9a-f]+$"))
  message(FATAL_ERROR
    "VX_BOOT_ELF_SHA256 must be empty or 64 lower-case hexadecimal digits: '${VX_BOOT_ELF_SHA256}'")
endif()
# Declared before any folder is read, so every reader sees the value:
# true when the build is a player's, for the release's disc.
if(VX_BOOT_ELF_SHA256 STREQUAL "")
  set(VX_RELEASE_IDENTITY OFF)
else()
  set(VX_RELEASE_IDENTITY ON)
endif()

add_compile_options(-Wall -Wextra)
# Every preset turns every warning into an error, so a warning stops the
# change that brings it rather than piling up. Where g++ 12 with -fsanitize
# warns inside libstdc++ itself (maybe-uninitialized in std::regex's
# compiler: the tests take the header through tests/support/std_regex.h) or
# notes a fence ThreadSanitizer does not model (-Wtsan), that warning is
# quieted at that one place, with the reason beside it.
option(VX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(VX_WARNINGS_AS_ERRORS)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
endif()
# The program code targets x86-64-v3; the processor gate's translation unit
# is compiled for baseline x86-64 with vx_baseline_sources().
set(VX_MARCH -march=x86-64-v3)
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${VX_MARCH}>)

if(VX_SANITIZE_ADDRESS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VX_SANITIZER_ADDRESS=1)
endif()
if(VX_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(VX_SANITIZER_THREAD=1)
endif()
if(VX_SANITIZE_ADDRESS OR VX_SANITIZE_THREAD)
  # A sanitizer's report needs the line tables and the inlined frames, not
  # where each variable lives at each instruction (tracking that costs g++ a
  # fifth of the sanitizer builds' compile time) nor the variables and types
  # themselves: -g1 keeps both of the first and drops the rest, which takes
  # up to a tenth more off the compile and a third to a half off the objects
  # the links read.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-var-tracking>
                      $<$<COMPILE_LANG_AND_ID:C,GNU>:-fno-var-tracking>
                      $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-g1>
                      $<$<COMPILE_LANG_AND_ID:C,GNU>:-g1>)
endif()
if(VX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VX_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)
# Where every test writes when TMPDIR is not set: ctest's own folder. ctest
# reads this when it loads the tests, so every test it starts (and whatever
# those start) inherits it, as VX_TEST_SCRATCH and as TMPDIR.
set(VX_TEST_SCRATCH ${CMAKE_BINARY_DIR}/Testing/scratch)
file(WRITE ${CMAKE_BINARY_DIR}/vx_test_scratch.cmake
  "if(NOT DEFINED ENV{TMPDIR} OR \"$ENV{TMPDIR}\" STREQUAL \"\")\n"
  "  file(MAKE_DIRECTORY \"${VX_TEST_SCRATCH}\")\n"
  "  set(ENV{VX_TEST_SCRATCH} \"${VX_TEST_SCRATCH}\")\n"
  "  set(ENV{TMPDIR} \"${VX_TEST_SCRATCH}\")\n"
  "endif()\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_BINARY_DIR}/vx_test_scratch.cmake)

# The fuzz build compiles only what its fuzz targets need.
set(VX_BUILD_TESTS ON)
if(VX_FUZZ)
  set(VX_BUILD_TESTS OFF)
endif()

# vx_add_test(name SOURCES a.cpp ... LIBS lib ... [SHARDS n])
# One GoogleTest program; its cases show up one by one in ctest. With SHARDS,
# ctest runs it as n processes instead ("name:i/n"), each taking every n-th
# case: for programs whose cases share a costly start (a Vulkan device and
# its pipelines, a guest memory map), which one process a case would pay
# again and again, above all under the sanitizers. A shard names its skipped
# and disabled cases in lines starting "vx-shard:", which the test command
# gathers after each run.
function(vx_add_test name)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vx_test_scratch GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(environment "VX_NO_MESSAGE_BOX=1;VX_UPDATE_URL=https://127.0.0.1:9/releases/latest")
  if(NOT T_SHARDS)
    # Listing the cases starts the program, which a loaded machine or a
    # sanitizer slows far past CMake's 5 s; a listing that runs out fails
    # the whole ctest run.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
      PROPERTIES ENVIRONMENT "${environment}")
    return()
  endif()
  foreach(shard RANGE 1 ${T_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}:${shard}/${T_SHARDS} COMMAND ${name})
    set_tests_properties(${name}:${shard}/${T_SHARDS} PROPERTIES
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}"
      LABELS shard)
  endforeach()
endfunction()

# vx_add_fuzzer(name SOURCES a.cpp ... LIBS lib ... [CORPUS dir] [SECONDS n]
#               [INPUT_SECONDS n])
# Built only in the fuzz preset; its ctest entry runs the fuzzer for a short,
# bounded time over the given seed corpus. INPUT_SECONDS (10 unless given) is
# how long one input may run before libFuzzer calls it hung.
function(vx_add_fuzzer name)
  if(NOT VX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;SECONDS;INPUT_SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(NOT F_INPUT_SECONDS)
    set(F_INPUT_SECONDS 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set(args -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=${F_INPUT_SECONDS}
    -print_final_stats=1)
  if(F_CORPUS)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env bash -c "mkdir -p '${work}' && exec \"$0\" \"$@\" '${work}' '${F_CORPUS}'" $<TARGET_FILE:${name}> ${args})
  else()
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env bash -c "mkdir -p '${work}' && exec \"$0\" \"$@\" '${work}'" $<TARGET_FILE:${name}> ${args})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# Sources that must run on any x86-64 processor (the processor gate).
function(vx_baseline_sources)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS "-march=x86-64;-mtune=generic")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/VxCodeSet.cmake)
