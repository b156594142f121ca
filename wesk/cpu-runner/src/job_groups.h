#pragma once

// Job groups: which runners' jobs take turns, and what a thread works inside.
//
// Runners over the same ops share kernels (one per op) and working buffers (one per op
// output), which no finer lock guards, so their jobs run one at a time: each runner belongs
// to a job group, and a job holds its group's mutex for its whole length. A group holds
// every runner whose ops (the run list, the producers it reads, the subgraph's boundary
// producers) meet another's of the group; runners that share no op are in different groups
// and run at the same time.
//
// A runner is built holding the mutex of every group its ops meet, all taken at once (a
// construction never holds one while it waits for another), each once no job or other
// construction holds it: its construction writes to kernels and ops that jobs of those
// groups read. Its ops are reserved in the registry from its start, so a second
// construction over the same ops, also ops no runner holds yet, waits for it. Only once it
// is built are the groups merged into one; a construction that throws leaves them as they
// were. Constructions over ops that meet no common group run at the same time.
//
// The groups form a union-find forest under the registry's lock: a merged group is marked
// gone and holds the group it went into, the one of higher rank, so every path stays short
// (and is halved when followed), and a runner that names an old group moves its name
// forward when its job follows it. A job runs only under the mutex of a live group: a group
// becomes gone only with its mutex held.
//
// Who holds what at a fork: the registry's lock is short-held, and the forking thread holds
// it across the fork. A group's mutex is held for a whole job or construction, which a fork
// must not wait for: a forked child, which has none of the parent's job threads, replaces
// every live group by a new one.

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tarq/op/op.h"

namespace wesk::cpu {

class CPURunner;

struct JobGroup {
  JobGroup() = default;
  // Lets go of the groups it went into one by one: a long chain never nests destructors.
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // Held by a job of the group for its whole length, or by a construction over its ops.
  std::mutex mutex_;
  // Whether the group went into another (set under the registry's lock and, in the
  // parent, this group's mutex).
  std::atomic<bool> gone_{false};
  // Under the registry's lock: the group it went into (gone only), and its rank.
  std::shared_ptr<JobGroup> into_;
  int rank_ = 0;
};

// One job or construction a thread works inside, as a job started from it sees it: it ran
// on another thread, which may wait for that job.
struct InsideRecord {
  const CPURunner* runner;                        // a job's runner; null for a construction
  std::vector<const JobGroup*> groups;            // the groups it holds
  std::shared_ptr<const std::atomic<bool>> over;  // set once it has ended
};
using StartedInside = std::vector<InsideRecord>;

// What the calling thread works inside while this lives: a job of a runner or a
// construction, the groups it holds, and what the job was started inside of (the jobs and
// constructions of the thread that started it, while they last). A thread that would wait
// for one of them would wait for itself.
class Inside {
 public:
  // A job of `runner`, started from inside `started` (null: from outside any).
  Inside(const CPURunner* runner, std::shared_ptr<const StartedInside> started);
  // A construction holding `groups` (which must outlive this).
  explicit Inside(const std::vector<std::shared_ptr<JobGroup>>& groups);
  ~Inside();
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

  // The job holds `group` from now on.
  void hold(const JobGroup* group) { job_group_ = group; }

  // Whether the calling thread works inside a job or construction that holds `group`.
  static bool holds(const JobGroup* group);
  // Whether it works inside a job of `runner`.
  static bool runs_job_of(const CPURunner* runner);
  // What a job started now from the calling thread works inside of; null outside any.
  static std::shared_ptr<const StartedInside> for_new_job();

 private:
  bool holds_here(const JobGroup* group) const;
  void groups_into(std::vector<const JobGroup*>& out) const;
  // Whether `here` holds for what the calling thread works inside, or `record` for a record
  // not yet over of what a job was started inside of.
  template <typename Here, typename Record>
  static bool any_inside(Here here, Record record);

  const Inside* outer_;
  const CPURunner* runner_ = nullptr;
  const JobGroup* job_group_ = nullptr;
  const std::vector<std::shared_ptr<JobGroup>>* groups_ = nullptr;
  std::shared_ptr<const StartedInside> started_;
  // Made when a job is started from inside this one; set when this ends.
  mutable std::shared_ptr<std::atomic<bool>> over_;
};

class JobGroups {
 public:
  // Made at load, never destroyed: jobs may still run while statics are destroyed.
  static JobGroups& instance();

  // The building of a runner over `ops`: while it lives no job of a group the ops meet
  // runs, nor another construction over them. Throws std::runtime_error where the calling
  // thread works inside a job or construction holding one of those groups (it would wait
  // for itself).
  class Joining {
   public:
    Joining(JobGroups& groups, const std::vector<const tarq::Op*>& ops);
    // Unless committed, the ops' reservations go: the groups are as they were.
    ~Joining();
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;

    // The groups held.
    const std::vector<std::shared_ptr<JobGroup>>& held() const { return held_; }
    // The runner is built: the groups held become one, whose jobs the runner's take turns
    // with (null for a runner without ops, whose jobs touch nothing shared).
    std::shared_ptr<JobGroup> commit();

   private:
    void take_groups();
    void let_go();

    JobGroups& groups_;
    const std::vector<const tarq::Op*>& ops_;
    std::vector<std::shared_ptr<JobGroup>> held_;
    bool committed_ = false;
  };

  // A runner over `ops` is gone (its job has ended): an op no runner holds leaves its group.
  void leave(const std::vector<const tarq::Op*>& ops);

  // The live group `group` is part of now.
  std::shared_ptr<JobGroup> live(const std::shared_ptr<JobGroup>& group);

 private:
  JobGroups() = default;

  // The live group of `group` with the registry's lock held, the path halved on the way.
  static std::shared_ptr<JobGroup> root_of(const std::shared_ptr<JobGroup>& group);
  // The live groups of `ops`, by address.
  std::vector<std::shared_ptr<JobGroup>> roots_of(const std::vector<const tarq::Op*>& ops);
  void reserve(const std::vector<const tarq::Op*>& ops);
  void leave_locked(const std::vector<const tarq::Op*>& ops);
  void renew_in_child();

  struct Entry {
    std::shared_ptr<JobGroup> group;  // maybe gone: its live group is root_of(group)
    int holders = 0;                  // runners and constructions under way
  };
  std::mutex mutex_;
  std::unordered_map<const tarq::Op*, Entry> entries_;
};

// Locks the live group of `named` (moving the name forward), once no other job or
// construction holds it; no lock for a null group. Throws std::runtime_error where the
// calling thread works inside a job or construction holding that group.
std::unique_lock<std::mutex> lock_live_group(std::shared_ptr<JobGroup>& named);

}  // namespace wesk::cpu
