#include "job_groups.h"

#include <algorithm>
#include <stdexcept>

#include "cpu_fork.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Groups

JobGroup::~JobGroup() {
  std::shared_ptr<JobGroup> next = std::move(into_);
  // A group only this one holds goes here, with its own link taken out first.
  while (next && next.use_count() == 1) {
    std::shared_ptr<JobGroup> after = std::move(next->into_);
    next = std::move(after);
  }
}

// ---------------------------------------------------------------------------------------
// Threads as waits see them

namespace {

// Trivially destructible: a thread may wait and hold groups until it is gone.
constinit thread_local Waiter t_own_waiter;
// The job line the calling thread serves, on the thread of a runner's jobs.
constinit thread_local JobLine* t_line = nullptr;

Waiter& this_waiter() {
  JobLine* line = t_line;
  return line != nullptr ? line->waiter : t_own_waiter;
}

// Whether another thread may wait for the calling one: it holds a group, works in a job
// (whose end someone may wait for), or runs a task of another thread's split (which waits
// for it).
bool may_be_waited_for(const Waiter& waiter) {
  return waiter.holds > 0 || waiter.in_job || waiter.task_of.load(std::memory_order_relaxed) != nullptr;
}

}  // namespace

ServesLine::ServesLine(JobLine& line) : outer_(t_line) { t_line = &line; }
ServesLine::~ServesLine() { t_line = outer_; }

InJob::InJob(JobLine& line, std::uint64_t number) : line_(line), number_(number) { line_.waiter.in_job = true; }
InJob::~InJob() {
  line_.waiter.in_job = false;
  line_.ended.store(number_, std::memory_order_release);
}

bool serves_line(const JobLine& line) { return t_line == &line; }

Splitting::Splitting() : waiter_(&this_waiter()), place_(++waiter_->splits) {}
Splitting::~Splitting() { --waiter_->splits; }

RunsTaskOf::RunsTaskOf(const Waiter* splitter, int place) {
  Waiter& me = this_waiter();
  if (splitter == nullptr || splitter == &me) return;
  // A pool thread takes another's task only while it is in no split of its own (a thread
  // that waits for its own split runs only that split's tasks), so tasks never nest here.
  own_ = &me;
  // Both before any wait of the task is recorded (under the registry's lock, which orders
  // them before the walk that reads them), the place first.
  me.task_split.store(place, std::memory_order_relaxed);
  me.task_of.store(splitter, std::memory_order_release);
}

RunsTaskOf::~RunsTaskOf() {
  if (own_ != nullptr) own_->task_of.store(nullptr, std::memory_order_release);
}

void refuse_own_job_wait() {
  throw std::runtime_error("CPU runner: a job cannot start or wait for a job of its own runner (it would wait for itself)");
}

// The holds of groups and the records of waits. A record is written under the registry's
// lock, and the walk that checks it runs there too, so of two waits that would close a
// cycle the later one sees the earlier. A holder is set once the group's mutex is taken and
// cleared before it is let go; a holder that lets go of a group some thread recorded a wait
// for passes through the registry's lock first, so a walk never follows a holder that has
// gone on (the thread, and its waiter, may end once it let go).
struct WaitCheck {
  static std::mutex& registry() { return JobGroups::instance().mutex_; }

  // A thread as a walk comes to it: where it is a thread that split its work, the walk
  // goes on to the threads running tasks of its splits after the first `splits_before`.
  struct Reached {
    const Waiter* waiter = nullptr;
    int splits_before = 0;
  };

  // Whom `waiter` waits for by its record: none where it records none, or the job it waits
  // for is over. The thread of a job waits for every task of its splits before the job
  // ends; the holder of a group for those of the splits it entered after it took the group.
  static Reached waited_for(const Waiter& waiter) {
    if (waiter.waits_group != nullptr) {
      const JobGroup& group = *waiter.waits_group;
      const Waiter* holder = group.holder_.load(std::memory_order_seq_cst);
      return {holder, holder != nullptr ? group.holder_splits_.load(std::memory_order_relaxed) : 0};
    }
    if (waiter.waits_line != nullptr &&
        waiter.waits_line->ended.load(std::memory_order_acquire) < waiter.waits_number)
      return {&waiter.waits_line->waiter, 0};
    return {};
  }

  // With the registry's lock held and `me`'s wait recorded: whether the waits lead back to
  // `me`. Each thread waits for at most one thing by its record, so from `me` the records
  // make one chain, followed with Brent's loop finding: a loop that does not pass `me` is a
  // wait about to end (its record still there), and no chain is too long to be followed to
  // its end. A thread reached that split its work waits for the threads running its tasks
  // too (see Reached): the chain of each such thread is followed as well, each thread's once.
  static bool closes_cycle(const Waiter& me) {
    const JobGroups& groups = JobGroups::instance();
    const int task_threads = groups.task_thread_count_;
    std::uint64_t explored = 0;  // by index among the task threads
    const Waiter* pending[JobGroups::kTaskThreads];
    int pending_count = 0;
    // Whether `at` is `me`; else the task threads `at` waits for wait to be walked.
    auto reaches_me = [&](const Reached& at) {
      if (at.waiter == &me) return true;
      for (int t = 0; t < task_threads; ++t) {
        const std::uint64_t bit = std::uint64_t{1} << t;
        const Waiter* task_thread = groups.task_threads_[t];
        if ((explored & bit) != 0 || task_thread->task_of.load(std::memory_order_acquire) != at.waiter ||
            task_thread->task_split.load(std::memory_order_relaxed) <= at.splits_before)
          continue;
        explored |= bit;
        pending[pending_count++] = task_thread;
      }
      return false;
    };
    const Waiter* start = &me;
    for (;;) {
      // Brent: `mark` is the thread the chain is compared with, moved to where the chain is
      // after 1, 2, 4 ... further steps.
      const Waiter* at = start;
      const Waiter* mark = start;
      std::uint64_t steps = 0, span = 1;
      for (;;) {
        const Reached next = waited_for(*at);
        if (next.waiter == nullptr) break;
        if (reaches_me(next)) return true;
        at = next.waiter;
        if (at == mark) break;
        if (++steps == span) {
          mark = at;
          span *= 2;
          steps = 0;
        }
      }
      if (pending_count == 0) return false;
      // A pool thread runs another's task only while it is in no split of its own: every
      // split it is in came after.
      start = pending[--pending_count];
      if (reaches_me({start, 0})) return true;
    }
  }

  // `me` has just locked `group`'s mutex: it is the holder now.
  static void now_holds(JobGroup& group, Waiter& me) {
    group.holder_splits_.store(me.splits, std::memory_order_relaxed);
    group.holder_.store(&me, std::memory_order_seq_cst);
    ++me.holds;
  }

  // Takes `group` if it is free.
  static bool try_take(JobGroup& group, const char* refusal) {
    Waiter& me = this_waiter();
    // Only this thread stores itself there, and it clears it before it lets go.
    if (group.holder_.load(std::memory_order_relaxed) == &me) throw std::runtime_error(refusal);
    if (!group.mutex_.try_lock()) return false;
    now_holds(group, me);
    return true;
  }

  // Takes `group`, waiting while another thread holds it.
  static void take(JobGroup& group, const char* refusal) {
    if (try_take(group, refusal)) return;
    Waiter& me = this_waiter();
    if (!may_be_waited_for(me)) {
      group.mutex_.lock();
      now_holds(group, me);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(registry());
      me.waits_group = &group;
      group.recorded_waits_.fetch_add(1, std::memory_order_seq_cst);
      if (closes_cycle(me)) {
        me.waits_group = nullptr;
        group.recorded_waits_.fetch_sub(1, std::memory_order_relaxed);
        throw std::runtime_error(refusal);
      }
    }
    group.mutex_.lock();
    {
      std::lock_guard<std::mutex> lock(registry());
      me.waits_group = nullptr;
      group.recorded_waits_.fetch_sub(1, std::memory_order_relaxed);
      now_holds(group, me);
    }
  }

  static void give_back(JobGroup& group) {
    group.holder_.store(nullptr, std::memory_order_seq_cst);
    if (group.recorded_waits_.load(std::memory_order_seq_cst) > 0) {
      const std::lock_guard<std::mutex> in_step_with_walks(registry());
    }
    group.mutex_.unlock();
    --this_waiter().holds;
  }

  static void record_job_wait(Waiter& me, const JobLine& line, std::uint64_t number, const char* refusal) {
    std::lock_guard<std::mutex> lock(registry());
    me.waits_line = &line;
    me.waits_number = number;
    if (closes_cycle(me)) {
      me.waits_line = nullptr;
      throw std::runtime_error(refusal);
    }
  }

  static void end_job_wait(Waiter& me) {
    std::lock_guard<std::mutex> lock(registry());
    me.waits_line = nullptr;
  }
};

GroupHold& GroupHold::operator=(GroupHold&& other) noexcept {
  if (this != &other) {
    release();
    group_ = other.group_;
    other.group_ = nullptr;
  }
  return *this;
}

void GroupHold::release() {
  if (group_ == nullptr) return;
  WaitCheck::give_back(*group_);
  group_ = nullptr;
}

JobWait::JobWait(const JobLine* line, std::uint64_t number) {
  if (line == nullptr) return;
  Waiter& me = this_waiter();
  if (&line->waiter == &me) refuse_own_job_wait();
  if (!may_be_waited_for(me)) return;
  WaitCheck::record_job_wait(me, *line, number,
                             "CPU runner: a thread cannot wait for a job that waits for it, also through other jobs and "
                             "constructions (it would wait for itself)");
  recorded_ = &me;
}

JobWait::~JobWait() {
  if (recorded_ != nullptr) WaitCheck::end_job_wait(*recorded_);
}

// ---------------------------------------------------------------------------------------
// The registry

JobGroups& JobGroups::instance() {
  static JobGroups* groups = [] {
    auto* made = new JobGroups();
    platform::os::hold_across_fork(made->mutex_, kRunnerForkLockOrder);
    platform::os::renew_in_fork_child([] { JobGroups::instance().renew_in_child(); });
    return made;
  }();
  return *groups;
}

namespace {

// Made at load, and registered for the fork there: no thread can be inside the
// initialization while a fork is under way.
[[maybe_unused]] const bool g_groups_made = (JobGroups::instance(), true);

// Each group once, by address (the order roots_of gives them in).
void by_address(std::vector<std::shared_ptr<JobGroup>>& groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
}

}  // namespace

std::shared_ptr<JobGroup> JobGroups::root_of(const std::shared_ptr<JobGroup>& group) {
  std::shared_ptr<JobGroup> at = group;
  while (at->into_ != nullptr) {
    // Halving: the group on the way names its grandparent, where it has one.
    if (at->into_->into_ != nullptr) at->into_ = at->into_->into_;
    at = at->into_;
  }
  return at;
}

std::vector<std::shared_ptr<JobGroup>> JobGroups::roots_of(const std::vector<const tarq::Op*>& ops) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<JobGroup>> roots;
  for (const tarq::Op* op : ops)
    if (auto it = entries_.find(op); it != entries_.end()) roots.push_back(root_of(it->second.group));
  by_address(roots);
  return roots;
}

void JobGroups::reserve(const std::vector<const tarq::Op*>& ops) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<JobGroup> fresh;  // of the ops no runner holds yet
  for (const tarq::Op* op : ops) {
    auto [it, made] = entries_.try_emplace(op);
    if (made) {
      if (!fresh) fresh = std::make_shared<JobGroup>();
      it->second.group = fresh;
    }
    ++it->second.holders;
  }
}

void JobGroups::leave_locked(const std::vector<const tarq::Op*>& ops) {
  for (const tarq::Op* op : ops) {
    auto it = entries_.find(op);
    if (it != entries_.end() && --it->second.holders == 0) entries_.erase(it);
  }
}

void JobGroups::leave(const std::vector<const tarq::Op*>& ops) {
  std::lock_guard<std::mutex> lock(mutex_);
  leave_locked(ops);
}

std::shared_ptr<JobGroup> JobGroups::live(const std::shared_ptr<JobGroup>& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_of(group);
}

void JobGroups::renew_in_child() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The forking thread goes on here: the job line it serves (if it is a runner's job thread)
  // is served here still, and the groups it holds stay held, by it. Nobody else waits for
  // them here.
  if (t_line != nullptr) t_line->owner.store(platform::os::process_identity(), std::memory_order_relaxed);
  const Waiter* forking = &this_waiter();
  // The threads of the parent's split pool are not here: the child starts a pool of its own.
  task_thread_count_ = 0;
  std::vector<std::shared_ptr<JobGroup>> roots;
  for (auto& [op, entry] : entries_) roots.push_back(root_of(entry.group));
  by_address(roots);
  for (const std::shared_ptr<JobGroup>& old : roots) {
    if (old->holder_.load(std::memory_order_relaxed) == forking) {
      old->recorded_waits_.store(0, std::memory_order_relaxed);
      continue;
    }
    // Held, if at all, by a thread the child has not.
    auto fresh = std::make_shared<JobGroup>();
    fresh->rank_ = old->rank_ + 1;
    old->into_ = fresh;
    old->gone_.store(true, std::memory_order_release);
  }
  // The entries name the live groups straight away: a child, and its children, start from
  // paths of one link.
  for (auto& [op, entry] : entries_) entry.group = root_of(entry.group);
}

void enlist_task_thread() {
  JobGroups& groups = JobGroups::instance();
  std::lock_guard<std::mutex> lock(groups.mutex_);
  // A pool has a few threads (get_thread_num() - 1); one beyond the room would only go
  // unseen by walks, as a thread of no pool is.
  if (groups.task_thread_count_ < JobGroups::kTaskThreads)
    groups.task_threads_[groups.task_thread_count_++] = &this_waiter();
}

// ---------------------------------------------------------------------------------------
// Constructions

namespace {

constexpr const char* kBuildRefusal =
    "CPU runner: a runner cannot be built over ops of a job or construction the building thread works inside, or "
    "that waits for the building thread (it would wait for itself)";

}  // namespace

JobGroups::Joining::Joining(JobGroups& groups, const std::vector<const tarq::Op*>& ops) : groups_(groups), ops_(ops) {
  groups_.reserve(ops_);
  try {
    take_groups();
  } catch (...) {
    let_go();
    throw;
  }
}

void JobGroups::Joining::take_groups() {
  // As std::lock does: every group tried at once; where one is busy, all are let go and that
  // one waited for alone, then taken first in the next round. The groups are looked up again
  // each round, since other constructions may have merged them meanwhile.
  std::vector<std::shared_ptr<JobGroup>> taken;
  std::shared_ptr<JobGroup> waited;  // taken by the last round's wait
  auto give_back_all = [&] {
    for (const std::shared_ptr<JobGroup>& group : taken) WaitCheck::give_back(*group);
    taken.clear();
    if (waited) WaitCheck::give_back(*waited);
    waited.reset();
  };
  try {
    for (;;) {
      std::vector<std::shared_ptr<JobGroup>> roots = groups_.roots_of(ops_);
      if (waited) {
        if (std::binary_search(roots.begin(), roots.end(), waited))
          taken.push_back(std::move(waited));
        else
          WaitCheck::give_back(*waited);
        waited.reset();
      }
      const std::shared_ptr<JobGroup> first = taken.empty() ? nullptr : taken.front();
      std::shared_ptr<JobGroup> busy;
      for (const std::shared_ptr<JobGroup>& root : roots) {
        if (root == first) continue;
        if (!WaitCheck::try_take(*root, kBuildRefusal)) {
          busy = root;
          break;
        }
        taken.push_back(root);
      }
      // A group merged between the look-up and its taking is live no more.
      if (!busy && std::none_of(taken.begin(), taken.end(),
                                [](const auto& group) { return group->gone_.load(std::memory_order_acquire); })) {
        held_ = std::move(taken);
        return;
      }
      give_back_all();
      if (busy) {
        WaitCheck::take(*busy, kBuildRefusal);
        waited = std::move(busy);
      }
    }
  } catch (...) {
    give_back_all();
    throw;
  }
}

void JobGroups::Joining::let_go() {
  if (!committed_) {
    std::lock_guard<std::mutex> lock(groups_.mutex_);
    groups_.leave_locked(ops_);
  }
  for (const std::shared_ptr<JobGroup>& group : held_) WaitCheck::give_back(*group);
  held_.clear();
}

JobGroups::Joining::~Joining() { let_go(); }

std::shared_ptr<JobGroup> JobGroups::Joining::commit() {
  std::lock_guard<std::mutex> lock(groups_.mutex_);
  committed_ = true;
  if (held_.empty()) return nullptr;
  std::shared_ptr<JobGroup> into =
      *std::max_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) { return a->rank_ < b->rank_; });
  for (const std::shared_ptr<JobGroup>& group : held_) {
    if (group == into) continue;
    if (group->rank_ == into->rank_) ++into->rank_;
    group->into_ = into;
    group->gone_.store(true, std::memory_order_release);
  }
  return into;
}

// ---------------------------------------------------------------------------------------
// Jobs

GroupHold hold_live_group(std::shared_ptr<JobGroup>& named) {
  if (!named) return {};
  for (;;) {
    // A group still live needs no look-up under the registry's lock, which every runner's
    // every job would take; the check below, with the group held, decides.
    if (named->gone_.load(std::memory_order_acquire)) named = JobGroups::instance().live(named);
    WaitCheck::take(*named,
                    "CPU runner: the job's ops meet those of a job or construction that waits for it (it would wait "
                    "for itself)");
    GroupHold held(named.get());
    // A runner built meanwhile may have merged the group into another.
    if (!named->gone_.load(std::memory_order_acquire)) return held;
  }
}

}  // namespace wesk::cpu
