#include "platform/os/fork.h"

#include <pthread.h>

#include <cstdlib>

namespace platform::os {

namespace {

// Enough for every process-wide lock of a library that carries this layer.
constexpr int kMax = 32;

// Fixed arrays without destructors: a fork may come while statics are destroyed.
// `g_mutex` guards the lists; the forking thread holds it across the fork too, so a list
// is whole in the child.
constinit std::mutex g_mutex;
constinit std::mutex* g_held[kMax] = {};
constinit int g_held_count = 0;
using Renew = void (*)();
constinit Renew g_renew[kMax] = {};
constinit int g_renew_count = 0;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void prepare() noexcept {
  g_mutex.lock();
  for (int i = 0; i < g_held_count; ++i) g_held[i]->lock();
}

void release() noexcept {
  for (int i = g_held_count - 1; i >= 0; --i) g_held[i]->unlock();
  g_mutex.unlock();
}

void in_child() noexcept {
  release();
  // The lists do not change any more in this thread's hands: no lock for the walk, which
  // may register more.
  for (int i = 0; i < g_renew_count; ++i) g_renew[i]();
}

void register_handlers() { ::pthread_atfork(&prepare, &release, &in_child); }

template <typename T>
void add(T* list, int& count, T entry) {
  ::pthread_once(&g_once, &register_handlers);
  std::lock_guard<std::mutex> lock(g_mutex);
  // More process-wide locks than this layer has room for: a fault of the library.
  if (count == kMax) std::abort();
  list[count++] = entry;
}

}  // namespace

void hold_across_fork(std::mutex& mutex) { add(g_held, g_held_count, &mutex); }

void renew_in_fork_child(void (*renew)()) { add(g_renew, g_renew_count, Renew{renew}); }

}  // namespace platform::os
