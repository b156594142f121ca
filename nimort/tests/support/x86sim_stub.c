// The stand-in x86 simulator library of the tests (see x86sim_stub.h).
#include "x86sim_stub.h"

#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int32_t g_status = 0;
static int32_t g_calls = 0;
static struct x86sim_stub_call g_last;

EXPORT void x86sim_stub_set_status(int32_t status) { g_status = status; }
EXPORT int32_t x86sim_stub_calls(void) { return g_calls; }
EXPORT void x86sim_stub_last_call(struct x86sim_stub_call* out) { *out = g_last; }

static int32_t clamp_count(int32_t count) {
  if (count < 0) return 0;
  return count > X86SIM_STUB_MAX_ARGS ? X86SIM_STUB_MAX_ARGS : count;
}

EXPORT int32_t run_x86sim(void** ifm, int32_t ifm_count, int32_t* ifm_sizes, void** wts, int32_t wts_count,
                          int32_t* wts_sizes, void** ofm, int32_t ofm_count, int32_t* ofm_sizes, void* arg10,
                          int32_t arg11, void* arg12) {
  memset(&g_last, 0, sizeof g_last);
  g_last.ifm_count = ifm_count;
  for (int32_t i = 0; i < clamp_count(ifm_count); ++i) {
    g_last.ifm[i] = ifm[i];
    g_last.ifm_sizes[i] = ifm_sizes[i];
  }
  g_last.wts_array = (void*)wts;
  g_last.wts_count = wts_count;
  g_last.wts_sizes_array = (void*)wts_sizes;
  if (wts != NULL && wts_count > 0) g_last.wts0 = wts[0];
  if (wts_sizes != NULL && wts_count > 0) g_last.wts_size0 = wts_sizes[0];
  g_last.ofm_count = ofm_count;
  for (int32_t i = 0; i < clamp_count(ofm_count); ++i) {
    g_last.ofm[i] = ofm[i];
    g_last.ofm_sizes[i] = ofm_sizes[i];
  }
  g_last.arg10 = arg10;
  g_last.arg11 = arg11;
  g_last.arg12 = arg12;
  ++g_calls;
  if (g_status != 0) return g_status;

  if (ifm_count > 0 && ofm_count > 0) {
    const uint8_t add = (wts != NULL && wts_count > 0 && wts_sizes[0] > 0) ? *(const uint8_t*)wts[0] : 0;
    const int32_t n = ifm_sizes[0] < ofm_sizes[0] ? ifm_sizes[0] : ofm_sizes[0];
    for (int32_t i = 0; i < n; ++i) ((uint8_t*)ofm[0])[i] = (uint8_t)(((const uint8_t*)ifm[0])[i] + add);
  }
  return 0;
}
