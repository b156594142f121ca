#include "cpu_runner.h"

#include <glog/logging.h>
#include <glog/raw_logging.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "cpu_fork.h"
#include "cpu_helper.h"
#include "cpu_reg_func.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "job_groups.h"
#include "op/binary_add.h"
#include "op/binary_div.h"
#include "op/binary_mul.h"
#include "op/binary_sub.h"
#include "op/bn.h"
#include "op/const.h"
#include "op/element_copy.h"
#include "op/mul.h"
#include "op/range_work.h"
#include "op/relu_base.h"
#include "op/unary_base.h"
#include "platform/os/fork.h"
#include "wesk/runner/static_plugin.h"

namespace wesk::cpu {

namespace {

// Job ids of all CPU runners of the process.
std::atomic<std::uint32_t> job_counter{0};


// How long wait() looks for its job's end before it sleeps on it, for jobs shorter than this.
constexpr std::chrono::microseconds kJobEndSpin{100};

// A job's failure, logged. A forked child's: without glog, whose lock (or the C library's
// time-zone lock) a thread of the parent may have held at the fork.
void log_job_failure(const char* what) {
  if (platform::os::in_forked_child())
    RAW_LOG(ERROR, "CPU runner job failed%s%s", what[0] != '\0' ? ": " : "", what);
  else if (what[0] != '\0')
    LOG(ERROR) << "CPU runner job failed: " << what;
  else
    LOG(ERROR) << "CPU runner job failed";
}

// A tensor with a dimension of 0 has no element a span could start at, and nothing to
// copy.
bool holds_no_elements(const wesk::TensorBuffer* tb) {
  const tarq::Tensor* tensor = tb->get_tensor();
  if (tensor == nullptr) return false;
  const std::vector<int> shape = tensor->get_shape();
  return std::find(shape.begin(), shape.end(), 0) != shape.end();
}

// A value of another type than the one asked for.
class BadCast : public std::bad_any_cast {
 public:
  const char* what() const noexcept override { return "bad cast"; }
};

// wait before any job.
class NoState : public std::future_error {
 public:
  NoState() : std::future_error(std::future_errc::no_state) {}
  const char* what() const noexcept override { return "no state"; }
};

template <typename T>
T any_as(const std::any& value) {
  const T* typed = std::any_cast<T>(&value);
  if (typed == nullptr) throw BadCast();
  return *typed;
}

// The element-wise kernels that can run over a float producer's output ranges (the float
// convolution's, depthwise convolution's and matmul's).
RangeWork* float_range_work(CPUOPBase* kernel) {
  if (auto* relu = dynamic_cast<ReluBase<float>*>(kernel)) return relu;
  if (auto* add = dynamic_cast<Add<float>*>(kernel)) return add->is_fix() ? nullptr : add;
  if (auto* bn = dynamic_cast<BN<float>*>(kernel)) return bn;
  if (auto* copy = dynamic_cast<ElementCopy<float>*>(kernel)) return copy;
  if (auto* gate = dynamic_cast<UnaryHSigmoid<float>*>(kernel)) return gate;
  if (auto* mul = dynamic_cast<Mul<float, float, float>*>(kernel)) return mul;
  if (auto* mul = dynamic_cast<BinaryMul<float, float, float>*>(kernel)) return mul;
  if (auto* div = dynamic_cast<BinaryDiv<float, float, float>*>(kernel)) return div;
  if (auto* sub = dynamic_cast<BinarySub<float, float, float>*>(kernel)) return sub;
  return nullptr;
}

std::int64_t element_count(const tarq::Op* op) {
  std::int64_t count = 1;
  for (int d : op->get_output_tensor()->get_shape()) count *= d;
  return count;
}

// Op types whose kernels never write an input buffer (they bind their inputs as const data,
// or copy them to scratch before changing them).
bool reads_inputs_only(const std::string& type) {
  return type == "conv2d" || type == "matmul" || type == "depthwise-conv2d" || type == "batchnorm" ||
         type == "batchnorm2d";
}

// Whether the op has readers and each of them only reads its inputs.
bool read_only_readers(const tarq::Op* op) {
  const std::vector<const tarq::Op*> readers = op->get_fanout_ops();
  return !readers.empty() && std::all_of(readers.begin(), readers.end(), [](const tarq::Op* reader) {
    return reads_inputs_only(reader->get_type());
  });
}

// A constant whose readers only read keeps its values in its buffer between runs: no other
// code writes the runner's buffers.
void keep_constant(CPUOPBase* kernel) {
  const bool keeps = read_only_readers(kernel->get_op());
  if (auto* c = dynamic_cast<Const<float>*>(kernel)) c->set_keeps_output(keeps);
  if (auto* c = dynamic_cast<Const<int>*>(kernel)) c->set_keeps_output(keeps);
  if (auto* c = dynamic_cast<Const<double>*>(kernel)) c->set_keeps_output(keeps);
}

bool is_const_type(const std::string& type) { return type == "const" || type == "const-fix"; }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> graph_names(const tarq::Graph* graph, const char* key) {
  if (graph == nullptr || !graph->has_attr(key)) return {};
  return any_as<std::vector<std::string>>(graph->get_attr(key));
}

// Makes sure the dump directory exists and starts its compare script afresh (under the
// script's lock alone: dumping jobs of runners that share no op run at the same time).
void prepare_dump_dir(const std::string& dir) {
  create_dir(dir, false);
  write_compare_script(dir, diff_script_header(), false);
}

// The ops whose kernels and working buffers a runner's jobs touch.
std::vector<const tarq::Op*> job_ops(const tarq::Subgraph* subgraph, const std::vector<const tarq::Op*>& run_ops) {
  std::vector<const tarq::Op*> ops = run_ops;
  for (const tarq::Op* op : run_ops)
    for (const auto& [arg, producers] : op->get_input_ops()) ops.insert(ops.end(), producers.begin(), producers.end());
  for (const tarq::Op* op : get_subgraph_input_ops(subgraph)) ops.push_back(op);
  for (const tarq::Op* op : get_subgraph_output_ops(subgraph)) ops.push_back(op);
  std::sort(ops.begin(), ops.end());
  ops.erase(std::unique(ops.begin(), ops.end()), ops.end());
  return ops;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Visitors

void RunVisitor::visit(CPUOPBase* op) {
  if (CpuRunnerSettings::instance().get_dump_op_output()) op->print_param();
  add_total_workload(op->get_workload());
  op->read();
  op->calculate();
  op->write();
}

void ReadVisitor::visit(CPUOPBase* op) { op->read(); }
void PrintParamVisitor::visit(CPUOPBase* op) { op->print_param(); }
void CheckParamVisitor::visit(CPUOPBase* op) { op->check_param(); }
void WorkloadVisitor::visit(CPUOPBase* op) { add_total_workload(op->get_workload()); }
void OpListVisitor::visit(CPUOPBase*) {}

std::unique_ptr<CPUOPVisitor> make_visitor(int run_mode) {
  switch (run_mode) {
    case 10:
      return std::make_unique<PrintParamVisitor>();
    case 11:
      return std::make_unique<CheckParamVisitor>();
    case 12:
      return std::make_unique<WorkloadVisitor>();
    case 13:
      return std::make_unique<OpListVisitor>();
    case 14:
      return std::make_unique<ReadVisitor>();
    default:
      return std::make_unique<RunVisitor>();
  }
}

bool run_mode_copies(int run_mode) { return run_mode < 10 || run_mode > 13; }

// ---------------------------------------------------------------------------------------
// The compare script

const std::string& diff_script_header() {
  static const std::string text =
      "\n"
      "#!/bin/bash\n"
      "\n"
      "if [ $# -eq 0 ]; then\n"
      "  if [ -z \"${GOLDEN_PATH+x}\" ]; then\n"
      "    echo \"param error! pls set GOLDEN_PATH env or use: ./diff.sh {golden_path}\"\n"
      "    echo \"./diff.sh {golden_path}\"\n"
      "    exit 1\n"
      "  fi\n"
      "elif [ $# -eq 1 ]; then\n"
      "  GOLDEN_PATH=$1\n"
      "else\n"
      "  echo \"param error! pls set GOLDEN_PATH env or use: ./diff.sh {golden_path}\"\n"
      "  exit 1\n"
      "fi\n"
      "#set -x\n"
      "if_same=true\n"
      "has_match_file=false\n"
      "for file in ./*; do\n"
      "  filename=$(basename \"$file\")\n"
      "  golden_file=\"$GOLDEN_PATH/$filename\"\n"
      "  if [ -e \"$golden_file\" ]; then\n"
      "    size=$(wc -c < \"$file\")\n"
      "    golden_size=$(wc -c < \"$golden_file\")\n"
      "    if [ \"$size\" != \"$golden_size\" ]; then\n"
      "      echo \"The size of $filename not match!\"\n"
      "    else\n"
      "      if ! diff \"$file\" \"$golden_file\" > diff.txt 2>&1; then\n"
      "        echo \"$filename is diff\"\n"
      "        if_same=false\n"
      "      else\n"
      "        has_match_file=true\n"
      "      fi\n"
      "    fi\n"
      "  fi\n"
      "done\n"
      "if [ \"$if_same\" = true ] && [ \"$has_match_file\" = true ]; then\n"
      "  echo \"All same!\"\n"
      "fi\n"
      "\n";
  return text;
}

namespace {
// Made at load, as every process-wide object a job may make at its first use.
[[maybe_unused]] const bool g_script_made_at_load = (diff_script_header(), true);
}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

CPUInputs input_buffers_of(const tarq::Op* op) {
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  CPUInputs inputs;
  for (const auto& [arg, producers] : get_input_ops_by_arg(op))
    for (const tarq::Op* producer : producers) inputs[arg].push_back(pool.get_or_create(producer));
  return inputs;
}

CPURunner::CPURunner(const tarq::Subgraph* subgraph, tarq::Attrs*)
    : subgraph_(subgraph), graph_(subgraph->get_graph()), job_mutex_(platform::os::next_object_lock()) {
  // The subgraph does not change under its runner: its boundary is worked out once.
  input_producers_ = get_subgraph_input_ops(subgraph_);
  output_producers_ = get_subgraph_output_ops(subgraph_);
  build_run_list();
  assign_tensors_ = graph_names(graph_, "__assign_tensors");
  run_from_tensors_ = graph_names(graph_, "__run_from_tensors");
  std::vector<std::string> merge_tensors = assign_tensors_;
  merge_tensors.insert(merge_tensors.end(), run_from_tensors_.begin(), run_from_tensors_.end());
  const CPUOPRegistry& registry = CPUOPRegistry::instance();
  for (const tarq::Op* op : run_ops_) {
    if (registry.has_op(op->get_type())) continue;
    const tarq::Tensor* tensor = op->get_output_tensor();
    CHECK(std::find(merge_tensors.begin(), merge_tensors.end(), tensor->get_name()) != merge_tensors.end())
        << "Not found " << op->get_type() << " register func!";
  }
  job_ops_ = job_ops(subgraph_, run_ops_);
  // The kernels and ops may be other runners' too, whose jobs read what the construction
  // writes: it runs while none of them runs, and a construction that throws joins nothing.
  JobGroups::Joining joining(JobGroups::instance(), job_ops_);
  create_kernels();
  job_group_ = joining.commit();
}

void CPURunner::build_run_list() {
  for (const tarq::Op* op : subgraph_->topological_sort()) {
    if (is_const_type(op->get_type())) continue;
    // Each constant runs right before each of its consumers.
    for (const auto& [arg, producers] : op->get_input_ops())
      for (const tarq::Op* producer : producers)
        if (is_const_type(producer->get_type())) run_ops_.push_back(producer);
    run_ops_.push_back(op);
  }
}

void CPURunner::create_kernels() {
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  const CPUOPRegistry& registry = CPUOPRegistry::instance();
  size_t run_from_count = 0;
  for (size_t p = 0; p < run_ops_.size(); ++p) {
    const tarq::Op* op = run_ops_[p];
    // The runner stamps the shared graph's ops with their place in its run list.
    const_cast<tarq::Op*>(op)->set_attr("cpu_run_id", static_cast<int>(p));
    CPUInputs inputs = input_buffers_of(op);
    CPUTensorBuffer* output = pool.get_or_create(op);
    const std::string& name = op->get_output_tensor()->get_name();
    if (contains(run_from_tensors_, name)) {
      ++run_from_count;
      continue;
    }
    if (run_from_count != run_from_tensors_.size() || contains(assign_tensors_, name)) continue;
    cpu_ops_.push_back(registry.get_op_func(op->get_type())(subgraph_, op, inputs, output));
  }
  for (CPUOPBase* kernel : cpu_ops_)
    if (is_const_type(kernel->get_op()->get_type())) keep_constant(kernel);
  plan_range_work();
}

void CPURunner::plan_range_work() {
  // A tensor that leaves the subgraph, or that the graph assigns or starts from, is read by
  // someone else: its producer's buffer must hold it.
  std::vector<const tarq::Op*> read_outside = get_subgraph_output_ops(subgraph_);
  auto read_elsewhere = [&](const tarq::Op* op) {
    const std::string& name = op->get_output_tensor()->get_name();
    return std::find(read_outside.begin(), read_outside.end(), op) != read_outside.end() ||
           contains(assign_tensors_, name) || contains(run_from_tensors_, name);
  };
  // The last place of each op's kernel in the run list.
  std::map<const tarq::Op*, size_t> last_place;
  for (size_t p = 0; p < cpu_ops_.size(); ++p) last_place[cpu_ops_[p]->get_op()] = p;
  range_work_plan_.clear();
  for (size_t i = 0; i < cpu_ops_.size(); ++i) {
    auto* source = dynamic_cast<RangeWorkSource*>(cpu_ops_[i]);
    if (source == nullptr || !source->takes_range_work()) continue;
    const std::int64_t count = element_count(cpu_ops_[i]->get_op());
    // The chain's values: the producer's output, then each kernel's. A kernel joins when it
    // directly follows (constants between), computes as many elements, reads the last value
    // through "input" in step (and maybe earlier ones the same way), and reads nothing else
    // that is not final when the producer starts: the constants between, or what runs before.
    std::vector<const tarq::Op*> values{cpu_ops_[i]->get_op()};
    std::vector<RangeWork*> work;
    std::vector<CPUOPBase*> constants, pending;
    std::vector<size_t> constants_of;  // per kernel, the constants up to it
    auto joins = [&](CPUOPBase* next, RangeWork* w) {
      if (w == nullptr || w->range_count() != count) return false;
      bool reads_last = false;
      for (const auto& [arg, producers] : next->get_op()->get_input_ops())
        for (const tarq::Op* p : producers) {
          if (std::find(values.begin(), values.end(), p) != values.end()) {
            if (arg != "input" || element_count(p) != count || !w->reads_in_step(p->get_output_tensor()->get_shape()))
              return false;
            reads_last = reads_last || p == values.back();
            continue;
          }
          const bool between =
              std::any_of(pending.begin(), pending.end(), [p](CPUOPBase* c) { return c->get_op() == p; });
          const auto found = last_place.find(p);
          if (!between && found != last_place.end() && found->second > i) return false;
        }
      return reads_last;
    };
    for (size_t at = i + 1; at < cpu_ops_.size(); ++at) {
      CPUOPBase* next = cpu_ops_[at];
      if (is_const_type(next->get_op()->get_type())) {
        pending.push_back(next);
        continue;
      }
      RangeWork* w = float_range_work(next);
      if (!joins(next, w)) break;
      work.push_back(w);
      values.push_back(next->get_op());
      constants.insert(constants.end(), pending.begin(), pending.end());
      constants_of.push_back(constants.size());
      pending.clear();
    }
    // Every value before the last is read by the chain's kernels alone, so its buffer need
    // not be written; the chain ends before the first that is read otherwise.
    size_t n = work.size();
    for (size_t k = 0; k < n;) {
      const std::vector<const tarq::Op*> readers = values[k]->get_fanout_ops();
      const auto first = values.begin() + static_cast<std::ptrdiff_t>(k) + 1;
      const auto end = values.begin() + static_cast<std::ptrdiff_t>(n) + 1;
      const bool alone = !read_elsewhere(values[k]) && std::all_of(readers.begin(), readers.end(), [&](const tarq::Op* r) {
        return std::find(first, end, r) != end;
      });
      if (alone) {
        ++k;
        continue;
      }
      n = k;
      k = 0;
    }
    work.resize(n);
    constants.resize(n == 0 ? 0 : constants_of[n - 1]);
    std::sort(constants.begin(), constants.end());
    constants.erase(std::unique(constants.begin(), constants.end()), constants.end());
    range_work_plan_.emplace_back(source, RangeChain{std::move(work), std::move(constants)});
  }
  apply_range_work();
}

void CPURunner::apply_range_work() {
  for (const auto& [kernel, chain] : range_work_plan_) kernel->set_range_work(chain);
}

// The one thread that runs a runner's jobs, each on the asynchronous task execute_async
// starts: a thread made per job starts on whatever core is free, with cold caches, and
// costs more than a small network's run. Each job runs in the floating-point environment
// of the thread that started it, as on a thread made for it. Waits see the thread and its
// jobs through its job line.
class alignas(64) JobThread {
 public:
  JobThread() : thread_([this] { serve(); }) {}
  ~JobThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // A forked child has the object, but the thread only where it forked.
  bool serves_this_process() const {
    return line_.owner.load(std::memory_order_relaxed) == platform::os::process_identity();
  }
  const JobLine& line() const { return line_; }

  std::shared_future<int> start(std::function<int()> body) {
    std::fenv_t env;
    std::fegetenv(&env);
    const std::uint64_t number = line_.started.load(std::memory_order_relaxed) + 1;
    line_.started.store(number, std::memory_order_release);
    std::packaged_task<int()> job([this, body = std::move(body), env, number]() {
      std::fesetenv(&env);
      // Its end is marked before its status is given.
      const InJob in_job(line_, number);
      return body();
    });
    std::shared_future<int> done = job.get_future().share();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      queued_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
    return done;
  }

 private:
  void serve() {
    const ServesLine serving(line_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::packaged_task<int()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      job();
      // A host that waits for each job before it starts the next one does so within a
      // wake-up's time: looking for that job a while spares it the trip through the kernel.
      spin_wait([this] { return queued_.load(std::memory_order_acquire) > 0; }, kNextJobSpin);
      lock.lock();
    }
  }

  static constexpr std::chrono::microseconds kNextJobSpin{100};

  // What the starting thread and the job thread hand each other for every job (the count,
  // the line's numbers, the job thread's holds) share the object's first cache line.
  std::atomic<int> queued_{0};
  JobLine line_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

CPURunner::~CPURunner() {
  try {
    wait_for_last_job();
  } catch (const std::exception& e) {
    // Neither throwing from a destructor nor waiting for ever is an answer.
    LOG(FATAL) << "CPU runner: the runner cannot be destroyed here: " << e.what();
  }
  JobGroups::instance().leave(job_ops_);
}

void CPURunner::settle_forked_job() {
  // A forked child's copy names a thread of the parent: it is left as it is.
  if (!job_thread_ || job_thread_->serves_this_process()) return;
  static_cast<void>(job_thread_.release());
  if (!job_future_.valid() || job_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  log_job_failure("the job was under way when the process forked, and it does not run in this process");
  std::promise<int> failed;
  failed.set_value(-1);
  job_future_ = failed.get_future().share();
}

// ---------------------------------------------------------------------------------------
// Jobs

CPURunner::LastJob CPURunner::last_job() {
  std::lock_guard<std::mutex> lock(job_mutex_);
  settle_forked_job();
  if (!job_thread_) return {job_future_, nullptr, 0};
  const JobLine& line = job_thread_->line();
  // The caller may be the job itself.
  if (serves_line(line)) refuse_own_job_wait();
  return {job_future_, &line, line.started.load(std::memory_order_acquire)};
}

void CPURunner::wait_for_last_job() {
  const LastJob last = last_job();
  if (!last.future.valid()) return;
  const JobWait waiting(last.line, last.number);
  last.future.wait();
}

std::pair<std::uint32_t, int> CPURunner::execute_async(const std::vector<wesk::TensorBuffer*>& inputs,
                                                       const std::vector<wesk::TensorBuffer*>& outputs) {
  for (;;) {
    wait_for_last_job();
    // The job works in the settings of its start, whatever a host sets while it runs.
    auto settings = std::make_shared<const JobSettings>(JobSettings::current());
    if (settings->dump_op_output) prepare_dump_dir(settings->dump_dir);
    std::lock_guard<std::mutex> lock(job_mutex_);
    settle_forked_job();
    // Another thread may have started a job of this runner meanwhile: that one runs first.
    if (job_future_.valid() && job_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    // No job of this runner runs now: what the job reads is the caller's to set.
    outer_subg_input_tbs_ = inputs;
    outer_subg_output_tbs_ = outputs;
    job_settings_ = std::move(settings);
    if (!job_thread_) job_thread_ = std::make_unique<JobThread>();
    job_future_ = job_thread_->start([this]() -> int {
      const auto start = std::chrono::steady_clock::now();
      try {
        run(job_settings_);
        last_job_ns_.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
            std::memory_order_relaxed);
        return 0;
      } catch (const std::exception& e) {
        log_job_failure(e.what());
      } catch (...) {
        log_job_failure("");
      }
      return -1;
    });
    return {job_counter.fetch_add(1), 0};
  }
}

int CPURunner::wait(std::uint32_t, int timeout_ms) {
  const std::chrono::milliseconds limit(timeout_ms > 0 ? static_cast<std::int64_t>(timeout_ms) : 0xFFFFFFFFll);
  const LastJob last = last_job();
  if (!last.future.valid()) throw NoState();
  const JobWait waiting(last.line, last.number);
  const std::shared_future<int>& future = last.future;
  // A short job ends within a wake-up's time: the host that looks for its end a while is
  // spared the trip through the kernel (a cross-core wake-up costs tens of microseconds
  // where a core is a virtual machine's). Only where the runner's last job was that short:
  // for a longer one the wake-up is a small part, and a looking host would take a core from
  // other runners' jobs. The look at a future with no time left asks no system call.
  if (last_job_ns_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kJobEndSpin).count())
    spin_wait([&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              kJobEndSpin);
  switch (future.wait_for(limit)) {
    case std::future_status::ready:
      return future.get();
    case std::future_status::timeout:
      LOG(ERROR) << "Executing timeout(time limit is " << timeout_ms << " ms)";
      std::abort();
    case std::future_status::deferred:
      LOG(ERROR) << "Executing deferred!";
      std::abort();
  }
  return 0;
}

void CPURunner::run(const std::shared_ptr<const JobSettings> settings) {
  const int run_mode = settings->run_mode;
  const JobSettingsScope in_settings(settings.get());
  const GroupHold held = hold_live_group(job_group_);
  // The pool's threads stay awake between the splits of this inference, unless the last
  // inference of a mode that splits split nothing (kernels too small to split, as a small
  // network's are): a split still finds them, waking them itself.
  const bool splits = run_mode_splits(run_mode);
  SplitRun split_run(splits && last_run_split_);
  const std::uint64_t splits_before = splits_started_here();
  const bool copies = run_mode_copies(run_mode);
  if (copies) copy_inputs();
  // The full run's visitor holds nothing: one on the stack spares the run an allocation.
  RunVisitor run_visitor;
  const std::unique_ptr<CPUOPVisitor> other = run_mode_calculates(run_mode) ? nullptr : make_visitor(run_mode);
  CPUOPVisitor* visitor = other ? other.get() : &run_visitor;
  apply_range_work();
  for (CPUOPBase* op : cpu_ops_) op->accept(visitor);
  if (copies) copy_outputs();
  if (splits) last_run_split_ = splits_started_here() != splits_before;
}

void CPURunner::copy_inputs() {
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  // (The name of the fatal check's text.)
  const std::vector<const tarq::Op*>& input_tbs = input_producers_;
  CHECK(input_tbs.size() == outer_subg_input_tbs_.size())
      << ", " << input_tbs.size() << " != " << outer_subg_input_tbs_.size();
  for (size_t i = 0; i < input_tbs.size(); ++i) {
    CPUTensorBuffer* tb = pool.at(pool.get_or_create(input_tbs[i])->get_tensor());
    if (outer_subg_input_tbs_[i] != nullptr && holds_no_elements(outer_subg_input_tbs_[i])) continue;
    const auto [address, size] = get_tensor_buffer_span(outer_subg_input_tbs_[i]);
    tb->copy_in(reinterpret_cast<const void*>(address), size);
  }
}

void CPURunner::copy_outputs() {
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  const std::vector<const tarq::Op*>& output_tbs = output_producers_;
  CHECK(output_tbs.size() == outer_subg_output_tbs_.size())
      << ", " << output_tbs.size() << " != " << outer_subg_output_tbs_.size();
  for (size_t i = 0; i < output_tbs.size(); ++i) {
    CPUTensorBuffer* tb = pool.at(pool.get_or_create(output_tbs[i])->get_tensor());
    if (outer_subg_output_tbs_[i] != nullptr && holds_no_elements(outer_subg_output_tbs_[i])) continue;
    const auto [address, size] = get_tensor_buffer_span(outer_subg_output_tbs_[i]);
    tb->copy_out(reinterpret_cast<void*>(address), size);
  }
}

// ---------------------------------------------------------------------------------------
// Tensors and buffers

namespace {

std::vector<const tarq::Tensor*> pool_tensors(const std::vector<const tarq::Op*>& producers) {
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::vector<const tarq::Tensor*> tensors;
  for (const tarq::Op* producer : producers) tensors.push_back(pool.get_or_create(producer)->get_tensor());
  return tensors;
}

}  // namespace

std::vector<const tarq::Tensor*> CPURunner::get_input_tensors() const { return pool_tensors(input_producers_); }

std::vector<const tarq::Tensor*> CPURunner::get_output_tensors() const { return pool_tensors(output_producers_); }

std::vector<wesk::TensorBuffer*> CPURunner::host_buffers(HostBuffers& list,
                                                         const std::vector<const tarq::Op*>& producers) {
  // Made once, then only read.
  if (list.made.load(std::memory_order_acquire)) return list.buffers;
  // Looked up before the lock, which no graph look-up may come under.
  std::vector<const tarq::Tensor*> tensors;
  for (const tarq::Op* producer : producers) tensors.push_back(producer->get_output_tensor());
  // One thread at a time makes the runner's missing buffers (of either list: a tensor may be
  // in both), outside the lock; the others sleep until it is done, then find them made.
  const std::uint64_t self = platform::os::process_identity();
  std::vector<bool> missing(tensors.size());
  for (;;) {
    std::uint32_t turn = 0;
    {
      std::lock_guard<std::mutex> lock(job_mutex_);
      if (list.made.load(std::memory_order_relaxed)) return list.buffers;
      // A maker named by an ancestor's identity is a thread this process does not have (it
      // forked while that thread made them): this thread makes them instead.
      if (host_maker_ != self) {
        host_maker_ = self;
        for (size_t i = 0; i < tensors.size(); ++i) missing[i] = host_tbs_.count(tensors[i]) == 0;
        break;
      }
      turn = host_turns_.load(std::memory_order_relaxed);
    }
    host_turns_.wait(turn, std::memory_order_relaxed);
  }
  // The turn ends however making goes (a buffer that cannot be made, say): the made ones
  // go, and the next caller tries again.
  struct TurnEnd {
    CPURunner& runner;
    ~TurnEnd() {
      {
        std::lock_guard<std::mutex> lock(runner.job_mutex_);
        runner.host_maker_ = 0;
        // Before the look for sleepers that notify_all makes.
        runner.host_turns_.fetch_add(1, std::memory_order_seq_cst);
      }
      runner.host_turns_.notify_all();
    }
  } const turn_end{*this};
  std::vector<std::unique_ptr<CPUTensorBuffer>> made(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i)
    if (missing[i]) made[i] = std::make_unique<CPUTensorBuffer>(producers[i], tensors[i]);
  std::lock_guard<std::mutex> lock(job_mutex_);
  std::vector<wesk::TensorBuffer*> buffers;
  for (size_t i = 0; i < tensors.size(); ++i) {
    std::unique_ptr<CPUTensorBuffer>& kept = host_tbs_[tensors[i]];
    if (!kept) kept = std::move(made[i]);
    buffers.push_back(kept.get());
  }
  list.buffers = std::move(buffers);
  list.made.store(true, std::memory_order_release);
  return list.buffers;
}

std::vector<wesk::TensorBuffer*> CPURunner::get_inputs() { return host_buffers(host_inputs_, input_producers_); }

std::vector<wesk::TensorBuffer*> CPURunner::get_outputs() { return host_buffers(host_outputs_, output_producers_); }

int CPURunner::set_run_attrs(std::unique_ptr<tarq::Attrs>&) { return 0; }

// ---------------------------------------------------------------------------------------
// The plug-in

wesk::Runner* create_cpu_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  if (attrs != nullptr && attrs->has_attr("dump_op_output") && any_as<bool>(attrs->get_attr("dump_op_output")))
    CpuRunnerSettings::instance().set_dump_op_output();
  return new CPURunner(subgraph, attrs);
}

}  // namespace wesk::cpu

namespace wesk::internal {

// Third entry of reserved_symbols.
brelan::ai::StaticPluginRegistration cpu_runner_registration(
    "wesk-cpu-runner", "create_runner_with_attrs", reinterpret_cast<void*>(&wesk::cpu::create_cpu_runner_with_attrs));

}  // namespace wesk::internal
