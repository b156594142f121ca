// The wait check driven through random plans against a plain model of who waits for whom.
// A few host threads each drive runners of their own over hook ops of a few shared graphs,
// so that runners of different threads share groups (through an op both read, or one reading
// the other's). Each runner's job carries out a short fixed program: a job of a later runner
// of its thread (execute_async, then wait), a runner built over a subgraph (one op, two, or a
// whole graph: it merges the groups it meets for good) and destroyed, or a split of its work
// (run_task_list) whose tasks each carry out a few such runs and builds, and splits again
// (a task, on the splitting thread or on a thread of the pool, splits inside itself, and so
// may a task of that split: three splits deep at most). A split's tasks meet before they
// act, so that threads of the pool take them beside the splitting thread (whose tasks would
// otherwise often all run on it). Some plans close a cycle on purpose, by a call back to the
// job's own runner, to an ancestor or to a runner of an ancestor's group, or by a build over
// ops of a group held on the stack, made by the job or by one of its tasks (also a task of
// a split nested in a task, and a task of a job that a task started).
//
// The model walks each thread's call tree with the stack of the groups its jobs hold (a
// task's actions have the stack of the job that split, which waits for them all; so do the
// actions of a split's tasks nested in a task, however deep: a thread of the pool that
// splits again inside another thread's task still answers for that task, the nested split's
// tasks answer for the thread that made it, and through it for whatever that thread answers
// for, so the job waits for them through every split between) and collects the order of
// waits: from every group on the stack to what the action waits for.
// A thread none of whose waits lies on a cycle of that order, over all threads and with every
// merge of the plan made, may see no refusal; where a thread's own tree waits for a group
// held on its own stack, that thread gets the refusal ("(it would wait for itself)", thrown
// to the waiting job or task, or failing the job whose wait for its group closes the cycle),
// in every root job where its own job alone closes the cycle, and the refusal fails the jobs
// that wait for the refused one up to the root's. Whatever the plan, nothing hangs (a step
// that outlasts the hang guard ends the process naming the plan and the seed, which
// CPU_RUNNER_JOB_WAITS_SEED sets to replay a run), and every runner runs a job after the plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/glog_capture.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/quiet_stderr.h"
#include "cpu_runner.h"
#include "cpu_split.h"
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
  enum Kind { kRun, kBuild, kSplit } kind = kRun;
  int target = 0;    // a runner (kRun) or a node (kBuild)
  int pause_us = 0;  // before it
  // kSplit: the actions of each task (runs, builds and, up to kSplitDepth splits deep,
  // splits), at least two tasks.
  std::vector<std::vector<Action>> tasks;
};

// How many splits deep an action may be: a task splits again inside itself, and a task of
// that split once more.
constexpr int kSplitDepth = 3;

Action run_of(int runner, int pause_us = 0) { return {Action::kRun, runner, pause_us, {}}; }
Action build_of(int node, int pause_us = 0) { return {Action::kBuild, node, pause_us, {}}; }
Action split_of(std::vector<std::vector<Action>> tasks) { return {Action::kSplit, 0, 0, std::move(tasks)}; }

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

// Where an action is: action `index` of runner `runner`'s program or, through each split on
// the way (`in`, outermost first), action `sub` of task `task` of the split there.
// `under_split`: the walk came there through a split's task, so the action may run beside
// that split's other tasks.
struct Where {
  struct Step {
    int task = 0;
    int sub = 0;
  };
  int runner = 0;
  int index = 0;
  std::vector<Step> in;
  bool under_split = false;
};

// Action `sub` of task `task` of the split at `w`.
Where inside(const Where& w, int task, int sub) {
  Where at = w;
  at.in.push_back({task, sub});
  at.under_split = true;
  return at;
}

// The list of actions that holds the one at `w`.
std::vector<Action>& list_of(Plan& p, const Where& w) {
  std::vector<Action>* list = &p.runners[w.runner].program;
  int at = w.index;
  for (const Where::Step& step : w.in) {
    list = &(*list)[at].tasks[step.task];
    at = step.sub;
  }
  return *list;
}

void erase_at(Plan& p, const Where& w) {
  std::vector<Action>& list = list_of(p, w);
  list.erase(list.begin() + (w.in.empty() ? w.index : w.in.back().sub));
}

std::string action_text(const Plan& p, const Action& a) {
  if (a.kind == Action::kRun) return "run r" + std::to_string(a.target);
  if (a.kind == Action::kBuild) {
    const NodePlan& node = p.nodes[a.target];
    if (node.kind == NodePlan::kWhole) return "build graph " + std::to_string(node.graph);
    std::string ops;
    for (int r : node.runners) ops += (ops.empty() ? "r" : "+r") + std::to_string(r);
    return "build " + ops;
  }
  std::string text = "split [";
  for (std::size_t k = 0; k < a.tasks.size(); ++k) {
    text += k == 0 ? "" : " |";
    for (std::size_t j = 0; j < a.tasks[k].size(); ++j) text += (j == 0 ? " " : ", ") + action_text(p, a.tasks[k][j]);
  }
  return text + " ]";
}

std::string describe(const Plan& p) {
  std::string text = std::to_string(p.threads()) + " threads, " + std::to_string(p.graphs()) + " graphs, " +
                     std::to_string(p.root_jobs) + " root jobs each\n";
  for (int t = 0; t < p.threads(); ++t)
    for (int r : p.order[t]) {
      const RunnerPlan& runner = p.runners[r];
      text += "  thread " + std::to_string(t) + " r" + std::to_string(r) + " (graph " + std::to_string(runner.graph) +
              ", reads";
      for (int pin : runner.pins) text += " p" + std::to_string(pin);
      for (int read : runner.reads) text += " r" + std::to_string(read);
      text += ", " + std::to_string(runner.work_us) + " us):";
      for (const Action& a : runner.program) text += " " + action_text(p, a) + ";";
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

// The runners an action waits for the groups of (none for a split: its tasks wait).
const std::vector<int>& waited_runners(const Plan& p, const Action& a, std::vector<int>& one) {
  if (a.kind == Action::kBuild) return p.nodes[a.target].runners;
  one.clear();
  if (a.kind == Action::kRun) one.push_back(a.target);
  return one;
}

// The runners whose jobs are under way in a frame of a call tree, outermost first.
using Stack = std::vector<int>;

// Whether `a`, carried out in the job on top of `stack` (or in a task of its split), waits
// for a group the stack holds.
bool waits_on_stack(const Plan& p, Groups& groups, const Stack& stack, const Action& a) {
  std::vector<int> one;
  for (int w : waited_runners(p, a, one))
    for (int s : stack)
      if (groups.of(w) == groups.of(s)) return true;
  return false;
}

// Walks thread t's call tree depth first, in the order a root job carries it out where
// nothing is refused and a split runs its tasks one after another: `visit(stack, where,
// action)` before each action (a split's own, then its tasks' in task order). The walk goes
// into a run's job, or a split's tasks, where it returns true (a job whose group the stack
// holds never carries out its program while the stack is there). A task's actions have the
// stack of the job that split, also in a split nested in its tasks.
template <typename Visit>
void walk_job(const Plan& p, Stack& stack, bool under_split, Visit& visit);

template <typename Visit>
void walk_action(const Plan& p, Stack& stack, const Where& w, const Action& a, Visit& visit) {
  if (!visit(static_cast<const Stack&>(stack), w, a)) return;
  if (a.kind == Action::kRun) {
    stack.push_back(a.target);
    walk_job(p, stack, w.under_split, visit);
    stack.pop_back();
  }
  if (a.kind == Action::kSplit)
    for (int k = 0; k < static_cast<int>(a.tasks.size()); ++k)
      for (int j = 0; j < static_cast<int>(a.tasks[k].size()); ++j)
        walk_action(p, stack, inside(w, k, j), a.tasks[k][j], visit);
}

template <typename Visit>
void walk_job(const Plan& p, Stack& stack, bool under_split, Visit& visit) {
  const int r = stack.back();
  const std::vector<Action>& program = p.runners[r].program;
  for (int i = 0; i < static_cast<int>(program.size()); ++i)
    walk_action(p, stack, Where{r, i, {}, under_split}, program[i], visit);
}

template <typename Visit>
void walk_tree(const Plan& p, int t, Visit visit) {
  Stack stack{p.order[t].front()};
  walk_job(p, stack, false, visit);
}

// The runners whose jobs actions start beside the stack's own (a run of one of those is
// refused before it starts a job), with the jobs those start where they carry out their
// programs, and the first action of a task that starts a job of a runner an earlier task of
// its split starts too: two tasks would call one runner at once, and one might be given the
// other's job's status. Over the groups as built, where the most jobs carry out programs.
struct Starts {
  std::set<int> runners;
  std::optional<Where> clash;
};

void starts_of_job(const Plan& p, Groups& groups, Stack& stack, Starts& starts);

void starts_of(const Plan& p, Groups& groups, Stack& stack, const Where& w, const Action& a, Starts& starts) {
  if (a.kind == Action::kRun) {
    if (std::find(stack.begin(), stack.end(), a.target) != stack.end()) return;
    starts.runners.insert(a.target);
    if (waits_on_stack(p, groups, stack, a)) return;
    stack.push_back(a.target);
    starts_of_job(p, groups, stack, starts);
    stack.pop_back();
  }
  if (a.kind != Action::kSplit) return;
  std::set<int> earlier;  // of the tasks before
  for (int k = 0; k < static_cast<int>(a.tasks.size()); ++k) {
    std::set<int> task;
    for (int j = 0; j < static_cast<int>(a.tasks[k].size()); ++j) {
      Starts one;
      starts_of(p, groups, stack, inside(w, k, j), a.tasks[k][j], one);
      if (!starts.clash) starts.clash = one.clash;
      const bool meets =
          std::any_of(one.runners.begin(), one.runners.end(), [&earlier](int r) { return earlier.count(r) > 0; });
      if (!starts.clash && meets) starts.clash = inside(w, k, j);
      task.insert(one.runners.begin(), one.runners.end());
    }
    earlier.insert(task.begin(), task.end());
  }
  starts.runners.insert(earlier.begin(), earlier.end());
}

void starts_of_job(const Plan& p, Groups& groups, Stack& stack, Starts& starts) {
  const int r = stack.back();
  const std::vector<Action>& program = p.runners[r].program;
  for (int i = 0; i < static_cast<int>(program.size()); ++i)
    starts_of(p, groups, stack, Where{r, i, {}, false}, program[i], starts);
}

std::optional<Where> tasks_clash(const Plan& p, int t) {
  Groups groups = groups_as_built(p);
  Stack stack{p.order[t].front()};
  Starts starts;
  starts_of_job(p, groups, stack, starts);
  return starts.clash;
}

// Whether thread t's tree is finite and small, and its tasks apart: a run goes only to a
// later runner of its thread, or to one whose group (as built) the stack holds; a root job
// runs at most kMostJobs jobs and carries out at most kMostActions actions (a split's own
// and its tasks'); no two tasks of a split start jobs of one runner.
constexpr int kMostJobs = 24;
constexpr int kMostActions = 48;

bool tree_fits(const Plan& p, int t) {
  Groups groups = groups_as_built(p);
  int jobs = 1, actions = 0;
  bool fits = true;
  walk_tree(p, t, [&](const Stack& stack, const Where& w, const Action& a) {
    if (!fits) return false;
    ++actions;
    if (a.kind == Action::kSplit) return true;
    if (waits_on_stack(p, groups, stack, a)) return false;
    if (a.kind != Action::kRun) return false;
    if (p.runners[a.target].pos <= p.runners[w.runner].pos) fits = false;
    fits = fits && ++jobs <= kMostJobs;
    return fits;
  });
  return fits && actions <= kMostActions && !tasks_clash(p, t);
}

// Whether a run in some thread's tree goes to a runner whose job is under way below the
// job it runs in: two threads then call one runner at once (the one that waits for the job
// it started, and the one that starts the next), and the first may be given the second's
// job's status. (A run of the job's own runner, from the job or one of its tasks, is refused
// before it starts a job.)
bool calls_an_ancestor(const Plan& p) {
  bool found = false;
  Groups groups = groups_as_built(p);
  for (int t = 0; t < p.threads(); ++t)
    walk_tree(p, t, [&](const Stack& stack, const Where&, const Action& a) {
      if (a.kind == Action::kRun && std::find(stack.begin(), stack.end() - 1, a.target) != stack.end() - 1)
        found = true;
      return !waits_on_stack(p, groups, stack, a);
    });
  return found;
}

// A split makes two to get_thread_num() tasks of up to two actions each; of a program's
// actions kSplitPercent are splits, of a task's kTaskSplitPercent (where it is fewer than
// kSplitDepth splits deep).
constexpr int kSplitPercent = 15;
constexpr int kTaskSplitPercent = 20;

// A run of a later runner of r's thread, a build, or (in a job's program, or in a task
// `splits_in` splits deep, fewer than kSplitDepth) a split whose tasks carry out such
// actions.
Action random_action(const Plan& p, Rng& rng, int r, int splits_in) {
  const RunnerPlan& runner = p.runners[r];
  const std::vector<int>& mine = p.order[runner.thread];
  Action a;
  a.pause_us = chance(rng, 60) ? 0 : 1 + below(rng, 200);
  if (splits_in < kSplitDepth && chance(rng, splits_in == 0 ? kSplitPercent : kTaskSplitPercent)) {
    a.kind = Action::kSplit;
    a.tasks.resize(2 + below(rng, wesk::cpu::get_thread_num() - 1));
    for (std::vector<Action>& task : a.tasks)
      for (int n = below(rng, 3); n > 0; --n) task.push_back(random_action(p, rng, r, splits_in + 1));
    return a;
  }
  const int later = static_cast<int>(mine.size()) - runner.pos - 1;
  if (later > 0 && chance(rng, 55)) {
    a.kind = Action::kRun;
    a.target = mine[runner.pos + 1 + below(rng, later)];
    return a;
  }
  a.kind = Action::kBuild;
  std::vector<int> pairs, wholes;
  for (int n = 0; n < static_cast<int>(p.nodes.size()); ++n) {
    if (p.nodes[n].kind == NodePlan::kPair) pairs.push_back(n);
    if (p.nodes[n].kind == NodePlan::kWhole) wholes.push_back(n);
  }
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
// at times another runner's op; programs of runs of later runners, builds and splits.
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
    for (int g = 0; g < p.graphs(); ++g) {
      std::vector<int> ops = of_graph[g];
      std::shuffle(ops.begin(), ops.end(), rng);
      for (std::size_t i = 0; i + 1 < ops.size(); i += 2) p.nodes.push_back({NodePlan::kPair, g, {ops[i], ops[i + 1]}});
      if (!ops.empty()) p.nodes.push_back({NodePlan::kWhole, g, of_graph[g]});
    }
    for (int r = 0; r < static_cast<int>(p.runners.size()); ++r) {
      RunnerPlan& runner = p.runners[r];
      for (int n = below(rng, 3) + (runner.pos == 0 ? 1 : 0); n > 0; --n)
        runner.program.push_back(random_action(p, rng, r, 0));
    }
    // Tasks that would call one runner at once lose the later call.
    for (int t = 0; t < p.threads(); ++t)
      while (const std::optional<Where> clash = tasks_clash(p, t)) erase_at(p, *clash);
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
    walk_tree(p, t, [&](const Stack& stack, const Where&, const Action& a) {
      if (a.kind == Action::kBuild) merged.join_all(p.nodes[a.target].runners);
      return !waits_on_stack(p, built, stack, a);
    });
  return merged;
}

// The order of waits over all threads: an edge from every group held on a stack to each
// group an action on top of it waits for, with the actions that make it.
struct WaitOrder {
  std::map<std::pair<int, int>, std::vector<Where>> edges;

  std::map<int, std::vector<int>> next() const {
    std::map<int, std::vector<int>> after;
    for (const auto& [edge, makers] : edges) after[edge.first].push_back(edge.second);
    return after;
  }

  // The edges of a cycle, or none.
  std::vector<std::pair<int, int>> cycle() const {
    std::map<int, std::vector<int>> after = next();
    std::map<int, int> state;  // 1: on the path, 2: done
    std::vector<int> path;
    std::vector<std::pair<int, int>> found;
    auto visit = [&](auto& self, int g) -> bool {
      state[g] = 1;
      path.push_back(g);
      for (int h : after[g]) {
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
    for (const auto& [g, ignored] : after)
      if (state[g] == 0 && visit(visit, g)) return found;
    return {};
  }

  // Per thread of `p`: whether an edge one of its actions makes lies on a cycle (its end
  // leads back to its start). Only a wait on a cycle can be refused.
  std::vector<bool> threads_on_cycles(const Plan& p) const {
    const std::map<int, std::vector<int>> after = next();
    auto leads = [&after](int from, int to) {
      std::set<int> seen{from};
      std::vector<int> todo{from};
      while (!todo.empty()) {
        const int g = todo.back();
        todo.pop_back();
        if (g == to) return true;
        if (auto it = after.find(g); it != after.end())
          for (int h : it->second)
            if (seen.insert(h).second) todo.push_back(h);
      }
      return false;
    };
    std::vector<bool> on(p.threads(), false);
    for (const auto& [edge, makers] : edges)
      if (leads(edge.second, edge.first))
        for (const Where& w : makers) on[p.runners[w.runner].thread] = true;
    return on;
  }
};

// The edges join the groups with every merge made, and come from every job that may carry
// out its program: one whose group the stack holds only once a build merged them (maybe
// one of its own program's) carries it out before.
WaitOrder wait_order(const Plan& p) {
  Groups built = groups_as_built(p);
  Groups groups = groups_at_most(p);
  WaitOrder order;
  for (int t = 0; t < p.threads(); ++t)
    walk_tree(p, t, [&](const Stack& stack, const Where& w, const Action& a) {
      std::vector<int> one;
      for (int waited : waited_runners(p, a, one))
        for (int s : stack) order.edges[{groups.of(s), groups.of(waited)}].push_back(w);
      return !waits_on_stack(p, built, stack, a);
    });
  return order;
}

// Whether thread t's own tree waits for a group held on its own stack: within one root job
// from the groups as built (`each_job`), or in one of its root jobs one after another, with
// the merges of the builds its tree made before. A build in a split's task may come after
// any wait of the split's other tasks: its merge counts from the next root job on. Other
// threads' merges only make more waits such; a refusal before it may keep the tree from
// getting there, but is one itself.
bool waits_for_own_stack(const Plan& p, int t, bool each_job) {
  Groups groups = groups_as_built(p);
  bool found = false;
  for (int job = 0; job < (each_job ? 1 : p.root_jobs) && !found; ++job) {
    std::vector<int> later;  // nodes built in tasks
    walk_tree(p, t, [&](const Stack& stack, const Where& w, const Action& a) {
      if (found) return false;
      if (waits_on_stack(p, groups, stack, a)) {
        found = true;
        return false;
      }
      if (a.kind == Action::kBuild && w.under_split) later.push_back(a.target);
      if (a.kind == Action::kBuild && !w.under_split) groups.join_all(p.nodes[a.target].runners);
      return true;
    });
    for (int node : later) groups.join_all(p.nodes[node].runners);
  }
  return found;
}

struct Model {
  bool cycle = false;              // in the order of waits over all threads
  std::vector<bool> on_cycle;      // per thread: a wait of its tree lies on a cycle
  std::vector<bool> own_each_job;  // per thread: its every root job waits for its own stack
  std::vector<bool> own;           // per thread: one of its root jobs does
};

Model model_of(const Plan& p) {
  Model m;
  const WaitOrder order = wait_order(p);
  m.cycle = !order.cycle().empty();
  m.on_cycle = order.threads_on_cycles(p);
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
    erase_at(p, order.edges.at(any_of(rng, cycle)).front());
  }
}

// Takes out actions that wait for a group held on their own stack (with every merge of
// the plan made): the cycles of waits left go through other threads, through tasks of one
// split, or through jobs of a thread that do not run at once.
void keep_cycles_across_threads(Plan& p) {
  for (;;) {
    Groups groups = groups_at_most(p);
    std::optional<Where> found;
    for (int t = 0; t < p.threads() && !found; ++t)
      walk_tree(p, t, [&](const Stack& stack, const Where& w, const Action& a) {
        if (found) return false;
        if (waits_on_stack(p, groups, stack, a)) found = w;
        return !found;
      });
    if (!found) return;
    erase_at(p, *found);
  }
}

// The lists of actions in `list` (a program, or a task's) and in the tasks of its splits,
// each with the count of splits it is in, `splits_in` for `list`.
void lists_in(std::vector<Action>& list, int splits_in, std::vector<std::pair<std::vector<Action>*, int>>& lists) {
  lists.emplace_back(&list, splits_in);
  for (Action& a : list)
    if (a.kind == Action::kSplit)
      for (std::vector<Action>& task : a.tasks) lists_in(task, splits_in + 1, lists);
}

// Puts `a` into runner r's program: as an action of its own, into a task of a split there
// (at any depth), as the one action of a task of a new split put into the program or into
// a task, or as that of a new split put into a task of another new split other than its
// first (which the pool's threads run, the splitting thread running the first: a thread of
// the pool then splits again). The new splits' other tasks get an action or none.
void put_action(Plan& p, Rng& rng, int r, const Action& a) {
  std::vector<std::pair<std::vector<Action>*, int>> lists;
  lists_in(p.runners[r].program, 0, lists);
  auto put = [&rng](std::vector<Action>& list, Action action) {
    list.insert(list.begin() + below(rng, list.size() + 1), std::move(action));
  };
  // A new split of two or three tasks, task k of which (not the first, where `pooled`) holds
  // `inner`.
  auto split_around = [&](Action inner, bool pooled) {
    Action split = split_of(std::vector<std::vector<Action>>(2 + below(rng, 2)));
    for (std::vector<Action>& task : split.tasks)
      if (chance(rng, 50)) task.push_back(random_action(p, rng, r, kSplitDepth));
    const int tasks = static_cast<int>(split.tasks.size());
    std::vector<Action>& task = split.tasks[pooled ? 1 + below(rng, tasks - 1) : below(rng, tasks)];
    put(task, std::move(inner));
    return split;
  };
  // A list where `splits` more splits fit (the program always does).
  auto room_for = [&](int splits) -> std::vector<Action>& {
    std::vector<std::vector<Action>*> roomy;
    for (const auto& [list, splits_in] : lists)
      if (splits_in + splits <= kSplitDepth) roomy.push_back(list);
    return *any_of(rng, roomy);
  };
  const int roll = below(rng, 4);
  if (roll == 0) return put(*lists.front().first, a);
  if (roll == 1 && lists.size() > 1) return put(*lists[1 + below(rng, lists.size() - 1)].first, a);
  // The splits made first, the place chosen then: the draws come in one order.
  Action split = roll == 3 ? split_around(split_around(a, false), true) : split_around(a, false);
  put(room_for(roll == 3 ? 2 : 1), std::move(split));
}

// Adds an action to a job of thread t's tree, or to a task of a split of it (put_action),
// that waits for a group held on the job's stack: a run of the job's own runner, of an
// ancestor, or of a runner of a group the stack holds, or a build over ops of such a
// group. Where the action would run a job outside the stack's groups on another way to
// that job, two tasks would call one runner, or the tree grows too large, the plan stays as
// it was.
void close_a_cycle(Plan& p, Rng& rng) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int t = below(rng, p.threads());
    Groups groups = groups_as_built(p);
    std::vector<Stack> frames{{p.order[t].front()}};
    walk_tree(p, t, [&](const Stack& stack, const Where&, const Action& a) {
      if (a.kind == Action::kSplit) return true;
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
          waits_on_stack(p, groups, frame, run_of(z)))
        in_held_groups.push_back(z);
    std::vector<int> held_nodes;
    for (int n = 0; n < static_cast<int>(p.nodes.size()); ++n)
      if (waits_on_stack(p, groups, frame, build_of(n))) held_nodes.push_back(n);
    const int roll = below(rng, 100);
    if (roll < 25) {
      a = run_of(r, a.pause_us);
    } else if (roll < 45 && frame.size() > 1) {
      a = run_of(frame[below(rng, frame.size() - 1)], a.pause_us);
    } else if (roll < 70 && !in_held_groups.empty()) {
      a = run_of(any_of(rng, in_held_groups), a.pause_us);
    } else {
      a = build_of(any_of(rng, held_nodes), a.pause_us);
    }
    const std::vector<Action> before = p.runners[r].program;
    put_action(p, rng, r, a);
    if (tree_fits(p, t)) return;
    p.runners[r].program = before;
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
  std::atomic<int> task_refusals{0};  // of those, seen by a split's task
  // Of those, seen by a task of a split made in a task that a thread of the pool ran for
  // another thread (at any depth).
  std::atomic<int> pool_split_refusals{0};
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

// The threads of the split pool inside a task of a split of this test now, under the lock
// of the splits' meetings.
struct Meetings {
  std::mutex mutex;
  std::condition_variable changed;
  int pool_threads_in_tasks = 0;
  std::atomic<int> splitters_waiting{0};  // for the watchdog's message
};
Meetings& meetings() {
  static Meetings* made = new Meetings();
  return *made;
}

// One split under way: the thread that split, and whether a thread of the pool came to one
// of its tasks (under the meetings' lock).
struct Meeting {
  std::thread::id splitter = std::this_thread::get_id();
  bool came = false;
};

// Whether the calling thread works in a task of a split now; whether it is a thread of the
// pool working in a task of another thread's split (also inside a split of its own made
// there); whether it works in a task of a split that such a thread made, at any depth (the
// walks come to it through what that pool thread published for the outer task).
thread_local bool t_in_task = false;
thread_local bool t_in_others_task = false;
thread_local bool t_under_pool_split = false;

// A task of a split from its start to its end (`under_pool_split`: the split was made in
// a task a thread of the pool ran for another thread, or in a task of such a split). The
// splitting thread, which starts with the first task (`first`), acts there only once a
// thread of the pool has come to a task of its split, or every thread of the pool works in
// a task of another split (which may wait for this split's job: then this split's tasks may
// all be its own). A later task it takes itself acts at once: every task is taken then, so
// no thread of the pool can come any more. A pool thread's task acts at once. A pool thread
// that splits again inside another's task is counted once: it runs the first task of its
// own split as the splitting thread, and waits for another thread of the pool as any
// splitting thread does.
class InTask {
 public:
  InTask(Meeting& meeting, Host& host, std::atomic<int>& pool_tasks, bool first, bool under_pool_split)
      : pooled_(std::this_thread::get_id() != meeting.splitter),
        outer_(t_in_task),
        outer_others_(t_in_others_task),
        outer_under_(t_under_pool_split) {
    t_in_task = true;
    t_in_others_task = outer_others_ || pooled_;
    t_under_pool_split = under_pool_split;
    Meetings& m = meetings();
    std::unique_lock<std::mutex> lock(m.mutex);
    if (pooled_) {
      ++m.pool_threads_in_tasks;
      meeting.came = true;
      pool_tasks.fetch_add(1);
      lock.unlock();
      m.changed.notify_all();
      return;
    }
    if (!first || host.failed.load()) return;
    const int pool = wesk::cpu::get_thread_num() - 1;
    m.splitters_waiting.fetch_add(1);
    const bool met = m.changed.wait_for(lock, brelan_test::kHangGuard,
                                        [&] { return meeting.came || m.pool_threads_in_tasks >= pool; });
    m.splitters_waiting.fetch_sub(1);
    if (met) return;
    lock.unlock();
    std::lock_guard<std::mutex> errors_lock(host.mutex);
    host.errors.emplace_back("no thread of the pool came to a task of a split");
  }
  ~InTask() {
    t_in_task = outer_;
    t_in_others_task = outer_others_;
    t_under_pool_split = outer_under_;
    if (!pooled_) return;
    Meetings& m = meetings();
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      --m.pool_threads_in_tasks;
    }
    m.changed.notify_all();
  }
  InTask(const InTask&) = delete;
  InTask& operator=(const InTask&) = delete;

 private:
  const bool pooled_;
  const bool outer_, outer_others_, outer_under_;
};

class PlanRun;
constinit std::atomic<const PlanRun*> g_running{nullptr};

class PlanRun {
 public:
  PlanRun(const Plan& plan, int number) : plan_(plan), number_(number) {
    register_hook_kernel();
    std::vector<tarq::Op*> ops(plan.runners.size());
    std::vector<tarq::Subgraph*> wholes(plan.pins.size());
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
  // Splits carried out, those a thread of the pool came to, and tasks run on the pool; the
  // splits made in tasks, and of those the ones made in tasks that a thread of the pool
  // ran for another thread (or inside such a task's own split).
  int splits() const { return splits_.load(); }
  int splits_met() const { return splits_met_.load(); }
  int pool_tasks() const { return pool_tasks_.load(); }
  int splits_in_tasks() const { return splits_in_tasks_.load(); }
  int pool_splits() const { return pool_splits_.load(); }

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
    std::printf("  splitting threads waiting for a thread of the pool to take a task: %d\n",
                meetings().splitters_waiting.load());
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
      act(host, a);
    }
  }

  void act(Host& host, const Action& a) {
    if (a.kind == Action::kRun) run(host, a.target);
    if (a.kind == Action::kBuild) build(host, a.target);
    if (a.kind == Action::kSplit) split(host, a);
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
    if (callee.entered.load() == entered) count_refusal(host);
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

  // The tasks carry out their actions as the job does; the split rethrows the first
  // failure of a task, which fails the job.
  void split(Host& host, const Action& a) {
    splits_.fetch_add(1);
    if (t_in_task) splits_in_tasks_.fetch_add(1);
    if (t_in_others_task) pool_splits_.fetch_add(1);
    const bool under_pool_split = t_in_others_task || t_under_pool_split;
    Meeting meeting;
    std::exception_ptr failure;
    try {
      wesk::cpu::run_task_list(static_cast<std::int64_t>(a.tasks.size()), [&](std::int64_t k) {
        const InTask in_task(meeting, host, pool_tasks_, k == 0, under_pool_split);
        for (const Action& sub : a.tasks[static_cast<std::size_t>(k)]) {
          if (host.failed.load()) return;
          if (sub.pause_us > 0) pause_us(sub.pause_us);
          act(host, sub);
        }
      });
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(meetings().mutex);
      if (meeting.came) splits_met_.fetch_add(1);
    }
    if (failure) std::rethrow_exception(failure);
  }

  static void count_refusal(Host& host) {
    host.refusals.fetch_add(1);
    if (t_in_task) host.task_refusals.fetch_add(1);
    if (t_under_pool_split) host.pool_split_refusals.fetch_add(1);
  }

  static void give_up(Host& host, const std::exception& e) {
    host.failed.store(true);
    if (is_refusal(e.what())) {
      count_refusal(host);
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
  std::atomic<int> splits_{0}, splits_met_{0}, pool_tasks_{0}, splits_in_tasks_{0}, pool_splits_{0};
};

void tell_running() {
  if (const PlanRun* running = g_running.load()) running->tell();
}

// What a plan carried out came to.
struct Outcome {
  struct Thread {
    std::vector<int> statuses;  // of its root jobs
    std::vector<int> refused;   // refusals during each
    int refusals = 0, task_refusals = 0, pool_split_refusals = 0;
    std::vector<std::string> errors;
  };
  std::vector<Thread> threads;
  std::vector<int> after;             // per runner, its job after the plan
  std::vector<std::string> failures;  // the job failures logged
  int splits = 0, splits_met = 0, pool_tasks = 0, splits_in_tasks = 0, pool_splits = 0;
};

Outcome carry_out(const Plan& plan, int number) {
  Outcome out;
  PlanRun run(plan, number);
  // Refused jobs log their failure: kept, and kept off the terminal.
  brelan_test::GlogCapture log;
  {
    const brelan_test::QuietStderr quiet;
    out.after = run.run();
  }
  out.failures = log.at(google::GLOG_ERROR);
  for (int t = 0; t < plan.threads(); ++t) {
    const Host& host = run.host_of(t);
    out.threads.push_back({host.statuses, host.refused, host.refusals.load(), host.task_refusals.load(),
                           host.pool_split_refusals.load(), host.errors});
  }
  out.splits = run.splits();
  out.splits_met = run.splits_met();
  out.pool_tasks = run.pool_tasks();
  out.splits_in_tasks = run.splits_in_tasks();
  out.pool_splits = run.pool_splits();
  return out;
}

// Where `out` differs from what the model of `plan` says (the plan carried out, or one of
// its shape): a text per difference.
std::vector<std::string> problems_of(const Plan& plan, const Outcome& out) {
  const Model model = model_of(plan);
  const bool two_callers = calls_an_ancestor(plan);
  std::vector<std::string> problems;
  for (int t = 0; t < plan.threads(); ++t) {
    const std::string thread = "thread " + std::to_string(t) + ": ";
    const Outcome::Thread& host = out.threads[t];
    for (const std::string& error : host.errors) problems.push_back(thread + error);
    for (int j = 0; j < plan.root_jobs; ++j) {
      const std::string job = thread + "root job " + std::to_string(j);
      const int status = host.statuses[j];
      const int refused = host.refused[j];
      // Only a refusal makes a job fail, and one makes its root job fail (but where another
      // caller of a runner under way may have been given a later job's status).
      if (status != 0 && refused == 0) problems.push_back(job + " failed without a refusal");
      if (refused > 0 && status == 0 && !two_callers) problems.push_back(job + " gave 0 after a refusal");
      if (model.own_each_job[t] && refused == 0)
        problems.push_back(job + " waits for its own stack, and was not refused");
    }
    if (model.own[t] && host.refusals == 0)
      problems.push_back(thread + "its tree waits for its own stack, and was not refused");
    if (!model.on_cycle[t] && host.refusals > 0)
      problems.push_back(thread + "none of its waits lies on a cycle, and " + std::to_string(host.refusals) +
                         " were refused");
  }
  for (std::size_t r = 0; r < out.after.size(); ++r)
    if (out.after[r] != 0)
      problems.push_back("runner r" + std::to_string(r) + " gave " + std::to_string(out.after[r]) + " after the plan");
  int refusal_lines = 0;
  for (const std::string& line : out.failures) {
    const std::string head = "CPU runner job failed: ";
    if (line.rfind(head, 0) != 0 || (!is_refusal(line) && line != head + kInnerFailure))
      problems.push_back("a job failed otherwise than by a refusal: " + line);
    refusal_lines += is_refusal(line) ? 1 : 0;
  }
  if (!model.cycle && refusal_lines > 0)
    problems.push_back("the waits form no cycle, and " + std::to_string(refusal_lines) + " jobs failed by a refusal");
  return problems;
}

// What the runs of a test came to, for its last line.
struct Tally {
  int plans = 0, without_cycle = 0, own_cycle = 0, across = 0, across_refused = 0, refusals = 0;
  int splits = 0, splits_met = 0, pool_tasks = 0, task_refusals = 0;
  int splits_in_tasks = 0, pool_splits = 0, pool_split_refusals = 0;

  void add(const Plan& plan, const Outcome& out) {
    const Model model = model_of(plan);
    int refused = 0, in_tasks = 0, under_pool_splits = 0;
    for (const Outcome::Thread& host : out.threads) {
      refused += host.refusals;
      in_tasks += host.task_refusals;
      under_pool_splits += host.pool_split_refusals;
    }
    const bool own = std::count(model.own.begin(), model.own.end(), true) > 0;
    plans += 1;
    without_cycle += model.cycle ? 0 : 1;
    own_cycle += own ? 1 : 0;
    across += model.cycle && !own ? 1 : 0;
    across_refused += model.cycle && !own && refused > 0 ? 1 : 0;
    refusals += refused;
    splits += out.splits;
    splits_met += out.splits_met;
    pool_tasks += out.pool_tasks;
    task_refusals += in_tasks;
    splits_in_tasks += out.splits_in_tasks;
    pool_splits += out.pool_splits;
    pool_split_refusals += under_pool_splits;
  }
};

// Reports each way `out` differs from the model of `plan`.
void check(const Plan& plan, int number, const Outcome& out) {
  SCOPED_TRACE("plan " + std::to_string(number) + ":\n" + describe(plan));
  for (const std::string& problem : problems_of(plan, out)) ADD_FAILURE() << problem;
}

// A plan of one thread whose `n` runners, run in their order, each lie over a graph of
// their own (one op each, pinned once): the programs are left to the caller.
Plan one_thread_plan(int n) {
  Plan p;
  p.pins.assign(static_cast<size_t>(n), 1);
  p.order.emplace_back();
  p.runners.resize(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) {
    p.order[0].push_back(r);
    p.runners[r].pos = r;
    p.runners[r].graph = r;
    p.runners[r].pins = {0};
    p.nodes.push_back({NodePlan::kLeaf, r, {r}});
  }
  return p;
}

// A plan of one thread over three graphs: r0's job splits into a task that runs r1's job
// and one that runs r2's; r1's job splits into a task that builds a runner over r2's op
// or, where `closed`, over r0's (the group its caller's job holds, so that each root job's
// wait closes a cycle through two splits), and an empty one.
Plan small_split_plan(bool closed) {
  Plan p = one_thread_plan(3);
  p.runners[0].program = {split_of({{run_of(1)}, {run_of(2)}})};
  p.runners[1].program = {split_of({{build_of(closed ? 0 : 2)}, {}})};
  return p;
}

// A plan of one thread over two graphs: r0's job splits in two; its second task, which a
// thread of the pool takes (the job's thread waits in the first for one to come), splits in
// two again, and so does the second task of that split, on a second thread of the pool; the
// second task of the last split, on the third thread of the pool, builds a runner over r1's
// op or, where `closed`, over r0's (the group the job holds, which waits for the task
// through all three splits: each pool thread that split again still answers for the task
// it runs).
Plan nested_split_plan(bool closed) {
  Plan p = one_thread_plan(2);
  const Action innermost = split_of({{}, {build_of(closed ? 0 : 1)}});
  p.runners[0].program = {split_of({{}, {split_of({{}, {innermost}})}})};
  return p;
}

}  // namespace

// Random plans: some with the cycles of waits taken out, some as made (cycles across
// threads or tasks, a thread's own), some with a cycle of a thread's own tree put in (by a
// job, by a split's task or by a task of a split nested in a task, also one a thread of the
// pool made inside another thread's task). No wait is refused where the model finds it on no cycle, a
// thread whose own tree closes one is refused, nothing hangs, and every runner runs a job
// afterwards.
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
    const Outcome outcome = carry_out(plan, number);
    check(plan, number, outcome);
    tally.add(plan, outcome);
  }
  g_on_hang.store(nullptr);
  t_drives = false;
  std::printf(
      "[  plans   ] %d plans: %d without a cycle of waits, %d with one on a thread's own stack, %d with cycles through "
      "other threads or tasks only (%d of them refused a wait); %d refusals, %d of them in tasks, %d in tasks of "
      "splits made on the pool for another thread's task; %d splits, %d of them taken up by the pool (%d tasks on "
      "its threads), %d made in tasks, %d of those on the pool for another thread's task\n",
      tally.plans, tally.without_cycle, tally.own_cycle, tally.across, tally.across_refused, tally.refusals,
      tally.task_refusals, tally.pool_split_refusals, tally.splits, tally.splits_met, tally.pool_tasks,
      tally.splits_in_tasks, tally.pool_splits);
}

// The checks of the test above, each with its fault forced: a plan's outcome judged by the
// model of a plan of the same shape that differs in one wait of a task. The outcome of a
// plan whose task closes a cycle, where the model finds none, reports the refusals; the
// outcome of a plan without one, where the model finds a thread's own, reports the missing
// refusal. Judged by their own models they are right, and every split met a pool thread
// (none is busy elsewhere). The shapes: a cycle through the splits of two jobs, and one
// through splits nested three deep on the pool's threads.
TEST(CpuRunnerJobWaitsRandom, ItsChecksReportRefusalsOffACycleAndCyclesNotRefused) {
  using testing::Contains;
  using testing::HasSubstr;
  using testing::IsEmpty;
  struct Shape {
    const char* name;
    Plan (*plan)(bool closed);
    int splits;       // per root job
    int pool_splits;  // of those, made in a task a pool thread runs for another thread
  };
  const Shape shapes[] = {
      {"through the splits of two jobs", small_split_plan, 2, 0},
      {"through splits nested on the pool's threads", nested_split_plan, 3, 2},
  };
  t_drives = true;
  g_on_hang.store(&tell_running);
  const Watchdog watchdog;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Plan closed = shape.plan(true);
    const Plan open = shape.plan(false);
    const Outcome refused = carry_out(closed, 0);
    const Outcome clean = carry_out(open, 1);

    EXPECT_THAT(problems_of(closed, refused), IsEmpty());
    EXPECT_THAT(problems_of(open, clean), IsEmpty());
    EXPECT_EQ(refused.threads[0].task_refusals, closed.root_jobs);
    EXPECT_EQ(refused.threads[0].pool_split_refusals, shape.pool_splits > 0 ? closed.root_jobs : 0);
    for (const Outcome& out : {refused, clean}) {
      EXPECT_EQ(out.splits, shape.splits * closed.root_jobs);
      EXPECT_EQ(out.splits_met, out.splits);
      EXPECT_EQ(out.pool_splits, shape.pool_splits * closed.root_jobs);
    }

    const std::vector<std::string> refused_off_a_cycle = problems_of(open, refused);
    EXPECT_THAT(refused_off_a_cycle, Contains(HasSubstr("none of its waits lies on a cycle, and 3 were refused")));
    EXPECT_THAT(refused_off_a_cycle, Contains(HasSubstr("the waits form no cycle, and 3 jobs failed by a refusal")));
    const std::vector<std::string> cycle_not_refused = problems_of(closed, clean);
    EXPECT_THAT(cycle_not_refused, Contains(HasSubstr("root job 0 waits for its own stack, and was not refused")));
    EXPECT_THAT(cycle_not_refused, Contains(HasSubstr("its tree waits for its own stack, and was not refused")));
  }
  g_on_hang.store(nullptr);
  t_drives = false;
}
