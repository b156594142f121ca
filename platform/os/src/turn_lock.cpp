#include "platform/os/turn_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "fork_internal.h"
#include "platform/os/fork.h"

namespace platform::os {

namespace {

// What a thread waits for: the holder of this turn, or nothing.
struct WaitRecord {
  std::atomic<const TurnLock*> waiting_for{nullptr};
  WaitRecord* next_free = nullptr;
};

// Guards the walks of the chains of waits, the marking of a wait with its walk, and the pool
// of records. Held for a few steps, with no other lock taken under it, so the forking thread
// takes it last of the locks it holds across a fork.
constinit std::mutex g_waits;
// Records of threads that ended, for threads to come. Records are never freed: a walk may
// read the record of a holder that is ending, which gives its record back only under g_waits.
constinit WaitRecord* g_free_records = nullptr;
[[maybe_unused]] const bool g_waits_held_across_fork = (hold_across_fork(g_waits, INT_MAX), true);

WaitRecord* take_record() {
  std::lock_guard<std::mutex> lock(g_waits);
  if (WaitRecord* record = g_free_records) {
    g_free_records = record->next_free;
    record->next_free = nullptr;
    return record;
  }
  return new WaitRecord();
}

// The calling thread's record. A plain pointer, so that it stays right at every point of the
// thread's end: a host's thread-end work may take turns in destructors of C++ thread_locals
// and of pthread keys. A key destructor of this layer gives the record back once the
// thread's thread_locals are gone; a record taken after it, by a later key destructor, goes
// back in the next round of them (the C library runs a few).
constinit thread_local WaitRecord* t_record = nullptr;

void give_back(void* value) {
  auto* record = static_cast<WaitRecord*>(value);
  if (t_record == record) t_record = nullptr;
  std::lock_guard<std::mutex> lock(g_waits);
  record->waiting_for.store(nullptr, std::memory_order_relaxed);
  record->next_free = g_free_records;
  g_free_records = record;
}

pthread_key_t g_record_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
constinit std::atomic<bool> g_key_made{false};
void make_key() { g_key_made.store(pthread_key_create(&g_record_key, &give_back) == 0, std::memory_order_release); }
// At load, so that no fork meets it half made; deleted when the layer's library goes, so
// that no thread ends into a destructor that is gone.
[[maybe_unused]] const bool g_key_made_at_load = (pthread_once(&g_key_once, &make_key), true);
struct KeyOwner {
  ~KeyOwner() {
    if (g_key_made.exchange(false)) pthread_key_delete(g_record_key);
  }
} g_key_owner;

WaitRecord& my_record() {
  if (t_record == nullptr) {
    pthread_once(&g_key_once, &make_key);
    WaitRecord* record = take_record();
    // Without the key (none left, or the library going) the record stays the thread's.
    if (g_key_made.load(std::memory_order_acquire)) static_cast<void>(pthread_setspecific(g_record_key, record));
    t_record = record;
  }
  return *t_record;
}

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  // A private futex: the child of a fork has its own, whatever waited in the parent.
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                   nullptr, 0);
}

}  // namespace

struct TurnAccess {
  // The record of the thread that holds `turn` now, or null where it is free, held by a
  // thread that is not in this process, or being taken or let go.
  static const WaitRecord* holder_of(const TurnLock& turn) {
    const std::uint64_t owner = turn.owner_.load(std::memory_order_acquire);
    if (owner == 0 || !internal::thread_token_alive(owner)) return nullptr;
    return static_cast<const WaitRecord*>(turn.holder_.load(std::memory_order_acquire));
  }

  // Whether the chain of waits from `turn` (its holder, what that holder waits for, its
  // holder, ...) reaches `me`. Under g_waits. A chain that loops without reaching `me` ends
  // at the loop, found with Brent's method, so no length is too long.
  static bool reaches(const TurnLock* turn, const WaitRecord* me) {
    const WaitRecord* saved = nullptr;
    std::uint64_t power = 1;
    std::uint64_t length = 0;
    while (turn != nullptr) {
      const WaitRecord* holder = holder_of(*turn);
      if (holder == nullptr) return false;
      if (holder == me) return true;
      if (holder == saved) return false;
      if (++length == power) {
        saved = holder;
        power *= 2;
        length = 0;
      }
      turn = holder->waiting_for.load(std::memory_order_acquire);
    }
    return false;
  }

  // Marks `me` as waiting for `turn`'s holder, unless that wait would close a cycle.
  static void mark_wait(WaitRecord& me, const TurnLock* turn) {
    std::lock_guard<std::mutex> lock(g_waits);
    me.waiting_for.store(turn, std::memory_order_release);
    if (reaches(turn, &me)) {
      me.waiting_for.store(nullptr, std::memory_order_release);
      throw TurnWaitError();
    }
  }

  // Takes `turn` where it is free or its holder is not in this process; `seen` is the owner
  // last read, updated where the take fails.
  static bool take(TurnLock& turn, std::uint64_t& seen, std::uint64_t token, WaitRecord& me) {
    if (seen != 0 && internal::thread_token_alive(seen)) return false;
    if (!turn.owner_.compare_exchange_strong(seen, token, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    turn.holder_.store(&me, std::memory_order_release);
    return true;
  }
};

TurnWaitError::TurnWaitError() : std::runtime_error("the wait would never end (it would wait for itself)") {}

void TurnLock::lock() {
  WaitRecord& me = my_record();
  const std::uint64_t token = internal::thread_token();
  std::uint64_t seen = 0;
  if (TurnAccess::take(*this, seen, token, me)) return;
  if (seen == token) throw TurnWaitError();
  TurnAccess::mark_wait(me, this);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    // Read before the owner: a release after this read bumps it, and the sleep then returns.
    const std::uint32_t released = released_.load(std::memory_order_seq_cst);
    seen = owner_.load(std::memory_order_seq_cst);
    if (TurnAccess::take(*this, seen, token, me)) break;
    if (seen != 0) futex(released_, FUTEX_WAIT, released);
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  me.waiting_for.store(nullptr, std::memory_order_release);
}

bool TurnLock::try_lock() noexcept {
  std::uint64_t seen = owner_.load(std::memory_order_relaxed);
  WaitRecord* me = nullptr;
  try {
    me = &my_record();
  } catch (...) {
    return false;
  }
  return TurnAccess::take(*this, seen, internal::thread_token(), *me);
}

void TurnLock::unlock() noexcept {
  holder_.store(nullptr, std::memory_order_release);
  owner_.store(0, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  released_.fetch_add(1, std::memory_order_seq_cst);
  futex(released_, FUTEX_WAKE, 1);
}

bool TurnLock::held_by_this_thread() const noexcept {
  return owner_.load(std::memory_order_relaxed) == internal::thread_token();
}

TurnWait::TurnWait(const TurnLock& turn) {
  if (turn.held_by_this_thread()) throw TurnWaitError();
  WaitRecord& me = my_record();
  previous_ = me.waiting_for.load(std::memory_order_relaxed);
  TurnAccess::mark_wait(me, &turn);
}

TurnWait::~TurnWait() {
  my_record().waiting_for.store(static_cast<const TurnLock*>(previous_), std::memory_order_release);
}

}  // namespace platform::os
