/*
 * Lays down a C function table and the three plain records passed through it, so that profiling
 * calls cross a library boundary without C++ types. A caller asks for the table by version, then
 * hands its functions pointers to records it has filled in. The assertions at the end stop a C++
 * build when a struct's size or a field's offset moves.
 */
#pragma once

/* The profiling access table, the one interface between the two runtimes: the other
   runtime resolves brelanai_profiling_resolve_api and calls the table it returns. Plain C,
   x86-64 layout. */

#include <stddef.h>
#include <stdint.h>

#include "tarq/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pointer after severity needs 8-byte alignment, so four padding bytes put name at offset 8.
   The 32-bit fields further down come in pairs, pid with tid at 40 and id0 with id1 at 64, which
   leaves no gap and ends the record at 72 bytes. */
typedef struct brelanai_profiling_event {
  uint32_t severity; /* 0 information, 1 warning, 2 error, 3 fatal */
  const char* name;  /* null counts as empty */
  int64_t value;
  int64_t timestamp_us; /* 0 when not stamped */
  const char* unit;     /* null counts as empty */
  uint32_t pid;         /* 0 when not stamped */
  uint32_t tid;         /* 0 when not stamped */
  const char* subgraph_name;
  void* hw_context_handle;
  int32_t id0; /* -1 when the caller has none */
  int32_t id1;
} brelanai_profiling_event;

/* layer_id ends at byte 12 and first starts at 16; the four bytes between are padding and carry no
   value. */
typedef struct brelanai_profiling_layer {
  const char* subgraph_name;
  int32_t layer_id;
  int64_t first;
  int64_t second;
} brelanai_profiling_layer;

typedef struct brelanai_profiling_metadata {
  const char* subgraph_name;
  int32_t layer_id;
  const char* first_text;
  const char* second_text;
} brelanai_profiling_metadata;

/* The two 32-bit fields fill the first 8 bytes, so the six function pointers follow without
   padding: 8 + 6 * 8 = 56. Inserting or reordering an entry shifts the later ones, and a library
   built with the old order would then call the wrong function. */
typedef struct brelanai_profiling_api {
  uint32_t version; /* 2 */
  uint32_t size;    /* 56 */
  void (*set_enabled)(void);
  int (*is_enabled)(void);
  void (*register_subgraph_mapping)(const char* subgraph_name, void* hw_context_handle,
                                    const char* timestamp_info_path);
  void (*record_event)(const brelanai_profiling_event* event);
  void (*record_layers)(const brelanai_profiling_layer* layer);
  void (*record_metadata)(const brelanai_profiling_metadata* metadata);
} brelanai_profiling_api;

/* The table for version 2; null for any other version. */
BRELAN_EXPORT const brelanai_profiling_api* brelanai_profiling_resolve_api(int version);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* These figures need 8-byte pointers, so a 32-bit C++ build stops here. A C compiler skips the
   whole block, so a layout change is checked only once the header is compiled as C++. */
static_assert(sizeof(brelanai_profiling_api) == 56);
static_assert(offsetof(brelanai_profiling_api, version) == 0);
static_assert(offsetof(brelanai_profiling_api, size) == 4);
static_assert(offsetof(brelanai_profiling_api, set_enabled) == 8);
static_assert(offsetof(brelanai_profiling_api, is_enabled) == 16);
static_assert(offsetof(brelanai_profiling_api, register_subgraph_mapping) == 24);
static_assert(offsetof(brelanai_profiling_api, record_event) == 32);
static_assert(offsetof(brelanai_profiling_api, record_layers) == 40);
static_assert(offsetof(brelanai_profiling_api, record_metadata) == 48);

static_assert(sizeof(brelanai_profiling_event) == 72);
static_assert(offsetof(brelanai_profiling_event, severity) == 0);
static_assert(offsetof(brelanai_profiling_event, name) == 8);
static_assert(offsetof(brelanai_profiling_event, value) == 16);
static_assert(offsetof(brelanai_profiling_event, timestamp_us) == 24);
static_assert(offsetof(brelanai_profiling_event, unit) == 32);
static_assert(offsetof(brelanai_profiling_event, pid) == 40);
static_assert(offsetof(brelanai_profiling_event, tid) == 44);
static_assert(offsetof(brelanai_profiling_event, subgraph_name) == 48);
static_assert(offsetof(brelanai_profiling_event, hw_context_handle) == 56);
static_assert(offsetof(brelanai_profiling_event, id0) == 64);
static_assert(offsetof(brelanai_profiling_event, id1) == 68);

static_assert(sizeof(brelanai_profiling_layer) == 32);
static_assert(offsetof(brelanai_profiling_layer, subgraph_name) == 0);
static_assert(offsetof(brelanai_profiling_layer, layer_id) == 8);
static_assert(offsetof(brelanai_profiling_layer, first) == 16);
static_assert(offsetof(brelanai_profiling_layer, second) == 24);

static_assert(sizeof(brelanai_profiling_metadata) == 32);
static_assert(offsetof(brelanai_profiling_metadata, subgraph_name) == 0);
static_assert(offsetof(brelanai_profiling_metadata, layer_id) == 8);
static_assert(offsetof(brelanai_profiling_metadata, first_text) == 16);
static_assert(offsetof(brelanai_profiling_metadata, second_text) == 24);
#endif
