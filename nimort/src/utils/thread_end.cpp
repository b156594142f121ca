#include "utils/thread_end.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/os/fork.h"
#include "platform/os/thread.h"

namespace nimort::thread_end {

namespace {

// The thread library runs key destructors in rounds, a new round only while a value was
// set again in the previous one, and at most this many.
#ifdef PTHREAD_DESTRUCTOR_ITERATIONS
constexpr unsigned kRounds = PTHREAD_DESTRUCTOR_ITERATIONS;
#else
constexpr unsigned kRounds = 4;
#endif

#ifdef PTHREAD_KEYS_MAX
constexpr size_t kKeysMax = PTHREAD_KEYS_MAX;
#else
constexpr size_t kKeysMax = 1024;
#endif

// One slot per kind of per-thread state (the runners' tables, the C interface's error
// text, the slot router's lease cache), with room to spare.
constexpr size_t kSlots = 4;

// Trivially destructible on purpose: they stay usable until the thread is gone.
thread_local Cleanup t_due[kSlots] = {};
thread_local unsigned t_passes = 0;

// The value the key holds while a pass is due: only its being non-null counts.
char g_mark;

// g_key is written once, before g_key_made is set; read only once g_key_made is seen set.
constinit pthread_key_t g_key;
constinit std::atomic<bool> g_key_made{false};
constinit std::atomic<bool> g_unloaded{false};
// 0 while no thread tries to make the key; else the identity of the process whose thread
// does (not its id, which a descendant may have again).
constinit std::atomic<std::uint64_t> g_maker{0};

void run_pass(void*) noexcept;

// In each round the thread library runs the destructors of the keys that hold a value in
// the order of the keys' numbers, and a new key takes the lowest free number. Nothing of
// ours runs in the rounds before a thread's first call into the runtime, so the rounds a
// thread has been through cannot be counted from here when that call comes from a key
// destructor. Instead the cleanup key takes the highest free number: its pass then comes
// after every other destructor of each round (but those of keys that held higher numbers
// already), so whatever a host's destructor keeps for the thread in a round is cleaned in
// that same round, its last included, and keys made later take the numbers below it.
// Getting that number means holding every free number below it for a moment, when a key
// made on another thread would find none free; so it is done only where no other thread
// exists, and with other threads running the key takes the lowest free number and the
// passes count the rounds (see run_pass).
pthread_key_t take_the_highest_free_number(pthread_key_t key) noexcept {
  uint64_t spare[(kKeysMax + 63) / 64] = {};  // numbers taken only to be let go, a bit each
  while (key + 1 < kKeysMax) {
    pthread_key_t next;
    if (pthread_key_create(&next, run_pass) != 0) break;
    if (next >= kKeysMax) {
      pthread_key_delete(next);
      break;
    }
    const pthread_key_t spared = next > key ? std::exchange(key, next) : next;
    spare[spared / 64] |= uint64_t{1} << (spared % 64);
  }
  for (size_t number = 0; number < kKeysMax; ++number)
    if ((spare[number / 64] >> (number % 64) & 1) != 0) pthread_key_delete(static_cast<pthread_key_t>(number));
  return key;
}

void make_key() noexcept {
  pthread_key_t key;
  if (pthread_key_create(&key, run_pass) != 0) return;
  // A thread counted alone stays alone while it takes the numbers: no other is there to
  // start one.
  if (platform::os::process_thread_count() == 1u) key = take_the_highest_free_number(key);
  g_key = key;
  g_key_made.store(true, std::memory_order_release);
}

// The key is made at load; when every number was taken then, each call that needs it
// tries again until one gets it. One thread tries at a time, so that no attempt holds a
// number only to let it go (a host's key made meanwhile could find none free), and one
// that comes meanwhile waits for the outcome, then tries itself if there is no key. The
// maker is named by its process: in a child forked while a parent's thread made the key,
// that thread is not there to finish, and the child's first caller takes over.
bool make_key_now() noexcept {
  const std::uint64_t self = platform::os::process_identity();
  for (;;) {
    if (g_key_made.load(std::memory_order_acquire)) return true;
    std::uint64_t maker = 0;
    if (g_maker.compare_exchange_strong(maker, self)) break;
    if (maker != self)
      g_maker.compare_exchange_strong(maker, 0);
    else
      platform::os::yield_processor();
  }
  if (!g_key_made.load(std::memory_order_acquire)) make_key();
  g_maker.store(0, std::memory_order_release);
  return g_key_made.load(std::memory_order_acquire);
}

bool key_ready() noexcept { return g_key_made.load(std::memory_order_acquire) || make_key_now(); }

// A pass is set due again in every round up to the last, so that the passes count the
// rounds, and the pass that knows it is the last refuses what comes after it. While the
// cleanup key is the last, nothing comes after it, and a count that starts late (the
// thread's first arm came from a key destructor) does no harm: each round's arms are
// cleaned by that round's pass. A key run after ours (one with a higher number: taken
// before the cleanup key was made, or made later when the key took the lowest free number)
// is refused in the last round only when the thread armed before its key destructors
// began; armed first from a key destructor, the count comes short and such a last-round
// arm is taken with no pass to follow.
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
    if (g_key_made.load(std::memory_order_acquire)) pthread_key_delete(g_key);
  }
} g_unload_hook;

}  // namespace

void make_key_at_load() noexcept { key_ready(); }

Armed arm(Cleanup cleanup) noexcept {
  // Past the library's unload (the process exits): every table of ours goes with it.
  if (g_unloaded.load()) return Armed::yes;
  if (t_passes >= kRounds) return Armed::past_the_last_pass;
  if (!key_ready()) return Armed::no_key;
  if (pthread_getspecific(g_key) == nullptr && pthread_setspecific(g_key, &g_mark) != 0) return Armed::no_key;
  for (Cleanup& slot : t_due) {
    if (slot == cleanup) return Armed::yes;
    if (slot == nullptr) {
      slot = cleanup;
      return Armed::yes;
    }
  }
  // A kind of state more than kSlots has room for: a fault of this library, which a
  // refusal would report as a thread that has ended.
  std::abort();
}

}  // namespace nimort::thread_end

namespace nimort::testing {

uint64_t thread_end_key() {
  thread_end::key_ready();
  return static_cast<uint64_t>(thread_end::g_key);
}

}  // namespace nimort::testing
