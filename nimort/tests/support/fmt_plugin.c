// A stand-in weight-formatter library for tests. FMT_ABI selects what
// wgt_format_abi_version reports; without it the function is not exported.
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

#ifdef FMT_ABI
EXPORT int32_t wgt_format_abi_version(void) { return FMT_ABI; }
#endif

// Fills the destination with a marker byte followed by the ABI the library was built for.
EXPORT int32_t produce_weights(uint8_t* dst, uint64_t size) {
  if (size > 0) memset(dst, 0xAB, size);
#ifdef FMT_ABI
  if (size > 0) dst[0] = (uint8_t)FMT_ABI;
#endif
  return 0;
}

// A WgtFormatV1 producer that records every call (its five pointers, its thread, whether
// it met the others) and returns the code the test chose. Slot 0 holds "key=value" pieces:
//   len=<n>   writes n bytes to slot 4: byte k is (slot 2 byte k, or 0 without slot 2)
//             XOR the xor key
//   xor=<n>   the key (default 0)
//   meet=<n>  waits until n calls have begun, so that calls meant to run at once show that
//             they did; after a minute (a guard against a hang, never reached by calls that
//             run at once, however busy the machine) it gives up and records the miss
#define FMT_MAX_CALLS 32

struct fmt_call {
  void* slots[5];
  pthread_t thread;
  int met;
};

static struct fmt_call fmt_calls[FMT_MAX_CALLS];
static int fmt_call_count;
static int32_t fmt_result;

EXPORT void fmt_test_reset(int32_t result) {
  memset(fmt_calls, 0, sizeof fmt_calls);
  __atomic_store_n(&fmt_call_count, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&fmt_result, result, __ATOMIC_SEQ_CST);
}

EXPORT int fmt_test_calls(void) { return __atomic_load_n(&fmt_call_count, __ATOMIC_SEQ_CST); }

EXPORT void* fmt_test_slot(int call, int slot) {
  return call >= 0 && call < FMT_MAX_CALLS && slot >= 0 && slot < 5 ? fmt_calls[call].slots[slot] : NULL;
}

EXPORT pthread_t fmt_test_thread(int call) {
  pthread_t none;
  memset(&none, 0, sizeof none);
  return call >= 0 && call < FMT_MAX_CALLS ? fmt_calls[call].thread : none;
}

EXPORT int fmt_test_met(int call) { return call >= 0 && call < FMT_MAX_CALLS ? fmt_calls[call].met : 0; }

// The number after "<key>=" in text of pieces joined by ';', or 0.
static long param(const char* text, const char* key) {
  const size_t n = strlen(key);
  for (const char* at = text; at != NULL;) {
    if (strncmp(at, key, n) == 0 && at[n] == '=') return strtol(at + n + 1, NULL, 0);
    const char* next = strchr(at, ';');
    at = next ? next + 1 : NULL;
  }
  return 0;
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

EXPORT int32_t wgt_format_v1(void* params, void* extra, void* src, void* src2, void* dst) {
  const int index = __atomic_fetch_add(&fmt_call_count, 1, __ATOMIC_SEQ_CST);
  const char* text = (const char*)params;
  const long meet = param(text, "meet");
  int met = 1;
  if (meet > 0) {
    const int64_t deadline = now_ns() + (int64_t)60 * 1000000000;
    while (__atomic_load_n(&fmt_call_count, __ATOMIC_SEQ_CST) < meet) {
      if (now_ns() > deadline) {
        met = 0;
        break;
      }
      sched_yield();
    }
  }
  if (index < FMT_MAX_CALLS) {
    struct fmt_call* call = &fmt_calls[index];
    call->slots[0] = params;
    call->slots[1] = extra;
    call->slots[2] = src;
    call->slots[3] = src2;
    call->slots[4] = dst;
    call->thread = pthread_self();
    call->met = met;
  }
  const long len = param(text, "len");
  const uint8_t key = (uint8_t)param(text, "xor");
  uint8_t* out = (uint8_t*)dst;
  const uint8_t* in = (const uint8_t*)src;
  for (long k = 0; out && k < len; ++k) out[k] = (uint8_t)((in ? in[k] : 0) ^ key);
  return __atomic_load_n(&fmt_result, __ATOMIC_SEQ_CST);
}
