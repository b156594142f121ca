#include "platform/inflate/one_pass.h"

#include <libdeflate.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

#include "platform/os/fork.h"

namespace platform::inflate {
namespace {

// A thread's decompressor. libdeflate's decompressors are not thread-safe: each thread
// keeps one and reuses it for every stream it inflates.
//
// A C++ thread_local with a destructor would pin the library in memory for as long as
// the thread lives, and the vault must unload when its host closes it. So the thread's
// decompressor hangs on a pthread key instead, and all of them are listed here: a thread
// that ends frees its own; unloading the library deletes the key and frees every idle one.
// One in use while the process exits stays allocated, never freed under its user.
struct Cached {
  libdeflate_decompressor* decompressor = nullptr;
  bool busy = false;
  Cached* prev = nullptr;
  Cached* next = nullptr;
};

// Trivially destructible on purpose: a thread still inflating while the process exits
// may take the lock after the unload hook below has run. Held for a few steps, with no
// other lock taken under it, and by the forking thread across a fork (last of the
// library's locks), so a forked child finds the list whole and the lock free.
constinit std::mutex g_mutex;
constinit Cached* g_cached = nullptr;
constinit std::size_t g_live = 0;
constinit std::atomic<std::uint64_t> g_one_pass{0};
constinit bool g_unloaded = false;
constinit bool g_key_made = false;
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

void unlink_locked(Cached* c) noexcept {
  (c->prev ? c->prev->next : g_cached) = c->next;
  if (c->next) c->next->prev = c->prev;
  --g_live;
}

// A thread ends: its decompressor goes with it.
void thread_ends(void* value) noexcept {
  auto* c = static_cast<Cached*>(value);
  std::lock_guard lock(g_mutex);
  if (g_unloaded) return;  // freed by the unload hook already
  unlink_locked(c);
  libdeflate_free_decompressor(c->decompressor);
  delete c;
}

// A forked child has only the thread that forked: the decompressors of the others are
// freed (none of them is in use there), the forking thread's own kept.
void free_decompressors_of_absent_threads() noexcept {
  std::lock_guard lock(g_mutex);
  if (g_unloaded || !g_key_made) return;
  const auto* own = static_cast<const Cached*>(pthread_getspecific(g_key));
  for (Cached* c = g_cached; c;) {
    Cached* next = c->next;
    if (c != own) {
      unlink_locked(c);
      libdeflate_free_decompressor(c->decompressor);
      delete c;
    }
    c = next;
  }
}

[[maybe_unused]] const bool g_fork_registered =
    (platform::os::hold_across_fork(g_mutex, std::numeric_limits<platform::os::ForkLockOrder>::max() - 1),
     platform::os::renew_in_fork_child(&free_decompressors_of_absent_threads), true);

void make_key() noexcept {
  std::lock_guard lock(g_mutex);
  g_key_made = pthread_key_create(&g_key, thread_ends) == 0;
}

struct UnloadHook {
  ~UnloadHook() {
    std::lock_guard lock(g_mutex);
    g_unloaded = true;
    // No thread-exit call may reach this library once it is unmapped.
    if (g_key_made) pthread_key_delete(g_key);
    for (Cached* c = g_cached; c;) {
      Cached* next = c->next;
      if (!c->busy) {
        unlink_locked(c);
        libdeflate_free_decompressor(c->decompressor);
        delete c;
      }
      c = next;
    }
  }
} g_unload_hook;

// The calling thread's decompressor, marked busy; nullptr when none can be had (out of
// memory, no key, library unloading), and the caller then inflates the slow way.
Cached* acquire() noexcept {
  pthread_once(&g_key_once, make_key);
  std::lock_guard lock(g_mutex);
  if (g_unloaded || !g_key_made) return nullptr;
  auto* c = static_cast<Cached*>(pthread_getspecific(g_key));
  if (!c) {
    c = new (std::nothrow) Cached;
    if (!c) return nullptr;
    c->decompressor = libdeflate_alloc_decompressor();
    if (!c->decompressor || pthread_setspecific(g_key, c) != 0) {
      if (c->decompressor) libdeflate_free_decompressor(c->decompressor);
      delete c;
      return nullptr;
    }
    c->next = g_cached;
    if (g_cached) g_cached->prev = c;
    g_cached = c;
    ++g_live;
  }
  c->busy = true;
  return c;
}

void release(Cached* c) noexcept {
  std::lock_guard lock(g_mutex);
  c->busy = false;
}

}  // namespace

namespace {

// libdeflate's verdict with the calling thread's decompressor; a null `produced` asks for
// exactly `room` bytes. Bad data when no decompressor can be had.
libdeflate_result inflate_with_own(const void* in, std::size_t in_size, void* out, std::size_t room,
                                   std::size_t* produced) noexcept {
  Cached* c = acquire();
  if (!c) return LIBDEFLATE_BAD_DATA;
  const libdeflate_result rc = libdeflate_zlib_decompress(c->decompressor, in, in_size, out, room, produced);
  release(c);
  if (rc == LIBDEFLATE_SUCCESS) g_one_pass.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

}  // namespace

bool inflate_exact(const void* in, std::size_t in_size, void* out, std::size_t out_size) noexcept {
  // No actual-size argument: libdeflate then fails on short output as well as on excess.
  return inflate_with_own(in, in_size, out, out_size, nullptr) == LIBDEFLATE_SUCCESS;
}

Fit inflate_into(const void* in, std::size_t in_size, void* out, std::size_t room, std::size_t* out_size) noexcept {
  std::size_t produced = 0;
  const libdeflate_result rc = inflate_with_own(in, in_size, out, room, &produced);
  if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return Fit::kNoRoom;
  if (rc != LIBDEFLATE_SUCCESS) return Fit::kRefused;
  *out_size = produced;
  return Fit::kInflated;
}

std::size_t most_inflated(std::size_t in_size) noexcept {
  constexpr std::size_t kMostPerByte = 258 * 4;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return in_size >= kMax / kMostPerByte ? kMax : in_size * kMostPerByte;
}

bool may_inflate_to(std::size_t in_size, std::size_t out_size) noexcept { return out_size <= most_inflated(in_size); }

std::uint64_t one_pass_inflations() noexcept { return g_one_pass.load(std::memory_order_relaxed); }

std::size_t live_decompressors() noexcept {
  std::lock_guard lock(g_mutex);
  return g_live;
}

}  // namespace platform::inflate
