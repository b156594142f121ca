#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nimort {

// An opaque pointer-sized value naming one request: one pass of the host over the
// runners of a session. Null stands for the calling thread's request (below).
using RequestKey = const void*;

// The calling thread's current request key: null unless a session request scope set it.
RequestKey current_request_key() noexcept;
// Sets the calling thread's current request key and gives the previous one.
RequestKey exchange_current_request_key(RequestKey key) noexcept;
// A key unique to the calling thread, used when no request key is current.
RequestKey default_request_key() noexcept;
// Another value unique to the calling thread (never equal to a default request key):
// marks the threads inside a lease.
const void* thread_identity() noexcept;
// What a request key argument stands for: itself, else the current key, else the
// thread's default key.
RequestKey resolve_request_key(RequestKey key) noexcept;

// Leases slot indices of a session's runners to requests: a request uses the same slot
// in every runner of its session, and two requests in flight never share one. All state
// is process-wide under one mutex; a request waits without time-out for a free slot.
// Every call may come at any point of a thread's life, its end included (from a
// destructor of a thread_local or of a pthread key).
//
// At a fork the forking thread holds the mutex across it (the state is whole in the
// child). A lease is a long hold: in the child, a lease that threads not in the child were
// inside, or that such a thread made under its own default request key, is given up (its
// slot free for the child's requests, its holders let go by the next call that ends a
// lease); the forking thread keeps the leases it was inside, and requests under a key the
// host chose that no thread was inside keep theirs.
class SessionSlotRouter {
 public:
  static constexpr uint32_t kMaxSlots = 64;

  // A runner with `slots` slots (clamped to 1..64) joins the session.
  static void register_runner(uint64_t session, uint32_t slots);
  // A registered runner leaves. With keep_state false the last one to leave erases the
  // session (once no lease is in flight); with true the session keeps its context ids.
  static void unregister_runner(uint64_t session, bool keep_state);
  // The automatic context id of a secondary slot (1 and up), stable per (session, slot).
  static uint32_t slot_context_id(uint64_t session, uint32_t slot);
  // The slot leased to the request, waiting for one to become free when needed.
  // `new_lease`, when given, tells whether this call created the lease. When no slot is
  // free while the calling thread is still inside a lease of another request of the
  // session (the slot it waits for may be its own), it throws instead of waiting, naming
  // `runner` and the session.
  static uint32_t enter(uint64_t session, RequestKey request = nullptr, bool* new_lease = nullptr,
                        const char* runner = nullptr);
  // The request finished a run in one runner of the session; its slot is freed once it
  // has run in every runner.
  static void complete(uint64_t session, RequestKey request = nullptr);
  // The calling thread leaves the lease without a run; a lease that never ran and has no
  // thread inside any more is freed.
  static void abandon_if_idle(uint64_t session, RequestKey request = nullptr);
  // Keeps `holders` alive until the request's lease in the session ends, however it ends
  // (let go after the router's mutex). Nothing is kept when the request holds no lease
  // there. One call for all, so the mutex and the request key are taken once.
  static void hold_until_request_ends(uint64_t session, std::vector<std::shared_ptr<void>> holders,
                                      RequestKey request = nullptr);

  // What the router holds for a session, for tests and diagnostics.
  struct LeaseView {
    uint64_t request = 0;
    uint32_t slot = 0;
    uint32_t completions = 0;
    uint32_t mark = 0;  // runners the lease needs at least (its mark when created)
    size_t threads_inside = 0;
    bool failed = false;
  };
  struct SessionView {
    uint32_t registered = 0;
    uint32_t high_water = 0;
    std::vector<bool> free_slots;  // pool: one entry per slot, true when free
    std::vector<LeaseView> leases;  // by slot
    std::vector<uint32_t> context_ids;
  };
  static std::optional<SessionView> inspect(uint64_t session);
};

// The request failed: each of its leases is freed as soon as no thread is inside it.
void drop_request(RequestKey request);

}  // namespace nimort
