# Run by `cmake --install`: installs the generated graph file schema header with the
# definition of its export macro in front, so that hosts need no compile definition.
#   BRELAN_PROTO_HEADER  the header protoc wrote into the build tree
#   BRELAN_PROTO_STAGE   a folder of the build tree for the installable copy
#   BRELAN_PROTO_DEST    the destination folder, relative to the install prefix
if(NOT EXISTS "${BRELAN_PROTO_HEADER}")
  message(FATAL_ERROR "${BRELAN_PROTO_HEADER} is missing: build the project before installing it")
endif()
file(READ "${BRELAN_PROTO_HEADER}" _body)
get_filename_component(_name "${BRELAN_PROTO_HEADER}" NAME)
file(WRITE "${BRELAN_PROTO_STAGE}/${_name}"
"// Installed copy: the classes are exported by libbrelan-ai-runtime.so.
#ifndef SERIAL_V2_EXPORT
#define SERIAL_V2_EXPORT __attribute__((visibility(\"default\")))
#endif
${_body}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BRELAN_PROTO_DEST}" TYPE FILE FILES "${BRELAN_PROTO_STAGE}/${_name}")
