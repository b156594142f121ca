#ifndef NIMORT_TESTS_X86SIM_STUB_H
#define NIMORT_TESTS_X86SIM_STUB_H

/* A stand-in x86 simulator library: run_x86sim records its twelve arguments (and copies
   of the size arrays), adds the first weight byte to every byte of the first input into
   the first output, and returns the status a test set. */

#include <stdint.h>

#define X86SIM_STUB_MAX_ARGS 8

struct x86sim_stub_call {
  void* ifm[X86SIM_STUB_MAX_ARGS];
  int32_t ifm_count;
  int32_t ifm_sizes[X86SIM_STUB_MAX_ARGS];
  void* wts_array; /* argument 4 as passed */
  void* wts0;      /* its first entry, when not null */
  int32_t wts_count;
  void* wts_sizes_array; /* argument 6 as passed */
  int32_t wts_size0;
  void* ofm[X86SIM_STUB_MAX_ARGS];
  int32_t ofm_count;
  int32_t ofm_sizes[X86SIM_STUB_MAX_ARGS];
  void* arg10;
  int32_t arg11;
  void* arg12;
};

typedef void (*x86sim_stub_set_status_fn)(int32_t status);
typedef int32_t (*x86sim_stub_calls_fn)(void);
typedef void (*x86sim_stub_last_call_fn)(struct x86sim_stub_call* out);

#endif
