// Job groups driven through random sequences against a plain model of which runners must
// take turns. Runners are built over random nodes of subgraph trees three levels deep and of
// chains, run, held and destroyed; several threads build at once while others run jobs
// without a pause; children forked at any moment do the same down to the third generation:
// while other threads start, wait for, hold and destroy runners, and from inside a kernel's
// constructor or job, where the construction commits, or the job ends, in the child.
// A probe kernel counts who works in each of the model's groups: two jobs (or a job and a
// construction) of one group inside at once fail the test, and so does a runner of another
// group that cannot run, or be built, while a job is held. Every job runs on new inputs, and
// its outputs must be what they give: the probe keeps what it computed as the op's own state
// until it writes it out. Fresh runners are asked for their buffers by threads at once, each
// starting a job with what it got: all get the same. Jobs fork from inside a task of their
// split, on the job's own thread (with the other tasks under way on the pool's threads, or
// taken by none) and on a pool thread, while other threads' splits and jobs that split (some
// probe ops sum over the tasks of a split then) run: the job ends in the child as its tasks
// stood at the fork, and no task of a split whose splitting thread is not in a process runs
// there (counted in memory every process of the run shares). Nothing may crash or hang: a
// step that outlasts the hang guard aborts naming the step and the seed, which
// CPU_RUNNER_JOB_GROUPS_SEED sets to replay a sequence. One test forces the fault of each
// check and sees it fire.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/sanitizers.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "random_run.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::CPURunner;

namespace {

// In a forked child: its generation and seed, for its messages.
char g_child_tag[96] = "";

// What the checks of the test catch: a bit each, set when the check fires.
enum Check : unsigned {
  kOverlap = 1u << 0,           // two jobs or constructions of one group of the model at once
  kNoModelGroup = 1u << 1,      // a job over an op no runner holds in the model
  kOtherGroupWaits = 1u << 2,   // a job of another group kept waiting by a held job
  kOtherBuildWaits = 1u << 3,   // a construction over other groups kept waiting by a held job
  kWrongOutput = 1u << 4,       // a job's outputs other than its inputs give
  kFailed = 1u << 5,            // a job or construction that failed, a wait of another status
  kOtherBuffers = 1u << 6,      // threads asking a fresh runner for its buffers at once got other ones
  kForkedSplitEnd = 1u << 7,    // a job whose split task forked ended in the child unlike its tasks at the fork
  kForeignTask = 1u << 8,       // a task of a split whose splitting thread is not in the process ran there
};

// The first fault any thread saw, kept without a lock (a forked child may start from any
// moment of the parent's threads), and every check that fired.
constinit std::atomic<int> g_faults{0};
constinit std::atomic<unsigned> g_fired{0};
char g_first_fault[640] = "";

void fault(Check check, const char* what, int group = -1) {
  g_fired.fetch_or(check);
  if (g_faults.fetch_add(1) != 0) return;
  std::snprintf(g_first_fault, sizeof g_first_fault, "%s%sstep %d (%s): %s%s%s", g_child_tag,
                g_child_tag[0] != '\0' ? ", " : "", g_step_number.load(), g_step.load(), what,
                group >= 0 ? ", group " : "", group >= 0 ? std::to_string(group).c_str() : "");
}

bool no_fault() { return g_faults.load() == 0; }

// What every process of a run sees (the test's and its forked descendants'), in memory they
// share.
struct SharedCounts {
  std::atomic<int> foreign_tasks{0};           // tasks run in a process their splitting thread is not in
  std::atomic<unsigned> fired_in_children{0};  // the checks that fired in forked children
};
SharedCounts& shared_counts() {
  static SharedCounts* made = [] {
    void* at = ::mmap(nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
      std::perror("job groups random test: mmap");
      std::abort();
    }
    return new (at) SharedCounts();
  }();
  return *made;
}

// The process a split's splitting thread is in: a task that starts in another (a child
// forked while the split was open) is counted. Where the splitting thread forks from inside
// a task of the split, the split goes on in the child, whose it is then.
struct SplitOwner {
  std::atomic<pid_t> pid{::getpid()};
};
void task_starts(const SplitOwner& owner) {
  if (::getpid() != owner.pid.load()) shared_counts().foreign_tasks.fetch_add(1);
}
void check_no_foreign_tasks() {
  if (shared_counts().foreign_tasks.load() != 0)
    fault(kForeignTask, "a task of a split whose splitting thread is not in the process ran there");
}

// How long a runner of another group may wait while a job is held before the check fails:
// the hang guard, but in the test that forces the fault (where the wait would never end).
constinit std::atomic<int> g_stuck_bound_ms{brelan_test::kHangGuardMs};

// ---------------------------------------------------------------------------------------
// The probe: the model's group of each op, and how many threads work in each group.

constexpr int kSlots = 1 << 13;
constexpr int kGroupIds = 1 << 16;

struct OpProbe {
  std::atomic<int> group{-1};   // the model's group of the op; -1 while no runner holds it
  std::atomic<int> work_us{0};  // how long its calculate works
  std::atomic<int> split_tasks{0};  // the tasks of the split its sums run on while g_splits_on (none below 2)
  std::atomic<int> held{0};     // a job stays inside the op while any thread holds it
  std::atomic<const tarq::Op*> held_op{nullptr};  // where set, only a job over this op stays
  std::atomic<int> waiting{0};  // jobs inside that wait for it to clear
  // What its kernel computed last, written out at the end of its calculate: the op's own
  // state, as a kernel's, which only jobs that take turns keep whole.
  std::atomic<float> state[2] = {};
};

// Whether probe ops split their sums (only while forks from split tasks are driven: the
// pool's threads spin while any job that splits runs, which costs two shared cores dearly).
constinit std::atomic<bool> g_splits_on{false};

struct Probe {
  OpProbe ops[kSlots];
  std::atomic<int> inside[kGroupIds];
};
constinit Probe g_probe;

// The groups the calling thread is inside now: a child forked from inside a kernel starts
// with these counted, the rest of the parent's gone.
constexpr int kMostEntered = 256;
constinit thread_local int t_entered[kMostEntered] = {};
constinit thread_local int t_entered_count = 0;

void enter(int group) {
  if (t_entered_count < kMostEntered) t_entered[t_entered_count++] = group;
  if (g_probe.inside[group].fetch_add(1) != 0)
    fault(kOverlap, "two jobs or constructions of one group of the model at once", group);
}
void go_out(int group) {
  for (int i = t_entered_count - 1; i >= 0; --i)
    if (t_entered[i] == group) {
      t_entered[i] = t_entered[--t_entered_count];
      break;
    }
  g_probe.inside[group].fetch_sub(1);
}

// The groups the construction on this thread meets, as the model knew them at its start,
// and how long each of its kernel constructions works.
thread_local const std::vector<int>* t_building_groups = nullptr;
thread_local int t_construct_us = 0;

// A construction stays inside the kernel constructor of this op while it is set, counted in
// g_gate_waiting (a moment the test forks at).
constinit std::atomic<int> g_construction_gate{-1};
constinit std::atomic<int> g_gate_waiting{0};

// ---------------------------------------------------------------------------------------
// Forks asked of a kernel: of the next construction of one op's kernel, or of the job that
// brings a mark (an input value no other job has) to a probe op.

struct Live;

constinit std::atomic<int> g_construction_fork{-1};  // the op
enum JobForkState : int { kNoJobFork = 0, kArmed = 1, kClaiming = 2, kClaimed = 3, kForked = 4 };
struct JobFork {
  std::atomic<int> state{kNoJobFork};
  std::atomic<Live*> live{nullptr};  // the runner whose job brings the mark
  std::atomic<float> mark{0};
  std::atomic<int> marks{0};
};
constinit JobFork g_job_fork;
// The seed of the next child forked from inside a kernel.
constinit std::atomic<std::uint64_t> g_fork_seed{0};
// On the thread whose kernel constructor forked: in the child, until the construction ends.
thread_local bool t_forked_in_construction = false;

// A fork asked of a task of the split of the job that brings a mark (a value no other input
// has) to a probe op: the probe then sums over four tasks, and where and when a task forks
// is the shape's.
enum SplitShape : int {
  // Task 0, on the job's thread, once the pool's threads run the other three (held till the
  // fork).
  kTasksUnderWay = 0,
  // Task 0, while the pool's threads are held busy in another thread's split.
  kTasksNotTaken = 1,
  // A task on a pool thread, while task 0 waits on the job's thread till the fork, and another
  // thread's split has tasks no thread took (held till the fork: the pool's threads that take
  // them stay in them).
  kOnAPoolThread = 2,
};
struct SplitFork {
  std::atomic<int> state{kNoJobFork};  // kClaimed: the mark is on its way; kForked: a probe took it
  std::atomic<float> mark{0};
  std::atomic<int> marks{0};
  std::atomic<Live*> live{nullptr};  // the runner whose job brings the mark
  std::atomic<int> shape{kTasksUnderWay};
  // What the child takes the job's end to be: failed (a task was under way on a thread it has
  // not) or whole. The shape's, but in the forced fault.
  std::atomic<bool> expect_cut{false};
  std::atomic<pid_t> parent{0};      // the process the shape is made in
  std::atomic<int> inside{0};        // tasks 1 to 3 under way there
  std::atomic<bool> forker{false};   // a pool thread's task took the fork
  std::atomic<bool> forked{false};   // there, once the fork returned
  std::atomic<bool> other_open{false};  // another thread's split is open, its tasks held
  // A forced fault's: the child does its checks alone, telling its faults through the shared
  // counts alone.
  std::atomic<bool> forced{false};
};
constinit SplitFork g_split_fork;
// Before the work of task `task` of the split fork's split: whether the task goes on with it
// (not in a child forked from a pool thread's task: the split's data is on the stack of the
// job's thread, which is not there, and a thread the child starts may be given that stack).
bool split_fork_task(std::int64_t task, SplitOwner& owner);

// The children forked from inside kernels, for the driving thread to count.
constexpr int kMostKernelChildren = 256;
constinit std::atomic<pid_t> g_kernel_children[kMostKernelChildren] = {};
constinit std::atomic<int> g_kernel_child_count{0};

void become_child(int generation, std::uint64_t seed);
void check_the_forked_job_in_child(Live* live, int slot);
void start_jobs_in_child(const std::vector<int>& groups);

// Forks from inside a kernel: true in the child, which goes on from here, false in the
// parent (which counts the child with the others at the end of the round).
bool fork_here() {
  const std::uint64_t seed = g_fork_seed.load();
  const pid_t child = ::fork();
  if (child < 0) {
    fault(kFailed, "a fork inside a kernel failed");
    return false;
  }
  if (child > 0) {
    const int at = g_kernel_child_count.fetch_add(1);
    if (at < kMostKernelChildren) g_kernel_children[at].store(child);
    return false;
  }
  become_child(1, seed);
  return true;
}

// "jgr_probe": out = 1 + the sum of what it reads, per element, kept as the op's state for
// the length of its work. Counted in its op's group while it calculates (and there waits
// while its op is held), and in every group its construction meets while it is constructed.
class ProbeKernel : public wesk::cpu::CPUOPBase {
 public:
  ProbeKernel(const tarq::Subgraph* sg, const tarq::Op* op, wesk::cpu::CPUInputs in, wesk::cpu::CPUTensorBuffer* out)
      : CPUOPBase(sg, op, std::move(in), out), slot_(std::atoi(op->get_name().c_str() + 1)) {
    const std::vector<int>* groups = t_building_groups;
    if (groups == nullptr) return;
    for (int group : *groups) enter(group);
    if (int asked = slot_; g_construction_fork.compare_exchange_strong(asked, -1) && fork_here()) {
      t_forked_in_construction = true;
      start_jobs_in_child(*groups);
    }
    if (g_construction_gate.load() == slot_) {
      g_gate_waiting.fetch_add(1);
      while (g_construction_gate.load() == slot_) pause_us(100);
      g_gate_waiting.fetch_sub(1);
    }
    if (t_construct_us > 0) pause_us(t_construct_us);
    for (int group : *groups) go_out(group);
  }
  void calculate() override {
    OpProbe& p = g_probe.ops[slot_];
    const int group = p.group.load();
    if (group < 0) {
      fault(kNoModelGroup, "a job over an op no runner holds in the model");
      return;
    }
    enter(group);
    std::vector<const float*> xs;
    bool marked = false, split_marked = false;
    const bool fork_asked = g_job_fork.state.load() == kClaimed;
    const float mark = g_job_fork.mark.load();
    const bool split_fork_asked = g_split_fork.state.load() == kClaimed;
    const float split_mark = g_split_fork.mark.load();
    for (const auto& [arg, buffers] : inputs_)
      for (const wesk::cpu::CPUTensorBuffer* in : buffers) {
        xs.push_back(in->data_as<float>());
        marked = marked || (fork_asked && xs.back()[0] == mark);
        split_marked = split_marked || (split_fork_asked && xs.back()[0] == split_mark);
      }
    int claimed = kClaimed;
    const bool forks_in_split = split_marked && g_split_fork.state.compare_exchange_strong(claimed, kForked);
    float value[2] = {1.0f, 1.0f};
    try {
      sums(xs, forks_in_split ? 4 : g_splits_on.load() ? p.split_tasks.load() : 0, forks_in_split, value);
    } catch (...) {
      // A split that a fork cut, in the child.
      go_out(group);
      throw;
    }
    p.state[0].store(value[0]);
    p.state[1].store(value[1]);
    if (int claimed = kClaimed; marked && g_job_fork.state.compare_exchange_strong(claimed, kForked)) {
      Live* live = g_job_fork.live.load();
      if (fork_here()) check_the_forked_job_in_child(live, slot_);
    }
    if (const int us = p.work_us.load(); us > 0) pause_us(us);
    if (p.held.load() > 0 && (p.held_op.load() == nullptr || p.held_op.load() == tarq_op_)) {
      p.waiting.fetch_add(1);
      while (p.held.load() > 0) pause_us(100);
      p.waiting.fetch_sub(1);
    }
    float* out = output_->data_as<float>();
    out[0] = p.state[0].load();
    out[1] = p.state[1].load();
    go_out(group);
  }

 private:
  // Adds what the kernel reads to `value`, per element: on `tasks` tasks of a split where
  // that is two or more (task t sums every tasks-th input), one of which forks where
  // `forks`. Small whole numbers: the sum is the same in any order.
  static void sums(const std::vector<const float*>& xs, int tasks, bool forks, float value[2]) {
    if (tasks < 2) {
      for (const float* x : xs) {
        value[0] += x[0];
        value[1] += x[1];
      }
      return;
    }
    std::array<std::array<float, 2>, 4> part{};
    SplitOwner owner;
    wesk::cpu::run_task_list(tasks, [&xs, &part, &owner, tasks, forks](std::int64_t task) {
      task_starts(owner);
      if (forks && !split_fork_task(task, owner)) return;
      for (std::size_t i = static_cast<std::size_t>(task); i < xs.size(); i += static_cast<std::size_t>(tasks)) {
        part[static_cast<std::size_t>(task)][0] += xs[i][0];
        part[static_cast<std::size_t>(task)][1] += xs[i][1];
      }
    });
    for (int t = 0; t < tasks; ++t) {
      value[0] += part[static_cast<std::size_t>(t)][0];
      value[1] += part[static_cast<std::size_t>(t)][1];
    }
  }

  int slot_;
};

void register_probe_kernel() {
  static const bool registered = [] {
    register_cached_kernel<ProbeKernel>("jgr_probe");
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------------------
// The model.
//
// A runner's job ops are its subgraph's ops and the producers they read. An op has a group
// while a runner holds it; a runner built joins the groups of all its ops, and its ops of
// no group, into one (the smallest id met, or a new one); groups never split, and an op whose
// last runner went loses its group. An id is never given twice, so the set an id names only
// grows while the id lives (but for ops no runner holds, on which no kernel works): two
// kernels counted under one id at once are two jobs of one group at once, also where the
// model lags behind the runner's merges (it learns of one when the constructor has
// returned, and the runner merges inside it). It may lag, never lead: a runner's leaving is
// learnt once the runner is gone, and a forked child takes every destruction the parent's
// other threads had under way as done.
//
// A child's model is exact (what may run at the same time there too) where no other thread
// of the parent was inside a construction or a destruction at the fork: one under way keeps
// its ops reserved in the child for good, and may have merged groups already, which the
// model does not know. Where it is not, only whether jobs of one group overlap is checked.

struct Node;

struct Model {
  int used = 0;  // slots given to ops
  int next_group = 0;
  int holders[kSlots] = {};
  // What the parent's threads have under way, for a forked child to tell: constructions
  // (model_join ends one), and the nodes of destructions.
  int builds_under_way = 0;
  const Node* destroys_under_way[16] = {};
};
constinit std::mutex g_model_mutex;
Model& model() {
  static Model* made = new Model();
  return *made;
}
// The constructions of the calling thread under way (0 or 1).
thread_local int t_own_builds = 0;
// Whether the model says what may run at the same time (not in a child forked while another
// thread built or destroyed a runner).
constinit std::atomic<bool> g_exact{true};

int group_of(int slot) { return g_probe.ops[slot].group.load(); }

int new_slot() {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  Model& m = model();
  if (m.used == kSlots) {
    std::fprintf(stderr, "job groups random test: more ops than %d slots\n", kSlots);
    std::abort();
  }
  return m.used++;
}

std::vector<int> groups_met(const std::vector<int>& ops) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  std::vector<int> met;
  for (int op : ops)
    if (const int group = group_of(op); group >= 0) met.push_back(group);
  std::sort(met.begin(), met.end());
  met.erase(std::unique(met.begin(), met.end()), met.end());
  return met;
}

// A construction over `ops` starts: the groups it meets, as the model knows them now.
std::vector<int> start_build(const std::vector<int>& ops) {
  {
    std::lock_guard<std::mutex> lock(g_model_mutex);
    ++model().builds_under_way;
    ++t_own_builds;
  }
  return groups_met(ops);
}

void build_failed() {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  --model().builds_under_way;
  --t_own_builds;
}

// A construction over `ops` has ended with a runner.
void model_join(const std::vector<int>& ops) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  Model& m = model();
  --m.builds_under_way;
  --t_own_builds;
  std::vector<int> met;
  for (int op : ops)
    if (const int group = group_of(op); group >= 0) met.push_back(group);
  int into = met.empty() ? m.next_group++ : *std::min_element(met.begin(), met.end());
  if (into >= kGroupIds) {
    std::fprintf(stderr, "job groups random test: more groups than %d ids\n", kGroupIds);
    std::abort();
  }
  for (int slot = 0; slot < m.used; ++slot)
    if (const int group = group_of(slot); group >= 0 && group != into && std::count(met.begin(), met.end(), group) > 0)
      g_probe.ops[slot].group.store(into);
  for (int op : ops) {
    g_probe.ops[op].group.store(into);
    ++m.holders[op];
  }
}

void leave_locked(const std::vector<int>& ops) {
  Model& m = model();
  for (int op : ops)
    if (--m.holders[op] == 0) g_probe.ops[op].group.store(-1);
}

// A destruction of a runner over `node` starts: its place among those under way.
int start_destroy(const Node* node) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  Model& m = model();
  for (int at = 0; at < static_cast<int>(std::size(m.destroys_under_way)); ++at)
    if (m.destroys_under_way[at] == nullptr) {
      m.destroys_under_way[at] = node;
      return at;
    }
  std::fprintf(stderr, "job groups random test: too many destructions at once\n");
  std::abort();
}

// The runner of destruction `at` over `ops` is gone.
void model_leave(const std::vector<int>& ops, int at) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  leave_locked(ops);
  model().destroys_under_way[at] = nullptr;
}

// ---------------------------------------------------------------------------------------
// Graphs and their subgraph trees

struct Node {
  tarq::Subgraph* sg = nullptr;
  int level = 0;                        // 0 for a leaf, up to 3 for a graph's root
  std::vector<int> run;                 // its probe ops, ascending (producers first)
  std::vector<std::vector<int>> reads;  // what each of them reads
  std::vector<int> job_ops;             // its ops and the producers they read
};

struct Round {
  std::vector<Node> nodes;
  // Per graph, the node indices of each level of its tree: the leaves first, the root last.
  std::vector<std::vector<std::vector<int>>> shapes;
  std::vector<int> all;  // every node
};

int slot_of(const tarq::Op* op) { return std::atoi(op->get_name().c_str() + 1); }

// One graph of probe ops over data ops, with the slot of each op.
class GraphMaker {
 public:
  int data() { return add(new_slot(), "data", {}, 0); }
  int probe(const std::vector<int>& producers, int work_us, int split_tasks = 0) {
    return add(new_slot(), "jgr_probe", producers, work_us, split_tasks);
  }
  // A probe op named as `slot`, an op of another graph, over `producers` of this graph: the
  // probe counts both under that slot, as if they were one op.
  int alias(int slot, const std::vector<int>& producers) { return add(slot, "jgr_probe", producers, 0); }

  tarq::Op* op(int slot) const {
    return ops_[static_cast<std::size_t>(std::find(slots_.begin(), slots_.end(), slot) - slots_.begin())];
  }
  tarq::Graph* graph() const { return graph_.get(); }
  tarq::Subgraph* leaf(int slot) const { return graph_.get()->get_leaf_subgraph(op(slot)); }

  // `parent`, a leaf, gets one child per op; then the ops of each part are merged into one
  // child: the parts' children, in order.
  std::vector<tarq::Subgraph*> split(tarq::Subgraph* parent, const std::vector<std::vector<int>>& parts) const {
    parent->create_children();
    std::vector<tarq::Subgraph*> made;
    for (const std::vector<int>& part : parts) {
      std::set<tarq::Subgraph*> leaves;
      for (int slot : part) leaves.insert(leaf(slot));
      made.push_back(parent->merge_children(leaves));
    }
    return made;
  }

  // A node of the subgraph holding `slots` (every op of the subgraph).
  Node node(tarq::Subgraph* sg, std::vector<int> slots) const {
    sg->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
    Node made;
    made.sg = sg;
    std::sort(slots.begin(), slots.end());
    for (int slot : slots) {
      const std::vector<int>& producers = producers_.at(slot);
      if (data_.count(slot) == 0) {
        made.run.push_back(slot);
        made.reads.push_back(producers);
      }
      made.job_ops.push_back(slot);
      made.job_ops.insert(made.job_ops.end(), producers.begin(), producers.end());
    }
    std::sort(made.job_ops.begin(), made.job_ops.end());
    made.job_ops.erase(std::unique(made.job_ops.begin(), made.job_ops.end()), made.job_ops.end());
    return made;
  }

  const std::vector<int>& slots() const { return slots_; }

 private:
  int add(int slot, const char* type, const std::vector<int>& producers, int work_us, int split_tasks = 0) {
    std::vector<tarq::Op*> inputs;
    for (int producer : producers) inputs.push_back(op(producer));
    const std::string name = "s" + std::to_string(slot);
    if (std::strcmp(type, "data") == 0) {
      ops_.push_back(graph_.data(name, {2}));
      data_.insert(slot);
    } else {
      g_probe.ops[slot].work_us.store(work_us);
      g_probe.ops[slot].split_tasks.store(split_tasks);
      ops_.push_back(graph_.op(type, name, inputs, {2}));
    }
    slots_.push_back(slot);
    producers_[slot] = producers;
    return slot;
  }

  TestGraph graph_{"job_groups_random"};
  std::vector<tarq::Op*> ops_;
  std::vector<int> slots_;
  std::map<int, std::vector<int>> producers_;
  std::set<int> data_;
};

// The split of a probe op's sums: none for most, two to four tasks for some.
int split_tasks_of(Rng& rng) { return chance(rng, 25) ? 2 + below(rng, 3) : 0; }

int add_node(Round& round, Node node, int level) {
  node.level = level;
  round.nodes.push_back(std::move(node));
  round.all.push_back(static_cast<int>(round.nodes.size()) - 1);
  return round.all.back();
}

// A tree: the root over two or three branches, each over two twigs of one to three leaves.
// The ops read data ops of their own, or a few shared ones, and, in some rounds, earlier ops
// of any branch.
void add_tree(Round& round, Rng& rng) {
  GraphMaker g;
  const int mode = below(rng, 3);  // 0: no op shares an input; 1: shared data; 2: and crossings
  std::vector<int> shared;
  for (int i = 0; i < 3; ++i) shared.push_back(g.data());
  std::vector<std::vector<std::vector<int>>> branches(static_cast<std::size_t>(2 + below(rng, 2)));
  std::vector<int> made;
  for (auto& branch : branches)
    for (int t = 0; t < 2; ++t) {
      branch.emplace_back();
      for (int l = 1 + below(rng, 3); l > 0; --l) {
        std::vector<int> producers{mode == 0 ? g.data() : any_of(rng, shared)};
        if (mode == 2 && !made.empty() && chance(rng, 35)) producers.push_back(any_of(rng, made));
        made.push_back(g.probe(producers, any_of(rng, std::vector<int>{0, 0, 50, 150}), split_tasks_of(rng)));
        branch.back().push_back(made.back());
      }
    }
  std::vector<std::vector<int>> levels(4);
  std::vector<std::vector<int>> branch_ops;
  for (const auto& branch : branches) {
    branch_ops.emplace_back();
    for (const auto& twig : branch) branch_ops.back().insert(branch_ops.back().end(), twig.begin(), twig.end());
  }
  const std::vector<tarq::Subgraph*> branch_sgs = g.split(g.graph()->get_root_subgraph(), branch_ops);
  for (std::size_t b = 0; b < branches.size(); ++b) {
    levels[2].push_back(add_node(round, g.node(branch_sgs[b], branch_ops[b]), 2));
    const std::vector<tarq::Subgraph*> twig_sgs = g.split(branch_sgs[b], branches[b]);
    for (std::size_t t = 0; t < twig_sgs.size(); ++t) {
      levels[1].push_back(add_node(round, g.node(twig_sgs[t], branches[b][t]), 1));
      twig_sgs[t]->create_children();
      for (int slot : branches[b][t]) levels[0].push_back(add_node(round, g.node(g.leaf(slot), {slot}), 0));
    }
  }
  levels[3].push_back(add_node(round, g.node(g.graph()->get_root_subgraph(), g.slots()), 3));
  round.shapes.push_back(std::move(levels));
}

// A chain of eight ops, each reading the one before: the root over the chain, over two
// halves, over one leaf per op. Each leaf's runner meets the producer it reads.
void add_chain(Round& round, Rng& rng) {
  GraphMaker g;
  std::vector<int> chain;
  int before = g.data();
  for (int i = 0; i < 8; ++i)
    chain.push_back(before = g.probe({before}, any_of(rng, std::vector<int>{0, 50, 150}), split_tasks_of(rng)));
  std::vector<std::vector<int>> levels(4);
  tarq::Subgraph* whole = g.split(g.graph()->get_root_subgraph(), {chain}).front();
  levels[2].push_back(add_node(round, g.node(whole, chain), 2));
  const std::vector<std::vector<int>> halves{{chain.begin(), chain.begin() + 4}, {chain.begin() + 4, chain.end()}};
  const std::vector<tarq::Subgraph*> half_sgs = g.split(whole, halves);
  for (std::size_t h = 0; h < 2; ++h) {
    levels[1].push_back(add_node(round, g.node(half_sgs[h], halves[h]), 1));
    half_sgs[h]->create_children();
    for (int slot : halves[h]) levels[0].push_back(add_node(round, g.node(g.leaf(slot), {slot}), 0));
  }
  levels[3].push_back(add_node(round, g.node(g.graph()->get_root_subgraph(), g.slots()), 3));
  round.shapes.push_back(std::move(levels));
}

const Node& node_at(const Round& round, int index) { return round.nodes[static_cast<std::size_t>(index)]; }

// A random node, the leaves most often: groups then grow by merges of small ones.
const Node& low_node(const Round& round, Rng& rng) {
  const int level = std::min({below(rng, 4), below(rng, 4), below(rng, 4)});
  std::vector<int> found;
  for (int index : round.all)
    if (node_at(round, index).level == level) found.push_back(index);
  return node_at(round, any_of(rng, found));
}

bool has(const std::vector<int>& items, int item) { return std::find(items.begin(), items.end(), item) != items.end(); }

// The nodes whose runners would meet group `group` (or not).
std::vector<int> nodes_meeting(const Round& round, int group, bool meeting) {
  std::vector<int> found;
  for (int index : round.all) {
    const std::vector<int>& ops = node_at(round, index).job_ops;
    if (std::any_of(ops.begin(), ops.end(), [group](int op) { return group_of(op) == group; }) == meeting)
      found.push_back(index);
  }
  return found;
}

// The round the driving thread is in, for children forked from inside a kernel.
constinit std::atomic<const Round*> g_round{nullptr};

// ---------------------------------------------------------------------------------------
// Live runners, shared by the threads of a run (and copied into forked children).

enum Busy : int {
  kFree = 0,
  kInCall = 1,  // a thread is inside a call on the runner, or destroys it
  kHeld = 2,    // a thread started a job it waits for later: no call under way
};

struct Live {
  std::unique_ptr<CPURunner> runner;
  const Node* node = nullptr;
  std::atomic<int> busy{kFree};
  // Set once a job of it was started that stays inside a held probe op, cleared right before
  // the op is let go, both under the runners' lock, which the forking thread holds across a
  // fork: a job under way at any fork meanwhile, also where other threads go on while the
  // fork copies the process (the child may see some of their later writes, not others).
  std::atomic<bool> held_inside{false};
  // Its host buffers (all made before it is published: no later call changes the runner's
  // map of them, which a child may find half changed otherwise), the slots of their producers,
  // and whether what its jobs give can be worked out from what they are given (not where it
  // runs data ops, whose values other runners' jobs left).
  std::vector<wesk::TensorBuffer*> ins, outs;
  std::vector<float*> in_at, out_at;
  std::vector<int> in_slots, out_slots;
  bool checkable = false;
  int group() const { return group_of(node->job_ops.front()); }
};

// What the ops of a node give, by slot.
struct Values {
  static constexpr int kMost = 64;
  int count = 0;
  int slot[kMost];
  std::array<float, 2> value[kMost];
  const std::array<float, 2>* at(int op) const {
    for (int i = 0; i < count; ++i)
      if (slot[i] == op) return &value[i];
    return nullptr;
  }
  void add(int op, const std::array<float, 2>& given) {
    if (count == kMost) {
      std::fprintf(stderr, "job groups random test: a node of more than %d ops\n", kMost);
      std::abort();
    }
    slot[count] = op;
    value[count++] = given;
  }
};

std::array<float, 2> two_at(const float* at) { return {at[0], at[1]}; }

// What each op of `live`'s node gives on the inputs its host buffers hold: false where it
// runs data ops.
bool expected(const Live& live, Values& values) {
  for (std::size_t i = 0; i < live.in_at.size(); ++i) values.add(live.in_slots[i], two_at(live.in_at[i]));
  const Node& node = *live.node;
  for (std::size_t i = 0; i < node.run.size(); ++i) {
    std::array<float, 2> value{1.0f, 1.0f};
    for (int producer : node.reads[i]) {
      const std::array<float, 2>* in = values.at(producer);
      if (in == nullptr) return false;
      value[0] += (*in)[0];
      value[1] += (*in)[1];
    }
    values.add(node.run[i], value);
  }
  return true;
}

// Where a host buffer's two floats are, for as long as its runner lives.
float* floats_of(wesk::TensorBuffer* tb) { return reinterpret_cast<float*>(tb->data({}).first); }

// Readies a runner just built for the test's calls.
void wire(Live& live) {
  CPURunner& runner = *live.runner;
  live.ins = runner.get_inputs();
  live.outs = runner.get_outputs();
  for (wesk::TensorBuffer* tb : live.ins) live.in_at.push_back(floats_of(tb));
  for (wesk::TensorBuffer* tb : live.outs) live.out_at.push_back(floats_of(tb));
  const tarq::Graph* graph = live.node->sg->get_graph();
  for (const tarq::Tensor* t : runner.get_input_tensors()) live.in_slots.push_back(slot_of(graph->get_tensor_producer(t)));
  for (const tarq::Tensor* t : runner.get_output_tensors())
    live.out_slots.push_back(slot_of(graph->get_tensor_producer(t)));
  Values values;
  live.checkable = expected(live, values);
}

// New inputs for `live`'s next job: small whole numbers, so that every sum is exact.
void fill_inputs(Live& live, Rng& rng) {
  for (float* at : live.in_at) {
    at[0] = static_cast<float>(below(rng, 64));
    at[1] = static_cast<float>(below(rng, 64));
  }
}

// Whether the outputs of `live`'s last job are what its inputs gave.
bool outputs_right(const Live& live) {
  Values values;
  if (!live.checkable || !expected(live, values)) return true;
  for (std::size_t i = 0; i < live.out_at.size(); ++i)
    if (two_at(live.out_at[i]) != *values.at(live.out_slots[i])) return false;
  return true;
}

constinit std::mutex g_live_mutex;
std::vector<std::shared_ptr<Live>>& lives() {
  static auto* made = new std::vector<std::shared_ptr<Live>>();
  return *made;
}
// In a forked child: the runners a thread of the parent was calling at the fork.
std::vector<std::shared_ptr<Live>>& in_call_at_fork() {
  static auto* made = new std::vector<std::shared_ptr<Live>>();
  return *made;
}

// In a forked child: whether its end destroys the runners left (from the exit handler), and
// the status it ends with where no check failed.
constinit std::atomic<bool> g_in_child{false};
constinit std::atomic<int> g_exit_status{0};
void destroy_at_exit();

// The model and the runners are whole in a forked child: the forking thread holds their
// locks across the fork.
void lock_for_fork() {
  g_model_mutex.lock();
  g_live_mutex.lock();
}
void unlock_after_fork() {
  g_live_mutex.unlock();
  g_model_mutex.unlock();
}
[[maybe_unused]] const bool g_made_at_load = [] {
  model();
  lives();
  in_call_at_fork();
  shared_counts();
  ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
  // At load: in a child's exit it runs after the objects made since are gone.
  std::atexit(&destroy_at_exit);
  return true;
}();

// A free runner for which `wanted` holds, taken for a call by the calling thread.
template <typename Wanted>
std::shared_ptr<Live> take_free(Rng& rng, Wanted wanted) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  const std::vector<std::shared_ptr<Live>>& all = lives();
  if (all.empty()) return nullptr;
  const std::size_t start = static_cast<std::size_t>(below(rng, all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::shared_ptr<Live>& live = all[(start + i) % all.size()];
    int free = kFree;
    if (wanted(*live) && live->busy.compare_exchange_strong(free, kInCall)) return live;
  }
  return nullptr;
}

template <typename Wanted>
bool any_live(Wanted wanted) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  return std::any_of(lives().begin(), lives().end(), [&](const auto& live) { return wanted(*live); });
}

// As take_free, waiting while every such runner is in another thread's call (none is
// waited for where none exists).
template <typename Wanted>
std::shared_ptr<Live> take_eventually(Rng& rng, Wanted wanted) {
  for (;;) {
    if (std::shared_ptr<Live> live = take_free(rng, wanted)) return live;
    if (!any_live(wanted)) return nullptr;
    pause_us(100);
  }
}

auto anyone = [](const Live&) { return true; };

int live_count() {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  return static_cast<int>(lives().size());
}

void publish(std::shared_ptr<Live> live) {
  live->busy.store(kFree);
  std::lock_guard<std::mutex> lock(g_live_mutex);
  lives().push_back(std::move(live));
}

void unpublish(const std::shared_ptr<Live>& live) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  auto& all = lives();
  all.erase(std::find(all.begin(), all.end(), live));
}

[[noreturn]] void after_the_construction_that_forked(std::shared_ptr<Live> live);

// A runner over `node`, built on the calling thread (null where it failed): the model learns
// of its merges once it is built. Not `wired`: nobody has asked it for its buffers yet (but
// in a child forked inside its construction).
std::shared_ptr<Live> build(const Node& node, int construct_us = 0, bool wired = true) {
  auto live = std::make_shared<Live>();
  live->node = &node;
  live->busy.store(kInCall);
  const std::vector<int> met = start_build(node.job_ops);
  t_building_groups = &met;
  t_construct_us = construct_us;
  try {
    live->runner = std::make_unique<CPURunner>(node.sg, nullptr);
  } catch (const std::exception& e) {
    fault(kFailed, (std::string("a construction failed: ") + e.what()).c_str());
  }
  t_building_groups = nullptr;
  if (!live->runner) {
    build_failed();
    if (t_forked_in_construction) g_exit_status.store(1);
    return nullptr;
  }
  const bool forked_here = std::exchange(t_forked_in_construction, false);
  if (wired || forked_here) wire(*live);
  model_join(node.job_ops);
  if (forked_here) after_the_construction_that_forked(std::move(live));
  return live;
}

void build_and_publish(const Node& node) {
  if (std::shared_ptr<Live> live = build(node)) publish(std::move(live));
}

// Destroys a runner the calling thread took; the model learns of it once it is gone.
void destroy(const std::shared_ptr<Live>& live) {
  const int at = start_destroy(live->node);
  live->runner.reset();
  model_leave(live->node->job_ops, at);
}

void destroy_one(Rng& rng) {
  step("destroying a runner");
  if (std::shared_ptr<Live> live = take_free(rng, anyone)) {
    unpublish(live);
    destroy(live);
  }
}

// Destroys every runner, each once no other thread is in a call on it.
void destroy_every_live(Rng& rng) {
  std::vector<std::shared_ptr<Live>> all;
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    all.swap(lives());
  }
  std::shuffle(all.begin(), all.end(), rng);
  for (const std::shared_ptr<Live>& live : all) {
    step("destroying every runner");
    while (true) {
      int free = kFree;
      if (live->busy.compare_exchange_strong(free, kInCall)) break;
      pause_us(100);
    }
    destroy(live);
  }
}

int run_live_job(Live& live) { return live.runner->wait(live.runner->execute_async(live.ins, live.outs).first, 0); }

// Where a fork of a job is asked: `live`'s next job brings its mark, if it has an input: a
// value no other input has (they are 0 to 63), new for each fork.
void claim_the_job_fork(Live& live) {
  if (live.ins.empty()) return;
  if (int armed = kArmed; !g_job_fork.state.compare_exchange_strong(armed, kClaiming)) return;
  const float mark = -static_cast<float>((1 << 20) + g_job_fork.marks.fetch_add(1));
  g_job_fork.live.store(&live);
  g_job_fork.mark.store(mark);
  live.in_at[0][0] = mark;
  g_job_fork.state.store(kClaimed);
}

// A job of `live` (taken by the caller) on new inputs: it succeeds, with the outputs they
// give.
void checked_job(Live& live, Rng& rng) {
  fill_inputs(live, rng);
  claim_the_job_fork(live);
  if (run_live_job(live) != 0)
    fault(kFailed, "a job failed");
  else if (!outputs_right(live))
    fault(kWrongOutput, "a job's outputs are not what its inputs give");
  if (g_job_fork.live.load() == &live) {
    if (int claimed = kClaimed; g_job_fork.state.compare_exchange_strong(claimed, kNoJobFork))
      fault(kFailed, "a job brought the mark of a fork and no kernel forked");
  }
}

void job_of(const std::shared_ptr<Live>& live, Rng& rng) {
  checked_job(*live, rng);
  live->busy.store(kFree);
}

// What a thread asking a runner for its buffers gets: the inputs, the outputs.
using Buffers = std::pair<std::vector<wesk::TensorBuffer*>, std::vector<wesk::TensorBuffer*>>;
using Asking = std::function<Buffers(CPURunner& runner, int asker, bool outputs_first)>;

Buffers ask_the_runner(CPURunner& runner, int, bool outputs_first) {
  Buffers got;
  if (outputs_first) got.second = runner.get_outputs();
  got.first = runner.get_inputs();
  if (!outputs_first) got.second = runner.get_outputs();
  return got;
}

// Two or three threads ask a runner just built (taken by the caller, asked by nobody yet) for
// its buffers at once, then each starts a job with what it got, at once, as a host's threads
// that share a runner do: all get the buffers the runner keeps, every job succeeds and the
// outputs are what the inputs give (what the buffers held when they were made: no thread
// writes them meanwhile). Then the runner is ready for the test's calls. The threads compare
// what they got before their jobs start: a job given a buffer the runner no longer keeps
// would read freed memory. `asking` gives each thread what it asks for (the runner's own,
// but in the forced fault).
void asked_at_once(Live& live, Rng& rng, const Asking& asking = ask_the_runner) {
  const int askers = 2 + below(rng, 2);
  std::vector<Buffers> got(static_cast<std::size_t>(askers));
  std::vector<int> status(static_cast<std::size_t>(askers), 0);
  std::atomic<int> arrived{0}, asked{0};
  auto all_at = [askers](const std::atomic<int>& count) {
    while (count.load() < askers) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < askers; ++t)
    threads.emplace_back([&, t, outputs_first = chance(rng, 50)] {
      // The threads start one by one: all ask once they are all there.
      arrived.fetch_add(1);
      all_at(arrived);
      CPURunner& runner = *live.runner;
      Buffers& mine = got[static_cast<std::size_t>(t)];
      mine = asking(runner, t, outputs_first);
      asked.fetch_add(1);
      all_at(asked);
      if (std::all_of(got.begin(), got.end(), [&mine](const Buffers& theirs) { return theirs == mine; }))
        status[static_cast<std::size_t>(t)] = runner.wait(runner.execute_async(mine.first, mine.second).first, 0);
    });
  for (std::thread& t : threads) t.join();
  wire(live);
  for (const Buffers& mine : got)
    if (mine.first != live.ins || mine.second != live.outs) {
      fault(kOtherBuffers, "threads asking a fresh runner for its buffers at once got other ones than it keeps");
      return;
    }
  if (std::any_of(status.begin(), status.end(), [](int s) { return s != 0; }))
    fault(kFailed, "a job started with the buffers asked for at once failed");
  else if (!outputs_right(live))
    fault(kWrongOutput, "the outputs of jobs started with the buffers asked for at once are not what the inputs give");
}

// A runner over `node` built and asked for its buffers by threads at once, then published.
void build_asked_at_once(const Node& node, Rng& rng, int construct_us = 0) {
  step("threads asking a fresh runner for its buffers at once");
  std::shared_ptr<Live> live = build(node, construct_us, false);
  if (!live) return;
  asked_at_once(*live, rng);
  publish(std::move(live));
}

// A job of `live` (taken by the caller) that stays inside one of its probe ops until
// released; some job of the op's group is inside it on return.
struct Held {
  std::shared_ptr<Live> live;
  int slot = -1;
  std::uint32_t job = 0;
  bool let_go = false;
};

// `slot` (one of the node's probe ops, or any where -1) held, for jobs over `only` alone
// where it is set.
Held hold(std::shared_ptr<Live> live, Rng& rng, int slot = -1, const tarq::Op* only = nullptr) {
  Held held{std::move(live), slot, 0, false};
  if (held.slot < 0) held.slot = any_of(rng, held.live->node->run);
  OpProbe& op = g_probe.ops[held.slot];
  op.held_op.store(only);
  op.held.fetch_add(1);
  fill_inputs(*held.live, rng);
  held.job = held.live->runner->execute_async(held.live->ins, held.live->outs).first;
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    held.live->held_inside.store(true);
  }
  held.live->busy.store(kHeld);
  step("waiting for a held job to be inside its op");
  while (op.waiting.load() == 0) pause_us(50);
  return held;
}

void let_go(Held& held) {
  if (std::exchange(held.let_go, true)) return;
  std::lock_guard<std::mutex> lock(g_live_mutex);
  held.live->held_inside.store(false);
  g_probe.ops[held.slot].held.fetch_sub(1);
}

// Lets the held job end and waits for it: right, and its runner free again (or still taken
// by the caller, with `keep`).
void release(Held& held, bool keep = false) {
  let_go(held);
  step("waiting for the end of a job that was held");
  held.live->busy.store(kInCall);
  if (held.live->runner->wait(held.job, 0) != 0)
    fault(kFailed, "a held job failed");
  else if (!outputs_right(*held.live))
    fault(kWrongOutput, "a held job's outputs are not what its inputs give");
  g_probe.ops[held.slot].held_op.store(nullptr);
  if (!keep) held.live->busy.store(kFree);
}

// Runs `body` on a thread of its own while `held` is held: where it has not ended within the
// bound, the check fails and the held job is let go, so that it ends.
void ends_while_held(Held& held, Check check, const char* what, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread doing([&] {
    body();
    done.store(true);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stuck_bound_ms.load());
  while (!done.load() && std::chrono::steady_clock::now() < give_up) pause_us(200);
  if (!done.load()) {
    fault(check, what, group_of(held.slot));
    let_go(held);
  }
  doing.join();
}

// While a job of one group is held, a runner of another group runs a job: it must end.
// `alone`: no other thread of the process takes runners (a forked child's), so a runner in
// a call now is one a thread of the parent was in at the fork, never free again.
void other_group_runs(Held& held, Rng& rng, bool alone) {
  const int group = group_of(held.slot);
  auto other_group = [group](const Live& l) { return l.group() != group; };
  std::shared_ptr<Live> other = alone ? take_free(rng, other_group) : take_eventually(rng, other_group);
  if (!other) return;
  step("a job of a runner of another group than a held job's", 2 * brelan_test::kHangGuard);
  Rng job_rng(rng());
  ends_while_held(held, kOtherGroupWaits, "a job of another group waited for a held job",
                  [&] { job_of(other, job_rng); });
}

// While a job of one group is held, a runner is built over a node that meets other groups
// alone: it must be built.
void other_group_builds(Held& held, const Round& round, Rng& rng) {
  const std::vector<int> apart = nodes_meeting(round, group_of(held.slot), false);
  if (apart.empty()) return;
  const Node& over = node_at(round, any_of(rng, apart));
  step("a construction over other groups than a held job's", 2 * brelan_test::kHangGuard);
  std::shared_ptr<Live> built;
  ends_while_held(held, kOtherBuildWaits, "a construction over other groups waited for a held job",
                  [&] { built = build(over); });
  if (built) publish(std::move(built));
}

// Jobs started and not yet waited for.
using Started = std::vector<std::pair<std::shared_ptr<Live>, std::uint32_t>>;

void start_job(std::shared_ptr<Live> live, Rng& rng, Started& started) {
  fill_inputs(*live, rng);
  const std::uint32_t job = live->runner->execute_async(live->ins, live->outs).first;
  live->busy.store(kHeld);
  started.emplace_back(std::move(live), job);
}

// Starts a job of every free runner `wanted` picks (at most `most`): each waits its turn.
template <typename Wanted>
void start_jobs(Rng& rng, Started& started, Wanted wanted, int most) {
  for (int i = 0; i < most; ++i) {
    std::shared_ptr<Live> live = take_free(rng, wanted);
    if (!live) return;
    start_job(std::move(live), rng, started);
  }
}

void wait_jobs(Started& started) {
  step("the end of jobs started while a job was held");
  for (auto& [live, job] : started) {
    live->busy.store(kInCall);
    if (live->runner->wait(job, 0) != 0)
      fault(kFailed, "a job started while a job was held failed");
    else if (!outputs_right(*live))
      fault(kWrongOutput, "the outputs of a job started while a job was held are not what its inputs give");
    live->busy.store(kFree);
  }
  started.clear();
}

// A job of `live` (taken) held while jobs of other free runners of its group are started:
// none may come inside before it is let go.
void held_turns(std::shared_ptr<Live> live, Rng& rng) {
  Held held = hold(std::move(live), rng);
  const int group = group_of(held.slot);
  Started started;
  step("starting jobs of a held job's group");
  start_jobs(rng, started, [&](const Live& l) { return &l != held.live.get() && l.group() == group; }, 64);
  pause_us(300);
  release(held);
  wait_jobs(started);
}

// Runners over a shared op take turns: `live` (taken, and so left) and a new runner over one
// of its ops, and an old one over that op where there is one: their jobs started while one
// of `live` is held do not come inside before it is let go, and the jobs of the two over the
// op, from two threads at once, each on inputs of its own, give what their inputs give.
void turns_with_a_new_runner(const std::shared_ptr<Live>& live, const Round& round, Rng& rng) {
  const int op = any_of(rng, live->node->run);
  std::vector<int> over;
  for (int index : round.all)
    if (has(node_at(round, index).run, op)) over.push_back(index);
  step("a new runner over an op of a runner");
  std::shared_ptr<Live> fresh = build(node_at(round, any_of(rng, over)));
  if (!fresh) return;
  Held held = hold(live, rng);
  Started started;
  step("starting jobs of a new and an old runner over a held job's op");
  start_job(fresh, rng, started);
  start_jobs(
      rng, started, [&](const Live& l) { return &l != live.get() && has(l.node->job_ops, op); }, 1);
  pause_us(300);
  release(held, true);
  wait_jobs(started);
  step("jobs of two runners over one op at once");
  std::thread beside([&fresh, seed = rng()] {
    Rng beside_rng(seed);
    for (int i = 0; i < 4; ++i) checked_job(*fresh, beside_rng);
  });
  for (int i = 0; i < 4; ++i) checked_job(*live, rng);
  beside.join();
  publish(std::move(fresh));
}

// After a fork inside a kernel of `live`'s construction or job, in the child (`alone`) or in
// the parent: runners over its ops take turns, and, where the model is exact, runners of
// other groups run and are built while a job of it is held. `live` stays taken.
void after_a_kernel_forked(const std::shared_ptr<Live>& live, const Round& round, Rng& rng, bool alone) {
  turns_with_a_new_runner(live, round, rng);
  if (!g_exact.load() || !no_fault()) return;
  Held held = hold(live, rng);
  other_group_runs(held, rng, alone);
  other_group_builds(held, round, rng);
  release(held, true);
}

// ---------------------------------------------------------------------------------------
// Threads that run jobs of random runners without a pause.

class JobThreads {
 public:
  JobThreads(int count, std::uint64_t seed) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, seed, i] { serve(Rng(seed + 7919u * (i + 1))); });
  }
  ~JobThreads() { stop(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  void stop() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  // Until resume(), no thread starts a call on a runner; on return none is in one.
  void quiet() {
    quiet_.store(true);
    while (working_.load() != 0) pause_us(100);
  }
  void resume() { quiet_.store(false); }

 private:
  void serve(Rng rng) {
    while (!stop_.load()) {
      working_.fetch_add(1);
      std::shared_ptr<Live> live;
      if (!quiet_.load()) live = take_free(rng, anyone);
      if (live) job_of(live, rng);
      working_.fetch_sub(1);
      if (!live) pause_us(200);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> quiet_{false};
  std::atomic<int> working_{0};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------
// Lingering: a builder thread stopped for a moment at random points, also between two steps
// of a construction that would otherwise follow each other within a microsecond, while the
// other builders go on (as a preempted thread of a busy machine would be).

thread_local std::uint32_t t_linger_state = 0;

void linger(int) {
  const int saved = errno;
  std::uint32_t x = t_linger_state != 0 ? t_linger_state : 2463534242u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  t_linger_state = x;
  const timespec pause{0, static_cast<long>(5'000 + x % 30'000)};
  ::nanosleep(&pause, nullptr);
  errno = saved;
}

[[maybe_unused]] const bool g_linger_installed = [] {
  struct sigaction action {};
  action.sa_handler = &linger;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, nullptr);
  return true;
}();

// Signals random threads of `threads` to linger, every few tens of microseconds, until it
// goes (before the threads are joined).
class Lingering {
 public:
  Lingering(std::vector<std::thread>& threads, std::uint64_t seed, int every_us)
      : thread_([this, &threads, seed, every_us] {
          // Sleeps of a few microseconds, not the default slack's fifty.
          ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
          Rng rng(seed);
          while (!stop_.load()) {
            ::pthread_kill(threads[static_cast<std::size_t>(below(rng, threads.size()))].native_handle(), SIGUSR2);
            pause_us(1 + below(rng, static_cast<std::size_t>(2 * every_us)));
          }
        }) {}
  ~Lingering() {
    stop_.store(true);
    thread_.join();
  }
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Forked children

void say_hung(int) {
  const char* what = g_step.load();
  const char* parts[] = {"hung in a forked child (", g_child_tag, "): ", what, "\n"};
  for (const char* part : parts) {
    const ssize_t written = ::write(1, part, std::strlen(part));
    (void)written;
  }
  ::signal(SIGALRM, SIG_DFL);
  ::raise(SIGALRM);
}

// The first steps of a forked child, on the thread that forked: the parent's other threads
// are not here, nor their calls, holds and jobs (the runners they were calling are noted,
// and stay taken for the child's first steps), nor what they were inside of (but for the
// groups the forking thread is inside of, whose kernel goes on here). The model here is
// exact only where they built and destroyed nothing at the fork.
void become_child(int generation, std::uint64_t seed) {
  // The parent's lines still in the buffer are the parent's to write.
  ::__fpurge(stdout);
  {
    std::lock_guard<std::mutex> lock(g_model_mutex);
    Model& m = model();
    if (m.builds_under_way != t_own_builds) g_exact.store(false);
    m.builds_under_way = t_own_builds;
    for (const Node*& node : m.destroys_under_way)
      if (node != nullptr) {
        g_exact.store(false);
        leave_locked(node->job_ops);
        node = nullptr;
      }
    for (int slot = 0; slot < m.used; ++slot) {
      g_probe.ops[slot].held.store(0);
      g_probe.ops[slot].held_op.store(nullptr);
      g_probe.ops[slot].waiting.store(0);
    }
    for (int group = 0; group < m.next_group; ++group) g_probe.inside[group].store(0);
  }
  for (int i = 0; i < t_entered_count; ++i) g_probe.inside[t_entered[i]].fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    in_call_at_fork().clear();
    // Taken until the child's first steps ran a job of each.
    for (const std::shared_ptr<Live>& live : lives())
      if (live->busy.exchange(kInCall) != kFree)
        in_call_at_fork().push_back(live);
      else
        live->busy.store(kFree);
  }
  g_faults.store(0);
  g_fired.store(0);
  g_construction_fork.store(-1);
  g_job_fork.state.store(kNoJobFork);
  g_split_fork.state.store(kNoJobFork);
  g_kernel_child_count.store(0);
  std::snprintf(g_child_tag, sizeof g_child_tag, "generation %d, seed %llu", generation,
                static_cast<unsigned long long>(seed));
  g_in_child.store(true);
  // A job the parent had under way fails here with a line of the log.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
  ::signal(SIGALRM, &say_hung);
  ::alarm(static_cast<unsigned>(brelan_test::kHangGuard.count()));
}

// Registered at load, so that it runs late in a child's exit (after what was made since is
// gone): the runners left are destroyed there, and the child ends with its status.
void destroy_at_exit() {
  if (!g_in_child.load()) return;
  // A fault seen already is told first: a destruction after it may hang.
  auto tell = [] {
    shared_counts().fired_in_children.fetch_or(g_fired.load());
    // Not through stdout's buffer.
    ::dprintf(1, "job groups random test: %s\n", g_first_fault);
  };
  const bool told = !no_fault();
  if (told) tell();
  step("destroying the runners left, from an exit handler");
  Rng rng(g_seed.load());
  destroy_every_live(rng);
  int status = g_exit_status.load();
  if (!no_fault()) {
    if (!told) tell();
    if (status == 0) status = 1;
  }
  ::_exit(status);
}

[[noreturn]] void finish_child(int status) {
  g_exit_status.store(status);
  std::exit(status);
}

// In a child: the parent's runners that a thread of the parent was calling at the fork
// (starting, waiting for or holding a job, or between) and a few others each run a job on
// new inputs, right, after a wait for a job held at the fork, which fails here (its thread
// is the parent's); half are destroyed here, the others from the exit handler.
void parents_runners(Rng& rng) {
  std::vector<std::shared_ptr<Live>> picked;
  picked.swap(in_call_at_fork());
  for (int i = 0; i < 3; ++i)
    if (std::shared_ptr<Live> live = take_free(rng, anyone)) picked.push_back(std::move(live));
  for (const std::shared_ptr<Live>& live : picked) {
    if (live->held_inside.exchange(false)) {
      step("waiting for a job held at the fork");
      if (live->runner->wait(0, 0) != -1) fault(kFailed, "the wait for a job held at the fork did not fail");
    }
    step("a job of a runner of the parent");
    checked_job(*live, rng);
    if (chance(rng, 50)) {
      unpublish(live);
      destroy(live);
    } else {
      live->busy.store(kFree);
    }
  }
}

[[noreturn]] void child_life(int generation, std::uint64_t seed, const Round* round);

// In a child forked from inside a kernel: the jobs it started while the construction or job
// of that kernel was still under way here, over the groups it holds.
Started& started_in_child() {
  static auto* made = new Started();
  return *made;
}
[[maybe_unused]] const bool g_started_made_at_load = (started_in_child(), true);

// Jobs of runners of `groups`, which the calling thread's construction or job holds, are
// started, and given a moment to come inside, where they could (the probe would count them
// with it): only how surely that shows depends on the moment.
void start_jobs_in_child(const std::vector<int>& groups) {
  Rng rng(g_fork_seed.load());
  start_jobs(rng, started_in_child(), [&groups](const Live& l) { return has(groups, l.group()); }, 8);
  pause_us(2000);
}

// What a child does after its first steps: it builds runners over random nodes, runs and
// holds jobs, destroys runners (also the parent's) and forks the next generation, down to
// the third; every check of the parent holds here too.
void child_steps(int generation, Rng& rng, const Round& round) {
  parents_runners(rng);
  constexpr int kSteps = 10;
  const int fork_at = generation < 3 ? below(rng, kSteps) : -1;
  for (int i = 0; i < kSteps && no_fault(); ++i) {
    if (i == fork_at) {
      step("forking the next generation");
      const std::uint64_t next = rng();
      brelan_test::ForkedChildren children;
      // The next generation's own alarm bounds this wait.
      ::alarm(0);
      children.run([&] {
        child_life(generation + 1, next, &round);
        return 0;
      });
      ::alarm(static_cast<unsigned>(brelan_test::kHangGuard.count()));
      if (children.hung != 0 || children.wrong != 0) fault(kFailed, "the next generation failed or hung");
      continue;
    }
    switch (below(rng, 4)) {
      case 0:
        step("building a runner");
        if (chance(rng, 15))
          build_asked_at_once(low_node(round, rng), rng);
        else
          build_and_publish(node_at(round, any_of(rng, round.all)));
        break;
      case 1:
        destroy_one(rng);
        break;
      case 2:
        step("a job");
        if (std::shared_ptr<Live> live = take_free(rng, anyone)) job_of(live, rng);
        break;
      default:
        if (g_exact.load()) {
          if (std::shared_ptr<Live> live = take_free(rng, anyone)) {
            Held held = hold(std::move(live), rng);
            other_group_runs(held, rng, true);
            if (chance(rng, 50)) other_group_builds(held, round, rng);
            release(held);
          }
        }
        break;
    }
  }
}

// A child forked by a thread of the test between its calls.
void child_life(int generation, std::uint64_t seed, const Round* round) {
  become_child(generation, seed);
  Rng rng(seed);
  child_steps(generation, rng, *round);
  finish_child(0);
}

// In a child forked from inside a kernel's constructor, once the construction committed
// here: the runner built is whole and takes turns with the others.
void after_the_construction_that_forked(std::shared_ptr<Live> live) {
  Rng rng(g_fork_seed.load());
  const Round& round = *g_round.load();
  step("the runner whose kernel constructor forked, in the child");
  wait_jobs(started_in_child());
  after_a_kernel_forked(live, round, rng, true);
  publish(std::move(live));
  child_steps(1, rng, round);
  finish_child(0);
}

// In a child: the runner `forked` (whose caller was a thread of the parent, so it is among
// those taken for the child's first steps) out of those, or null.
std::shared_ptr<Live> take_from_in_call(const Live* forked) {
  std::vector<std::shared_ptr<Live>>& in_call = in_call_at_fork();
  const auto at = std::find_if(in_call.begin(), in_call.end(), [forked](const auto& l) { return l.get() == forked; });
  if (at == in_call.end()) return nullptr;
  std::shared_ptr<Live> live = *at;
  in_call.erase(at);
  return live;
}

// In a child forked from inside a kernel's job over `slot`, on the forking thread (the job's,
// which goes on with the job here, held inside the op until a thread of the child's own has
// started jobs of its group, which wait for it): that thread waits for the job, which ends
// here with the outputs its inputs give, and checks that the runner takes turns with the
// others.
void check_the_forked_job_in_child(Live* forked, int slot) {
  g_probe.ops[slot].held.fetch_add(1);
  std::thread([forked, slot] {
    t_drives = true;
    Rng rng(g_fork_seed.load());
    const Round& round = *g_round.load();
    step("the job that forked, in the child");
    std::shared_ptr<Live> live = take_from_in_call(forked);
    if (!live) {
      fault(kFailed, "the runner whose job forked is not among the child's");
      finish_child(1);
    }
    start_jobs_in_child({group_of(slot)});
    g_probe.ops[slot].held.fetch_sub(1);
    if (live->runner->wait(0, 0) != 0)
      fault(kFailed, "the job that forked did not end well in the child");
    else if (!outputs_right(*live))
      fault(kWrongOutput, "the outputs of the job that forked are not what its inputs give, in the child");
    wait_jobs(started_in_child());
    if (no_fault()) after_a_kernel_forked(live, round, rng, true);
    live->busy.store(kFree);
    child_steps(1, rng, round);
    finish_child(0);
  }).detach();
}

// ---------------------------------------------------------------------------------------
// Forks from split tasks

// The end of a child forked from a split task: a child's random steps (not in a forced
// fault's child), and no task of a split whose splitting thread is not here ran here.
[[noreturn]] void carry_on_as_child(Rng& rng) {
  if (!g_split_fork.forced.load() && no_fault()) child_steps(1, rng, *g_round.load());
  check_no_foreign_tasks();
  finish_child(0);
}

// A forced fault's child tells its faults through the shared counts alone.
void quiet_if_forced() {
  if (!g_split_fork.forced.load()) return;
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
}

// In a child forked from task 0 of the split of `forked`'s job, on the job's thread, on a
// thread of its own (the forking thread goes on with the job): the job ends as its tasks
// stood at the fork, failed where the others were under way on the pool's threads (`cut`:
// the child has not those threads), whole where no thread had taken them (the job's thread
// runs them here), and a wait for it returns that. A new runner over its ops builds and
// runs right, and so does the runner's next job.
void after_a_split_fork_on_the_jobs_thread(const Live* forked, bool cut) {
  t_drives = true;
  quiet_if_forced();
  Rng rng(g_fork_seed.load());
  step("the job whose split forked on the job's thread, in the child");
  std::shared_ptr<Live> live = take_from_in_call(forked);
  if (!live) {
    fault(kFailed, "the runner whose job's split forked is not among the child's");
    finish_child(1);
  }
  const int status = live->runner->wait(0, 0);
  if (status != (cut ? -1 : 0))
    fault(kForkedSplitEnd, cut ? "a job whose split's other tasks were under way on the pool's threads at the fork did "
                                 "not fail in the child"
                               : "a job whose split's other tasks no thread had taken at the fork did not end well in "
                                 "the child");
  else if (status == 0 && !outputs_right(*live))
    fault(kWrongOutput, "the outputs of a job whose split forked are not what its inputs give, in the child");
  step("a new runner over the ops of a job whose split forked, in the child");
  if (std::shared_ptr<Live> fresh = build(*live->node)) {
    checked_job(*fresh, rng);
    publish(std::move(fresh));
  }
  step("the next job of a runner whose job's split forked, in the child");
  checked_job(*live, rng);
  live->busy.store(kFree);
  carry_on_as_child(rng);
}

// In a child forked from a task of the split of `forked`'s job on a pool thread, on a thread
// of its own (the forking thread's work here ends with its task): no task of the parent's
// splits runs here, the job's or another thread's; a wait for the job, whose thread is not
// here, fails; a split of the child's runs every task, on a pool of its own, and the
// runner's next job is right.
void after_a_split_fork_on_a_pool_thread(const Live* forked) {
  t_drives = true;
  quiet_if_forced();
  Rng rng(g_fork_seed.load());
  step("a child forked from a split task on a pool thread");
  // A moment for the forking thread to come back from its task and go wrong, if it does.
  let_it_reach_its_wait();
  check_no_foreign_tasks();
  std::shared_ptr<Live> live = take_from_in_call(forked);
  if (!live) {
    fault(kFailed, "the runner whose job's split forked is not among the child's");
    finish_child(1);
  }
  step("waiting for a job whose split forked on a pool thread, in the child");
  if (live->runner->wait(0, 0) != -1)
    fault(kForkedSplitEnd,
          "the wait for a job under way on a thread of the parent at the fork did not fail in the child");
  step("a split of the child's own");
  std::atomic<int> ran{0};
  SplitOwner owner;
  wesk::cpu::run_task_list(8, [&](std::int64_t) {
    task_starts(owner);
    ran.fetch_add(1);
  });
  if (ran.load() != 8) fault(kFailed, "a split of the child's own did not run its eight tasks");
  step("the next job of a runner whose job's split forked, in the child");
  checked_job(*live, rng);
  live->busy.store(kFree);
  carry_on_as_child(rng);
}

// Forks from a task of the split fork's split: the child goes on on a thread of its own.
void fork_from_task(SplitOwner& owner, bool on_the_jobs_thread) {
  SplitFork& f = g_split_fork;
  const Live* live = f.live.load();
  const bool cut = f.expect_cut.load();
  if (!fork_here()) {
    f.forked.store(true);
    return;
  }
  if (on_the_jobs_thread) {
    // The splitting thread goes on here: the split is this process's now.
    owner.pid.store(::getpid());
    std::thread([live, cut] { after_a_split_fork_on_the_jobs_thread(live, cut); }).detach();
  } else {
    std::thread([live] { after_a_split_fork_on_a_pool_thread(live); }).detach();
  }
}

// Where and when the tasks of the split fork's split fork, in the process the shape is made
// in (in a child they only work).
bool split_fork_task(std::int64_t task, SplitOwner& owner) {
  SplitFork& f = g_split_fork;
  if (::getpid() != f.parent.load()) return true;
  auto until_forked = [&] {
    if (!brelan_test::eventually([&] { return f.forked.load(); }))
      fault(kFailed, "a split task waited for a fork that never came");
  };
  switch (f.shape.load()) {
    case kTasksUnderWay:
      if (task != 0) {
        f.inside.fetch_add(1);
        until_forked();
        return true;
      }
      if (!brelan_test::eventually([&] { return f.inside.load() == 3; }))
        fault(kFailed, "the pool's threads did not take a split's other tasks");
      fork_from_task(owner, true);
      return true;
    case kTasksNotTaken:
      if (task == 0) fork_from_task(owner, true);
      return true;
    default:
      if (task == 0) {
        until_forked();
        return true;
      }
      if (f.forker.exchange(true)) return true;
      if (!brelan_test::eventually([&] { return f.other_open.load(); }))
        fault(kFailed, "another thread's split did not open");
      fork_from_task(owner, false);
      return ::getpid() == f.parent.load();
  }
}

// A runner built taken by the caller is published as it is.
void publish_taken(const std::shared_ptr<Live>& live) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  lives().push_back(live);
}

// A job of `live` (taken and published, over one probe op: its outputs follow from its
// inputs) whose split forks as `shape` says, on new inputs; the child takes the job for cut
// where `expect_cut`. In the parent the job ends whole; the child is counted with those
// forked from inside kernels.
void split_fork(Live& live, SplitShape shape, bool expect_cut, Rng& rng) {
  SplitFork& f = g_split_fork;
  f.shape.store(shape);
  f.expect_cut.store(expect_cut);
  f.parent.store(::getpid());
  f.inside.store(0);
  f.forker.store(false);
  f.forked.store(false);
  f.other_open.store(false);
  f.live.store(&live);
  // Where no task is to be taken: the pool's three threads held in another thread's split
  // until the fork. Where a pool thread forks: once its task is under way, another thread's
  // split of eight tasks, each held until the fork.
  std::atomic<int> busy{0};
  std::thread holder;
  if (shape == kOnAPoolThread) {
    holder = std::thread([&] {
      brelan_test::eventually([&] { return f.forker.load(); });
      SplitOwner owner;
      wesk::cpu::run_task_list(8, [&](std::int64_t task) {
        task_starts(owner);
        // Task 0 runs once the split is offered to the pool.
        if (task == 0) f.other_open.store(true);
        brelan_test::eventually([&] { return f.forked.load(); });
      });
    });
  } else if (shape == kTasksNotTaken) {
    holder = std::thread([&busy] {
      SplitOwner owner;
      wesk::cpu::run_task_list(4, [&](std::int64_t task) {
        task_starts(owner);
        if (task == 0) {
          brelan_test::eventually([&busy] { return busy.load() == 3; });
          return;
        }
        busy.fetch_add(1);
        brelan_test::eventually([&] { return f.forked.load(); });
      });
    });
    step("the pool's threads held busy in another thread's split", 2 * brelan_test::kHangGuard);
    if (!brelan_test::eventually([&busy] { return busy.load() == 3; }))
      fault(kFailed, "the pool's threads did not all take another thread's split");
  }
  fill_inputs(live, rng);
  const float mark = -static_cast<float>((1 << 21) + f.marks.fetch_add(1));
  f.mark.store(mark);
  live.in_at[0][0] = mark;
  f.state.store(kClaimed);
  step(shape == kTasksUnderWay   ? "a job whose split forks on its thread, the other tasks under way"
       : shape == kTasksNotTaken ? "a job whose split forks on its thread, the other tasks not taken"
                                 : "a job whose split forks on a pool thread",
       2 * brelan_test::kHangGuard);
  const int status = run_live_job(live);
  if (f.state.exchange(kNoJobFork) != kForked)
    fault(kFailed, "a job brought the mark of a split fork and no kernel took it");
  // Whatever happened, nothing waits for the fork any more.
  f.forker.store(true);
  f.forked.store(true);
  if (status != 0)
    fault(kFailed, "a job whose split forked failed");
  else if (!outputs_right(live))
    fault(kWrongOutput, "the outputs of a job whose split forked are not what its inputs give");
  if (holder.joinable()) holder.join();
}

// Another thread's splits, open in the pool one after another until `stop`: 2 to 16 tasks of
// a few tens of microseconds each, every one run.
void splits_until(const std::atomic<bool>& stop, std::uint64_t seed) {
  Rng rng(seed);
  while (!stop.load() && no_fault()) {
    const int count = 2 + below(rng, 15);
    std::atomic<int> ran{0};
    SplitOwner owner;
    wesk::cpu::run_task_list(count, [&](std::int64_t) {
      task_starts(owner);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
      while (std::chrono::steady_clock::now() < until) {
      }
      ran.fetch_add(1);
    });
    if (ran.load() != count) fault(kFailed, "a split did not run its tasks");
  }
}

bool splits_its_sums(const Live& live) {
  const std::vector<int>& run = live.node->run;
  return std::any_of(run.begin(), run.end(), [](int op) { return g_probe.ops[op].split_tasks.load() >= 2; });
}

// Jobs of runners whose probe ops split their sums, one after another until `stop`.
void split_jobs_until(const std::atomic<bool>& stop, std::uint64_t seed) {
  Rng rng(seed);
  while (!stop.load() && no_fault()) {
    if (std::shared_ptr<Live> live = take_free(rng, splits_its_sums))
      job_of(live, rng);
    else
      pause_us(200);
  }
}

// ---------------------------------------------------------------------------------------
// The driving thread

// How much of each a run does: per round, serial steps before and after its phases of
// racing merges, of concurrent builds (each from a round without runners) and of calls
// beside a thread that builds, destroys and holds (at whose moments children are forked).
struct Plan {
  int rounds = 0;
  int serial_steps = 0;
  int racing_merges = 0;
  int concurrent_phases = 0;
  int builders = 0;
  int builds_each = 0;
  int steps_among_calls = 0;
  bool forks = false;
};

class Driver {
 public:
  Driver(const Plan& plan, std::uint64_t seed) : plan_(plan), rng_(seed), jobs_(4, seed) {}

  void run() {
    for (int r = 0; r < plan_.rounds && no_fault(); ++r) {
      step("making a round's graphs");
      rounds_.emplace_back();
      Round& round = rounds_.back();
      add_tree(round, rng_);
      add_chain(round, rng_);
      g_round.store(&round);
      for (std::size_t shape = 0; shape < round.shapes.size() && no_fault(); ++shape) level_by_level(round, shape);
      // Merges two levels deep and more, with jobs running on other threads.
      fork_child(round, false);
      for (int i = 0; i < plan_.serial_steps && no_fault(); ++i) serial_step(round);
      for (int k = 0; k < plan_.racing_merges && no_fault(); ++k) racing_merges(round);
      for (int k = 0; k < plan_.concurrent_phases && no_fault(); ++k) {
        concurrent_builds(round);
        for (int i = 0; i < 3 && no_fault(); ++i) held_step(round);
      }
      if (no_fault()) among_calls(round);
      if (no_fault()) forks_inside_kernels(round);
      if (no_fault()) forks_from_split_tasks(round);
      for (int i = 0; i < plan_.serial_steps && no_fault(); ++i) serial_step(round);
      destroy_all();
      count_kernel_children();
    }
    step("stopping the job threads");
    jobs_.stop();
    destroy_all();
    step("waiting for the forked children", 2 * brelan_test::kHangGuard);
    children_.wait_all();
  }

  const brelan_test::ForkedChildren& children() const { return children_; }

 private:
  const Node& node(const Round& round, int index) const { return node_at(round, index); }

  // Runners over the leaves (in a random order), then over each level above them, up to
  // the root; then a job of a leaf's runner and a new runner over a leaf.
  void level_by_level(Round& round, std::size_t shape) {
    std::vector<std::shared_ptr<Live>> leaves;
    const std::vector<std::vector<int>>& levels = round.shapes[shape];
    for (std::size_t level = 0; level < levels.size(); ++level) {
      std::vector<int> order = levels[level];
      std::shuffle(order.begin(), order.end(), rng_);
      for (int index : order) {
        step("building a runner, level by level");
        std::shared_ptr<Live> live = build(node(round, index));
        if (!live) return;
        if (level == 0) leaves.push_back(live);
        publish(std::move(live));
      }
    }
    step("the next job of a leaf's runner");
    const std::shared_ptr<Live> leaf = any_of(rng_, leaves);
    if (std::shared_ptr<Live> live = take_eventually(rng_, [&](const Live& l) { return &l == leaf.get(); }))
      job_of(live, rng_);
    step("a new runner over a leaf");
    if (std::shared_ptr<Live> live = build(node(round, any_of(rng_, levels[0])))) {
      job_of(live, rng_);
      publish(std::move(live));
    }
  }

  // One step of build (asked for its buffers by threads at once, now and then), destroy,
  // job, held job, construction among jobs or fork; destroys keep the round to a few runners,
  // so that ops lose their last runner and come back.
  void serial_step(Round& round) {
    const int pick = below(rng_, 100);
    const int destroys = live_count() > 14 ? 45 : 15;
    if (pick < destroys) {
      destroy_one(rng_);
    } else if (pick < destroys + 18) {
      step("building a runner");
      build_and_publish(node(round, any_of(rng_, round.all)));
    } else if (pick < destroys + 20) {
      build_asked_at_once(low_node(round, rng_), rng_);
    } else if (pick < destroys + 30) {
      step("a job on the driving thread");
      if (std::shared_ptr<Live> live = take_eventually(rng_, anyone)) job_of(live, rng_);
    } else if (pick < destroys + 42) {
      build_among_looping_jobs(round);
    } else if (pick < 96) {
      held_step(round);
    } else {
      fork_child(round, false);
    }
  }

  // A job held inside one of its ops: runners of other groups run and are built meanwhile;
  // jobs of its group and a construction meeting it wait for it, and once it is let go,
  // jobs of the other groups that construction meets start too.
  void held_step(Round& round) {
    std::shared_ptr<Live> live = take_eventually(rng_, anyone);
    if (!live) return;
    Held held = hold(std::move(live), rng_);
    const int group = group_of(held.slot);
    if (chance(rng_, 50)) other_group_runs(held, rng_, false);
    if (chance(rng_, 30)) other_group_builds(held, round, rng_);
    Started started;
    step("starting jobs of a held job's group");
    start_jobs(
        rng_, started, [&](const Live& l) { return &l != held.live.get() && l.group() == group; }, 1 + below(rng_, 4));
    const bool fork_first = chance(rng_, 50);
    if (fork_first && chance(rng_, 15)) fork_child(round, true);
    std::thread meeting;
    std::shared_ptr<Live> met;
    std::vector<int> met_groups;
    if (chance(rng_, 70)) {
      const Node& over = node(round, any_of(rng_, nodes_meeting(round, group, true)));
      met_groups = groups_met(over.job_ops);
      meeting = std::thread([&met, &over] { met = build(over); });
    }
    if (!fork_first && chance(rng_, 15)) fork_child(round, true);
    // A moment for the jobs and the construction to reach their waits: only how surely an
    // overlap shows depends on it.
    pause_us(1000);
    release(held);
    step("starting jobs of the groups a waiting construction meets");
    start_jobs(
        rng_, started,
        [&](const Live& l) { return std::count(met_groups.begin(), met_groups.end(), l.group()) > 0; },
        below(rng_, 4));
    wait_jobs(started);
    if (meeting.joinable()) {
      step("a construction that met a held job's group");
      meeting.join();
      if (met) publish(std::move(met));
    }
  }

  // A runner built over a node that meets several groups while a thread per group runs
  // that group's jobs one after another: the construction waits its turn and is built.
  void build_among_looping_jobs(Round& round) {
    std::vector<int> wide;
    for (int index : round.all)
      if (groups_met(node(round, index).job_ops).size() >= 2) wide.push_back(index);
    if (wide.empty()) return;
    const Node& over = node(round, any_of(rng_, wide));
    std::atomic<bool> built{false};
    std::vector<std::thread> loops;
    for (int group : groups_met(over.job_ops)) {
      std::shared_ptr<Live> live = take_free(rng_, [group](const Live& l) { return l.group() == group; });
      if (!live) continue;
      // A bounded number of jobs: the construction is built at the latest when they end.
      loops.emplace_back([live, &built, seed = rng_()] {
        Rng rng(seed);
        int jobs = 0;
        do {
          checked_job(*live, rng);
        } while (!built.load() && ++jobs < 100 && no_fault());
        live->busy.store(kFree);
      });
    }
    step("a construction among looping jobs of the groups it meets");
    build_and_publish(over);
    built.store(true);
    step("the end of jobs looping beside a construction");
    for (std::thread& t : loops) t.join();
  }

  // Builders on several threads over random nodes, from a round without runners (slow
  // kernel constructions or fast ones; some runners asked for their buffers by threads at
  // once), jobs on others; nobody destroys, so the model is the
  // union of the merges in any order. The builders linger at random points. A builder's
  // kernel constructor, and a job, may fork meanwhile.
  void concurrent_builds(Round& round) {
    step("destroying every runner before concurrent builds");
    destroy_all();
    const bool kernel_forks = plan_.forks && !brelan_test::kAddressSanitizer && chance(rng_, 50);
    if (kernel_forks) {
      g_fork_seed.store(rng_());
      g_construction_fork.store(any_of(rng_, low_node(round, rng_).run));
      g_job_fork.state.store(kArmed);
    }
    std::vector<std::thread> builders;
    std::atomic<int> done{0};
    for (int b = 0; b < plan_.builders; ++b)
      builders.emplace_back([this, &round, &done, seed = rng_()] {
        Rng rng(seed);
        for (int i = 0; i < plan_.builds_each && no_fault(); ++i) {
          const int construct_us = chance(rng, 50) ? 300 : 0;
          if (chance(rng, 3))
            build_asked_at_once(low_node(round, rng), rng, construct_us);
          else if (std::shared_ptr<Live> live = build(low_node(round, rng), construct_us))
            publish(std::move(live));
        }
        done.fetch_add(1);
      });
    {
      const Lingering lingering(builders, rng_(), 25);
      fork_child(round, true);
      // The model lags behind the merges here: only whether jobs of one of its groups
      // overlap is checked, never that another group's job runs.
      while (done.load() != plan_.builders && no_fault()) {
        if (std::shared_ptr<Live> live = take_free(rng_, anyone))
          held_turns(std::move(live), rng_);
        else
          pause_us(200);
      }
      step("waiting for the builders");
      while (done.load() != plan_.builders) pause_us(200);
    }
    for (std::thread& t : builders) t.join();
    if (kernel_forks) disarm_kernel_forks();
    every_group_takes_turns();
  }

  // No fork asked of a kernel any more, and none under way.
  void disarm_kernel_forks() {
    g_construction_fork.store(-1);
    step("the end of a job asked to fork");
    for (int state = g_job_fork.state.load(); state != kNoJobFork; state = g_job_fork.state.load()) {
      if (state == kForked || (state == kArmed && g_job_fork.state.compare_exchange_strong(state, kNoJobFork)))
        g_job_fork.state.store(kNoJobFork);
      else
        pause_us(100);
    }
  }

  // Every group of the model in turn, with nothing else running: a job of one runner held,
  // jobs of all others of its group started.
  void every_group_takes_turns() {
    step("quieting the job threads");
    jobs_.quiet();
    for (int group : groups_met(all_live_ops())) {
      if (std::shared_ptr<Live> live = take_free(rng_, [group](const Live& l) { return l.group() == group; }))
        held_turns(std::move(live), rng_);
    }
    jobs_.resume();
  }

  // Merges that race: runners over every other leaf of a chain (groups of their own), then
  // one builder per leaf between them, all at once, each stopped for a moment at random
  // points, so that a merge may land between another construction's look-up of its groups
  // and its taking of them. Then the chain's runners take turns.
  void racing_merges(Round& round) {
    step("destroying every runner before racing merges");
    destroy_all();
    const std::vector<int>& leaves = round.shapes.back().front();
    for (std::size_t i = 0; i < leaves.size(); i += 2) {
      step("building a runner over every other leaf of a chain");
      build_and_publish(node(round, leaves[i]));
    }
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> racers;
    for (std::size_t i = 1; i + 1 < leaves.size(); i += 2)
      racers.emplace_back([&, index = leaves[i]] {
        while (!go.load()) std::this_thread::yield();
        build_and_publish(node(round, index));
        done.fetch_add(1);
      });
    {
      const Lingering lingering(racers, rng_(), 10);
      go.store(true);
      step("racing merges");
      while (done.load() != static_cast<int>(racers.size())) pause_us(50);
    }
    for (std::thread& t : racers) t.join();
    every_group_takes_turns();
  }

  // A thread beside the job threads destroys runners, builds new ones, holds jobs and starts
  // jobs it waits for a moment later, while the driving thread forks children at random
  // moments (or, without forks, takes part in the jobs and builds runners that threads ask
  // for their buffers at once): each child runs, waits for and destroys the runners the
  // parent's threads were calling at the fork.
  void among_calls(Round& round) {
    std::atomic<bool> stop{false};
    std::thread caller([&round, &stop, seed = rng_()] {
      Rng rng(seed);
      while (!stop.load() && no_fault()) {
        switch (below(rng, 4)) {
          case 0:
            if (live_count() > 6) destroy_one(rng);
            break;
          case 1:
            if (live_count() < 18) build_and_publish(node_at(round, any_of(rng, round.all)));
            break;
          case 2:
            if (std::shared_ptr<Live> live = take_free(rng, anyone)) {
              Started started;
              start_job(std::move(live), rng, started);
              pause_us(below(rng, 500));
              wait_jobs(started);
            }
            break;
          default:
            if (std::shared_ptr<Live> live = take_free(rng, anyone)) {
              Held held = hold(std::move(live), rng);
              pause_us(below(rng, 1000));
              release(held);
            }
            break;
        }
      }
    });
    for (int i = 0; i < plan_.steps_among_calls && no_fault(); ++i) {
      pause_us(below(rng_, 2000));
      if (plan_.forks) {
        fork_child(round, true);
      } else if (chance(rng_, 10)) {
        build_asked_at_once(low_node(round, rng_), rng_);
      } else {
        step("a job among the calls of other threads");
        if (std::shared_ptr<Live> live = take_free(rng_, anyone)) job_of(live, rng_);
      }
    }
    step("the end of the calls beside the job threads");
    stop.store(true);
    caller.join();
  }

  // Forks from inside kernels, the job threads running: in the constructor of a kernel of a
  // construction that merges groups and of one that merges none (a host kernel that starts
  // a helper process when it is built), and in a job. The parent's runners take turns as
  // before after each.
  void forks_inside_kernels(Round& round) {
    if (!plan_.forks) return;
    // A child of a sanitized build must not start while other threads allocate.
    if (brelan_test::kAddressSanitizer) jobs_.quiet();
    for (const bool merging : {true, false}) {
      std::vector<int> candidates;
      for (int index : round.all) {
        const Node& n = node(round, index);
        if (n.level < 3 && (groups_met(n.job_ops).size() >= 2) == merging) candidates.push_back(index);
      }
      if (candidates.empty()) continue;
      const Node& over = node(round, any_of(rng_, candidates));
      g_fork_seed.store(rng_());
      g_construction_fork.store(any_of(rng_, over.run));
      step(merging ? "a construction that merges groups, forking in a kernel's constructor"
                   : "a construction that merges nothing, forking in a kernel's constructor");
      std::shared_ptr<Live> live = build(over);
      g_construction_fork.store(-1);
      if (!live) continue;
      after_a_kernel_forked(live, round, rng_, false);
      publish(std::move(live));
    }
    g_fork_seed.store(rng_());
    g_job_fork.state.store(kArmed);
    step("a job forking in a kernel");
    while (g_job_fork.state.load() != kForked && no_fault()) {
      if (std::shared_ptr<Live> live = take_free(rng_, [](const Live& l) { return !l.ins.empty(); }))
        job_of(live, rng_);
      else
        pause_us(100);
    }
    Live* forked = g_job_fork.live.load();
    g_job_fork.state.store(kNoJobFork);
    step("the runner whose job forked, in the parent");
    if (std::shared_ptr<Live> live = take_eventually(rng_, [forked](const Live& l) { return &l == forked; })) {
      after_a_kernel_forked(live, round, rng_, false);
      live->busy.store(kFree);
    }
    if (brelan_test::kAddressSanitizer) jobs_.resume();
  }

  // A fork from inside a task of a job's split (a host kernel that starts a helper process
  // from one of its tasks), while the job threads run and another thread's splits and split
  // jobs are open in the pool: on the job's own thread with the other tasks under way on the
  // pool's threads or taken by none, or on a pool thread, the shapes in turn from round to
  // round (from a random one), over a new runner over a leaf.
  void forks_from_split_tasks(Round& round) {
    if (!plan_.forks || brelan_test::kAddressSanitizer) return;
    if (first_split_shape_ < 0) first_split_shape_ = below(rng_, 3);
    const auto shape = static_cast<SplitShape>((first_split_shape_ + split_forks_++) % 3);
    std::atomic<bool> stop{false};
    g_splits_on.store(true);
    std::thread plain([&stop, seed = rng_()] { splits_until(stop, seed); });
    std::thread jobs([&stop, seed = rng_()] { split_jobs_until(stop, seed); });
    const std::vector<int>& leaves = round.shapes[static_cast<std::size_t>(below(rng_, round.shapes.size()))].front();
    step("a runner whose job's split forks");
    if (std::shared_ptr<Live> live = build(node(round, any_of(rng_, leaves)))) {
      publish_taken(live);
      g_fork_seed.store(rng_());
      split_fork(*live, shape, shape == kTasksUnderWay, rng_);
      live->busy.store(kFree);
    }
    step("the end of another thread's splits and split jobs");
    stop.store(true);
    plain.join();
    jobs.join();
    g_splits_on.store(false);
  }

  static std::vector<int> all_live_ops() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    std::vector<int> ops;
    for (const std::shared_ptr<Live>& live : lives()) ops.push_back(live->node->job_ops.front());
    return ops;
  }

  // Forks a child; `busy` where other threads may be inside constructions or held jobs,
  // which a child of a sanitized build must not start from.
  void fork_child(const Round& round, bool busy) {
    if (!plan_.forks || (busy && brelan_test::kAddressSanitizer)) return;
    const bool quiet = brelan_test::kAddressSanitizer;
    if (quiet) {
      step("quieting the job threads for a fork");
      jobs_.quiet();
    }
    const std::uint64_t seed = rng_();
    step("forking a child");
    children_.fork([&round, seed] {
      child_life(1, seed, &round);
      return 0;
    });
    if (quiet) jobs_.resume();
  }

  // The children forked from inside kernels, counted with the others.
  void count_kernel_children() {
    const int count = std::min(g_kernel_child_count.exchange(0), kMostKernelChildren);
    for (int i = 0; i < count; ++i) children_.running.push_back(g_kernel_children[i].load());
  }

  void destroy_all() { destroy_every_live(rng_); }

  Plan plan_;
  Rng rng_;
  int first_split_shape_ = -1;
  int split_forks_ = 0;
  std::deque<Round> rounds_;  // kept: children and runners name their nodes
  brelan_test::ForkedChildren children_;
  JobThreads jobs_;
};

void drive(Plan plan) {
  register_probe_kernel();
  const std::uint64_t seed = seed_of_run("CPU_RUNNER_JOB_GROUPS_SEED");
  g_faults.store(0);
  g_fired.store(0);
  shared_counts().foreign_tasks.store(0);
  const std::string trace = "seed " + std::to_string(seed);
  SCOPED_TRACE(trace);
  t_drives = true;
  const Watchdog watchdog;
  Driver driver(plan, seed);
  driver.run();
  // Here too: also where the child that ran one did not see it.
  check_no_foreign_tasks();
  EXPECT_EQ(g_faults.load(), 0) << g_first_fault;
  EXPECT_EQ(driver.children().hung, 0);
  EXPECT_EQ(driver.children().wrong, 0);
}

// ---------------------------------------------------------------------------------------
// The checks' own faults, forced on small fixtures

// Two graphs over "one op": a probe op of the first and one named as it in the second, each
// reading a data op of its own graph. The runtime puts runners over them in two groups, the
// model (whose probe counts by name) in one: their jobs run at the same time where the
// model says they take turns, as a runtime that put two runners over one op in two groups
// would run them.
struct OneOpTwoGroups {
  OneOpTwoGroups() {
    op = first.probe({first.data()}, 0);
    second.alias(op, {second.data()});
    for (GraphMaker* g : {&first, &second})
      add_node(round, g->node(g->split(g->graph()->get_root_subgraph(), {{op}}).front(), {op}), 0);
  }
  const Node& node(int which) const { return node_at(round, which); }
  const tarq::Op* op_of(int which) const { return (which == 0 ? first : second).op(op); }
  GraphMaker first, second;
  int op = -1;
  Round round;
};

// Two ops over data of their own, and a runner over both built and destroyed past the model:
// the runtime keeps their runners in one group, the model in two (as a runtime that merged
// groups no runner met would).
struct TwoOpsOneGroup {
  TwoOpsOneGroup() {
    x = g.probe({g.data()}, 0);
    y = g.probe({g.data()}, 0);
    tarq::Subgraph* both = g.split(g.graph()->get_root_subgraph(), {{x, y}}).front();
    const std::vector<tarq::Subgraph*> leaves = g.split(both, {{x}, {y}});
    add_node(round, g.node(leaves[0], {x}), 0);
    add_node(round, g.node(leaves[1], {y}), 0);
    add_node(round, g.node(both, {x, y}), 1);
    for (int leaf = 0; leaf < 2; ++leaf) publish(build(node_at(round, leaf)));
    CPURunner merging(node_at(round, 2).sg, nullptr);
  }
  GraphMaker g;
  int x = -1, y = -1;
  Round round;
};

std::shared_ptr<Live> live_over(const Node& node, Rng& rng) {
  return take_eventually(rng, [&node](const Live& l) { return l.node == &node; });
}

// A job of a runner over the first graph's op held (for its own op alone) while one over the
// second graph's runs: the probe sees two jobs over one op at once.
void overlap_of_two_jobs(Rng& rng) {
  OneOpTwoGroups two;
  std::shared_ptr<Live> a = build(two.node(0)), b = build(two.node(1));
  Held held = hold(a, rng, two.op, two.op_of(0));
  checked_job(*b, rng);
  release(held);
  for (const auto& live : {a, b}) destroy(live);
}

// The same with a construction over the second graph's op while the job is held.
void overlap_of_a_job_and_a_construction(Rng& rng) {
  OneOpTwoGroups two;
  std::shared_ptr<Live> a = build(two.node(0));
  Held held = hold(a, rng, two.op, two.op_of(0));
  std::shared_ptr<Live> b = build(two.node(1));
  release(held);
  for (const auto& live : {a, b}) destroy(live);
}

// The held job computed its op's state before it stays; the other's job over "the same op"
// writes the state on other inputs meanwhile: the held job's outputs are the other's.
void outputs_of_an_overlapped_job(Rng& rng) {
  OneOpTwoGroups two;
  std::shared_ptr<Live> a = build(two.node(0)), b = build(two.node(1));
  Held held = hold(a, rng, two.op, two.op_of(0));
  b->in_at[0][0] = a->in_at[0][0] + 1;
  b->in_at[0][1] = a->in_at[0][1] + 1;
  run_live_job(*b);
  release(held);
  for (const auto& live : {a, b}) destroy(live);
}

// A runner the model knows nothing of runs a job.
void job_past_the_model(Rng&) {
  OneOpTwoGroups two;
  CPURunner unknown(two.node(0).sg, nullptr);
  run_job(unknown);
}

// A job of one of two runners the model keeps apart is held: the other's job waits.
void other_group_kept_waiting(Rng& rng) {
  TwoOpsOneGroup two;
  Held held = hold(live_over(node_at(two.round, 0), rng), rng);
  other_group_runs(held, rng, true);
  release(held);
  destroy_every_live(rng);
}

// The same for a construction over the other's op.
void other_construction_kept_waiting(Rng& rng) {
  TwoOpsOneGroup two;
  Held held = hold(live_over(node_at(two.round, 0), rng), rng);
  other_group_builds(held, two.round, rng);
  release(held);
  destroy_every_live(rng);
}

// Two runners over one op, the first just built: a second thread asking it for its buffers
// at once with the first gets the other's (as a runtime whose second asker made buffers of
// its own would give it).
void other_buffers_to_a_second_asker(Rng& rng) {
  OneOpTwoGroups one;
  std::shared_ptr<Live> live = build(one.node(0), 0, false), twin = build(one.node(0));
  asked_at_once(*live, rng, [&twin](CPURunner& runner, int asker, bool outputs_first) {
    return ask_the_runner(asker == 0 ? runner : *twin->runner, asker, outputs_first);
  });
  for (const auto& l : {live, twin}) destroy(l);
}

// A job of a new runner over one probe op of four inputs, whose split forks as `shape` says,
// the child (which does its checks alone) taking the job for cut where `expect_cut`; waits
// for the child.
void forced_split_fork(SplitShape shape, bool expect_cut, Rng& rng) {
  GraphMaker g;
  const int op = g.probe({g.data(), g.data(), g.data(), g.data()}, 0);
  Round round;
  add_node(round, g.node(g.split(g.graph()->get_root_subgraph(), {{op}}).front(), {op}), 0);
  std::shared_ptr<Live> live = build(node_at(round, 0));
  publish_taken(live);
  g_split_fork.forced.store(true);
  g_fork_seed.store(rng());
  split_fork(*live, shape, expect_cut, rng);
  g_split_fork.forced.store(false);
  brelan_test::ForkedChildren children;
  const int count = std::min(g_kernel_child_count.exchange(0), kMostKernelChildren);
  for (int i = 0; i < count; ++i) children.running.push_back(g_kernel_children[i].load());
  children.wait_all();
  unpublish(live);
  destroy(live);
}

// Tasks no thread had taken, which the child runs, taken for a job cut in the child (as a
// runtime that failed such a split would end it); tasks under way on the pool's threads
// taken for a whole job (as a runtime that let such a split pass would end it).
void untaken_tasks_taken_for_cut(Rng& rng) { forced_split_fork(kTasksNotTaken, true, rng); }
void tasks_under_way_taken_for_whole(Rng& rng) { forced_split_fork(kTasksUnderWay, false, rng); }

// A child forked while a thread's split is open runs a task of it (as a pool thread that went
// on with the parent's splits there would): the child counts it, and the parent sees the count.
void a_task_of_the_parents_split_in_the_child(Rng&) {
  SplitOwner owner;
  std::atomic<bool> child_ended{false};
  const wesk::cpu::TaskList body = [&owner, &child_ended](std::int64_t task) {
    task_starts(owner);
    if (task == 0) brelan_test::eventually([&child_ended] { return child_ended.load(); });
  };
  std::thread splitting([&body] { wesk::cpu::run_task_list(2, body); });
  brelan_test::ForkedChildren children;
  children.run([&body] {
    become_child(1, 5);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // The forking thread's own frame holds the body: whole here.
    body(1);
    check_no_foreign_tasks();
    finish_child(0);
    return 0;
  });
  child_ended.store(true);
  splitting.join();
  check_no_foreign_tasks();
}

struct Forced {
  const char* fault;
  Check fires;
  void (*force)(Rng&);
  bool forks = false;
};

const Forced kForced[] = {
    {"two jobs over one op in two groups of the runtime", kOverlap, &overlap_of_two_jobs},
    {"a construction beside a job over one op in two groups", kOverlap, &overlap_of_a_job_and_a_construction},
    {"a job whose op's state another job wrote", kWrongOutput, &outputs_of_an_overlapped_job},
    {"a job of a runner the model does not hold", kNoModelGroup, &job_past_the_model},
    {"runners the model keeps apart in one group of the runtime, a job", kOtherGroupWaits, &other_group_kept_waiting},
    {"runners the model keeps apart in one group of the runtime, a construction", kOtherBuildWaits,
     &other_construction_kept_waiting},
    {"a second thread asking a fresh runner given another runner's buffers", kOtherBuffers,
     &other_buffers_to_a_second_asker},
    {"a split's untaken tasks taken for cut in the child", kForkedSplitEnd, &untaken_tasks_taken_for_cut, true},
    {"a split's tasks under way taken for whole in the child", kForkedSplitEnd, &tasks_under_way_taken_for_whole, true},
    {"a child that runs a task of its parent's split", kForeignTask, &a_task_of_the_parents_split_in_the_child, true},
};

// Runs `force` with a short bound for waits that would never end: which checks fired, here
// or in the children it forked. One that forks runs in a process of its own, which tells
// what fired through the shared counts: the split pool its splits start stays there (a
// process with a pool wakes its threads for every new runner's first job).
unsigned fired_by(const Forced& forced) {
  register_probe_kernel();
  SharedCounts& shared = shared_counts();
  auto clear = [&shared] {
    g_faults.store(0);
    g_fired.store(0);
    shared.foreign_tasks.store(0);
    shared.fired_in_children.store(0);
  };
  clear();
  g_stuck_bound_ms.store(100);
  Rng rng(7);
  if (forced.forks) {
    brelan_test::ForkedChildren apart;
    apart.run([&forced, &rng, &shared] {
      forced.force(rng);
      shared.fired_in_children.fetch_or(g_fired.load());
      return 0;
    });
    if (apart.hung != 0 || apart.wrong != 0) fault(kFailed, "a forced fault's process failed");
  } else {
    forced.force(rng);
  }
  g_stuck_bound_ms.store(brelan_test::kHangGuardMs);
  const unsigned fired = g_fired.load() | shared.fired_in_children.load();
  clear();
  return fired;
}

// Whether a destruction is under way.
bool destroying() {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  const Model& m = model();
  return std::any_of(std::begin(m.destroys_under_way), std::end(m.destroys_under_way),
                     [](const Node* node) { return node != nullptr; });
}

}  // namespace

// Each check of the randomized tests fires on the fault it is for, forced on a fixture
// where the runtime and the model part ways (so that no check is dead).
TEST(CpuRunnerJobGroupsRandom, EachCheckFiresOnItsFault) {
  const std::string no_forks = brelan_test::why_forks_are_not_tested();
  for (const Forced& forced : kForced) {
    SCOPED_TRACE(forced.fault);
    // (Forks are not tested here.)
    if (forced.forks && !no_forks.empty()) continue;
    EXPECT_NE(fired_by(forced) & forced.fires, 0u);
  }
}

// A forked child's checks reach the parent: a child whose check fires ends failing (through
// its exit handler). And a child's model is exact, and so checks that other groups run,
// only where no other thread of the parent was inside a construction or a destruction at
// the fork (a destruction under way is done in the child's model).
TEST(CpuRunnerJobGroupsRandom, AForkedChildTellsItsFaultsAndWhetherItsModelIsExact) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_probe_kernel();
  brelan_test::ForkedChildren children;
  children.run([] {
    become_child(1, 1);
    // The fault's line is no news here.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    Rng rng(1);
    overlap_of_two_jobs(rng);
    finish_child(0);
    return 0;
  });
  EXPECT_EQ(children.wrong, 1) << "a child whose check fired ended well";

  auto exact_in_child = [&children](bool expected) {
    const int wrong = children.wrong;
    children.run([expected] {
      become_child(1, 2);
      finish_child(g_exact.load() == expected ? 0 : 1);
      return 0;
    });
    return children.wrong == wrong;
  };
  EXPECT_TRUE(exact_in_child(true)) << "forked while nothing was under way";

  OneOpTwoGroups one;
  g_construction_gate.store(one.op);
  std::shared_ptr<Live> built;
  std::thread building([&] { built = build(one.node(0)); });
  ASSERT_TRUE(brelan_test::eventually([] { return g_gate_waiting.load() > 0; }));
  EXPECT_TRUE(exact_in_child(false)) << "forked while a construction was under way";
  g_construction_gate.store(-1);
  building.join();

  Rng rng(3);
  Held held = hold(built, rng);
  std::thread destroying_it([&built] { destroy(built); });
  ASSERT_TRUE(brelan_test::eventually(destroying));
  EXPECT_TRUE(exact_in_child(false)) << "forked while a destruction was under way";
  const int wrong = children.wrong;
  children.run([op = one.op] {
    become_child(1, 4);
    finish_child(group_of(op) == -1 ? 0 : 1);
    return 0;
  });
  EXPECT_EQ(children.wrong, wrong) << "the model of a child kept the ops of a destruction under way";
  let_go(held);
  destroying_it.join();
  EXPECT_EQ(children.hung, 0);
}

// Runners over the nodes of trees and chains, built level by level and at random, run,
// held and destroyed on one thread while four others run jobs, built in racing merges and
// from four threads at once, and beside a thread that builds, destroys and holds: no two
// jobs of one group overlap, every job gives what its inputs give, and a held job keeps no
// other group waiting.
TEST(CpuRunnerJobGroupsRandom, RunnersTakeTurnsExactlyAsTheModelSays) {
  drive(Plan{.rounds = 8,
             .serial_steps = 40,
             .racing_merges = 30,
             .concurrent_phases = 3,
             .builders = 4,
             .builds_each = 6,
             .steps_among_calls = 10,
             .forks = false});
}

// The same with children forked at random points (while jobs run or are held, while
// builders build, while other threads start, wait for, hold and destroy runners, after
// merges two levels deep, and inside kernels' constructors and jobs), each running,
// waiting for and destroying runners of the parent, building, running and destroying its
// own and forking the next generation, down to the third: every child ends well.
TEST(CpuRunnerJobGroupsRandom, ChildrenForkedToTheThirdGenerationDoTheSame) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << brelan_test::why_forks_are_not_tested();
  drive(Plan{.rounds = 5,
             .serial_steps = 25,
             .racing_merges = 5,
             .concurrent_phases = 2,
             .builders = 4,
             .builds_each = 6,
             .steps_among_calls = 4,
             .forks = true});
}
