#include "platform/os/fork.h"

#include "fork_internal.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform::os {

namespace {

struct Held {
  void* lock;
  void (*take)(void*);
  void (*let_go)(void*);
  void (*let_go_in_child)(void*);
  ForkLockOrder order;
};
using Renew = void (*)();

// Arrays without destructors: a fork may come while statics are destroyed. `g_mutex` guards
// them; the forking thread holds it across the fork too, so the lists are whole in the
// child. They start in the library's own image, so that a library that is unloaded (the
// vault) leaves nothing behind; past that room they grow on the heap, never freed.
constexpr int kHeldInImage = 256;
constexpr int kRenewInImage = 64;
constinit Held g_held_in_image[kHeldInImage] = {};
constinit Renew g_renew_in_image[kRenewInImage] = {};
constinit std::mutex g_mutex;
constinit Held* g_held = g_held_in_image;
constinit int g_held_count = 0;
constinit int g_held_room = kHeldInImage;
constinit Renew* g_renew = g_renew_in_image;
constinit int g_renew_count = 0;
constinit int g_renew_room = kRenewInImage;
constinit std::atomic<bool> g_forked{false};
// State reaches a process only from its ancestors, whose numbers all lie below its own.
constinit std::atomic<std::uint64_t> g_identity{1};
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Thread tokens: handed out in rising order, so the threads a child starts get tokens above
// every one its parent had handed out at the fork.
constinit std::atomic<std::uint64_t> g_next_token{1};
constinit thread_local std::uint64_t t_token = 0;
// In a forked child: the forking thread's token and the first token the child hands out.
constinit std::atomic<std::uint64_t> g_fork_thread_token{0};
constinit std::atomic<std::uint64_t> g_first_own_token{0};

void prepare() noexcept {
  g_mutex.lock();
  for (int i = 0; i < g_held_count; ++i) g_held[i].take(g_held[i].lock);
}

void release() noexcept {
  for (int i = g_held_count - 1; i >= 0; --i) g_held[i].let_go(g_held[i].lock);
  g_mutex.unlock();
}

void in_child() noexcept {
  g_identity.fetch_add(1, std::memory_order_relaxed);
  g_fork_thread_token.store(t_token, std::memory_order_relaxed);
  g_first_own_token.store(g_next_token.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_forked.store(true, std::memory_order_relaxed);
  for (int i = g_held_count - 1; i >= 0; --i) g_held[i].let_go_in_child(g_held[i].lock);
  g_mutex.unlock();
  // The lists do not change any more in this thread's hands: no lock for the walk, which
  // may register more.
  for (int i = 0; i < g_renew_count; ++i) g_renew[i]();
}

void register_handlers() { ::pthread_atfork(&prepare, &release, &in_child); }

// At load, so that a child knows it was forked before anything is held across a fork.
[[maybe_unused]] const bool g_handlers_registered = (::pthread_once(&g_once, &register_handlers), true);

// Room for one more entry of `list`, which holds `count` of `room`; `in_image` is where it
// started.
template <typename T>
void make_room(T*& list, int count, int& room, T* in_image) {
  if (count < room) return;
  const int grown = room * 2;
  const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(grown);
  void* moved = list == in_image ? std::malloc(bytes) : std::realloc(list, bytes);
  if (moved == nullptr) throw std::bad_alloc();
  if (list == in_image) std::memcpy(moved, in_image, sizeof(T) * static_cast<std::size_t>(count));
  list = static_cast<T*>(moved);
  room = grown;
}

void add_held(const Held& entry) {
  ::pthread_once(&g_once, &register_handlers);
  std::lock_guard<std::mutex> lock(g_mutex);
  make_room(g_held, g_held_count, g_held_room, g_held_in_image);
  // After every lock of the same or a lower order: the order of registration within one.
  int at = g_held_count;
  while (at > 0 && g_held[at - 1].order > entry.order) {
    g_held[at] = g_held[at - 1];
    --at;
  }
  g_held[at] = entry;
  ++g_held_count;
}

template <typename Lock>
void take(void* lock) {
  static_cast<Lock*>(lock)->lock();
}

template <typename Lock>
void let_go(void* lock) {
  static_cast<Lock*>(lock)->unlock();
}

// The C library's reader/writer lock knows its writer by thread id, and the child's thread
// has another than the one that took it: its unlock there is taken for a reader's and
// leaves the lock broken, so the lock is made anew after it (the unlock stays for the
// thread sanitizer, which follows a lock by its calls).
void let_go_shared_in_child(void* lock) {
  let_go<std::shared_mutex>(lock);
  new (lock) std::shared_mutex();
}

}  // namespace

void hold_across_fork(std::mutex& mutex, ForkLockOrder order) {
  add_held(Held{&mutex, &take<std::mutex>, &let_go<std::mutex>, &let_go<std::mutex>, order});
}

void hold_across_fork(std::shared_mutex& mutex, ForkLockOrder order) {
  add_held(Held{&mutex, &take<std::shared_mutex>, &let_go<std::shared_mutex>, &let_go_shared_in_child, order});
}

void renew_in_fork_child(void (*renew)()) {
  ::pthread_once(&g_once, &register_handlers);
  std::lock_guard<std::mutex> lock(g_mutex);
  make_room(g_renew, g_renew_count, g_renew_room, g_renew_in_image);
  g_renew[g_renew_count++] = renew;
}

namespace {

struct alignas(64) ObjectLock {
  std::mutex mutex;
};
constinit ObjectLock g_object_locks[1 << kObjectLockBits];
[[maybe_unused]] const bool g_object_locks_held = [] {
  for (ObjectLock& lock : g_object_locks) hold_across_fork(lock.mutex, kObjectLockOrder);
  return true;
}();

}  // namespace

std::mutex& object_lock_at(unsigned index) noexcept { return g_object_locks[index].mutex; }

std::mutex& next_object_lock() noexcept {
  static constinit std::atomic<unsigned> next{0};
  return g_object_locks[next.fetch_add(1, std::memory_order_relaxed) & ((1u << kObjectLockBits) - 1)].mutex;
}

namespace internal {

std::uint64_t thread_token() noexcept {
  if (t_token == 0) t_token = g_next_token.fetch_add(1, std::memory_order_relaxed);
  return t_token;
}

bool thread_token_alive(std::uint64_t token) noexcept {
  return token >= g_first_own_token.load(std::memory_order_relaxed) ||
         token == g_fork_thread_token.load(std::memory_order_relaxed);
}

}  // namespace internal

bool in_forked_child() { return g_forked.load(std::memory_order_relaxed); }

std::uint64_t process_identity() { return g_identity.load(std::memory_order_relaxed); }

std::uint64_t thread_identity() { return internal::thread_token(); }

bool thread_in_this_process(std::uint64_t identity) { return internal::thread_token_alive(identity); }

}  // namespace platform::os
