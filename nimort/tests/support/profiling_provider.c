/* A profiling provider for the consumer's tests: exports brelanai_profiling_resolve_api
   and records every call it receives, one line each, which the tests read through
   test_provider_log. The variants break the table as PROVIDER_BROKEN says:
     1  version 3           2  size 48           3  a null entry (record_layers)
     4  the resolver refuses version 2 */

#include <stdio.h>
#include <string.h>

#include "wesk/trace/profiling_api.h"

#ifndef PROVIDER_BROKEN
/* Fixed at compile time, so a broken variant is a separate build of this source; 0 gives the
   intact table. */
#define PROVIDER_BROKEN 0
#endif

#define PROVIDER_EXPORT __attribute__((visibility("default")))

/* Zero-initialised, so the log starts as an empty string. Nothing here locks it or enabled_answer. */
static char log_text[16384];
static int enabled_answer = 0;

/* Appends at the current terminator. When the buffer is full, snprintf truncates but still
   terminates, so used stays below the buffer size and the remaining size never underflows. */
static void add_line(const char* line) {
  const size_t used = strlen(log_text);
  snprintf(log_text + used, sizeof(log_text) - used, "%s\n", line);
}

/* Passing a null pointer to %s is undefined, so optional strings go through here first. */
static const char* text(const char* s) { return s ? s : "(null)"; }

static void provider_set_enabled(void) { add_line("set_enabled"); }

/* The query is logged too, so a test can tell whether the consumer asked before it recorded. */
static int provider_is_enabled(void) {
  add_line("is_enabled");
  return enabled_answer;
}

static void provider_register_subgraph_mapping(const char* name, void* handle, const char* path) {
  char line[512];
  snprintf(line, sizeof(line), "register_subgraph_mapping %s %p %s", text(name), handle, text(path));
  add_line(line);
}

static void provider_record_event(const brelanai_profiling_event* e) {
  char line[1024];
  /* The casts make the arguments match %lld whatever 64-bit type the header uses. */
  snprintf(line, sizeof(line), "record_event %u %s %lld %lld %s %u %u %s %p %d %d", e->severity, text(e->name),
           (long long)e->value, (long long)e->timestamp_us, text(e->unit), e->pid, e->tid, text(e->subgraph_name),
           e->hw_context_handle, e->id0, e->id1);
  add_line(line);
}

static void provider_record_layers(const brelanai_profiling_layer* l) {
  char line[512];
  snprintf(line, sizeof(line), "record_layers %s %d %lld %lld", text(l->subgraph_name), l->layer_id,
           (long long)l->first, (long long)l->second);
  add_line(line);
}

static void provider_record_metadata(const brelanai_profiling_metadata* m) {
  char line[512];
  snprintf(line, sizeof(line), "record_metadata %s %d %s %s", text(m->subgraph_name), m->layer_id,
           text(m->first_text), text(m->second_text));
  add_line(line);
}

/* Initialised by position, so the entries must keep the field order of brelanai_profiling_api. */
static const brelanai_profiling_api table = {
    PROVIDER_BROKEN == 1 ? 3u : 2u,
    PROVIDER_BROKEN == 2 ? 48u : (uint32_t)sizeof(brelanai_profiling_api),
    provider_set_enabled,
    provider_is_enabled,
    provider_register_subgraph_mapping,
    provider_record_event,
    PROVIDER_BROKEN == 3 ? NULL : provider_record_layers,
    provider_record_metadata,
};

/* Logs before deciding, so a refused request leaves a line as well: version 3 adds "resolve 3" and
   returns NULL. */
PROVIDER_EXPORT const brelanai_profiling_api* brelanai_profiling_resolve_api(int version) {
  char line[64];
  snprintf(line, sizeof(line), "resolve %d", version);
  add_line(line);
  if (PROVIDER_BROKEN == 4 || version != 2) return NULL;
  return &table;
}

/* Returns the live buffer, not a copy: later calls change the text behind the pointer. */
PROVIDER_EXPORT const char* test_provider_log(void) { return log_text; }
/* Empties the log but keeps the answer set for is_enabled. */
PROVIDER_EXPORT void test_provider_clear(void) { log_text[0] = '\0'; }
PROVIDER_EXPORT void test_provider_answer_enabled(int answer) { enabled_answer = answer; }
