/* A C host of the runtime: builds with the C compiler alone against nimort.h, fills a
 * configuration, provokes a failure and reads the text back. Exits non-zero on any
 * mismatch. */

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "capi_fixture_lib.h"
#include "nimort/nimort.h"

/* Counts failed checks. The main thread is the one that updates it, since the helper thread
   records a text and leaves the checking to main, so no lock is needed. */
static int failures = 0;

/* An ordinary function rather than assert(): the API calls written inside the argument are
   executed in a build with NDEBUG too. A failure is printed and counted, and the following checks
   still run. */
static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "c_consumer: FAILED: %s\n", what);
    ++failures;
  }
}

/* Static storage starts as zeros and the copy below writes at most 255 of the 256 bytes, so the
   last byte stays 0 and the text is terminated even when it is cut short. */
static char other_thread_text[256];

/* The text is fetched and copied while still on this thread. Had main called nimort_last_error()
   after the join, it would have read main's own text instead. */
static void* read_error_on_other_thread(void* unused) {
  (void)unused;
  strncpy(other_thread_text, nimort_last_error(), sizeof other_thread_text - 1);
  return NULL;
}

/* Through the version-1 table: a super subgraph runner from archive bytes on the emulated
 * device, then a subgraph runner on the CPU backend. */
static void run_through_the_table(void) {
  const nimort_api_v1* api = nimort_get_api(1);
  const uint8_t* bytes = NULL;
  uint64_t size = 0;
  nimort_runtime_config_handle config = NULL;
  nimort_super_subgraph_runner_handle super_runner = NULL;
  nimort_zav_view_handle view = NULL;
  nimort_subgraph_runner_handle runner = NULL;
  nimort_tensor_handle in = NULL, out = NULL, a = NULL, b = NULL, sum = NULL;
  const uint32_t state[] = {3};
  uint8_t in_bytes[128], out_bytes[128];
  const int64_t shape128[] = {128};
  const int64_t shape8[] = {8};
  float fa[8], fb[8], fsum[8];
  /* Stays 1 while the bytes compared so far agree. It serves both halves of the function, so the
     second half has to set it to 1 again. */
  int i, same = 1;

  expect(api != NULL, "the version-1 table");
  /* What follows calls through the table, so a missing table ends this part after the one counted
     failure. */
  if (api == NULL) return;
  expect(api->last_error == nimort_last_error, "entry 0");
  expect(api->subgraph_runner_create_from_buffer == nimort_subgraph_runner_create_from_buffer, "entry 89");
  expect(api->runtime_config_set_slot_route_id == nimort_runtime_config_set_slot_route_id, "entry 101");
  /* The checks above show what the members hold; this one shows where a member sits as the C
     compiler lays the table out. Counting from 0, entry 89 must lie 89 pointers from the start,
     712 bytes with 8-byte pointers, so a member inserted or dropped ahead of it shifts the address
     and is noticed. */
  expect((const void* const*)api + 89 == (const void* const*)&api->subgraph_runner_create_from_buffer,
         "entry 89 sits 89 pointers in");

  expect(nimort_test_copy_archive(&bytes, &size) == 0, "the copy archive");
  expect(api->runtime_config_create(&config) == 0, "table: config");
  /* The backend has to be chosen before the runner is created, because the runner receives the
     configuration at creation. */
  expect(api->runtime_config_set_backend(config, NIMORT_BACKEND_DORV) == 0, "table: backend");
  expect(api->super_subgraph_runner_create_from_buffer(bytes, size, config, &super_runner) == 0,
         "table: super runner");
  expect(api->super_subgraph_runner_init(super_runner) == 0, "table: super runner init");
  expect(api->super_subgraph_runner_initialize_state_table(super_runner, state, 1) == 0, "table: state table");
  for (i = 0; i < 128; ++i) {
    /* The cast keeps the low 8 bits: i = 36 gives 253 and i = 37 gives 260, stored as 4. Of the
       128 input bytes only number 73 is 0 (73 * 7 + 1 = 512), so an output left at its initial
       zeros cannot pass for a copy. */
    in_bytes[i] = (uint8_t)(i * 7 + 1);
    out_bytes[i] = 0;
  }
  expect(api->tensor_create(in_bytes, shape128, 1, "uint8", &in) == 0, "table: input tensor");
  expect(api->tensor_create(out_bytes, shape128, 1, "uint8", &out) == 0, "table: output tensor");
  expect(api->super_subgraph_runner_bind_input(super_runner, 0, in) == 0, "table: bind input");
  expect(api->super_subgraph_runner_bind_output(super_runner, 0, out) == 0, "table: bind output");
  expect(api->super_subgraph_runner_run(super_runner) == 0, "table: run");
  for (i = 0; i < 128; ++i) same = same && out_bytes[i] == in_bytes[i];
  expect(same, "table: the output bytes are the input bytes");
  /* The runner goes first, while the tensors bound to it still exist. */
  api->super_subgraph_runner_destroy(super_runner);
  api->tensor_destroy(in);
  api->tensor_destroy(out);

  /* The configuration is used a second time with another backend; the runner made from it earlier
     is already gone. */
  expect(api->runtime_config_set_backend(config, NIMORT_BACKEND_CPU) == 0, "table: cpu backend");
  expect(nimort_test_add_archive(8, &bytes, &size) == 0, "the add archive");
  expect(api->zav_load_buffer(bytes, size, &view) == 0, "table: load");
  expect(api->subgraph_runner_create(view, "add", config, &runner) == 0, "table: subgraph runner");
  expect(api->subgraph_runner_init(runner) == 0, "table: subgraph runner init");
  for (i = 0; i < 8; ++i) {
    /* The exact sums are 0.5 * i + 1.5, from 1.5 at i = 0 to 5.0 at i = 7. The initial -1 lies
       outside that range, so an element that the run did not write is seen. */
    fa[i] = 0.75f * (float)i - 2.0f;
    fb[i] = 3.5f - 0.25f * (float)i;
    fsum[i] = -1.0f;
  }
  expect(api->tensor_create(fa, shape8, 1, "float32", &a) == 0, "table: a");
  expect(api->tensor_create(fb, shape8, 1, "float32", &b) == 0, "table: b");
  expect(api->tensor_create(fsum, shape8, 1, "float32", &sum) == 0, "table: sum");
  expect(api->subgraph_runner_bind_input(runner, 0, a) == 0, "table: bind a");
  expect(api->subgraph_runner_bind_input(runner, 1, b) == 0, "table: bind b");
  expect(api->subgraph_runner_bind_output(runner, 0, sum) == 0, "table: bind sum");
  expect(api->subgraph_runner_run(runner) == 0, "table: subgraph run");
  /* Without this a mismatch in the copied bytes would be reported again as a mismatch of the sums. */
  same = 1;
  /* Compared with == and no tolerance, so the reference must yield the very float that the run
     stores. */
  for (i = 0; i < 8; ++i) same = same && fsum[i] == nimort_test_add_reference(fa[i], fb[i]);
  expect(same, "table: the sums match the reference");
  api->subgraph_runner_destroy(runner);
  api->zav_view_destroy(view);
  api->tensor_destroy(a);
  api->tensor_destroy(b);
  api->tensor_destroy(sum);
  api->runtime_config_destroy(config);
}

int main(void) {
  nimort_runtime_config_handle config = NULL;
  /* The key appears twice with different values; set_qos has to accept the repetition. */
  const nimort_qos_entry qos[] = {{"latency", 1}, {"latency", 3}};
  const uint64_t stages[] = {0, 0, 1};
  const nimort_runlist_stage_plan plans[] = {{"seq_128_", stages, 3}};
  const int32_t slot_ids[] = {11, 12};
  const nimort_qos_entry bad_qos[] = {{"", 1}};
  nimort_session_request_handle scope = NULL;
  pthread_t thread;

  /* Has to come before the calls that fail on purpose, because a failure leaves its text on this
     thread. */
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
  /* The join also orders the memory accesses: the other thread's write to other_thread_text is
     complete before main reads it. */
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

  expect(nimort_get_api(0) == NULL, "no table of version 0");
  expect(nimort_get_api(2) == NULL, "no table of version 2");
  run_through_the_table();
  if (failures == 0) printf("c_consumer: all checks passed\n");
  /* The count is reduced to 0 or 1 because the exit status seen by the parent keeps 8 bits, where
     256 failures would read as 0. */
  return failures == 0 ? 0 : 1;
}
