#include "runner/session_slot_router.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/os/fork.h"
#include "runner/next_context_id.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"
#include "utils/thread_end.h"

namespace nimort {

namespace {

using RequestId = uintptr_t;

struct SlotLease {
  uint32_t slot = 0;
  uint32_t completions = 0;
  std::vector<const void*> threads;  // identities of the threads inside, no duplicates
  bool failed = false;
  // The session's high-water mark when the lease was made: a request in flight while a
  // runner is replaced still runs in every runner it started with.
  uint32_t mark = 0;
  // Set under the router mutex when the lease ends; read without it by the lease cache
  // of any thread that still remembers the lease.
  std::atomic<bool> released{false};
  // What runners of the request keep alive for the others until the lease ends.
  std::vector<std::shared_ptr<void>> held;
  // The thread that made the lease when the request is that thread's default key (which
  // only it uses), else null.
  const void* keyed_by = nullptr;
};

using LeaseMap = std::unordered_map<RequestId, std::shared_ptr<SlotLease>>;

struct SessionState {
  uint32_t registered = 0;
  uint32_t high_water = 0;
  std::vector<bool> free_slots;  // the pool
  LeaseMap leases;
  std::vector<uint32_t> context_ids;  // entry i: slot i + 1
};

struct RouterState {
  // Short-held: one of the library's object locks, found once.
  std::mutex& mutex() { return mutex_; }
  std::mutex& mutex_ = platform::os::next_object_lock();
  std::condition_variable wake;
  std::unordered_map<uint64_t, SessionState> sessions;
  // What ended leases held, let go once the mutex is released.
  std::vector<std::shared_ptr<void>> released;
};

RouterState& router() {
  // Never destroyed: runners may leave during static destruction. Made at load (below).
  static RouterState* state = new RouterState();
  return *state;
}

// The router mutex for calls that may end leases: what the leases held (buffers of the
// backends) goes after the mutex, since freeing it may take long or call back.
class LockForRelease {
 public:
  LockForRelease() : lock_(router().mutex()) {}
  ~LockForRelease() {
    std::vector<std::shared_ptr<void>> released;
    released.swap(router().released);
    lock_.unlock();
  }
  LockForRelease(const LockForRelease&) = delete;
  LockForRelease& operator=(const LockForRelease&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The last lease this thread obtained through enter: a thread inside a request finds its
// slot again without the router mutex. Only a shortcut: enter finds the same lease under
// the mutex without it.
struct LeaseCache {
  uint64_t session = 0;
  RequestId request = 0;
  uint32_t slot = 0;
  bool valid = false;
  std::shared_ptr<SlotLease> lease;

  bool holds(uint64_t s, RequestId r) const { return valid && session == s && request == r; }
  void invalidate() { valid = false; }
};

// On the heap behind a trivially destructible pointer, and let go by a pass at the
// thread's end: a request may enter from a host's destructor run after the thread's C++
// thread_locals, and a cache that was one of them would then be written after its end.
thread_local LeaseCache* t_cache = nullptr;

void drop_cache() noexcept {
  delete t_cache;
  t_cache = nullptr;
}

// The thread's cache, made on first use; null when nothing could let it go any more at
// the thread's end (the thread then enters without one).
LeaseCache* cache_to_fill() {
  if (t_cache != nullptr) return t_cache;
  if (thread_end::arm(&drop_cache) != thread_end::Armed::yes) return nullptr;
  t_cache = new (std::nothrow) LeaseCache();
  return t_cache;
}

// The thread's cache when it holds the request's lease in the session.
LeaseCache* cache_holding(uint64_t session, RequestId request) {
  return t_cache != nullptr && t_cache->holds(session, request) ? t_cache : nullptr;
}
thread_local RequestKey t_current_request = nullptr;
// Two distinct thread-local objects: their addresses are the thread's default request
// key and its identity.
thread_local char t_default_request_anchor;
thread_local char t_identity_anchor;

RequestId id_of(RequestKey key) { return reinterpret_cast<RequestId>(key); }

void remove_thread(SlotLease& lease, const void* identity) {
  lease.threads.erase(std::remove(lease.threads.begin(), lease.threads.end(), identity), lease.threads.end());
}

uint32_t runners_needed(const SessionState& state, const SlotLease& lease) {
  return std::max({lease.mark, state.high_water, 1u});
}

// Ends a lease: its slot goes back to the pool unless the pool shrank below it. Mutex held.
void release_lease(SessionState& state, LeaseMap::iterator it) {
  SlotLease& lease = *it->second;
  lease.released.store(true, std::memory_order_release);
  for (std::shared_ptr<void>& held : lease.held) router().released.push_back(std::move(held));
  lease.held.clear();
  if (lease.slot < state.free_slots.size()) state.free_slots[lease.slot] = true;
  state.leases.erase(it);
  router().wake.notify_all();
}

// Frees a failed lease once no thread is inside. Mutex held.
bool release_failed_if_idle(uint64_t session, SessionState& state, LeaseMap::iterator it) {
  const SlotLease& lease = *it->second;
  if (!lease.threads.empty()) return false;
  const uint32_t slot = lease.slot;
  const uint32_t completions = lease.completions;
  release_lease(state, it);
  NIMORT_LOG_WARN("release_failed_if_idle",
                  "SessionSlotRouter session={} released slot {} of a failed request after {} completion(s)", session,
                  slot, completions);
  return true;
}

// Frees the leases that have run in as many runners as they need and have no thread
// inside, after the mark came down. Mutex held.
void release_finished_leases(uint64_t session, SessionState& state) {
  for (auto it = state.leases.begin(); it != state.leases.end();) {
    const SlotLease& lease = *it->second;
    const uint32_t needed = runners_needed(state, lease);
    if (lease.failed || !lease.threads.empty() || lease.completions < needed) {
      ++it;
      continue;
    }
    const uint32_t slot = lease.slot;
    auto next = std::next(it);
    release_lease(state, it);
    NIMORT_LOG_DEBUG("unregister_runner", "SessionSlotRouter session={} released slot {} after {} runner(s)", session,
                     slot, needed);
    it = next;
  }
}

// The last runner left: leases without a thread inside end now; the others end when
// their threads leave, since no runner is left to need them.
void release_orphaned_leases(uint64_t session, SessionState& state) {
  for (auto it = state.leases.begin(); it != state.leases.end();) {
    SlotLease& lease = *it->second;
    if (!lease.threads.empty()) {
      lease.mark = 0;
      ++it;
      continue;
    }
    const uint32_t slot = lease.slot;
    auto next = std::next(it);
    release_lease(state, it);
    NIMORT_LOG_DEBUG("unregister_runner", "SessionSlotRouter session={} released slot {} of a request without runners",
                     session, slot);
    it = next;
  }
}

// In a forked child, on the thread that forked, before any other thread runs: the only
// thread of the parent's here. A lease that threads not in the child were inside (a
// request that bound its inputs and had not run yet, or was running), or that a thread not
// in the child made under its own default key, is given up: no thread here will complete
// it, and the child's threads (which may get the stacks, and so the identities and default
// keys, of the parent's) lease the slot anew. The forking thread keeps what it was inside.
// What the leases held is let go by the next call that ends a lease, after the mutex.
void give_up_leases_of_absent_threads() {
  RouterState& r = router();
  // Threads that waited for a slot were the parent's.
  new (&r.wake) std::condition_variable();
  const void* self = thread_identity();
  for (auto& [session, state] : r.sessions) {
    for (auto it = state.leases.begin(); it != state.leases.end();) {
      SlotLease& lease = *it->second;
      const bool inside = std::find(lease.threads.begin(), lease.threads.end(), self) != lease.threads.end();
      const bool absent = (!lease.threads.empty() && !inside) || (lease.keyed_by != nullptr && lease.keyed_by != self);
      lease.threads.clear();
      if (inside) lease.threads.push_back(self);
      if (!absent) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      release_lease(state, it);
      it = next;
    }
  }
}

// The router's state is made at load.
[[maybe_unused]] const bool g_router_ready = [] {
  router();
  platform::os::renew_in_fork_child(&give_up_leases_of_absent_threads);
  return true;
}();

}  // namespace

RequestKey current_request_key() noexcept { return t_current_request; }

RequestKey exchange_current_request_key(RequestKey key) noexcept {
  const RequestKey previous = t_current_request;
  t_current_request = key;
  return previous;
}

RequestKey default_request_key() noexcept { return &t_default_request_anchor; }

const void* thread_identity() noexcept { return &t_identity_anchor; }

RequestKey resolve_request_key(RequestKey key) noexcept {
  if (key != nullptr) return key;
  if (t_current_request != nullptr) return t_current_request;
  return default_request_key();
}

void SessionSlotRouter::register_runner(uint64_t session, uint32_t slots) {
  const uint32_t n = std::clamp(slots, 1u, kMaxSlots);
  bool reduced = false;
  size_t pool = 0;
  uint32_t count = 0;
  {
    RouterState& r = router();
    std::lock_guard<std::mutex> lock(r.mutex());
    SessionState& state = r.sessions[session];
    ++state.registered;
    state.high_water = std::max(state.high_water, state.registered);
    if (state.registered == 1 || state.free_slots.empty()) {
      state.free_slots.assign(n, true);
      for (const auto& [request, lease] : state.leases) {
        if (lease->slot < n) state.free_slots[lease->slot] = false;
      }
      // Requests may be waiting on the pool of one slot a session without runners had.
      r.wake.notify_all();
    } else if (n < state.free_slots.size()) {
      state.free_slots.resize(n);
      reduced = true;
    }
    pool = state.free_slots.size();
    count = state.registered;
  }
  if (reduced) {
    NIMORT_LOG_WARN("register_runner",
                    "SessionSlotRouter session={} runner registered with fewer slots ({}); session pool reduced to {}",
                    session, n, pool);
  }
  NIMORT_LOG_INFO("register_runner", "SessionSlotRouter session={} registered runner, count={} pool={}", session, count,
                  pool);
}

void SessionSlotRouter::unregister_runner(uint64_t session, bool keep_state) {
  RouterState& r = router();
  LockForRelease lock;
  auto found = r.sessions.find(session);
  if (found == r.sessions.end()) return;
  SessionState& state = found->second;
  if (state.registered > 0) --state.registered;
  // Requests made from now on need only the runners that are left.
  state.high_water = state.registered;
  if (state.registered > 0) {
    release_finished_leases(session, state);
    NIMORT_LOG_INFO("unregister_runner", "SessionSlotRouter session={} unregistered runner, count={}", session,
                    state.registered);
    return;
  }
  release_orphaned_leases(session, state);
  if (!keep_state && state.leases.empty()) r.sessions.erase(found);
  r.wake.notify_all();
  NIMORT_LOG_INFO("unregister_runner", "SessionSlotRouter session={} unregistered last runner", session);
}

uint32_t SessionSlotRouter::slot_context_id(uint64_t session, uint32_t slot) {
  if (slot == 0) NIMORT_THROW("SessionSlotRouter::slot_context_id - slot 0 uses the configured context_id");
  RouterState& r = router();
  std::lock_guard<std::mutex> lock(r.mutex());
  SessionState& state = r.sessions[session];
  while (state.context_ids.size() < slot) {
    const uint32_t id = next_context_id();
    state.context_ids.push_back(id);
    NIMORT_LOG_DEBUG("slot_context_id", "SessionSlotRouter session={} generated context_id {} for slot {}", session, id,
                     state.context_ids.size());
  }
  return state.context_ids[slot - 1];
}

uint32_t SessionSlotRouter::enter(uint64_t session, RequestKey request, bool* new_lease, const char* runner) {
  const RequestId key = id_of(resolve_request_key(request));
  if (const LeaseCache* cache = cache_holding(session, key);
      cache != nullptr && !cache->lease->released.load(std::memory_order_acquire)) {
    if (new_lease != nullptr) *new_lease = false;
    return cache->slot;
  }

  RouterState& r = router();
  std::unique_lock<std::mutex> lock(r.mutex());
  for (;;) {
    SessionState& state = r.sessions[session];
    if (state.free_slots.empty()) state.free_slots.assign(1, true);

    std::shared_ptr<SlotLease> lease;
    bool created = false;
    auto held = state.leases.find(key);
    if (held != state.leases.end()) {
      lease = held->second;
      if (std::find(lease->threads.begin(), lease->threads.end(), thread_identity()) == lease->threads.end()) {
        lease->threads.push_back(thread_identity());
      }
    } else {
      auto free_slot = std::find(state.free_slots.begin(), state.free_slots.end(), true);
      if (free_slot == state.free_slots.end()) {
        // A thread still inside another request's lease of the session would wait for a
        // slot that only its own leaving can free.
        for (const auto& [other, held_lease] : state.leases) {
          const auto& threads = held_lease->threads;
          if (std::find(threads.begin(), threads.end(), thread_identity()) == threads.end()) continue;
          if (new_lease != nullptr) *new_lease = false;
          NIMORT_THROW(format_message(
              "SessionSlotRouter::enter - runner '{}' of session {}: no slot is free and this thread still holds "
              "slot {} of the session for request {}; a request entered inside another one would wait for itself",
              runner == nullptr ? "" : runner, session, held_lease->slot, other));
        }
        // No queue: every waiter wakes and they race for the mutex.
        r.wake.wait(lock);
        continue;
      }
      lease = std::make_shared<SlotLease>();
      lease->slot = static_cast<uint32_t>(free_slot - state.free_slots.begin());
      lease->threads.push_back(thread_identity());
      if (key == id_of(default_request_key())) lease->keyed_by = thread_identity();
      lease->mark = state.high_water;
      state.leases.emplace(key, lease);
      *free_slot = false;
      created = true;
      NIMORT_LOG_DEBUG("enter", "SessionSlotRouter session={} leased slot {} request={} in_flight={}/{}", session,
                       lease->slot, key, state.leases.size(), state.free_slots.size());
    }
    if (new_lease != nullptr) *new_lease = created;
    const uint32_t slot = lease->slot;
    if (LeaseCache* cache = cache_to_fill(); cache != nullptr) {
      cache->session = session;
      cache->request = key;
      cache->slot = slot;
      cache->valid = true;
      cache->lease = std::move(lease);
    }
    return slot;
  }
}

namespace {

// The calling thread leaves the request's lease in the session, after a run (complete)
// or without one (abandon_if_idle).
void leave_lease(uint64_t session, RequestKey request, bool ran) {
  const RequestId key = id_of(resolve_request_key(request));
  if (LeaseCache* cache = cache_holding(session, key)) cache->invalidate();

  RouterState& r = router();
  LockForRelease lock;
  auto found = r.sessions.find(session);
  if (found == r.sessions.end()) return;
  SessionState& state = found->second;
  auto it = state.leases.find(key);
  if (it == state.leases.end()) return;
  SlotLease& lease = *it->second;
  remove_thread(lease, thread_identity());
  if (ran) ++lease.completions;
  if (lease.failed) {
    release_failed_if_idle(session, state, it);
    return;
  }
  const uint32_t slot = lease.slot;
  if (ran) {
    const uint32_t needed = runners_needed(state, lease);
    if (lease.completions < needed) return;
    release_lease(state, it);
    NIMORT_LOG_DEBUG("complete", "SessionSlotRouter session={} released slot {} after {} runner(s)", session, slot,
                     needed);
  } else if (lease.completions == 0 && lease.threads.empty()) {
    release_lease(state, it);
    NIMORT_LOG_DEBUG("abandon_if_idle", "SessionSlotRouter session={} abandoned unused slot {}", session, slot);
  }
}

}  // namespace

void SessionSlotRouter::complete(uint64_t session, RequestKey request) { leave_lease(session, request, true); }

void SessionSlotRouter::hold_until_request_ends(uint64_t session, std::vector<std::shared_ptr<void>> holders,
                                                RequestKey request) {
  const RequestId key = id_of(resolve_request_key(request));
  RouterState& r = router();
  std::lock_guard<std::mutex> lock(r.mutex());
  auto found = r.sessions.find(session);
  if (found == r.sessions.end()) return;
  auto it = found->second.leases.find(key);
  if (it == found->second.leases.end()) return;
  std::vector<std::shared_ptr<void>>& held = it->second->held;
  for (std::shared_ptr<void>& holder : holders) held.push_back(std::move(holder));
}

void SessionSlotRouter::abandon_if_idle(uint64_t session, RequestKey request) {
  leave_lease(session, request, false);
}

void drop_request(RequestKey request) {
  const RequestId key = id_of(resolve_request_key(request));
  if (t_cache != nullptr && t_cache->valid && t_cache->request == key) t_cache->invalidate();

  RouterState& r = router();
  LockForRelease lock;
  for (auto& [session, state] : r.sessions) {
    auto it = state.leases.find(key);
    if (it == state.leases.end()) continue;
    SlotLease& lease = *it->second;
    lease.failed = true;
    remove_thread(lease, thread_identity());
    const uint32_t slot = lease.slot;
    const size_t inside = lease.threads.size();
    if (!release_failed_if_idle(session, state, it)) {
      NIMORT_LOG_WARN("drop_request",
                      "SessionSlotRouter session={} failed request keeps slot {} until {} in-flight subgraph(s) finish",
                      session, slot, inside);
    }
  }
}

std::optional<SessionSlotRouter::SessionView> SessionSlotRouter::inspect(uint64_t session) {
  RouterState& r = router();
  std::lock_guard<std::mutex> lock(r.mutex());
  auto found = r.sessions.find(session);
  if (found == r.sessions.end()) return std::nullopt;
  const SessionState& state = found->second;
  SessionView view;
  view.registered = state.registered;
  view.high_water = state.high_water;
  view.free_slots = state.free_slots;
  view.context_ids = state.context_ids;
  for (const auto& [request, lease] : state.leases) {
    view.leases.push_back(
        LeaseView{request, lease->slot, lease->completions, lease->mark, lease->threads.size(), lease->failed});
  }
  std::sort(view.leases.begin(), view.leases.end(),
            [](const LeaseView& a, const LeaseView& b) { return a.slot < b.slot; });
  return view;
}

}  // namespace nimort
