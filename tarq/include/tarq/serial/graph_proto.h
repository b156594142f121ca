#pragma once

// The graph file schema's generated classes (package serial_v2): include them from here.
//
// libprotobuf is built without ThreadSanitizer, and its map_field.h gives MapFieldBase two
// more members when __SANITIZE_THREAD__ is defined. Code built with that sanitizer would
// lay out every map field otherwise than the library's own functions read it (the
// library's MapFieldBase::Destruct then takes a message's arena for the map's element list
// and frees it). So the schema's headers are read as the library was built. The standard
// library's configuration has seen the sanitizer before.
#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include "tarq/serial/graph_proto_v2.pb.h"
#pragma pop_macro("__SANITIZE_THREAD__")
#else
#include "tarq/serial/graph_proto_v2.pb.h"
#endif
