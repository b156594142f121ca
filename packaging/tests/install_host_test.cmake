# cmake -P driver of the packaging_install_host test (see CMakeLists.txt here). The work
# folder is removed at the end, also when a step fails.
set(prefix "${WORK_DIR}/prefix")
set(host_build "${WORK_DIR}/host-build")

function(fail text)
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "${text}")
endfunction()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${what}:\n${out}${err}")
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc})")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# Only libraries, headers, the CMake package and pkg-config files.
file(GLOB_RECURSE installed RELATIVE "${prefix}" LIST_DIRECTORIES false "${prefix}/*")
foreach(file IN LISTS installed)
  if(NOT file MATCHES "^(${INCLUDEDIR}/.*\\.(h|hpp)|${LIBDIR}/[^/]+\\.so(\\.[0-9]+)*|${LIBDIR}/cmake/brelan/brelan-config(-version)?\\.cmake|${LIBDIR}/pkgconfig/brelan-[a-z-]+\\.pc)$")
    fail("installed a file a host does not need: ${file}")
  endif()
  if(file MATCHES "(^|/)(tests?|bench|support|testing)[/._]")
    fail("installed a file of the tests: ${file}")
  endif()
endforeach()

# Versioned sonames, development links, and no RUNPATH (nor RPATH) at all.
find_program(READELF readelf REQUIRED)
foreach(lib IN LISTS LIBRARIES)
  set(real "${prefix}/${LIBDIR}/lib${lib}.so.${LIBRARY_VERSION}")
  if(NOT EXISTS "${real}" OR IS_SYMLINK "${real}")
    fail("missing library file ${real}")
  endif()
  foreach(link "lib${lib}.so" "lib${lib}.so.${SONAME_MAJOR}")
    if(NOT IS_SYMLINK "${prefix}/${LIBDIR}/${link}")
      fail("missing link ${link}")
    endif()
  endforeach()
  run("readelf -d lib${lib}" "${READELF}" -d "${real}")
  if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.${SONAME_MAJOR}\\]")
    fail("lib${lib}: no soname lib${lib}.so.${SONAME_MAJOR}")
  endif()
  if(run_output MATCHES "\\((RUNPATH|RPATH)\\)")
    fail("lib${lib}: carries a RUNPATH or RPATH")
  endif()
  string(FIND "${run_output}" "${BUILD_DIR}" in_build)
  if(NOT in_build EQUAL -1)
    fail("lib${lib}: names the build tree")
  endif()
endforeach()

# The host project, against the installed tree only.
set(configure "${CMAKE_COMMAND}" -S "${HOST_SOURCE_DIR}" -B "${host_build}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DHOST_CHECK_HEADERS=ON "-DHOST_GRAPH_SOURCE=${HOST_GRAPH_SOURCE}" -DCMAKE_BUILD_TYPE=Release)
if(LAUNCHER)
  list(APPEND configure "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
if(HOST_FLAGS)
  list(APPEND configure "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}"
       "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS} ${HOST_LINK_FLAGS}")
endif()
run("configure the host project" ${configure})
run("build the host project" "${CMAKE_COMMAND}" --build "${host_build}" -j 4)

# The installed libraries carry no RUNPATH, so they find each other as libraries in a
# folder of the loader's search path do; here that folder is named by LD_LIBRARY_PATH.
set(loader_env "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}")
# The loader's report (LD_DEBUG=libs, on standard error) shows which files the host ran on.
function(run_host name expected_output)
  execute_process(COMMAND ${loader_env} LD_DEBUG=libs ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${name}:\n${out}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${expected_output}")
    message(STATUS "${err}")
    fail("${name} failed (${rc})")
  endif()
  foreach(lib IN LISTS host_libraries)
    string(FIND "${err}" "calling init: ${prefix}/${LIBDIR}/lib${lib}.so.${SONAME_MAJOR}\n" at)
    if(at EQUAL -1)
      message(STATUS "${err}")
      fail("${name} did not run on the installed lib${lib}")
    endif()
  endforeach()
endfunction()
set(host_libraries brelan-ai-runtime dorv_coreutil)
run_host(graph_host "outputs equal the reference network" "${host_build}/graph_host" "${WORK_DIR}/host.graph")
set(host_libraries nimort dorv_coreutil)
run_host(nimort_c_host "table calls behave" "${host_build}/nimort_c_host")

# The pkg-config files: every one resolves, and the C host builds and runs with the flags
# of brelan-nimort alone.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  foreach(pc brelan-ai-runtime brelan-nimort brelan-opvault brelan-dorv)
    run("pkg-config ${pc}" "${PKG_CONFIG}" --print-errors --cflags --libs ${pc})
  endforeach()
  run("pkg-config brelan-nimort" "${PKG_CONFIG}" --cflags --libs brelan-nimort)
  separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
  separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
  separate_arguments(host_link_flags UNIX_COMMAND "${HOST_LINK_FLAGS}")
  run("build the C host with pkg-config" "${C_COMPILER}" -std=c11 ${host_flags} "${HOST_SOURCE_DIR}/nimort_c_host.c"
      ${pc_flags} ${host_link_flags} -o "${WORK_DIR}/nimort_c_host_pc")
  run_host("nimort_c_host (pkg-config)" "table calls behave" "${WORK_DIR}/nimort_c_host_pc")
else()
  message(STATUS "skipped: the pkg-config files (no pkg-config program)")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed tree, host project and both hosts: all good")
