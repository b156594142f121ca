# `cmake --install <build> --prefix <dir>`: the four libraries with versioned sonames, the
# headers a host includes, a CMake package (find_package(brelan 3 CONFIG)) and pkg-config
# files. Nothing of the tests, benchmarks or internal headers. The installed libraries
# carry no RUNPATH (CMake drops the build tree's on install).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_brelan_installed_libraries)
foreach(lib IN LISTS BRELAN_DELIVERABLES)
  if(TARGET ${lib})
    list(APPEND _brelan_installed_libraries ${lib})
  endif()
endforeach()
install(TARGETS ${_brelan_installed_libraries} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")

# Public headers. The graph engine's host interface includes the engine's runner headers.
install(DIRECTORY tarq/include/tarq DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" FILES_MATCHING PATTERN "*.h")
install(CODE "
  set(BRELAN_PROTO_HEADER \"${CMAKE_BINARY_DIR}/tarq/generated/tarq/serial/graph_proto_v2.pb.h\")
  set(BRELAN_PROTO_STAGE \"${CMAKE_BINARY_DIR}/packaging/staged\")
  set(BRELAN_PROTO_DEST \"${CMAKE_INSTALL_INCLUDEDIR}/tarq/serial\")
  include(\"${CMAKE_SOURCE_DIR}/packaging/install_proto_header.cmake\")")
install(DIRECTORY wesk/include/wesk/runner DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/wesk" FILES_MATCHING PATTERN "*.h")
set(_graph_engine_host_headers graph_engine copy_buffer graph_runner dorv_context engine host_buffer host_runner
    kernel_runner runner_jobs)
list(TRANSFORM _graph_engine_host_headers PREPEND "graph-engine/src/graph-engine/")
list(TRANSFORM _graph_engine_host_headers APPEND ".hpp")
install(FILES ${_graph_engine_host_headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/graph-engine")
install(DIRECTORY nimort/include/nimort DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" FILES_MATCHING PATTERN "*.h")
install(FILES opvault/include/opvault/opvault.h opvault/include/opvault/export.h
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/opvault")
install(FILES platform/dorv/include/dorv/dorv.h platform/dorv/include/dorv/export.h
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/dorv")

# CMake package.
set(_brelan_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/brelan")
configure_package_config_file(packaging/brelan-config.cmake.in "${CMAKE_BINARY_DIR}/packaging/brelan-config.cmake"
  INSTALL_DESTINATION "${_brelan_cmake_dir}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/packaging/brelan-config-version.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/packaging/brelan-config.cmake" "${CMAKE_BINARY_DIR}/packaging/brelan-config-version.cmake"
        DESTINATION "${_brelan_cmake_dir}")

# pkg-config files, relocatable like the package (paths from the file's own folder).
file(RELATIVE_PATH BRELAN_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
function(_brelan_pkg_config file lib description requires)
  set(BRELAN_PC_NAME "${file}")
  set(BRELAN_PC_LIB "${lib}")
  set(BRELAN_PC_DESCRIPTION "${description}")
  set(BRELAN_PC_REQUIRES "${requires}")
  configure_file(packaging/library.pc.in "${CMAKE_BINARY_DIR}/packaging/${file}.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/${file}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endfunction()
_brelan_pkg_config(brelan-dorv dorv_coreutil "brelan emulated device runtime" "")
_brelan_pkg_config(brelan-opvault opvault "brelan kernel binary vault" "")
_brelan_pkg_config(brelan-nimort nimort "brelan model runtime for ZAV archives" "brelan-dorv")
_brelan_pkg_config(brelan-ai-runtime brelan-ai-runtime "brelan graph IR, runner framework, CPU runner and graph engine"
                   "brelan-dorv protobuf libglog")
