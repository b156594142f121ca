// Job groups driven through random sequences against a plain model of which runners must
// take turns. Runners are built over random nodes of subgraph trees three levels deep and of
// chains, run, held and destroyed; several threads build at once while others run jobs
// without a pause; children forked at any moment do the same down to the third generation.
// A probe kernel counts who works in each of the model's groups: two jobs (or a job and a
// construction) of one group inside at once fail the test, and so does a runner of another
// group that cannot run, or be built, while a job is held. Nothing may crash or hang: a step
// that outlasts the hang guard aborts naming the step and the seed, which
// CPU_RUNNER_JOB_GROUPS_SEED sets to replay a sequence.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/quiet_stderr.h"
#include "brelan_test/sanitizers.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "random_run.h"
#include "runner_test_util.h"

using namespace runner_test;
using wesk::cpu::CPURunner;

namespace {

// In a forked child: its generation and seed, for its messages.
char g_child_tag[96] = "";

// The first fault any thread saw, kept without a lock (a forked child may start from any
// moment of the parent's threads).
constinit std::atomic<int> g_faults{0};
char g_first_fault[640] = "";

void fault(const char* what, int group = -1) {
  if (g_faults.fetch_add(1) != 0) return;
  std::snprintf(g_first_fault, sizeof g_first_fault, "%s%sstep %d (%s): %s%s%s", g_child_tag,
                g_child_tag[0] != '\0' ? ", " : "", g_step_number.load(), g_step.load(), what,
                group >= 0 ? ", group " : "", group >= 0 ? std::to_string(group).c_str() : "");
}

bool no_fault() { return g_faults.load() == 0; }

// ---------------------------------------------------------------------------------------
// The probe: the model's group of each op, and how many threads work in each group.

constexpr int kSlots = 1 << 13;
constexpr int kGroupIds = 1 << 16;

struct OpProbe {
  std::atomic<int> group{-1};     // the model's group of the op; -1 while no runner holds it
  std::atomic<int> work_us{0};    // how long its calculate works
  std::atomic<int> held{0};       // a job stays inside the op while any thread holds it
  std::atomic<int> waiting{0};    // jobs inside that wait for it to clear
};

struct Probe {
  OpProbe ops[kSlots];
  std::atomic<int> inside[kGroupIds];
};
constinit Probe g_probe;

void enter(int group) {
  if (g_probe.inside[group].fetch_add(1) != 0)
    fault("two jobs or constructions of one group of the model at once", group);
}
void go_out(int group) { g_probe.inside[group].fetch_sub(1); }

// The groups the construction on this thread meets, as the model knew them at its start,
// and how long each of its kernel constructions works.
thread_local const std::vector<int>* t_building_groups = nullptr;
thread_local int t_construct_us = 0;

// "jgr_probe": counted in its op's group while it calculates (and there waits while its
// op is held), and in every group its construction meets while it is constructed.
class ProbeKernel : public wesk::cpu::CPUOPBase {
 public:
  ProbeKernel(const tarq::Subgraph* sg, const tarq::Op* op, wesk::cpu::CPUInputs in, wesk::cpu::CPUTensorBuffer* out)
      : CPUOPBase(sg, op, std::move(in), out), slot_(std::atoi(op->get_name().c_str() + 1)) {
    const std::vector<int>* groups = t_building_groups;
    if (groups == nullptr) return;
    for (int group : *groups) enter(group);
    if (t_construct_us > 0) pause_us(t_construct_us);
    for (int group : *groups) go_out(group);
  }
  void calculate() override {
    OpProbe& p = g_probe.ops[slot_];
    const int group = p.group.load();
    if (group < 0) {
      fault("a job over an op no runner holds in the model");
      return;
    }
    enter(group);
    if (const int us = p.work_us.load(); us > 0) pause_us(us);
    if (p.held.load() > 0) {
      p.waiting.fetch_add(1);
      while (p.held.load() > 0) pause_us(100);
      p.waiting.fetch_sub(1);
    }
    go_out(group);
  }

 private:
  int slot_;
};

void register_probe_kernel() {
  static const bool registered = [] {
    using namespace wesk::cpu;
    CPUOPRegistry::instance().register_op(
        "jgr_probe", [](const tarq::Subgraph* sg, const tarq::Op* op, CPUInputs in, CPUTensorBuffer* out) {
          return get_or_create_op<ProbeKernel>(OpInstanceCache::instance(), sg, op, std::move(in), out);
        });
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
// returned, and the runner merges inside it).

struct Model {
  int used = 0;  // slots given to ops
  int next_group = 0;
  int holders[kSlots] = {};
  std::vector<int> producers[kSlots];
  std::vector<bool> is_data = std::vector<bool>(kSlots, false);
};
constinit std::mutex g_model_mutex;
Model& model() {
  static Model* made = new Model();
  return *made;
}

int group_of(int slot) { return g_probe.ops[slot].group.load(); }

int new_slot(const std::vector<int>& producers, bool data) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  Model& m = model();
  if (m.used == kSlots) {
    std::fprintf(stderr, "job groups random test: more ops than %d slots\n", kSlots);
    std::abort();
  }
  m.producers[m.used] = producers;
  m.is_data[static_cast<std::size_t>(m.used)] = data;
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

void model_join(const std::vector<int>& ops) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  Model& m = model();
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

void model_leave(const std::vector<int>& ops) {
  std::lock_guard<std::mutex> lock(g_model_mutex);
  Model& m = model();
  for (int op : ops)
    if (--m.holders[op] == 0) g_probe.ops[op].group.store(-1);
}

// ---------------------------------------------------------------------------------------
// Graphs and their subgraph trees

struct Node {
  tarq::Subgraph* sg = nullptr;
  int level = 0;             // 0 for a leaf, up to 3 for a graph's root
  std::vector<int> run;      // its probe ops
  std::vector<int> job_ops;  // its ops and the producers they read
};

struct Round {
  std::vector<Node> nodes;
  // Per graph, the node indices of each level of its tree: the leaves first, the root last.
  std::vector<std::vector<std::vector<int>>> shapes;
  std::vector<int> all;  // every node
};

// One graph of probe ops over data ops, with the slot of each op.
class GraphMaker {
 public:
  int data() {
    const int slot = new_slot({}, true);
    ops_.push_back(graph_.data(name(slot), {2}));
    slots_.push_back(slot);
    return slot;
  }
  int probe(const std::vector<int>& producers, int work_us) {
    const int slot = new_slot(producers, false);
    std::vector<tarq::Op*> inputs;
    for (int producer : producers) inputs.push_back(op(producer));
    g_probe.ops[slot].work_us.store(work_us);
    ops_.push_back(graph_.op("jgr_probe", name(slot), inputs, {2}));
    slots_.push_back(slot);
    return slot;
  }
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
  Node node(tarq::Subgraph* sg, const std::vector<int>& slots) const {
    sg->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
    Node made;
    made.sg = sg;
    std::lock_guard<std::mutex> lock(g_model_mutex);
    for (int slot : slots) {
      if (!model().is_data[static_cast<std::size_t>(slot)]) made.run.push_back(slot);
      made.job_ops.push_back(slot);
      for (int producer : model().producers[slot]) made.job_ops.push_back(producer);
    }
    std::sort(made.job_ops.begin(), made.job_ops.end());
    made.job_ops.erase(std::unique(made.job_ops.begin(), made.job_ops.end()), made.job_ops.end());
    return made;
  }

  const std::vector<int>& slots() const { return slots_; }

 private:
  static std::string name(int slot) { return "s" + std::to_string(slot); }
  TestGraph graph_{"job_groups_random"};
  std::vector<tarq::Op*> ops_;
  std::vector<int> slots_;
};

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
        made.push_back(g.probe(producers, any_of(rng, std::vector<int>{0, 0, 50, 150})));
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
  for (int i = 0; i < 8; ++i) chain.push_back(before = g.probe({before}, any_of(rng, std::vector<int>{0, 50, 150})));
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

// A random node, the leaves most often: groups then grow by merges of small ones.
const Node& low_node(const Round& round, Rng& rng) {
  const int level = std::min({below(rng, 4), below(rng, 4), below(rng, 4)});
  std::vector<int> found;
  for (int index : round.all)
    if (round.nodes[static_cast<std::size_t>(index)].level == level) found.push_back(index);
  return round.nodes[static_cast<std::size_t>(any_of(rng, found))];
}

// ---------------------------------------------------------------------------------------
// Live runners, shared by the threads of a run (and copied into forked children).

enum Busy : int {
  kFree = 0,
  kInCall = 1,  // a thread is inside a call on the runner, or destroys it
  kHeld = 2,    // the driving thread started a job it waits for later: no call under way
};

struct Live {
  std::unique_ptr<CPURunner> runner;
  const Node* node = nullptr;
  std::atomic<int> busy{kFree};
  int group() const { return group_of(node->job_ops.front()); }
};

constinit std::mutex g_live_mutex;
std::vector<std::shared_ptr<Live>>& lives() {
  static auto* made = new std::vector<std::shared_ptr<Live>>();
  return *made;
}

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
  ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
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

// A runner over `node`, built on the calling thread (null where it failed): the model learns
// of its merges once it is built.
std::shared_ptr<Live> build(const Node& node, int construct_us = 0) {
  auto live = std::make_shared<Live>();
  live->node = &node;
  live->busy.store(kInCall);
  const std::vector<int> met = groups_met(node.job_ops);
  t_building_groups = &met;
  t_construct_us = construct_us;
  try {
    live->runner = std::make_unique<CPURunner>(node.sg, nullptr);
  } catch (const std::exception& e) {
    fault((std::string("a construction failed: ") + e.what()).c_str());
  }
  t_building_groups = nullptr;
  if (!live->runner) return nullptr;
  model_join(node.job_ops);
  return live;
}

void build_and_publish(const Node& node) {
  if (std::shared_ptr<Live> live = build(node)) publish(std::move(live));
}

// Destroys a runner the calling thread took; the model learns of it once it is gone.
void destroy(const std::shared_ptr<Live>& live) {
  live->runner.reset();
  model_leave(live->node->job_ops);
}

void destroy_one(Rng& rng) {
  step("destroying a runner");
  if (std::shared_ptr<Live> live = take_free(rng, anyone)) {
    unpublish(live);
    destroy(live);
  }
}

void job_of(const std::shared_ptr<Live>& live) {
  if (run_job(*live->runner) != 0) fault("a job failed");
  live->busy.store(kFree);
}

// A job of `live` (taken by the caller) that stays inside one of its probe ops until
// released; some job of the op's group is inside it on return.
struct Held {
  std::shared_ptr<Live> live;
  int slot = -1;
  std::uint32_t job = 0;
};

Held hold(std::shared_ptr<Live> live, Rng& rng) {
  Held held{std::move(live), -1, 0};
  held.slot = any_of(rng, held.live->node->run);
  OpProbe& op = g_probe.ops[held.slot];
  op.held.fetch_add(1);
  CPURunner& runner = *held.live->runner;
  held.job = runner.execute_async(runner.get_inputs(), runner.get_outputs()).first;
  held.live->busy.store(kHeld);
  step("waiting for a held job to be inside its op");
  while (op.waiting.load() == 0) pause_us(50);
  return held;
}

void release(Held& held) {
  g_probe.ops[held.slot].held.fetch_sub(1);
  step("waiting for the end of a job that was held");
  held.live->busy.store(kInCall);
  if (held.live->runner->wait(held.job, 0) != 0) fault("a held job failed");
  held.live->busy.store(kFree);
}

// While a job of one group is held, a runner of another group runs a job: it must end.
// `alone`: no other thread of the process takes runners (a forked child's), so a runner in
// a call now is one a thread of the parent was in at the fork, never free again.
void other_group_runs(int group, Rng& rng, bool alone) {
  step("a job of a runner of another group than a held job's");
  auto other_group = [group](const Live& l) { return l.group() != group; };
  if (std::shared_ptr<Live> other = alone ? take_free(rng, other_group) : take_eventually(rng, other_group))
    job_of(other);
}

// Jobs started and not yet waited for.
using Started = std::vector<std::pair<std::shared_ptr<Live>, std::uint32_t>>;

// Starts a job of every free runner `wanted` picks (at most `most`): each waits its turn.
template <typename Wanted>
void start_jobs(Rng& rng, Started& started, Wanted wanted, int most) {
  for (int i = 0; i < most; ++i) {
    std::shared_ptr<Live> live = take_free(rng, wanted);
    if (!live) return;
    CPURunner& runner = *live->runner;
    const std::uint32_t job = runner.execute_async(runner.get_inputs(), runner.get_outputs()).first;
    live->busy.store(kHeld);
    started.emplace_back(std::move(live), job);
  }
}

void wait_jobs(Started& started) {
  step("the end of jobs started while a job was held");
  for (auto& [live, job] : started) {
    live->busy.store(kInCall);
    if (live->runner->wait(job, 0) != 0) fault("a job started while a job was held failed");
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
      if (live) job_of(live);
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

// Whether a child has the parent's groups as the model says (no construction was under way
// at the fork: one under way keeps its ops reserved in the child for good, which the model
// does not know).
enum class Exact : bool { no = false, yes = true };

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

// A child's life: it builds runners over random nodes, runs and holds jobs, destroys
// runners (also the parent's) and forks the next generation, down to the third; every
// check of the parent holds here too. Its exit status: 0, or what failed.
int child_life(int generation, Exact exact, std::uint64_t seed, const Round* round) {
  // The parent's other threads are not here, nor the jobs they were inside of.
  {
    std::lock_guard<std::mutex> lock(g_model_mutex);
    for (int slot = 0; slot < model().used; ++slot) {
      g_probe.ops[slot].held.store(0);
      g_probe.ops[slot].waiting.store(0);
    }
    for (int group = 0; group < model().next_group; ++group) g_probe.inside[group].store(0);
  }
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    for (const std::shared_ptr<Live>& live : lives()) {
      int held = kHeld;
      live->busy.compare_exchange_strong(held, kFree);
    }
  }
  g_faults.store(0);
  std::snprintf(g_child_tag, sizeof g_child_tag, "generation %d, seed %llu", generation,
                static_cast<unsigned long long>(seed));
  ::signal(SIGALRM, &say_hung);
  // A job the parent had under way fails in the child with a line of the log.
  const brelan_test::QuietStderr quiet;
  Rng rng(seed);
  constexpr int kSteps = 10;
  const int fork_at = generation < 3 ? below(rng, kSteps) : -1;
  for (int i = 0; i < kSteps && no_fault(); ++i) {
    if (i == fork_at) {
      step("forking the next generation");
      const std::uint64_t next = rng();
      brelan_test::ForkedChildren children;
      // The next generation's own alarm bounds this wait.
      ::alarm(0);
      children.run([&] { return child_life(generation + 1, exact, next, round); });
      ::alarm(static_cast<unsigned>(brelan_test::kHangGuard.count()));
      if (children.hung != 0 || children.wrong != 0) fault("the next generation failed or hung");
      continue;
    }
    switch (below(rng, 4)) {
      case 0:
        step("building a runner");
        build_and_publish(round->nodes[static_cast<std::size_t>(any_of(rng, round->all))]);
        break;
      case 1:
        destroy_one(rng);
        break;
      case 2:
        step("a job");
        if (std::shared_ptr<Live> live = take_free(rng, anyone)) job_of(live);
        break;
      default:
        if (exact == Exact::yes) {
          if (std::shared_ptr<Live> live = take_free(rng, anyone)) {
            Held held = hold(std::move(live), rng);
            other_group_runs(group_of(held.slot), rng, true);
            release(held);
          }
        }
        break;
    }
  }
  if (no_fault()) return 0;
  // Not through stdout's buffer, which may hold the parent's lines.
  ::dprintf(1, "job groups random test: %s\n", g_first_fault);
  return 1;
}

// ---------------------------------------------------------------------------------------
// The driving thread

// How much of each a run does: per round, serial steps before and after its phases of
// racing merges and of concurrent builds (each from a round without runners).
struct Plan {
  int rounds = 0;
  int serial_steps = 0;
  int racing_merges = 0;
  int concurrent_phases = 0;
  int builders = 0;
  int builds_each = 0;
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
      for (std::size_t shape = 0; shape < round.shapes.size() && no_fault(); ++shape) level_by_level(round, shape);
      // Merges two levels deep and more, with jobs running on other threads.
      fork_child(round, Exact::yes, false);
      for (int i = 0; i < plan_.serial_steps && no_fault(); ++i) serial_step(round);
      for (int k = 0; k < plan_.racing_merges && no_fault(); ++k) racing_merges(round);
      for (int k = 0; k < plan_.concurrent_phases && no_fault(); ++k) {
        concurrent_builds(round);
        for (int i = 0; i < 3 && no_fault(); ++i) held_step(round);
      }
      for (int i = 0; i < plan_.serial_steps && no_fault(); ++i) serial_step(round);
      destroy_all();
    }
    step("stopping the job threads");
    jobs_.stop();
    destroy_all();
    step("waiting for the forked children", 2 * brelan_test::kHangGuard);
    children_.wait_all();
  }

  const brelan_test::ForkedChildren& children() const { return children_; }

 private:
  const Node& node(const Round& round, int index) const { return round.nodes[static_cast<std::size_t>(index)]; }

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
      job_of(live);
    step("a new runner over a leaf");
    if (std::shared_ptr<Live> live = build(node(round, any_of(rng_, levels[0])))) {
      job_of(live);
      publish(std::move(live));
    }
  }

  // One step of build, destroy, job, held job, construction among jobs or fork; destroys
  // keep the round to a few runners, so that ops lose their last runner and come back.
  void serial_step(Round& round) {
    const int pick = below(rng_, 100);
    const int destroys = live_count() > 14 ? 45 : 15;
    if (pick < destroys) {
      destroy_one(rng_);
    } else if (pick < destroys + 20) {
      step("building a runner");
      build_and_publish(node(round, any_of(rng_, round.all)));
    } else if (pick < destroys + 30) {
      step("a job on the driving thread");
      if (std::shared_ptr<Live> live = take_eventually(rng_, anyone)) job_of(live);
    } else if (pick < destroys + 42) {
      build_among_looping_jobs(round);
    } else if (pick < 96) {
      held_step(round);
    } else {
      fork_child(round, Exact::yes, false);
    }
  }

  static int live_count() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    return static_cast<int>(lives().size());
  }

  // The nodes whose runners would meet group `group` (or not).
  std::vector<int> nodes_meeting(const Round& round, int group, bool meeting) const {
    std::vector<int> found;
    for (int index : round.all) {
      const std::vector<int>& ops = node(round, index).job_ops;
      if (std::any_of(ops.begin(), ops.end(), [group](int op) { return group_of(op) == group; }) == meeting)
        found.push_back(index);
    }
    return found;
  }

  // A job held inside one of its ops: runners of other groups run and are built meanwhile;
  // jobs of its group and a construction meeting it wait for it, and once it is let go,
  // jobs of the other groups that construction meets start too.
  void held_step(Round& round) {
    std::shared_ptr<Live> live = take_eventually(rng_, anyone);
    if (!live) return;
    Held held = hold(std::move(live), rng_);
    const int group = group_of(held.slot);
    if (chance(rng_, 50)) other_group_runs(group, rng_, false);
    if (chance(rng_, 30)) {
      if (const std::vector<int> apart = nodes_meeting(round, group, false); !apart.empty()) {
        step("a construction over other groups than a held job's");
        build_and_publish(node(round, any_of(rng_, apart)));
      }
    }
    Started started;
    step("starting jobs of a held job's group");
    start_jobs(
        rng_, started, [&](const Live& l) { return &l != held.live.get() && l.group() == group; }, 1 + below(rng_, 4));
    const bool fork_first = chance(rng_, 50);
    if (fork_first && chance(rng_, 15)) fork_child(round, Exact::yes, true);
    std::thread meeting;
    std::shared_ptr<Live> met;
    std::vector<int> met_groups;
    if (chance(rng_, 70)) {
      const Node& over = node(round, any_of(rng_, nodes_meeting(round, group, true)));
      met_groups = groups_met(over.job_ops);
      meeting = std::thread([&met, &over] { met = build(over); });
    }
    if (!fork_first && chance(rng_, 15)) fork_child(round, meeting.joinable() ? Exact::no : Exact::yes, true);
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
      loops.emplace_back([live, &built] {
        int jobs = 0;
        do {
          if (run_job(*live->runner) != 0) fault("a job looping beside a construction failed");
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
  // kernel constructions or fast ones), jobs on others; nobody destroys, so the model is the
  // union of the merges in any order. The builders linger at random points.
  void concurrent_builds(Round& round) {
    step("destroying every runner before concurrent builds");
    destroy_all();
    std::vector<std::thread> builders;
    std::atomic<int> done{0};
    for (int b = 0; b < plan_.builders; ++b)
      builders.emplace_back([this, &round, &done, seed = rng_()] {
        Rng rng(seed);
        for (int i = 0; i < plan_.builds_each && no_fault(); ++i)
          if (std::shared_ptr<Live> live = build(low_node(round, rng), chance(rng, 50) ? 300 : 0))
            publish(std::move(live));
        done.fetch_add(1);
      });
    {
      const Lingering lingering(builders, rng_(), 25);
      fork_child(round, Exact::no, true);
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
    every_group_takes_turns();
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

  static std::vector<int> all_live_ops() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    std::vector<int> ops;
    for (const std::shared_ptr<Live>& live : lives()) ops.push_back(live->node->job_ops.front());
    return ops;
  }

  // Forks a child; `busy` where other threads are inside constructions or held jobs, which
  // a child of a sanitized build must not start from.
  void fork_child(const Round& round, Exact exact, bool busy) {
    if (!plan_.forks || (busy && brelan_test::kAddressSanitizer)) return;
    const bool quiet = brelan_test::kAddressSanitizer;
    if (quiet) {
      step("quieting the job threads for a fork");
      jobs_.quiet();
    }
    const std::uint64_t seed = rng_();
    step("forking a child");
    children_.fork([&round, exact, seed] { return child_life(1, exact, seed, &round); });
    if (quiet) jobs_.resume();
  }

  void destroy_all() {
    std::vector<std::shared_ptr<Live>> all;
    {
      std::lock_guard<std::mutex> lock(g_live_mutex);
      all.swap(lives());
    }
    std::shuffle(all.begin(), all.end(), rng_);
    for (const std::shared_ptr<Live>& live : all) {
      step("destroying every runner of a round");
      while (true) {
        int free = kFree;
        if (live->busy.compare_exchange_strong(free, kInCall)) break;
        pause_us(100);
      }
      destroy(live);
    }
  }

  Plan plan_;
  Rng rng_;
  std::deque<Round> rounds_;  // kept: children and runners name their nodes
  brelan_test::ForkedChildren children_;
  JobThreads jobs_;
};

void drive(Plan plan) {
  register_probe_kernel();
  const std::uint64_t seed = seed_of_run("CPU_RUNNER_JOB_GROUPS_SEED");
  g_faults.store(0);
  const std::string trace = "seed " + std::to_string(seed);
  SCOPED_TRACE(trace);
  t_drives = true;
  const Watchdog watchdog;
  Driver driver(plan, seed);
  driver.run();
  EXPECT_EQ(g_faults.load(), 0) << g_first_fault;
  EXPECT_EQ(driver.children().hung, 0);
  EXPECT_EQ(driver.children().wrong, 0);
}

}  // namespace

// Runners over the nodes of trees and chains, built level by level and at random, run,
// held and destroyed on one thread while four others run jobs, built in racing merges and
// from four threads at once: no two jobs of one group overlap, and a held job keeps no
// other group waiting.
TEST(CpuRunnerJobGroupsRandom, RunnersTakeTurnsExactlyAsTheModelSays) {
  drive(Plan{.rounds = 8,
             .serial_steps = 40,
             .racing_merges = 30,
             .concurrent_phases = 3,
             .builders = 4,
             .builds_each = 6,
             .forks = false});
}

// The same with children forked at random points (while jobs run or are held, while
// builders build, after merges two levels deep), each building, running and destroying
// runners and forking the next generation, down to the third: every child ends well.
TEST(CpuRunnerJobGroupsRandom, ChildrenForkedToTheThirdGenerationDoTheSame) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << brelan_test::why_forks_are_not_tested();
  drive(Plan{.rounds = 5,
             .serial_steps = 25,
             .racing_merges = 5,
             .concurrent_phases = 2,
             .builders = 4,
             .builds_each = 6,
             .forks = true});
}
