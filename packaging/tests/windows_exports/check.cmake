# Compiles the export-macro probe for the target platform: with clang for the Windows
# MSVC target when there is one (the probe and libnimort's whole C header), else with the
# host compiler and _WIN32 defined (the probe's macro texts only). Arguments: CLANG,
# CLANGXX (may be empty), CXX_COMPILER, SOURCE_DIR (of the probes), INCLUDES (;-list).
set(includes "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND includes "-I${dir}")
endforeach()
set(building -DPROBE_BUILDING -DNIMORT_BUILDING_LIBRARY -DBRELAN_BUILDING_LIBRARY -DOPVAULT_BUILDING_LIBRARY
    -DDORV_BUILDING_LIBRARY)
set(probe "${SOURCE_DIR}/export_macros_probe.cpp")

function(compile label)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label} failed:\n${out}${err}")
  endif()
  message(STATUS "${label}: ok")
endfunction()

if(CLANGXX AND CLANG)
  set(target --target=x86_64-pc-windows-msvc -fms-extensions -fsyntax-only)
  string(REPLACE ";" " " target_text "${target}")
  compile("clang ${target_text}: importing" "${CLANGXX}" ${target} -std=c++17 ${includes} "${probe}")
  compile("clang ${target_text}: exporting" "${CLANGXX}" ${target} -std=c++17 ${building} ${includes} "${probe}")
  compile("clang ${target_text}: nimort.h as C" "${CLANG}" ${target} -std=c11 ${includes}
          "${SOURCE_DIR}/nimort_header_probe.c")
else()
  compile("${CXX_COMPILER} -D_WIN32: importing" "${CXX_COMPILER}" -fsyntax-only -std=c++17 -D_WIN32 ${includes}
          "${probe}")
  compile("${CXX_COMPILER} -D_WIN32: exporting" "${CXX_COMPILER}" -fsyntax-only -std=c++17 -D_WIN32 ${building}
          ${includes} "${probe}")
endif()
