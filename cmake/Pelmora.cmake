# Helpers that keep target definitions short. Sources are found by glob
# (CONFIGURE_DEPENDS), so adding a file to a module folder needs no edit here.

set(PELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
# GCC 12 reports impossible -Wrestrict overlaps inside std::string's operator+
# at -O2 (a known false positive fixed in GCC 13), and mismatched new/delete
# for Asio's coroutine frames, whose class-specific operators it pairs wrongly.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PELMORA_WARNINGS -Wno-restrict -Wno-mismatched-new-delete)
endif()

# pelmora_library(<name> GLOB <pattern relative to src/>... [EXCLUDE <regex>...]
#                 [DEPS <targets>...] [WHOLE])
# EXCLUDE drops globbed files whose path matches; WHOLE links every object of
# the library into each program that uses it, for modules that register
# themselves during static initialisation (nothing references them by name,
# so the linker would otherwise leave them out of a static archive). Link a
# WHOLE library by its name as usual: <name> is an interface target that
# carries the archive <name>_archive with the whole-archive flag.
function(pelmora_library name)
  cmake_parse_arguments(A "WHOLE" "" "GLOB;SOURCES;DEPS;EXCLUDE" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(pattern IN LISTS A_GLOB)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${pattern})
    list(APPEND srcs ${found})
  endforeach()
  foreach(regex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${regex}")
  endforeach()
  if(NOT srcs)
    # A module folder that holds only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  set(archive ${name})
  if(A_WHOLE)
    set(archive ${name}_archive)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  endif()
  add_library(${archive} STATIC ${srcs})
  target_include_directories(${archive} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${archive} PUBLIC ${A_DEPS})
  target_compile_options(${archive} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PELMORA_WARNINGS}>)
endfunction()

# pelmora_tests(<name> GLOB <pattern relative to tests/>... [EXCLUDE <regex>...]
#               DEPS <targets>... [TSAN <gtest filter>])
# One test executable per library; every *_test.cpp matched goes into it.
# TSAN puts the tests that match the filter into the ThreadSanitizer run as
# well (build-tsan/, PELMORA_TSAN): name concurrency tests *Concurrent* and
# give TSAN "*Concurrent*", or a filter of whole suites. The ThreadSanitizer
# configuration builds only the executables that have a TSAN filter (target
# pelmora_tsan_tests) and defines no other test.
function(pelmora_tests name)
  cmake_parse_arguments(A "" "TSAN" "GLOB;DEPS;EXCLUDE" ${ARGN})
  if(PELMORA_TSAN AND NOT A_TSAN)
    return()
  endif()
  set(srcs)
  foreach(pattern IN LISTS A_GLOB)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${pattern})
    list(APPEND srcs ${found})
  endforeach()
  foreach(regex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${regex}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} pelmora_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${PELMORA_WARNINGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(filter)
  if(PELMORA_TSAN)
    set(filter TEST_FILTER "${A_TSAN}")
    if(NOT TARGET pelmora_tsan_tests)
      add_custom_target(pelmora_tsan_tests)
    endif()
    add_dependencies(pelmora_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    ${filter}
    # Two properties of one element each: a list value would be split apart on
    # its way through test discovery and lose every variable after the first.
    PROPERTIES ENVIRONMENT "PELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "PELMORA_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# Translation units that instantiate Boost.Asio and Boost.Beast templates take
# over 1 GB of memory each at -O2. Targets that compile them share a Ninja job
# pool sized from this machine's memory (about one job per 2 GB), so a build
# at full parallelism stays within memory.
cmake_host_system_information(RESULT _pelmora_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR PELMORA_HEAVY_JOBS "${_pelmora_memory_mib} / 2048")
if(PELMORA_HEAVY_JOBS LESS 1)
  set(PELMORA_HEAVY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=${PELMORA_HEAVY_JOBS})

# pelmora_heavy(<target>...): compiles the targets' sources in the heavy pool.
function(pelmora_heavy)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  endforeach()
endfunction()
