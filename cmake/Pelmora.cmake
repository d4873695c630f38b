# Helpers that keep target definitions short. A module is a folder with its
# own CMakeLists.txt (src/brindlecoast/service/tokenizer/) and, beside the
# folder, its public header (src/brindlecoast/service/tokenizer.hpp); the
# folder's CMakeLists.txt declares the module's target, its files and the
# targets it depends on. docs/layout.md describes the layers.

set(PELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
# GCC 12 reports impossible -Wrestrict overlaps inside std::string's operator+
# at -O2 (a known false positive fixed in GCC 13), and mismatched new/delete
# for Asio's coroutine frames, whose class-specific operators it pairs wrongly.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PELMORA_WARNINGS -Wno-restrict -Wno-mismatched-new-delete)
endif()

# The files of the module in the current folder: its own .cpp and .hpp files
# (not those of subfolders, which are modules of their own) and its public
# header beside the folder, less the names in the list `exclude` (given
# relative to the folder, "../x.hpp" for the public header). Found by glob
# (CONFIGURE_DEPENDS), so a new file in a module folder needs no CMake edit.
function(_pelmora_module_files out exclude)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}.hpp)
    list(APPEND found ${CMAKE_CURRENT_SOURCE_DIR}.hpp)
  endif()
  foreach(name IN LISTS exclude)
    cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT path IN_LIST found)
      message(FATAL_ERROR "EXCLUDE ${name}: not a file of the module in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(REMOVE_ITEM found ${path})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_pelmora_absolute out)
  set(paths)
  foreach(name IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# pelmora_library(<name> [WHOLE] [SOURCES <file>...] [EXCLUDE <file>...]
#                 [DEPS <targets>...])
# Declares the library of the module in the current folder. Its files are the
# module's files (see _pelmora_module_files) less EXCLUDE, or exactly SOURCES
# (relative to the folder; headers included) where one folder holds several
# targets or a header-only module sits beside its package's folder. DEPS are
# the targets whose headers the module's files include (the layering check,
# scripts/layering-check.py, holds every include to them: list each target
# included directly, not only the highest) and the other libraries it links.
# A library with no source to compile is header-only (an interface target).
# WHOLE links every object of the library into each program that uses it, for
# modules that register themselves during static initialisation (nothing
# references them by name, so the linker would otherwise leave them out of a
# static archive). Link a WHOLE library by its name as usual: <name> is an
# interface target that carries the archive <name>_archive with the
# whole-archive flag.
function(pelmora_library name)
  cmake_parse_arguments(A "WHOLE" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelmora_library(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED A_SOURCES)
    _pelmora_absolute(files ${A_SOURCES})
  else()
    _pelmora_module_files(files "${A_EXCLUDE}")
  endif()
  set(compiled ${files})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|c|S)$")
  if(NOT compiled)
    # A module that holds only headers.
    add_library(${name} INTERFACE ${files})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  set(archive ${name})
  if(A_WHOLE)
    set(archive ${name}_archive)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
    set_target_properties(${name} PROPERTIES PELMORA_ARCHIVE ${archive})
  endif()
  add_library(${archive} STATIC ${files})
  if(A_WHOLE)
    set_target_properties(${archive} PROPERTIES PELMORA_LAYER_NAME ${name})
  endif()
  target_include_directories(${archive} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${archive} PUBLIC ${A_DEPS})
  target_compile_options(${archive} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PELMORA_WARNINGS}>)
endfunction()

# pelmora_sources(<target> [SOURCES <file>...])
# Compiles the module in the current folder (its files as pelmora_library
# finds them, or exactly SOURCES) into the library of another module declared
# before it, for modules so entangled with that one that they cannot be a
# layer of their own yet. Its includes are then held to that library's DEPS.
function(pelmora_sources target)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "pelmora_sources(${target}): declare ${target} first")
  endif()
  get_target_property(archive ${target} PELMORA_ARCHIVE)
  if(NOT archive)
    set(archive ${target})
  endif()
  if(DEFINED A_SOURCES)
    _pelmora_absolute(files ${A_SOURCES})
  else()
    _pelmora_module_files(files "")
  endif()
  target_sources(${archive} PRIVATE ${files})
endfunction()

# pelmora_executable(<name> <main file> DEPS <targets>... [OUTPUT_NAME <name>]
#                    [DESTINATION <folder under the build folder>])
# A program of the module in the current folder: its main file (a .cxx, which
# the module's library does not pick up) and the libraries it links.
function(pelmora_executable name main)
  cmake_parse_arguments(A "" "OUTPUT_NAME;DESTINATION" "DEPS" ${ARGN})
  add_executable(${name} ${main})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${PELMORA_WARNINGS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_DESTINATION)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${A_DESTINATION})
  endif()
endfunction()

# pelmora_tests(<name> [FOLDERS <folder relative to tests/>...]
#               [SOURCES <file relative to tests/>...] DEPS <targets>...
#               [TSAN <gtest filter>])
# One test executable for a module, or for a group of modules whose tests are
# cheaper to build as one: every *_test.cpp of each folder (tests mirror
# src/, so a module's tests are in its folder), and the files SOURCES names.
# TSAN puts the tests that match the filter into the ThreadSanitizer run as
# well (build-tsan/, PELMORA_TSAN): name concurrency tests *Concurrent* and
# give TSAN "*Concurrent*", or a filter of whole suites. The ThreadSanitizer
# configuration builds only the executables that have a TSAN filter (target
# pelmora_tsan_tests) and defines no other test.
function(pelmora_tests name)
  cmake_parse_arguments(A "" "TSAN" "FOLDERS;SOURCES;DEPS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelmora_tests(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(PELMORA_TSAN AND NOT A_TSAN)
    return()
  endif()
  set(srcs)
  foreach(folder IN LISTS A_FOLDERS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/${folder})
      message(FATAL_ERROR "pelmora_tests(${name}): no folder tests/${folder}")
    endif()
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(file IN LISTS A_SOURCES)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/tests/${file})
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
      get_target_property(archive ${target} PELMORA_ARCHIVE)
      if(archive)
        set(target ${archive})
      endif()
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  endforeach()
endfunction()
