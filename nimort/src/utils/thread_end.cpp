#include "utils/thread_end.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstddef>

namespace nimort::thread_end {

namespace {

// The thread library runs key destructors in rounds, a new round only while a value was
// set again in the previous one, and at most this many.
#ifdef PTHREAD_DESTRUCTOR_ITERATIONS
constexpr unsigned kRounds = PTHREAD_DESTRUCTOR_ITERATIONS;
#else
constexpr unsigned kRounds = 4;
#endif

// One slot per kind of per-thread state (the runners' tables, the C interface's error
// text, the slot router's lease cache), with room to spare.
constexpr size_t kSlots = 4;

// Trivially destructible on purpose: they stay usable until the thread is gone.
thread_local Cleanup t_due[kSlots] = {};
thread_local unsigned t_passes = 0;

// The value the key holds while a pass is due: only its being non-null counts.
char g_mark;

constinit pthread_key_t g_key;
constinit bool g_key_made = false;
constinit std::atomic<bool> g_unloaded{false};
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

void run_pass(void*) noexcept;

void make_key() noexcept { g_key_made = pthread_key_create(&g_key, run_pass) == 0; }

bool key_ready() noexcept {
  pthread_once(&g_key_once, make_key);
  return g_key_made;
}

// A pass is set due in every round up to the last: once the key is set before the
// thread ends, the passes then count the rounds, so the pass that knows it is the last
// one is the last the thread library gives. Anything armed before it is cleaned by it or
// by a pass before; anything later is refused.
void run_pass(void*) noexcept {
  ++t_passes;
  if (t_passes < kRounds && pthread_setspecific(g_key, &g_mark) != 0) t_passes = kRounds;
  Cleanup due[kSlots];
  for (size_t i = 0; i < kSlots; ++i) {
    due[i] = t_due[i];
    t_due[i] = nullptr;
  }
  for (const Cleanup cleanup : due)
    if (cleanup != nullptr) cleanup();
}

struct UnloadHook {
  // No thread's end may call into this library once it is unmapped.
  ~UnloadHook() {
    g_unloaded = true;
    if (g_key_made) pthread_key_delete(g_key);
  }
} g_unload_hook;

}  // namespace

bool arm(Cleanup cleanup) noexcept {
  // Past the library's unload (the process exits): every table of ours goes with it.
  if (g_unloaded.load()) return true;
  if (t_passes >= kRounds || !key_ready()) return false;
  if (pthread_getspecific(g_key) == nullptr && pthread_setspecific(g_key, &g_mark) != 0) return false;
  for (Cleanup& slot : t_due) {
    if (slot == cleanup) return true;
    if (slot == nullptr) {
      slot = cleanup;
      return true;
    }
  }
  // A kind of state more than kSlots has room for: a fault of this library, which false
  // would report as a thread that has ended.
  std::abort();
}

}  // namespace nimort::thread_end

namespace nimort::testing {

uint64_t thread_end_key() {
  thread_end::key_ready();
  return static_cast<uint64_t>(thread_end::g_key);
}

}  // namespace nimort::testing
