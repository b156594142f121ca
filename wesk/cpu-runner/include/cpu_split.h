#pragma once

// How the threaded CPU kernels split their work over tasks. A split of two or more tasks
// offers them to the process's pool of get_thread_num() - 1 worker threads (started at the
// first such split, never joined); the splitting thread runs task 0 at once and then, as
// each worker does when it comes free, takes the next task in task order that no thread
// has taken, so get_thread_num() tasks run at once and a thread that is slow to start or
// to finish takes fewer. A split returns when all its tasks have ended and then rethrows
// the first exception a task raised (in task order), so a failure never passes as success
// and no task outlives the call. Tasks run under the floating-point environment of the
// thread that split, whose own environment stays what it was. A task may split again; a
// waiting thread runs only tasks of its own split.
//
// A task may build CPU runners and start and wait for their jobs, on whichever thread it
// runs, as the thread that split may: the splitting thread waits for every task of its split,
// so a task's wait that would close a cycle of waits through it (a runner built over the
// ops of the job that split, a wait for a job that waits for that job's group, a wait for the
// job itself) gets std::runtime_error ("... (it would wait for itself)") in that task, which
// the split rethrows, or in the job or construction whose wait closes the cycle (see
// cpu_runner.h). Any other wait waits its turn.
//
// A task may fork: it goes on in the child, where its thread is the only one of the
// parent's. Forked from a task on the splitting thread, the split there runs the tasks no
// thread had taken on that thread and does not wait for those the pool's threads took: where
// some were under way at the fork they never end there, and the split fails (with the first
// failure of a task that ran, or else std::runtime_error "CPU runner: N of the M tasks of a
// split were under way on other threads when the process forked, ..."); where none was, the
// split is whole. Forked from a task on a thread
// of the pool, that thread runs no task of any split in the child (their splitting threads
// are not there) and ends once its task returns; until then the task must not touch what
// lies on the splitting thread's stack (the split's closure among it): the child may have
// given that stack to a thread of its own. The task works in its job's settings to its end
// there (the job's thread, not in the child, never lets go of them), also once the job's
// runner is destroyed. A child's splits run on a pool of its own.

#include <chrono>
#include <cstdint>
#include <functional>

#include "tarq/export.h"

namespace wesk::cpu {

// Number of tasks the threaded kernels split their work into: 4.
BRELAN_EXPORT int get_thread_num();

// Exact ceiling of a / b for a >= 0 and b > 0.
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
// Elements per task when `total` elements are split over get_thread_num() tasks.
inline std::int64_t thread_workload(std::int64_t total) { return ceil_div(total, get_thread_num()); }

// The work of one task: the half-open range [begin, end).
using TaskBody = std::function<void(std::int64_t begin, std::int64_t end)>;
// The work of task `index` of a list of tasks.
using TaskList = std::function<void(std::int64_t index)>;

// An inference under way, from construction to destruction, on any thread. The first one
// open wakes the pool's sleeping threads (while the inference prepares its first split);
// while one is open the threads that come free look for the next split for up to 2 ms
// before they sleep in the kernel, so that the splits of one inference find them awake
// although the ops between them take a while. Once none is open they sleep when they have
// had no work for 50 us and the last inference ended 50 us ago or more (a host that runs
// inferences back to back finds them awake). A spinning thread that twice finds another
// thread wanting its core sleeps at once (more runnable threads than cores). It changes
// nothing but time. With `splits` false (an inference in a run mode that does not split),
// before the process's first split and after the pool is retired it has no effect.
class BRELAN_EXPORT SplitRun {
 public:
  explicit SplitRun(bool splits = true);
  ~SplitRun();
  SplitRun(const SplitRun&) = delete;
  SplitRun& operator=(const SplitRun&) = delete;

 private:
  void* pool_;
};

// How many splits of two or more tasks the calling thread has started (run_task_list and
// every split built on it), on the pool or not. A runner whose last inference started none
// need not wake the pool for the next one.
BRELAN_EXPORT std::uint64_t splits_started_here();

// Spins until done() holds or `limit` has passed, offering the core to the scheduler at
// growing intervals as the pool's threads do while they look for work (and giving up when
// twice another thread wanted the core); true when done() held. For threads that hand work
// to each other and would otherwise sleep in the kernel between hand-overs.
BRELAN_EXPORT bool spin_wait(const std::function<bool()>& done, std::chrono::microseconds limit);

// Runs body(0) ... body(count - 1) as `count` tasks of the pool (none for a count below 1),
// waits for all of them and rethrows the first failure in task order.
BRELAN_EXPORT void run_task_list(std::int64_t count, const TaskList& body);
// The same tasks one after another on the calling thread, as run_task_list runs them where
// it has no pool: each under the caller's floating-point environment, every task run, the
// first failure in task order rethrown at the end. For a list too small to pay for the pool.
BRELAN_EXPORT void run_task_list_here(std::int64_t count, const TaskList& body);

// Runs body(begin, end) on `tasks` tasks (at least 1, fatal otherwise) over consecutive
// chunks of ceil(total / tasks) elements of [0, total): task t gets [t * chunk, (t + 1) *
// chunk) cut at total, so trailing tasks may be short or empty (they still run, with
// begin == end). A negative total counts as 0.
BRELAN_EXPORT void run_tasks(std::int64_t total, int tasks, const TaskBody& body);
// The same over get_thread_num() tasks.
BRELAN_EXPORT void run_tasks(std::int64_t total, const TaskBody& body);

// The task count of the pooling kernels: 1 for one thread, else the ceiling of the natural
// logarithm of get_thread_num() (2 for 4 threads).
BRELAN_EXPORT int log_task_num();

// The pixel-ownership split of channel-last maps: the pixels * channels flat elements are
// cut into `tasks` chunks as run_tasks cuts them, and each pixel belongs to the task whose
// chunk holds its first channel, also when its other channels run into the next chunk.
// body(pixel_begin, pixel_end) gets the pixels of one task (possibly none).
BRELAN_EXPORT void run_pixel_tasks(std::int64_t pixels, std::int64_t channels, int tasks, const TaskBody& body);

// The split of kernels whose units (positions, rows) each write `unit_bytes` consecutive
// output bytes and cost about `unit_work` steps: at most `tasks` tasks (at least 1, fatal
// otherwise), fewer where a task would get under kMinTaskWork steps, of consecutive equal
// chunks of units (the last ones short or empty) cut where a chunk's output starts on a
// 64-byte boundary of the output, so that no two tasks write one cache line of a
// line-aligned output. body(unit_begin, unit_end) as for run_tasks.
inline constexpr std::int64_t kMinTaskWork = 1 << 15;
BRELAN_EXPORT void run_unit_tasks(std::int64_t units, std::int64_t unit_bytes, std::int64_t unit_work, int tasks,
                                  const TaskBody& body);

// The task count of run_unit_tasks for `units` units of about `unit_work` steps each: at
// most `tasks` (at least 1, fatal otherwise), fewer where a task would get under
// kMinTaskWork steps, and at least 1. A task count of 1 runs on the calling thread, without
// the pool's hand-over. For kernels whose units are computed apart, so that the task count
// decides no result's bits.
BRELAN_EXPORT int tasks_worth(std::int64_t units, std::int64_t unit_work, int tasks);
// tasks_worth for an element-wise pass over `elements` elements: a task gets
// kElementSplitMin / 4 elements or more.
BRELAN_EXPORT int element_tasks(std::int64_t elements, int tasks);

// Whether a run mode lets kernels split their work: 1 and 3.
BRELAN_EXPORT bool run_mode_splits(int run_mode);
// Whether the runner's pass in a run mode calls calculate after each read: every mode but
// the print, check, workload, op-list and read-only passes (10 to 14).
BRELAN_EXPORT bool run_mode_calculates(int run_mode);
// The element-wise passes split maps of this many elements and more.
inline constexpr std::int64_t kElementSplitMin = 1 << 14;
// run_split for an element-wise pass over [0, total): a map below kElementSplitMin elements
// runs in one piece on the calling thread, an empty one not at all.
BRELAN_EXPORT void run_element_split(std::int64_t total, const TaskBody& body);

// The split of most threaded kernels: in run modes 1 and 3 (the settings' run mode, read
// per call) run_tasks(total, tasks, body); in any other mode one body(0, total) on the
// calling thread.
BRELAN_EXPORT void run_split(std::int64_t total, const TaskBody& body, int tasks = get_thread_num());

}  // namespace wesk::cpu
