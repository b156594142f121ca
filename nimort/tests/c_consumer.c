/* A C host of the runtime: builds with the C compiler alone against nimort.h, fills a
 * configuration, provokes a failure and reads the text back. Exits non-zero on any
 * mismatch. */

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "nimort/nimort.h"

static int failures = 0;

static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "c_consumer: FAILED: %s\n", what);
    ++failures;
  }
}

static char other_thread_text[256];

static void* read_error_on_other_thread(void* unused) {
  (void)unused;
  strncpy(other_thread_text, nimort_last_error(), sizeof other_thread_text - 1);
  return NULL;
}

int main(void) {
  nimort_runtime_config_handle config = NULL;
  const nimort_qos_entry qos[] = {{"latency", 1}, {"latency", 3}};
  const uint64_t stages[] = {0, 0, 1};
  const nimort_runlist_stage_plan plans[] = {{"seq_128_", stages, 3}};
  const int32_t slot_ids[] = {11, 12};
  const nimort_qos_entry bad_qos[] = {{"", 1}};
  nimort_session_request_handle scope = NULL;
  pthread_t thread;

  expect(strcmp(nimort_last_error(), "") == 0, "the text is empty at first");
  expect(nimort_runtime_config_create(&config) == 0 && config != NULL, "create");
  expect(nimort_runtime_config_set_backend(config, NIMORT_BACKEND_CPU) == 0, "set_backend");
  expect(nimort_runtime_config_set_context_id(config, 7) == 0, "set_context_id");
  expect(nimort_runtime_config_set_session_id(config, 42) == 0, "set_session_id");
  expect(nimort_runtime_config_set_root_dir(config, "/models") == 0, "set_root_dir");
  expect(nimort_runtime_config_set_num_runners(config, 2) == 0, "set_num_runners");
  expect(nimort_runtime_config_set_slot_context_ids(config, slot_ids, 2) == 0, "set_slot_context_ids");
  expect(nimort_runtime_config_set_qos(config, qos, 2) == 0, "set_qos");
  expect(nimort_runtime_config_set_runlist_stage_ids(config, plans, 1) == 0, "set_runlist_stage_ids");
  expect(nimort_runtime_config_set_lazy_variant_runtime(config, 0) == 0, "set_lazy_variant_runtime");

  expect(nimort_runtime_config_set_num_runners(config, 65) == -1, "65 runners are refused");
  printf("last error: %s\n", nimort_last_error());
  expect(strcmp(nimort_last_error(), "nimort_runtime_config_set_num_runners: value is out of range") == 0,
         "the text of the refusal");

  /* A later success leaves the text alone. */
  expect(nimort_runtime_config_set_model_type(config, 3) == 0, "set_model_type");
  expect(strcmp(nimort_last_error(), "nimort_runtime_config_set_num_runners: value is out of range") == 0,
         "the text survives a success");

  /* A failure inside the runtime gives its own text. */
  expect(nimort_runtime_config_set_qos(config, bad_qos, 1) == -1, "an empty qos key is refused");
  printf("last error: %s\n", nimort_last_error());
  expect(strcmp(nimort_last_error(), "qos key is required") == 0, "the text of the parser");

  /* Another thread has a text of its own. */
  expect(pthread_create(&thread, NULL, read_error_on_other_thread, NULL) == 0, "thread start");
  expect(pthread_join(thread, NULL) == 0, "thread join");
  expect(strcmp(other_thread_text, "") == 0, "the text is empty on another thread");

  expect(nimort_session_request_begin(NULL, &scope) == 0 && scope != NULL, "session_request_begin");
  nimort_session_request_end(scope);
  nimort_session_request_end(NULL);
  expect(nimort_session_request_begin(NULL, NULL) == -1, "session_request_begin without out");
  expect(strcmp(nimort_last_error(), "nimort_session_request_begin: out is required") == 0,
         "the text of the missing out");

  nimort_runtime_config_destroy(config);
  nimort_runtime_config_destroy(NULL);
  if (failures == 0) printf("c_consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
