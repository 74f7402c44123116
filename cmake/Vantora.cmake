# Helpers every folder uses: one static library per folder, tests beside it.

set(VANTORA_WARNINGS -Wall -Wextra)
if(VANTORA_WERROR)
  list(APPEND VANTORA_WARNINGS -Werror)
endif()

# vantora_test_only(<target> ...): a program or library only tests use (a child the tests start, a
# double, a fixture library). A build without tests (VANTORA_BUILD_TESTS off, the product preset)
# keeps the target defined, so the folders may still name it, but never builds it.
function(vantora_test_only)
  if(NOT VANTORA_BUILD_TESTS)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# Precompiled headers: the standard library for every library and test program, and GoogleTest
# for the test programs. Libraries (position-independent) and test programs (not) each reuse one;
# a header only enters a PCH when no target defines macros that change it. Every unit pays for
# loading the whole PCH, so headers that only some units use (the JSON DOM, GoogleMock, Qt) stay
# out of it and are included where they are used.
set(VANTORA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <vector>)
if(NOT VANTORA_FUZZ)
  add_library(vantora_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  target_compile_options(vantora_pch PRIVATE ${VANTORA_WARNINGS})
  target_precompile_headers(vantora_pch PRIVATE ${VANTORA_PCH_HEADERS})

  add_library(vantora_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  set_target_properties(vantora_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vantora_test_pch PRIVATE ${VANTORA_WARNINGS})
  target_precompile_headers(vantora_test_pch PRIVATE ${VANTORA_PCH_HEADERS} <gtest/gtest.h>)
  target_link_libraries(vantora_test_pch PRIVATE GTest::gmock GTest::gtest)
  vantora_test_only(vantora_test_pch)

  # The programs' one: position-independent as an executable is (-fPIE), not as a library.
  add_library(vantora_program_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  set_target_properties(vantora_program_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vantora_program_pch PRIVATE -fPIE ${VANTORA_WARNINGS})
  target_precompile_headers(vantora_program_pch PRIVATE ${VANTORA_PCH_HEADERS})
endif()

# vantora_library(<name> SOURCES ... [DEPS ...])
function(vantora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(VANTORA_FUZZ)
    # The fuzz build compiles only what its targets pull in.
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${VANTORA_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT VANTORA_FUZZ)
    target_precompile_headers(${name} REUSE_FROM vantora_pch)
  endif()
endfunction()

# vantora_test(<name> LABEL unit|integration|ui SOURCES ... [DEPS ...] [TIMEOUT s]
#              [RESOURCE_LOCK name] [COST s]): tests sharing a lock never run at the same time
# (tests that end processes anywhere on the machine, say). COST is about the seconds one of the
# program's tests takes, for programs of long tests: a run without ctest's own timings from an
# earlier run (a fresh CI checkout) starts those first instead of in the order they are defined,
# so no long test is left running alone at the end.
function(vantora_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;DEPS" ${ARGN})
  if(VANTORA_FUZZ OR NOT VANTORA_BUILD_TESTS)
    # Kept as a target (folders may add to it) but never built or run in the fuzz build or a
    # build without tests.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # One unity batch for the whole program: its files share most of what they include and
  # instantiate, which a batch compiles once.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD_BATCH_SIZE 0)
  target_precompile_headers(${name} REUSE_FROM vantora_test_pch)
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set(cost)
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock} ${cost}
    ENVIRONMENT "VANTORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "VANTORA_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# vantora_benchmark(<name> SOURCES ... [DEPS ...]): built, never run by ctest.
function(vantora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND OR VANTORA_FUZZ OR NOT VANTORA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# vantora_fuzzer(<name> SOURCES ... [DEPS ...]): built only in the fuzz preset. That preset uses
# clang 16 with libc++ (libstdc++ 12's <expected> needs concepts clang does not advertise); the
# libFuzzer runtime itself is built against libstdc++, so it is linked whole with libstdc++ beside.
function(vantora_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VANTORA_FUZZ)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                  OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(VANTORA_LIBSTDCXX libstdc++.so PATHS /usr/lib/gcc/x86_64-linux-gnu/12 NO_DEFAULT_PATH)
  add_executable(${name} ${ARG_SOURCES})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS}
    -Wl,--whole-archive ${runtime_dir}/libclang_rt.fuzzer-x86_64.a -Wl,--no-whole-archive
    ${VANTORA_LIBSTDCXX})
endfunction()

# Adds every child folder that has a CMakeLists.txt, in name order, so a new folder needs no
# edit of its parent.
function(vantora_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vantora_link_by_member(<target>): compiles every static library of ours that <target> links,
# directly or through others, file by file instead of in unity batches. The linker takes an
# archive member whole, so a batch would bring a function's neighbours and the shared libraries
# they name into a program that needs only the function.
function(vantora_link_by_member target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(deps ${current} LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      if(TARGET ${dep} AND NOT dep IN_LIST seen)
        get_target_property(type ${dep} TYPE)
        get_target_property(imported ${dep} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          list(APPEND seen ${dep})
          list(APPEND pending ${dep})
          set_target_properties(${dep} PROPERTIES UNITY_BUILD OFF)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()

# What a target links, directly or through our own targets' links: the names in `out`, or
# "GENEX" among them when a link is a generator expression this cannot follow.
function(vantora_link_closure target out)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(NOT links)
        continue()
      endif()
      foreach(link IN LISTS links)
        if(link MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
          set(link ${CMAKE_MATCH_1})
        elseif(link MATCHES "[$]<")
          set(link GENEX)
        endif()
        if(NOT link IN_LIST seen)
          list(APPEND seen ${link})
          if(TARGET ${link})
            get_target_property(imported ${link} IMPORTED)
            if(NOT imported)
              list(APPEND pending ${link})
            endif()
          endif()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# vantora_give_programs_pch(<folder>): every program and Qt Quick library under <folder> made
# without a precompiled header (plain add_executable/add_library: the shipped programs, the test
# children and doubles, the window's libraries) reuses the one that fits its compile: Qt Quick
# code the UI's (with GoogleTest, the UI tests'), other programs the programs' (with GoogleTest,
# the test programs'). Anything else that links Qt, or links through a generator expression,
# keeps compiling without one.
function(vantora_give_programs_pch folder)
  if(VANTORA_FUZZ)
    return()
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    vantora_link_closure(${target} links)
    if("GENEX" IN_LIST links)
      continue()
    endif()
    set(gtest OFF)
    if("GTest::gtest" IN_LIST links OR "GTest::gtest_main" IN_LIST links OR
       "GTest::gmock" IN_LIST links)
      set(gtest ON)
    endif()
    set(qt OFF)
    set(quick OFF)
    foreach(link IN LISTS links)
      if(link MATCHES "^Qt6::")
        set(qt ON)
      endif()
      if(link STREQUAL "Qt6::Quick")
        set(quick ON)
      endif()
    endforeach()
    set(pch "")
    if(quick)
      if(gtest)
        if(TARGET vantora_ui_test_pch)
          set(pch vantora_ui_test_pch)
        endif()
      else()
        set(pch vantora_ui_pch)
      endif()
    elseif(NOT qt AND type STREQUAL "EXECUTABLE")
      get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
      if(gtest AND NOT pic AND TARGET vantora_test_pch)
        set(pch vantora_test_pch)
      elseif(NOT gtest)
        set(pch vantora_program_pch)
      endif()
    endif()
    if(pch AND TARGET ${pch})
      target_precompile_headers(${target} REUSE_FROM ${pch})
    endif()
  endforeach()
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    vantora_give_programs_pch(${child})
  endforeach()
endfunction()
