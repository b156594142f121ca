// The wait check driven through random plans against a plain model of who waits for whom.
// A few host threads each drive runners of their own over hook ops of a few shared graphs,
// so that runners of different threads share groups (through an op both read, or one reading
// the other's). Each runner's job carries out a short fixed program: a job of a later runner
// of its thread (execute_async, then wait), or a runner built over a subgraph (one op, two,
// or a whole graph: it merges the groups it meets for good) and destroyed; some plans close
// a cycle on purpose, by a call back to the job's own runner, to an ancestor or to a runner
// of an ancestor's group, or by a build over ops of a group held on the stack.
//
// The model walks each thread's call tree with the stack of the groups its jobs hold and
// collects the order of waits: from every group on the stack to what the action waits for.
// Where that order, over all threads and with every merge of the plan made, has no cycle,
// no wait may be refused; where a thread's own tree waits for a group held on its own stack,
// that thread gets the refusal ("(it would wait for itself)"), in every root job where its
// own job alone closes the cycle. Whatever the plan, nothing hangs (a step that outlasts the
// hang guard ends the process naming the plan and the seed, which CPU_RUNNER_JOB_WAITS_SEED
// sets to replay a run), and every runner runs a job after the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/glog_capture.h"
#include "brelan_test/quiet_stderr.h"
#include "cpu_runner.h"
#include "random_run.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::CPURunner;

namespace {

constexpr const char* kSeedVariable = "CPU_RUNNER_JOB_WAITS_SEED";
constexpr const char* kRefusal = "(it would wait for itself)";
// What a job throws where a job it ran failed: its own job fails too, up to the root's.
constexpr const char* kInnerFailure = "job waits random test: a job this job ran failed";

bool is_refusal(const std::string& text) { return text.find(kRefusal) != std::string::npos; }

// ---------------------------------------------------------------------------------------
// Plans

struct Action {
  enum Kind { kRun, kBuild } kind = kRun;
  int target = 0;    // a runner (kRun) or a node (kBuild)
  int pause_us = 0;  // before it
};

struct RunnerPlan {
  int thread = 0;
  int pos = 0;  // its place in its thread's order
  int graph = 0;
  std::vector<int> pins;   // the data ops of its graph its op reads
  std::vector<int> reads;  // runners (made before it, of its graph) whose op its op reads
  int work_us = 0;         // at its job's start
  std::vector<Action> program;
};

// What a build is over: one runner's op, a pair of them (a subgraph of the tree above the
// ops), or a whole graph.
struct NodePlan {
  enum Kind { kLeaf, kPair, kWhole } kind = kLeaf;
  int graph = 0;
  std::vector<int> runners;  // whose ops it holds
};

struct Plan {
  std::vector<int> pins;                // per graph
  std::vector<std::vector<int>> order;  // per thread, its runners; the first is its root
  std::vector<RunnerPlan> runners;
  std::vector<NodePlan> nodes;  // node r is runner r's op, for every runner
  int root_jobs = 3;
  int threads() const { return static_cast<int>(order.size()); }
  int graphs() const { return static_cast<int>(pins.size()); }
};

std::string describe(const Plan& p) {
  std::string text = std::to_string(p.threads()) + " threads, " + std::to_string(p.graphs()) + " graphs, " +
                     std::to_string(p.root_jobs) + " root jobs each\n";
  auto node_text = [&p](int n) {
    const NodePlan& node = p.nodes[n];
    if (node.kind == NodePlan::kWhole) return "graph " + std::to_string(node.graph);
    std::string ops;
    for (int r : node.runners) ops += (ops.empty() ? "r" : "+r") + std::to_string(r);
    return ops;
  };
  for (int t = 0; t < p.threads(); ++t)
    for (int r : p.order[t]) {
      const RunnerPlan& runner = p.runners[r];
      text += "  thread " + std::to_string(t) + " r" + std::to_string(r) + " (graph " + std::to_string(runner.graph) +
              ", reads";
      for (int pin : runner.pins) text += " p" + std::to_string(pin);
      for (int read : runner.reads) text += " r" + std::to_string(read);
      text += ", " + std::to_string(runner.work_us) + " us):";
      for (const Action& a : runner.program)
        text += (a.kind == Action::kRun ? " run r" + std::to_string(a.target) : " build " + node_text(a.target)) + ";";
      text += "\n";
    }
  return text;
}

// Groups of runners: a union-find over runner indices.
struct Groups {
  explicit Groups(std::size_t n) : up(n) { std::iota(up.begin(), up.end(), 0); }
  int of(int r) {
    while (up[r] != r) r = up[r] = up[up[r]];
    return r;
  }
  void join(int a, int b) { up[of(a)] = of(b); }
  void join_all(const std::vector<int>& runners) {
    for (int r : runners) join(r, runners.front());
  }
  std::vector<int> up;
};

// The groups as the runners are built: runners whose ops (each its hook op, the pins it
// reads and the ops of other runners it reads) meet are in one.
Groups groups_as_built(const Plan& p) {
  Groups groups(p.runners.size());
  std::map<std::pair<int, int>, int> first_reader;  // (graph, pin)
  for (int r = 0; r < static_cast<int>(p.runners.size()); ++r) {
    const RunnerPlan& runner = p.runners[r];
    for (int pin : runner.pins)
      if (auto [it, made] = first_reader.emplace(std::make_pair(runner.graph, pin), r); !made) groups.join(r, it->second);
    for (int read : runner.reads) groups.join(r, read);
  }
  return groups;
}

// The runners an action waits for the groups of.
const std::vector<int>& waited_runners(const Plan& p, const Action& a, std::vector<int>& one) {
  if (a.kind == Action::kBuild) return p.nodes[a.target].runners;
  one.assign(1, a.target);
  return one;
}

// The runners whose jobs are under way in a frame of a call tree, outermost first.
using Stack = std::vector<int>;

// Whether `a`, carried out in the job on top of `stack`, waits for a group the stack holds.
bool waits_on_stack(const Plan& p, Groups& groups, const Stack& stack, const Action& a) {
  std::vector<int> one;
  for (int w : waited_runners(p, a, one))
    for (int s : stack)
      if (groups.of(w) == groups.of(s)) return true;
  return false;
}

// Walks thread t's call tree depth first, in the order a root job carries it out where
// nothing is refused: `visit(stack, runner, index, action)` before each action; for a run,
// whether the walk goes into its job (a job whose group the stack holds never carries out
// its program while the stack is there).
template <typename Visit>
void walk_jobs(const Plan& p, Stack& stack, Visit& visit) {
  const int r = stack.back();
  const std::vector<Action>& program = p.runners[r].program;
  for (std::size_t i = 0; i < program.size(); ++i) {
    const Action a = program[i];
    if (!visit(static_cast<const Stack&>(stack), r, static_cast<int>(i), a) || a.kind != Action::kRun) continue;
    stack.push_back(a.target);
    walk_jobs(p, stack, visit);
    stack.pop_back();
  }
}

template <typename Visit>
void walk_tree(const Plan& p, int t, Visit visit) {
  Stack stack{p.order[t].front()};
  walk_jobs(p, stack, visit);
}

// Whether thread t's tree is finite and small: a run goes only to a later runner of its
// thread, or to one whose group (as built) the stack holds; a root job runs at most
// kMostJobs jobs and carries out at most kMostActions actions.
constexpr int kMostJobs = 24;
constexpr int kMostActions = 48;

bool tree_fits(const Plan& p, int t) {
  Groups groups = groups_as_built(p);
  int jobs = 1, actions = 0;
  bool fits = true;
  walk_tree(p, t, [&](const Stack& stack, int r, int, const Action& a) {
    if (!fits) return false;
    ++actions;
    if (waits_on_stack(p, groups, stack, a)) return false;
    if (a.kind != Action::kRun) return false;
    if (p.runners[a.target].pos <= p.runners[r].pos) fits = false;
    fits = fits && ++jobs <= kMostJobs;
    return fits;
  });
  return fits && actions <= kMostActions;
}

// Whether a run in some thread's tree goes to a runner whose job is under way below it: two
// threads then call one runner at once (the one that waits for the job it started, and the
// one that starts the next), and the first may be given the second's job's status.
bool calls_an_ancestor(const Plan& p) {
  bool found = false;
  Groups groups = groups_as_built(p);
  for (int t = 0; t < p.threads(); ++t)
    walk_tree(p, t, [&](const Stack& stack, int, int, const Action& a) {
      if (a.kind == Action::kRun && std::find(stack.begin(), stack.end() - 1, a.target) != stack.end() - 1)
        found = true;
      return !waits_on_stack(p, groups, stack, a);
    });
  return found;
}

Action random_action(const Plan& p, Rng& rng, int r, const std::vector<int>& pairs, const std::vector<int>& wholes) {
  const RunnerPlan& runner = p.runners[r];
  const std::vector<int>& mine = p.order[runner.thread];
  Action a;
  a.pause_us = chance(rng, 60) ? 0 : 1 + below(rng, 200);
  const int later = static_cast<int>(mine.size()) - runner.pos - 1;
  if (later > 0 && chance(rng, 55)) {
    a.kind = Action::kRun;
    a.target = mine[runner.pos + 1 + below(rng, later)];
    return a;
  }
  a.kind = Action::kBuild;
  const int roll = below(rng, 100);
  if (roll < 35 && !pairs.empty())
    a.target = any_of(rng, pairs);
  else if (roll < 45 && !wholes.empty())
    a.target = any_of(rng, wholes);
  else
    a.target = below(rng, p.runners.size());
  return a;
}

// Runners of 2-4 threads over 2-3 graphs, each reading one or two of its graph's pins and
// at times another runner's op; programs of runs of later runners and builds.
Plan random_plan(Rng& rng) {
  for (;;) {
    Plan p;
    for (int g = 2 + below(rng, 2); g > 0; --g) p.pins.push_back(3 + below(rng, 2));
    p.order.resize(2 + below(rng, 3));
    std::vector<int> made_by;  // the thread of each runner to make, in a random order
    for (int t = 0; t < p.threads(); ++t)
      for (int n = 3 + below(rng, 3); n > 0; --n) made_by.push_back(t);
    std::shuffle(made_by.begin(), made_by.end(), rng);
    std::vector<std::vector<int>> of_graph(p.graphs());
    for (int t : made_by) {
      RunnerPlan runner;
      runner.thread = t;
      runner.pos = static_cast<int>(p.order[t].size());
      runner.graph = below(rng, p.graphs());
      const int pins = p.pins[runner.graph];
      runner.pins.push_back(below(rng, pins));
      if (chance(rng, 30)) {
        const int other = below(rng, pins);
        if (other != runner.pins.front()) runner.pins.push_back(other);
      }
      std::vector<int>& same_graph = of_graph[runner.graph];
      if (!same_graph.empty() && chance(rng, 20)) runner.reads.push_back(any_of(rng, same_graph));
      runner.work_us = chance(rng, 50) ? 0 : 1 + below(rng, 200);
      const int r = static_cast<int>(p.runners.size());
      p.runners.push_back(runner);
      p.order[t].push_back(r);
      same_graph.push_back(r);
    }
    for (int r = 0; r < static_cast<int>(p.runners.size()); ++r)
      p.nodes.push_back({NodePlan::kLeaf, p.runners[r].graph, {r}});
    std::vector<int> pairs, wholes;
    for (int g = 0; g < p.graphs(); ++g) {
      std::vector<int> ops = of_graph[g];
      std::shuffle(ops.begin(), ops.end(), rng);
      for (std::size_t i = 0; i + 1 < ops.size(); i += 2) {
        pairs.push_back(static_cast<int>(p.nodes.size()));
        p.nodes.push_back({NodePlan::kPair, g, {ops[i], ops[i + 1]}});
      }
      if (ops.empty()) continue;
      wholes.push_back(static_cast<int>(p.nodes.size()));
      p.nodes.push_back({NodePlan::kWhole, g, of_graph[g]});
    }
    for (int r = 0; r < static_cast<int>(p.runners.size()); ++r) {
      RunnerPlan& runner = p.runners[r];
      for (int n = below(rng, 3) + (runner.pos == 0 ? 1 : 0); n > 0; --n)
        runner.program.push_back(random_action(p, rng, r, pairs, wholes));
    }
    bool fits = true;
    for (int t = 0; t < p.threads(); ++t) fits = fits && tree_fits(p, t);
    if (fits) return p;
  }
}

// ---------------------------------------------------------------------------------------
// The model

// The groups with every merge a build of the plan may make.
Groups groups_at_most(const Plan& p) {
  Groups built = groups_as_built(p);
  Groups merged = built;
  for (int t = 0; t < p.threads(); ++t)
    walk_tree(p, t, [&](const Stack& stack, int, int, const Action& a) {
      if (a.kind == Action::kBuild) merged.join_all(p.nodes[a.target].runners);
      return !waits_on_stack(p, built, stack, a);
    });
  return merged;
}

// The order of waits over all threads: an edge from every group held on a stack to each
// group an action on top of it waits for, with the actions that make it.
struct WaitOrder {
  std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> edges;  // -> (runner, action index)

  // The edges of a cycle, or none.
  std::vector<std::pair<int, int>> cycle() const {
    std::map<int, std::vector<int>> next;
    for (const auto& [edge, makers] : edges) next[edge.first].push_back(edge.second);
    std::map<int, int> state;  // 1: on the path, 2: done
    std::vector<int> path;
    std::vector<std::pair<int, int>> found;
    auto visit = [&](auto& self, int g) -> bool {
      state[g] = 1;
      path.push_back(g);
      for (int h : next[g]) {
        if (state[h] == 1) {
          const auto from = std::find(path.begin(), path.end(), h);
          for (auto it = from; it + 1 != path.end(); ++it) found.emplace_back(*it, *(it + 1));
          found.emplace_back(g, h);
          return true;
        }
        if (state[h] == 0 && self(self, h)) return true;
      }
      state[g] = 2;
      path.pop_back();
      return false;
    };
    for (const auto& [g, ignored] : next)
      if (state[g] == 0 && visit(visit, g)) return found;
    return {};
  }
};

WaitOrder wait_order(const Plan& p) {
  Groups groups = groups_at_most(p);
  WaitOrder order;
  for (int t = 0; t < p.threads(); ++t)
    walk_tree(p, t, [&](const Stack& stack, int r, int index, const Action& a) {
      std::vector<int> one;
      for (int w : waited_runners(p, a, one))
        for (int s : stack) order.edges[{groups.of(s), groups.of(w)}].emplace_back(r, index);
      return !waits_on_stack(p, groups, stack, a);
    });
  return order;
}

// Whether thread t's own tree waits for a group held on its own stack: within one root job
// from the groups as built (`each_job`), or in one of its root jobs one after another, with
// the merges of the builds its tree made before. Other threads' merges only make more waits
// such; a refusal before it may keep the tree from getting there, but is one itself.
bool waits_for_own_stack(const Plan& p, int t, bool each_job) {
  Groups groups = groups_as_built(p);
  bool found = false;
  for (int job = 0; job < (each_job ? 1 : p.root_jobs) && !found; ++job)
    walk_tree(p, t, [&](const Stack& stack, int, int, const Action& a) {
      if (found) return false;
      if (waits_on_stack(p, groups, stack, a)) {
        found = true;
        return false;
      }
      if (a.kind == Action::kBuild) groups.join_all(p.nodes[a.target].runners);
      return true;
    });
  return found;
}

struct Model {
  bool cycle = false;              // in the order of waits over all threads
  std::vector<bool> own_each_job;  // per thread: its every root job waits for its own stack
  std::vector<bool> own;           // per thread: one of its root jobs does
};

Model model_of(const Plan& p) {
  Model m;
  m.cycle = !wait_order(p).cycle().empty();
  for (int t = 0; t < p.threads(); ++t) {
    m.own_each_job.push_back(waits_for_own_stack(p, t, true));
    m.own.push_back(waits_for_own_stack(p, t, false));
  }
  return m;
}

// Takes out actions that make an edge of a cycle, until the order of waits has none.
void break_cycles(Plan& p, Rng& rng) {
  for (;;) {
    const WaitOrder order = wait_order(p);
    const std::vector<std::pair<int, int>> cycle = order.cycle();
    if (cycle.empty()) return;
    const auto [r, index] = order.edges.at(any_of(rng, cycle)).front();
    std::vector<Action>& program = p.runners[r].program;
    program.erase(program.begin() + index);
  }
}

// Takes out actions that wait for a group held on their own stack (with every merge of
// the plan made): the cycles of waits left go through other threads, or through jobs of a
// thread that do not run at once.
void keep_cycles_across_threads(Plan& p) {
  for (bool found = true; found;) {
    found = false;
    Groups groups = groups_at_most(p);
    for (int t = 0; t < p.threads() && !found; ++t)
      walk_tree(p, t, [&](const Stack& stack, int r, int index, const Action& a) {
        if (found || !waits_on_stack(p, groups, stack, a)) return !found;
        std::vector<Action>& program = p.runners[r].program;
        program.erase(program.begin() + index);
        found = true;
        return false;
      });
  }
}

// Adds an action to a job of thread t's tree that waits for a group held on the job's
// stack: a run of the job's own runner, of an ancestor, or of a runner of a group the
// stack holds, or a build over ops of such a group. Where the action would run a job
// outside the stack's groups on another way to that job, or the tree grows too large, the
// plan stays as it was.
void close_a_cycle(Plan& p, Rng& rng) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int t = below(rng, p.threads());
    Groups groups = groups_as_built(p);
    std::vector<Stack> frames{{p.order[t].front()}};
    walk_tree(p, t, [&](const Stack& stack, int, int, const Action& a) {
      if (waits_on_stack(p, groups, stack, a) || a.kind != Action::kRun) return false;
      frames.push_back(stack);
      frames.back().push_back(a.target);
      return true;
    });
    const Stack frame = any_of(rng, frames);
    const int r = frame.back();
    Action a;
    a.pause_us = chance(rng, 50) ? 0 : 1 + below(rng, 200);
    std::vector<int> in_held_groups;  // runners of t outside the frame
    for (int z : p.order[t])
      if (std::find(frame.begin(), frame.end(), z) == frame.end() &&
          waits_on_stack(p, groups, frame, Action{Action::kRun, z, 0}))
        in_held_groups.push_back(z);
    std::vector<int> held_nodes;
    for (int n = 0; n < static_cast<int>(p.nodes.size()); ++n)
      if (waits_on_stack(p, groups, frame, Action{Action::kBuild, n, 0})) held_nodes.push_back(n);
    const int roll = below(rng, 100);
    if (roll < 25) {
      a = {Action::kRun, r, a.pause_us};
    } else if (roll < 45 && frame.size() > 1) {
      a = {Action::kRun, frame[below(rng, frame.size() - 1)], a.pause_us};
    } else if (roll < 70 && !in_held_groups.empty()) {
      a = {Action::kRun, any_of(rng, in_held_groups), a.pause_us};
    } else {
      a = {Action::kBuild, any_of(rng, held_nodes), a.pause_us};
    }
    std::vector<Action>& program = p.runners[r].program;
    const auto at = program.begin() + below(rng, program.size() + 1);
    const auto index = at - program.begin();
    program.insert(at, a);
    if (tree_fits(p, t)) return;
    program.erase(program.begin() + index);
  }
}

// ---------------------------------------------------------------------------------------
// A plan carried out

struct Host {
  // Set where an action of the current root job failed: the actions not yet begun do
  // nothing (a job whose wait was refused runs on unwaited for; it would run its program
  // beside the tree's next calls of the same runners).
  std::atomic<bool> failed{false};
  std::atomic<int> refusals{0};
  std::atomic<int> root_job{-1};
  std::mutex mutex;
  std::vector<int> unwaited;         // runners whose job was started, its wait refused
  std::vector<std::string> errors;   // what no plan may give
  std::vector<int> statuses;         // of its root jobs
  std::vector<int> refused;          // refusals during each
};

struct Live {
  std::unique_ptr<CPURunner> runner;
  std::vector<wesk::TensorBuffer*> inputs, outputs;
  std::atomic<int> entered{0};  // jobs whose program began
  std::atomic<int> at{-1};      // the action its job carries out now
};

class PlanRun;
constinit std::atomic<const PlanRun*> g_running{nullptr};

class PlanRun {
 public:
  PlanRun(const Plan& plan, int number) : plan_(plan), number_(number) {
    register_hook_kernel();
    std::vector<tarq::Op*> ops(plan.runners.size());
    std::vector<tarq::Subgraph*> wholes(plan.pins.size());
    std::vector<std::vector<tarq::Subgraph*>> pairs(plan.pins.size());
    for (int g = 0; g < plan.graphs(); ++g) {
      graphs_.push_back(std::make_unique<TestGraph>("job_waits_random"));
      TestGraph& graph = *graphs_.back();
      std::vector<tarq::Op*> pins;
      for (int i = 0; i < plan.pins[g]; ++i)
        pins.push_back(graph.data("p" + std::to_string(i), {2}));
      for (int r = 0; r < static_cast<int>(plan.runners.size()); ++r) {
        const RunnerPlan& runner = plan.runners[r];
        if (runner.graph != g) continue;
        std::vector<tarq::Op*> inputs;
        for (int pin : runner.pins) inputs.push_back(pins[pin]);
        for (int read : runner.reads) inputs.push_back(ops[read]);
        ops[r] = graph.op("jwt_hook", "h" + std::to_string(r), inputs, {2});
      }
      graph.root()->create_children();
      wholes[g] = graph.root();
    }
    auto leaf = [&](int r) {
      return graphs_[plan.runners[r].graph]->get()->get_leaf_subgraph(
          ops[r]);
    };
    // The pairs first: their ops' leaves move below them.
    std::vector<tarq::Subgraph*> node_sgs(plan.nodes.size());
    for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
      const NodePlan& node = plan.nodes[n];
      if (node.kind != NodePlan::kPair) continue;
      tarq::Subgraph* root = graphs_[node.graph]->root();
      node_sgs[n] = root->merge_children({leaf(node.runners[0]), leaf(node.runners[1])});
      node_sgs[n]->create_children();
    }
    for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
      const NodePlan& node = plan.nodes[n];
      if (node.kind == NodePlan::kLeaf) node_sgs[n] = leaf(node.runners[0]);
      if (node.kind == NodePlan::kWhole) node_sgs[n] = wholes[node.graph];
      node_sgs[n]->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
    }
    node_sgs_ = node_sgs;
    for (int t = 0; t < plan.threads(); ++t) hosts_.push_back(std::make_unique<Host>());
    for (int r = 0; r < static_cast<int>(plan.runners.size()); ++r) {
      hook_ops_.push_back(ops[r]);
      set_hooks(ops[r], {nullptr, [this, r] { job(r); }});
      auto live = std::make_unique<Live>();
      live->runner = std::make_unique<CPURunner>(node_sgs[r], nullptr);
      live->inputs = live->runner->get_inputs();
      live->outputs = live->runner->get_outputs();
      lives_.push_back(std::move(live));
    }
  }

  ~PlanRun() {
    lives_.clear();
    for (const tarq::Op* op : hook_ops_) set_hooks(op, {});
  }
  PlanRun(const PlanRun&) = delete;
  PlanRun& operator=(const PlanRun&) = delete;

  // The host threads run their roots' jobs, all at once; then every runner runs a job with
  // the programs cleared: its status, per runner.
  std::vector<int> run() {
    g_running.store(this);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < plan_.threads(); ++t)
      threads.emplace_back([this, t, &ready] {
        ready.fetch_add(1);
        while (ready.load() < plan_.threads()) std::this_thread::yield();
        host(t);
      });
    step("a plan's host threads running their roots' jobs");
    for (std::thread& thread : threads) thread.join();
    cleared_.store(true);
    step("a job of every runner after a plan, with the programs cleared");
    std::vector<int> after;
    for (const std::unique_ptr<Live>& live : lives_) after.push_back(run_job(*live));
    g_running.store(nullptr);
    return after;
  }

  const Host& host_of(int t) const { return *hosts_[t]; }

  // For the watchdog: the plan, and where each thread's tree is.
  void tell() const {
    std::printf("plan %d:\n%s", number_, describe(plan_).c_str());
    for (int t = 0; t < plan_.threads(); ++t) {
      const Host& host = host_of(t);
      std::printf("  thread %d: root job %d, %d refusals%s; jobs carrying out an action:", t, host.root_job.load(),
                  host.refusals.load(), host.failed.load() ? ", failed" : "");
      for (int r : plan_.order[t])
        if (const int at = lives_[r]->at.load(); at >= 0) std::printf(" r%d at %d", r, at);
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  static int run_job(Live& live) {
    return live.runner->wait(live.runner->execute_async(live.inputs, live.outputs).first, 0);
  }

  void host(int t) {
    Host& host = *hosts_[t];
    Live& root = *lives_[plan_.order[t].front()];
    for (int j = 0; j < plan_.root_jobs; ++j) {
      host.root_job.store(j);
      host.failed.store(false);
      const int before = host.refusals.load();
      const int entered = root.entered.load();
      const int status = run_job(root);
      if (status != 0 && root.entered.load() == entered) host.refusals.fetch_add(1);
      // Jobs left unwaited for end before the next root job calls their runners again.
      for (;;) {
        int r = -1;
        {
          std::lock_guard<std::mutex> lock(host.mutex);
          if (host.unwaited.empty()) break;
          r = host.unwaited.back();
          host.unwaited.pop_back();
        }
        lives_[r]->runner->wait(0, 0);
      }
      host.statuses.push_back(status);
      host.refused.push_back(host.refusals.load() - before);
    }
  }

  // The hook of runner r's op, in each of its jobs.
  void job(int r) {
    Live& live = *lives_[r];
    live.entered.fetch_add(1);
    if (cleared_.load()) return;
    const RunnerPlan& runner = plan_.runners[r];
    Host& host = *hosts_[runner.thread];
    if (runner.work_us > 0) pause_us(runner.work_us);
    struct Idle {
      std::atomic<int>& at;
      ~Idle() { at.store(-1); }
    } idle{live.at};
    for (std::size_t i = 0; i < runner.program.size(); ++i) {
      if (host.failed.load()) return;
      const Action& a = runner.program[i];
      if (a.pause_us > 0) pause_us(a.pause_us);
      live.at.store(static_cast<int>(i));
      if (a.kind == Action::kRun)
        run(host, a.target);
      else
        build(host, a.target);
    }
  }

  void run(Host& host, int target) {
    Live& callee = *lives_[target];
    const int entered = callee.entered.load();
    std::uint32_t job = 0;
    try {
      job = callee.runner->execute_async(callee.inputs, callee.outputs).first;
    } catch (const std::exception& e) {
      give_up(host, e);
      throw;
    }
    int status = 0;
    try {
      status = callee.runner->wait(job, 0);
    } catch (const std::exception& e) {
      {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.unwaited.push_back(target);
      }
      give_up(host, e);
      throw;
    }
    if (status == 0) return;
    // A job that failed before its program began: its wait for its group was refused.
    if (callee.entered.load() == entered) host.refusals.fetch_add(1);
    host.failed.store(true);
    throw std::runtime_error(kInnerFailure);
  }

  void build(Host& host, int node) {
    try {
      const CPURunner built(node_sgs_[node], nullptr);
    } catch (const std::exception& e) {
      give_up(host, e);
      throw;
    }
  }

  static void give_up(Host& host, const std::exception& e) {
    host.failed.store(true);
    if (is_refusal(e.what())) {
      host.refusals.fetch_add(1);
      return;
    }
    std::lock_guard<std::mutex> lock(host.mutex);
    host.errors.emplace_back(e.what());
  }

  const Plan& plan_;
  const int number_;
  std::vector<std::unique_ptr<TestGraph>> graphs_;
  std::vector<tarq::Subgraph*> node_sgs_;
  std::vector<const tarq::Op*> hook_ops_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::unique_ptr<Live>> lives_;
  std::atomic<bool> cleared_{false};
};

void tell_running() {
  if (const PlanRun* running = g_running.load()) running->tell();
}

// What the runs of a test came to, for its last line.
struct Tally {
  int plans = 0, without_cycle = 0, own_cycle = 0, across = 0, across_refused = 0, refusals = 0;
};

// Carries out `plan` and checks it against the model.
void carry_out(const Plan& plan, int number, Tally& tally) {
  const Model model = model_of(plan);
  const bool two_callers = calls_an_ancestor(plan);
  SCOPED_TRACE("plan " + std::to_string(number) + ":\n" + describe(plan));
  std::vector<int> after;
  std::vector<std::string> failures;
  {
    PlanRun run(plan, number);
    // Refused jobs log their failure: kept, and kept off the terminal.
    brelan_test::GlogCapture log;
    {
      const brelan_test::QuietStderr quiet;
      after = run.run();
    }
    failures = log.at(google::GLOG_ERROR);
    int refusals = 0;
    for (int t = 0; t < plan.threads(); ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      const Host& host = run.host_of(t);
      EXPECT_TRUE(host.errors.empty()) << host.errors.front();
      for (int j = 0; j < plan.root_jobs; ++j) {
        const int status = host.statuses[j];
        const int refused = host.refused[j];
        // Only a refusal makes a job fail, and one makes its root job fail (but where
        // another caller of the root's runner may have been given a later job's status).
        if (status != 0) {
          EXPECT_GT(refused, 0) << "root job " << j << " failed without a refusal";
        }
        if (refused > 0 && !two_callers) {
          EXPECT_NE(status, 0) << "root job " << j << " gave 0 after a refusal";
        }
        if (model.own_each_job[t]) {
          EXPECT_GT(refused, 0) << "root job " << j << " waits for its own stack, and was not refused";
          if (!two_callers) {
            EXPECT_NE(status, 0) << "root job " << j << " waits for its own stack, and gave 0";
          }
        }
      }
      if (model.own[t]) {
        EXPECT_GT(host.refusals.load(), 0) << "its tree waits for its own stack";
      }
      refusals += host.refusals.load();
    }
    if (!model.cycle) {
      EXPECT_EQ(refusals, 0) << "the waits form no cycle, and a wait was refused";
      for (int t = 0; t < plan.threads(); ++t) {
        for (int status : run.host_of(t).statuses) {
          EXPECT_EQ(status, 0) << "thread " << t;
        }
      }
    }
    const bool own = std::count(model.own.begin(), model.own.end(), true) > 0;
    tally.plans += 1;
    tally.without_cycle += model.cycle ? 0 : 1;
    tally.own_cycle += own ? 1 : 0;
    tally.across += model.cycle && !own ? 1 : 0;
    tally.across_refused += model.cycle && !own && refusals > 0 ? 1 : 0;
    tally.refusals += refusals;
  }
  for (std::size_t r = 0; r < after.size(); ++r) EXPECT_EQ(after[r], 0) << "runner r" << r << " after the plan";
  int refusal_lines = 0;
  for (const std::string& line : failures) {
    const std::string head = "CPU runner job failed: ";
    const bool expected = line.rfind(head, 0) == 0 && (is_refusal(line) || line == head + kInnerFailure);
    EXPECT_TRUE(expected) << line;
    refusal_lines += is_refusal(line) ? 1 : 0;
  }
  if (!model.cycle) {
    EXPECT_EQ(refusal_lines, 0);
  }
}

}  // namespace

// Random plans: some with the cycles of waits taken out, some as made (cycles across
// threads, a thread's own), some with a cycle of a thread's own tree put in. No wait is
// refused where the model finds no cycle, a thread whose own tree closes one is refused,
// nothing hangs, and every runner runs a job afterwards.
TEST(CpuRunnerJobWaitsRandom, OnlyWaitsThatCloseACycleAreRefusedAndNoneHangs) {
  constexpr int kPlans = 250;
  const std::uint64_t seed = seed_of_run(kSeedVariable);
  const std::string trace = "seed " + std::to_string(seed);
  SCOPED_TRACE(trace);
  Rng rng(seed);
  t_drives = true;
  g_on_hang.store(&tell_running);
  const Watchdog watchdog;
  Tally tally;
  for (int number = 0; number < kPlans && !testing::Test::HasFailure(); ++number) {
    step("making a plan");
    Plan plan = random_plan(rng);
    const int kind = below(rng, 10);
    if (kind < 4)
      break_cycles(plan, rng);
    else if (kind < 7)
      keep_cycles_across_threads(plan);
    else
      close_a_cycle(plan, rng);
    carry_out(plan, number, tally);
  }
  g_on_hang.store(nullptr);
  std::printf(
      "[  plans   ] %d plans: %d without a cycle of waits, %d with one on a thread's own stack, %d with cycles through "
      "other threads only (%d of them refused a wait); %d refusals\n",
      tally.plans, tally.without_cycle, tally.own_cycle, tally.across, tally.across_refused, tally.refusals);
}
