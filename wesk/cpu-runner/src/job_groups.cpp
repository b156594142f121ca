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
// What a thread works inside

namespace {

// Trivially destructible: a thread may look at it until it is gone.
thread_local const Inside* t_inside = nullptr;

bool has(const std::vector<const JobGroup*>& groups, const JobGroup* group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

Inside::Inside(const CPURunner* runner, std::shared_ptr<const StartedInside> started)
    : outer_(t_inside), runner_(runner), started_(std::move(started)) {
  t_inside = this;
}

Inside::Inside(const std::vector<std::shared_ptr<JobGroup>>& groups) : outer_(t_inside), groups_(&groups) {
  t_inside = this;
}

Inside::~Inside() {
  if (over_) over_->store(true, std::memory_order_release);
  t_inside = outer_;
}

void Inside::groups_into(std::vector<const JobGroup*>& out) const {
  if (job_group_ != nullptr) out.push_back(job_group_);
  if (groups_ != nullptr)
    for (const std::shared_ptr<JobGroup>& group : *groups_) out.push_back(group.get());
}

bool Inside::holds_here(const JobGroup* group) const {
  if (job_group_ == group) return true;
  if (groups_ != nullptr)
    for (const std::shared_ptr<JobGroup>& held : *groups_)
      if (held.get() == group) return true;
  return false;
}

template <typename Here, typename Record>
bool Inside::any_inside(Here here, Record record) {
  for (const Inside* at = t_inside; at != nullptr; at = at->outer_) {
    if (here(*at)) return true;
    if (at->started_ == nullptr) continue;
    for (const InsideRecord& started : *at->started_)
      if (!started.over->load(std::memory_order_acquire) && record(started)) return true;
  }
  return false;
}

bool Inside::holds(const JobGroup* group) {
  return any_inside([group](const Inside& at) { return at.holds_here(group); },
                    [group](const InsideRecord& record) { return has(record.groups, group); });
}

bool Inside::runs_job_of(const CPURunner* runner) {
  return any_inside([runner](const Inside& at) { return at.runner_ == runner; },
                    [runner](const InsideRecord& record) { return record.runner == runner; });
}

std::shared_ptr<const StartedInside> Inside::for_new_job() {
  if (t_inside == nullptr) return nullptr;
  auto started = std::make_shared<StartedInside>();
  for (const Inside* at = t_inside; at != nullptr; at = at->outer_) {
    if (!at->over_) at->over_ = std::make_shared<std::atomic<bool>>(false);
    InsideRecord record{at->runner_, {}, at->over_};
    at->groups_into(record.groups);
    started->push_back(std::move(record));
    if (at->started_ == nullptr) continue;
    for (const InsideRecord& outer : *at->started_)
      if (!outer.over->load(std::memory_order_acquire)) started->push_back(outer);
  }
  return started;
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
  JobGroup* at = group.get();
  if (at->into_ == nullptr) return group;
  while (at->into_->into_ != nullptr) {
    std::shared_ptr<JobGroup> grand = at->into_->into_;
    at->into_ = std::move(grand);
    at = at->into_.get();
  }
  return at->into_;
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
  std::vector<std::shared_ptr<JobGroup>> roots;
  for (auto& [op, entry] : entries_) roots.push_back(root_of(entry.group));
  by_address(roots);
  for (const std::shared_ptr<JobGroup>& old : roots) {
    auto fresh = std::make_shared<JobGroup>();
    fresh->rank_ = old->rank_ + 1;
    old->into_ = fresh;
    old->gone_.store(true, std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------------------
// Constructions

namespace {

[[noreturn]] void refuse_own_wait() {
  throw std::runtime_error(
      "CPU runner: a runner cannot be built over ops of a job or construction the building thread works inside "
      "(it would wait for itself)");
}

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
  // As std::lock does: every group tried at once; where one is busy, all are let go and
  // that one waited for alone. The groups are looked up again each round, since other
  // constructions may have merged them meanwhile.
  std::shared_ptr<JobGroup> waited;  // locked by the last round's wait
  for (;;) {
    std::vector<std::shared_ptr<JobGroup>> roots = groups_.roots_of(ops_);
    const bool waited_is_root = waited && std::binary_search(roots.begin(), roots.end(), waited);
    if (waited && !waited_is_root) {
      waited->mutex_.unlock();
      waited.reset();
    }
    for (const std::shared_ptr<JobGroup>& root : roots)
      if (root != waited && Inside::holds(root.get())) {
        if (waited) waited->mutex_.unlock();
        refuse_own_wait();
      }
    std::vector<std::shared_ptr<JobGroup>> taken;
    std::shared_ptr<JobGroup> busy;
    for (const std::shared_ptr<JobGroup>& root : roots) {
      if (root == waited || root->mutex_.try_lock()) {
        taken.push_back(root);
      } else {
        busy = root;
        break;
      }
    }
    waited.reset();
    // A group merged between the look-up and its lock is live no more.
    if (!busy && std::none_of(taken.begin(), taken.end(),
                              [](const auto& group) { return group->gone_.load(std::memory_order_acquire); })) {
      held_ = std::move(taken);
      return;
    }
    for (const std::shared_ptr<JobGroup>& group : taken) group->mutex_.unlock();
    if (busy) {
      busy->mutex_.lock();
      waited = std::move(busy);
    }
  }
}

void JobGroups::Joining::let_go() {
  if (!committed_) {
    std::lock_guard<std::mutex> lock(groups_.mutex_);
    groups_.leave_locked(ops_);
  }
  for (const std::shared_ptr<JobGroup>& group : held_) group->mutex_.unlock();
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

std::unique_lock<std::mutex> lock_live_group(std::shared_ptr<JobGroup>& named) {
  if (!named) return {};
  for (;;) {
    // A group still live needs no look-up under the registry's lock, which every runner's
    // every job would take; the check below, under the group's own mutex, decides.
    if (named->gone_.load(std::memory_order_acquire)) named = JobGroups::instance().live(named);
    if (Inside::holds(named.get()))
      throw std::runtime_error(
          "CPU runner: the job's ops meet those of a job or construction it runs inside, which waits for it");
    std::unique_lock<std::mutex> lock(named->mutex_);
    // A runner built meanwhile may have merged the group into another.
    if (!named->gone_.load(std::memory_order_acquire)) return lock;
  }
}

}  // namespace wesk::cpu
