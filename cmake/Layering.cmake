# The layering manifest: every target declared under src/, the files it holds
# and the targets it declares as dependencies, as CMake has them once the
# whole tree is read. scripts/layering-check.py reads it to hold each include
# of a project header to the including target's declared dependencies.
#
# ${CMAKE_BINARY_DIR}/layering.txt, one record a line, fields split by tabs:
#   target <name> <folder of its CMakeLists.txt, relative to the source tree>
#   file   <path relative to the source tree>   (of the target above)
#   dep    <name>                                (declared by the target above)
# A WHOLE library is listed under its own name, with its archive's files and
# dependencies. Dependencies that are no target of the tree (system
# libraries, imported targets) are listed too; the check ignores them.

function(_pelmora_layer_name out item)
  if(item MATCHES "^\\$<LINK_LIBRARY:[A-Z_]+,(.+)>$" OR item MATCHES "^\\$<LINK_ONLY:(.+)>$")
    set(item ${CMAKE_MATCH_1})
  endif()
  if(TARGET ${item})
    get_target_property(layer ${item} PELMORA_LAYER_NAME)
    if(layer)
      set(item ${layer})
    endif()
  endif()
  set(${out} ${item} PARENT_SCOPE)
endfunction()

function(_pelmora_layering_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _pelmora_layering_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(pelmora_write_layering_manifest)
  _pelmora_layering_targets(targets ${PROJECT_SOURCE_DIR}/src)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(archive ${target} PELMORA_ARCHIVE)
    if(archive)
      continue()  # listed under its archive, which carries its name
    endif()
    _pelmora_layer_name(name ${target})
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    string(APPEND text "target\t${name}\t${dir}\n")
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT source OR source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
      string(APPEND text "file\t${path}\n")
    endforeach()
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(dep)
        _pelmora_layer_name(dep ${dep})
        string(APPEND text "dep\t${dep}\n")
      endif()
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layering.txt CONTENT "${text}" @ONLY)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmora_write_layering_manifest)
