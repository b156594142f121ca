#pragma once

// Job groups: which runners' jobs take turns, and who waits for whom.
//
// Runners over the same ops share kernels (one per op) and working buffers (one per op
// output), which no finer lock guards, so their jobs run one at a time: each runner belongs
// to a job group, and a job holds its group for its whole length. A group holds every
// runner whose ops (the run list, the producers it reads, the subgraph's boundary producers)
// meet another's of the group; runners that share no op are in different groups and run at
// the same time. Groups only merge: once a runner has joined two groups they stay one, also
// after that runner is gone (splitting them again would need every runner's ops looked at
// while all their jobs wait). An op whose last runner is gone leaves the registry, and its
// group with it: a runner built over it later starts from the groups its ops meet then.
//
// A runner is built holding every group its ops meet, all taken at once (a construction
// never holds one while it waits for another), each once no job or other construction holds
// it: its construction writes to kernels and ops that jobs of those groups read. Its ops are
// reserved in the registry from its start, so a second construction over the same ops, also
// ops no runner holds yet, waits for it. Only once it is built are the groups merged into
// one; a construction that throws leaves them as they were. Constructions over ops that meet
// no common group run at the same time.
//
// The groups form a union-find forest under the registry's lock: a merged group is marked
// gone and holds the group it went into, the one of higher rank (union by rank), and every
// path followed is halved, so paths stay short; a runner that names an old group moves its
// name forward when its job follows it. A job runs only while it holds a live group: a group
// becomes gone only while it is held.
//
// Waits: a thread that would block for a group another thread holds, or for a runner's job,
// while it holds a group, works in a job or runs a task of another thread's split (so that
// others may wait for it), records what it waits for under the registry's lock and first
// walks the waits from there: the group's holder, what that thread waits for, and on. A
// thread that split its work waits for every thread that runs one of its tasks before it
// lets go of what it held before the split, or ends its job: where the walk comes to it as
// the holder of such a group, or as the thread of a job, it goes on from it to each of those
// threads too (not where it comes as the holder of a group the thread took in a task of its
// own, which it may let go first). Where the walk comes back to the thread, the wait
// would never end: it throws std::runtime_error ("... (it would wait for itself)") instead.
// Whoever adds the last wait of a cycle sees every other one, so no cycle of waits forms, on
// one thread or across threads, however long. A thread that holds nothing, works in no job
// and runs no task of another's split cannot be waited for: it waits without a record.
//
// Who holds what at a fork: the registry's lock is short-held, and the forking thread holds
// it across the fork. A group is held for a whole job or construction, which a fork must not
// wait for. The forking thread goes on in the child: the groups it holds stay held there, by
// it, and the job it works in (where it is a runner's job thread) stays that runner's job
// under way, served by it. Every other live group, which only threads the child has not may
// hold, is replaced by a new one (every op's entry names the live one straight away). The
// wait records of the parent's other threads stay behind in the child, out of reach: a walk
// comes to a thread only as the holder of a group (a new one, or one the forking thread
// holds), as the thread of a job line (the forking thread's, or one of the child's own:
// runners leave the lines of the parent's other threads), or as a thread of the split pool
// (the child starts a pool of its own).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/os/fork.h"
#include "tarq/op/op.h"

namespace wesk::cpu {

struct JobGroup;
struct JobLine;

// A thread as the wait check sees it: each thread's own (thread-local, trivially
// destructible, so usable to the thread's very end), or, on a runner's job thread, its job
// line's.
struct Waiter {
  // Under the registry's lock: what the thread waits for now, if it recorded the wait (a
  // group, or job `waits_number` of a job line).
  const JobGroup* waits_group = nullptr;
  const JobLine* waits_line = nullptr;
  std::uint64_t waits_number = 0;
  // The thread's own: how many groups it holds, whether it works in a job now, and in how
  // many splits of its own (nested) it is.
  int holds = 0;
  bool in_job = false;
  int splits = 0;
  // On a thread of the split pool, while it runs a task of another thread's split: that
  // thread, which waits for the task, and that split's place among the splits it is in (set
  // by the thread itself, the place first; walks read them).
  std::atomic<const Waiter*> task_of{nullptr};
  std::atomic<int> task_split{0};
};

// The one thread a runner's jobs run on, as waits see it: jobs are numbered from 1 as they
// start; `ended` is the number of the last one whose work is over (set before its status is
// given to anyone waiting). `owner` is the process the thread runs in (the one the line is
// made in, by its identity: no descendant has it): a forked child has the thread of a line
// of the parent's only where it forked.
// The numbers come first, beside the waiter's counts: the starting thread and the job thread
// touch them for every job.
struct JobLine {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint64_t> owner{platform::os::process_identity()};
  Waiter waiter;
};

// While it lives, the calling thread is the thread of `line`'s jobs (its waits are the
// jobs' waits).
class ServesLine {
 public:
  explicit ServesLine(JobLine& line);
  ~ServesLine();
  ServesLine(const ServesLine&) = delete;
  ServesLine& operator=(const ServesLine&) = delete;

 private:
  JobLine* outer_;
};

// While it lives, the calling thread is in a split of its own, whose tasks it waits for
// before it goes on: what it held before the split it lets go only after all of them, what
// it takes in a task of its own it may let go before. Nested splits count up.
class Splitting {
 public:
  Splitting();
  ~Splitting();
  Splitting(const Splitting&) = delete;
  Splitting& operator=(const Splitting&) = delete;

  // The calling thread as the wait check sees it, and the split's place among those it is
  // in (from 1), for the split to hand to its tasks.
  const Waiter* splitter() const { return waiter_; }
  int place() const { return place_; }

 private:
  Waiter* waiter_;
  int place_;
};

// While it lives, the calling thread (a thread of the split pool) runs a task of the split
// at `place` that `splitter` made, which waits for it: nothing where the calling thread is
// the splitter.
class RunsTaskOf {
 public:
  RunsTaskOf(const Waiter* splitter, int place);
  ~RunsTaskOf();
  RunsTaskOf(const RunsTaskOf&) = delete;
  RunsTaskOf& operator=(const RunsTaskOf&) = delete;

 private:
  Waiter* own_ = nullptr;
};

// Makes the calling thread, a thread of this process's split pool, one that walks look at
// for the tasks it runs. Once per thread, at its start.
void enlist_task_thread();

// While it lives, the calling thread works in a job of its line: job `number`, whose end is
// marked on the line when this goes.
class InJob {
 public:
  InJob(JobLine& line, std::uint64_t number);
  ~InJob();
  InJob(const InJob&) = delete;
  InJob& operator=(const InJob&) = delete;

 private:
  JobLine& line_;
  std::uint64_t number_;
};

struct JobGroup {
  JobGroup() = default;
  // Lets go of the groups it went into one by one: a long chain never nests destructors.
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // Held by a job of the group for its whole length, or by a construction over its ops,
  // always through the wait check (which records its holder).
  std::mutex mutex_;
  // Who holds it: set once the mutex is taken (after `holder_splits_`, how many splits of
  // its own the holder was in then: it lets the group go before it waits for the tasks of
  // splits it entered later), cleared before it is let go.
  std::atomic<const Waiter*> holder_{nullptr};
  std::atomic<int> holder_splits_{0};
  // How many threads recorded a wait for it (under the registry's lock): its holder then
  // lets it go in step with the walks that may be looking at it.
  std::atomic<int> recorded_waits_{0};
  // Whether the group went into another (set under the registry's lock and, in the
  // parent, with the group held).
  std::atomic<bool> gone_{false};
  // Under the registry's lock: the group it went into (gone only), and its rank.
  std::shared_ptr<JobGroup> into_;
  int rank_ = 0;
};

// Holds one group for the calling thread until it goes.
class GroupHold {
 public:
  GroupHold() = default;
  explicit GroupHold(JobGroup* group) : group_(group) {}
  GroupHold(GroupHold&& other) noexcept : group_(other.group_) { other.group_ = nullptr; }
  GroupHold& operator=(GroupHold&& other) noexcept;
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;
  ~GroupHold() { release(); }
  void release();

 private:
  JobGroup* group_ = nullptr;
};

// While it lives, the calling thread waits for job `number` of `line` (null: no job): throws
// std::runtime_error where that job is the calling thread's own, or would wait for it.
class JobWait {
 public:
  JobWait(const JobLine* line, std::uint64_t number);
  ~JobWait();
  JobWait(const JobWait&) = delete;
  JobWait& operator=(const JobWait&) = delete;

 private:
  Waiter* recorded_ = nullptr;
};

// Whether the calling thread is the thread of `line`'s jobs.
bool serves_line(const JobLine& line);
// Throws the error of a job that would wait for a job of its own runner.
[[noreturn]] void refuse_own_job_wait();

class JobGroups {
 public:
  // Made at load, never destroyed: jobs may still run while statics are destroyed.
  static JobGroups& instance();

  // The building of a runner over `ops`: while it lives no job of a group the ops meet
  // runs, nor another construction over them. Throws std::runtime_error where the calling
  // thread, or a thread that waits for it, holds one of those groups (it would wait for
  // itself).
  class Joining {
   public:
    Joining(JobGroups& groups, const std::vector<const tarq::Op*>& ops);
    // Unless committed, the ops' reservations go: the groups are as they were.
    ~Joining();
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;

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
  // The waits and holds of groups, which the registry's lock guards too.
  friend struct WaitCheck;
  friend void enlist_task_thread();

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
  // The threads of this process's split pool (enlist_task_thread), which walks look at for
  // the tasks they run.
  static constexpr int kTaskThreads = 64;
  const Waiter* task_threads_[kTaskThreads] = {};
  int task_thread_count_ = 0;
};

// Holds the live group of `named` for a job of the calling thread (moving the name
// forward), once no other job or construction holds it; nothing for a null group. Throws
// std::runtime_error where the wait for it would close a cycle of waits.
GroupHold hold_live_group(std::shared_ptr<JobGroup>& named);

}  // namespace wesk::cpu
