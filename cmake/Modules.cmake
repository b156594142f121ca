# Deliverables are shared libraries built from the OBJECT libraries of their modules.
# Self-registering objects (op makers, kernels, runner plug-ins) have no callers, so
# they must be linked as objects, never through a static archive.
#
#   brelan_module(<objlib> DELIVERABLE <brelan-ai-runtime|nimort|opvault|dorv_coreutil>)
#
# adds an existing OBJECT library to the named deliverable. The deliverable target is
# created once all modules are known (brelan_define_deliverables), but other targets
# can name it before that: CMake resolves target names at generate time.

set(BRELAN_DELIVERABLES brelan-ai-runtime nimort opvault dorv_coreutil)

# The macro a deliverable's sources are compiled with: its export header exports what it
# marks instead of importing it (the Windows branch; inert elsewhere).
set(BRELAN_BUILDING_MACRO_brelan-ai-runtime BRELAN_BUILDING_LIBRARY)
set(BRELAN_BUILDING_MACRO_nimort NIMORT_BUILDING_LIBRARY)
set(BRELAN_BUILDING_MACRO_opvault OPVAULT_BUILDING_LIBRARY)
set(BRELAN_BUILDING_MACRO_dorv_coreutil DORV_BUILDING_LIBRARY)

function(brelan_module objlib)
  cmake_parse_arguments(ARG "" "DELIVERABLE" "" ${ARGN})
  if(NOT ARG_DELIVERABLE IN_LIST BRELAN_DELIVERABLES)
    message(FATAL_ERROR "brelan_module(${objlib}): unknown deliverable '${ARG_DELIVERABLE}'")
  endif()
  set_property(GLOBAL APPEND PROPERTY "BRELAN_OBJECTS_${ARG_DELIVERABLE}" ${objlib})
  target_compile_definitions(${objlib} PRIVATE ${BRELAN_BUILDING_MACRO_${ARG_DELIVERABLE}})
endfunction()

#   brelan_deliverable_link_options(<deliverable> <options...> [DEPENDS <files...>])
#
# adds link options to a deliverable (it need not exist yet); DEPENDS names files, such
# as a version script, whose change relinks it.
function(brelan_deliverable_link_options lib)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY "BRELAN_LINK_OPTIONS_${lib}" ${ARG_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY "BRELAN_LINK_DEPENDS_${lib}" ${ARG_DEPENDS})
endfunction()

function(brelan_define_deliverables)
  foreach(lib IN LISTS BRELAN_DELIVERABLES)
    get_property(objs GLOBAL PROPERTY "BRELAN_OBJECTS_${lib}")
    if(NOT objs)
      continue()
    endif()
    add_library(${lib} SHARED)
    # PUBLIC: consumers get the modules' include folders and link dependencies;
    # the object files themselves go into this library only.
    target_link_libraries(${lib} PUBLIC ${objs})
    set_target_properties(${lib} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib"
      LINKER_LANGUAGE CXX
      # libX.so.3 -> libX.so.3.0.0, from the project version (also the runtime's reported version).
      VERSION "${PROJECT_VERSION}"
      SOVERSION "${PROJECT_VERSION_MAJOR}")
    # Every symbol a deliverable uses must be defined by it or a library it names. clang
    # leaves a sanitizer's runtime to the executable (gcc links it into the library), so
    # a clang sanitizer build cannot ask that of its libraries; the other builds still do.
    if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (BRELAN_SANITIZE OR BRELAN_SANITIZE_THREAD)))
      target_link_options(${lib} PRIVATE "LINKER:--no-undefined")
    endif()
    get_property(link_options GLOBAL PROPERTY "BRELAN_LINK_OPTIONS_${lib}")
    get_property(link_depends GLOBAL PROPERTY "BRELAN_LINK_DEPENDS_${lib}")
    if(link_options)
      target_link_options(${lib} PRIVATE ${link_options})
    endif()
    if(link_depends)
      set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${link_depends})
    endif()
  endforeach()
endfunction()

#   brelan_source_file_names(<target> <folder>)
#
# makes __FILE__ in the target's sources name the file relative to <folder> (error texts
# and log lines carry it). The map is given for both forms a source path can take:
# absolute, and relative to the build folder, which is what the compiler gets when ccache
# runs with its base_dir setting.
function(brelan_source_file_names target folder)
  file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${folder}")
  string(REGEX REPLACE "/$" "" relative "${relative}")  # ".." comes as "../"
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${folder}/=")
  if(relative)
    target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${relative}/=")
  endif()
endfunction()
