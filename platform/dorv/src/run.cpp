// Runs and runlists. The device executes submitted work in submission order; it does
// so when a submission is waited for, on the waiting thread. Work that is started but
// never waited for therefore never reaches memory, which makes a missing wait show.

#include <cstring>

#include "platform/os/fork.h"
#include "state.h"

namespace dorv {
namespace {

// Shared by calls that need only a name and a state. Creating, setting arguments and adding runs
// fill their own records, since they log more fields.
void log_run_call(std::uint64_t object, const char* type, const char* method, const std::string& name = {},
                  const std::string& state = {}) {
  testing::call_record rec;
  rec.type = type;
  rec.object = object;
  rec.method = method;
  rec.name = name;
  rec.state = state;
  log_call(std::move(rec));
}

void execute_entry(const job::entry& e, device_impl* dev) {
  // Logged before the lookup, so a kernel without a host function still shows up as executed. Such
  // a kernel does nothing and counts as a success.
  log_run_call(e.run_id, "run", "execute", e.kernel->name);
  auto fn = find_host_kernel(e.kernel->name);
  if (!fn) return;
  testing::kernel_call call = access::make_call(e, dev);
  (*fn)(call);
}

// Under the device's mu: queues `j`, started on the calling thread.
void enqueue(device_impl& dev, const std::shared_ptr<job>& j) {
  // Lets settle_if_cut_by_fork tell later whether the thread behind this job still exists in the
  // current process.
  j->thread = platform::os::thread_identity();
  dev.queue.push_back(j);
}

// Under the device's mu: whether work pending on a run or runlist is still in flight.
bool in_flight(const std::shared_ptr<job>& pending) {
  // Not a pure query: a job cut off by a fork is marked as failed here and then counts as no
  // longer in flight, so its run or runlist can be submitted again. No job at all is not in flight
  // either.
  return pending && !pending->done && !settle_if_cut_by_fork(*pending);
}

// Waits for a submission and turns its outcome into the wait result.
run::state finish(device_impl& dev, const std::shared_ptr<job>& j, testing::fault wait_fault) {
  // The work runs first, so an injected fault or status changes what the caller sees but not what
  // the kernels did. An injected status is also returned before the job's own failure is looked
  // at.
  dev.complete(j);
  check_fault(wait_fault);
  run::state injected;
  if (take_wait_status(injected)) return injected;
  // complete() writes `failed` and `error` under this lock, so they are read under it too.
  std::lock_guard lock(dev.mu());
  if (j->failed) throw error(j->error);
  return run::state::completed;
}

void check_arg_index(const kernel_impl& k, int index) {
  // A negative `num_args` switches off the upper limit. With num_args = 3, the indexes 0 to 2 pass
  // and 3 throws.
  if (index < 0 || (k.num_args >= 0 && index >= k.num_args)) {
    throw error("argument index " + std::to_string(index) + " out of range for kernel '" + k.name + "'");
  }
}

// What a job is, for its errors: "run of kernel 'k'", "runlist of kernels 'a', 'b'".
std::string job_name(const job& j) {
  std::string names;
  for (const auto& e : j.entries) names += (names.empty() ? "'" : ", '") + e.kernel->name + "'";
  if (!j.runlist) return "run of kernel " + names;
  return j.entries.empty() ? std::string("empty runlist") : "runlist of kernels " + names;
}

}  // namespace

// The caller must hold the device's mu. True means that this very call settled the job; a job
// already done gives false, which is why callers test `done` as well.
bool settle_if_cut_by_fork(job& j) {
  if (j.done || platform::os::thread_in_this_process(j.thread)) return false;
  j.done = true;
  j.failed = true;
  j.error = job_name(j) + " was under way when the process forked, on a thread that is not in this process; it does "
                         "not run here";
  return true;
}

// Runs queued jobs from the front until `until` is settled, so waiting for the third of three jobs
// also runs the first two on this thread. Failures are stored in the job they belong to and are
// not thrown from here. The caller must not hold mu, which is taken inside.
void device_impl::complete(const std::shared_ptr<job>& until) {
  {
    std::lock_guard lock(mu());
    if (until->done || settle_if_cut_by_fork(*until)) return;
  }
  // One thread at a time executes the device's queue, which keeps submission order. Locking is
  // deferred so that a refused turn is caught below and reported as an error naming the job.
  std::unique_lock<platform::os::TurnLock> exec(exec_turn, std::defer_lock);
  try {
    exec.lock();
  } catch (const platform::os::TurnWaitError& e) {
    // A kernel of this device waits for work queued behind itself, or for a thread that
    // waits for this one.
    throw error("wait for the " + job_name(*until) +
                " refused: its device is running a kernel that waits for this thread: " + e.what());
  }
  for (;;) {
    std::shared_ptr<job> next;
    {
      std::lock_guard lock(mu());
      // Checked again on each pass and after getting the turn, since another thread may have
      // finished the job in the meantime.
      if (until->done || settle_if_cut_by_fork(*until) || queue.empty()) return;
      next = queue.front();
      queue.pop_front();
      // Settled while queued (reset, or cut by a fork): nothing to run.
      if (next->done || settle_if_cut_by_fork(*next)) continue;
      // From here on the job depends on the thread that runs it, not the one that submitted it, so
      // a fork during execution is judged by this thread.
      next->thread = platform::os::thread_identity();
    }
    bool failed = false;
    std::string message;
    // mu is not held while kernels run, so they and other threads can use calls that take it; only
    // the execution turn is kept.
    for (const auto& e : next->entries) {
      try {
        execute_entry(e, this);
      } catch (const std::exception& ex) {
        // The exception is kept in the job because this thread may be waiting for a different one.
        // The job's own waiter gets the message from finish().
        failed = true;
        message = "kernel '" + e.kernel->name + "' failed: " + ex.what();
      } catch (...) {
        failed = true;
        message = "kernel '" + e.kernel->name + "' failed";
      }
      if (failed) break;  // the rest of a runlist does not run after a failure
    }
    // The outcome and `done` are set under one lock, so no one holding mu sees a finished job
    // without its result.
    std::lock_guard lock(mu());
    next->failed = failed;
    next->error = std::move(message);
    next->done = true;
  }
}

testing::kernel_call access::make_call(const job::entry& e, device_impl* dev) {
  testing::kernel_call call;
  call.name_ = e.kernel->name;
  call.run_id_ = e.run_id;
  call.device_ = dev;
  if (e.kernel->code) call.control_code_ = e.kernel->code->desc.control_code;
  // The arguments are ordered by index, so the last key sets the size. With only 0 and 3 set, the
  // vector gets 4 slots, and 1 and 2 are not marked as bound.
  if (!e.args.empty()) call.args_.resize(static_cast<std::size_t>(e.args.rbegin()->first) + 1);
  for (const auto& [index, value] : e.args) {
    testing::kernel_arg& a = call.args_[static_cast<std::size_t>(index)];
    a.bound = true;
    if (value.buffer) {
      const bo_impl& b = *value.buffer;
      a.is_buffer = true;
      // The span covers the buffer's own part of the root's image, so what a kernel writes lands
      // in that memory directly. The address is shifted by the same offset: a root at 0x1000 and
      // an offset of 0x40 give 0x1040.
      a.memory = std::span<std::uint8_t>(b.root->image + b.offset, b.size);
      a.address = b.root->address + b.offset;
    } else {
      a.value = value.bytes;
    }
  }
  return call;
}

// ---------------------------------------------------------------- run

run::run(const kernel& k) {
  auto impl = std::make_shared<run_impl>();
  impl->kernel = require(access::impl(k), "kernel");
  impl->id = next_id();
  testing::call_record rec;
  rec.type = "run";
  rec.object = impl->id;
  rec.method = "create";
  rec.name = impl->kernel->name;
  rec.target = impl->kernel->id;
  log_call(std::move(rec));
  // Checked after logging, so a creation that is made to fail still leaves its record.
  check_fault(testing::fault::run_create);
  impl_ = std::move(impl);
}

void run::set_arg_at_index(int index, const bo& buffer) {
  const auto& r = require(impl_, "run");
  const auto& b = require(access::impl(buffer), "bo");
  testing::call_record rec;
  rec.type = "run";
  rec.object = r->id;
  rec.method = "set_arg";
  rec.index = index;
  rec.target = b->id;
  rec.address = b->root->address + b->offset;
  rec.size = b->size;
  rec.offset = b->offset;
  // Logged before the checks, so refused arguments are recorded too.
  log_call(std::move(rec));
  check_arg_index(*r->kernel, index);
  if (b->root->dev != r->kernel->ctx->dev) throw error("buffer object belongs to another device");
  arg_value replaced{b, {}};
  std::lock_guard lock(r->dev().mu());
  // An index not set before is first inserted empty, then swapped. Only the run's own arguments
  // change; a job already submitted keeps the copy taken when it started.
  std::swap(r->args[index], replaced);
  // `replaced` goes after the lock: its buffer's storage takes the device's lock.
}

void run::set_arg_at_index(int index, const void* bytes, std::size_t size) {
  const auto& r = require(impl_, "run");
  testing::call_record rec;
  rec.type = "run";
  rec.object = r->id;
  rec.method = "set_arg";
  rec.index = index;
  rec.size = size;
  // A null pointer is logged with its size but without bytes, and is refused further down.
  if (bytes != nullptr) rec.bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
  log_call(std::move(rec));
  check_arg_index(*r->kernel, index);
  if (bytes == nullptr || size == 0) throw error("value argument without bytes");
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // The bytes are copied, so the caller may reuse its memory as soon as this returns.
  arg_value replaced{nullptr, std::vector<std::uint8_t>(p, p + size)};
  std::lock_guard lock(r->dev().mu());
  std::swap(r->args[index], replaced);
}

void run::start() {
  const auto& r = require(impl_, "run");
  log_run_call(r->id, "run", "start", r->kernel->name);
  check_fault(testing::fault::run_start);
  device_impl& dev = r->dev();
  auto j = std::make_shared<job>();
  std::lock_guard lock(dev.mu());
  if (in_flight(r->pending)) throw error("run of kernel '" + r->kernel->name + "' is already in flight");
  // Copies the arguments as they are now, so later set_arg_at_index calls affect only the next
  // start.
  j->entries.push_back(job::entry{r->id, r->kernel, r->args});
  // Queued under the lock of the run's pending work, so that a wait never sees a job the
  // device lacks; the job it replaces goes after the lock.
  std::swap(r->pending, j);
  // After the swap `r->pending` is the new job, and `j` holds the previous one.
  enqueue(dev, r->pending);
}

run::state run::wait2(std::chrono::milliseconds timeout) {
  (void)timeout;  // the emulated device finishes any waited-for work at once
  const auto& r = require(impl_, "run");
  std::shared_ptr<job> j;
  {
    std::lock_guard lock(r->dev().mu());
    // Holding its own reference keeps the job alive and the wait tied to it, even if another
    // thread starts the run again meanwhile.
    j = r->pending;
  }
  if (!j) {
    log_run_call(r->id, "run", "wait", r->kernel->name, "idle");
    throw error("wait on a run of kernel '" + r->kernel->name + "' that was not started");
  }
  try {
    // The pending job is not cleared, so a repeated wait finds it done and reports its stored
    // outcome without running it again.
    const state s = finish(r->dev(), j, testing::fault::run_wait);
    log_run_call(r->id, "run", "wait", r->kernel->name, state_name(s));
    return s;
  } catch (...) {
    // Covers a refused turn, an injected fault and a failed kernel alike: the log gets "error" and
    // the caller gets the original exception.
    log_run_call(r->id, "run", "wait", r->kernel->name, "error");
    throw;
  }
}

run::state run::wait2() { return wait2(std::chrono::milliseconds(0)); }

run::state run::get_state() const {
  if (!impl_) return state::idle;
  std::lock_guard lock(impl_->dev().mu());
  const std::shared_ptr<job>& j = impl_->pending;
  if (!j) return state::idle;
  // Asking for the state runs nothing, so a started run stays queued until some wait on its device
  // reaches it. This test comes before `failed` is read because it may itself settle a job cut off
  // by a fork.
  if (in_flight(j)) return state::queued;
  return j->failed ? state::error : state::completed;
}

kernel run::get_kernel() const {
  kernel k;
  if (impl_) access::impl_mut(k) = impl_->kernel;
  return k;
}

// ---------------------------------------------------------------- runlist

runlist::runlist(const hw_context& ctx) {
  auto impl = std::make_shared<runlist_impl>();
  impl->ctx = require(access::impl(ctx), "hw_context");
  impl->id = next_id();
  testing::call_record rec;
  rec.type = "runlist";
  rec.object = impl->id;
  rec.method = "create";
  rec.target = impl->ctx->id;
  log_call(std::move(rec));
  impl_ = std::move(impl);
}

void runlist::add(const run& r) {
  const auto& l = require(impl_, "runlist");
  const auto& ri = require(access::impl(r), "run");
  testing::call_record rec;
  rec.type = "runlist";
  rec.object = l->id;
  rec.method = "add";
  rec.target = ri->id;
  rec.name = ri->kernel->name;
  log_call(std::move(rec));
  // The contexts themselves must be the same; two contexts on one device are not enough.
  if (ri->kernel->ctx != l->ctx) throw error("run belongs to another hardware context than the runlist");
  std::lock_guard lock(l->ctx->dev->mu());
  if (in_flight(l->pending)) throw error("cannot add to a runlist that is in flight");
  // Keeps the run itself, not its arguments, so changes made before execute() still count. Adding
  // a run twice makes it execute twice.
  l->runs.push_back(ri);
}

void runlist::execute() {
  const auto& l = require(impl_, "runlist");
  log_run_call(l->id, "runlist", "execute");
  check_fault(testing::fault::runlist_execute);
  device_impl& dev = *l->ctx->dev;
  auto j = std::make_shared<job>();
  j->runlist = true;
  std::lock_guard lock(dev.mu());
  if (in_flight(l->pending)) throw error("runlist is already in flight");
  // One job holds all runs in the order added, each with its arguments as of now. The runs' own
  // pending jobs are not touched, so get_state() on a member does not follow the runlist. An empty
  // list gives a job without entries, which completes when waited for.
  for (const auto& r : l->runs) j->entries.push_back(job::entry{r->id, r->kernel, r->args});
  std::swap(l->pending, j);
  enqueue(dev, l->pending);
}

run::state runlist::wait(std::chrono::milliseconds timeout) {
  (void)timeout;
  const auto& l = require(impl_, "runlist");
  std::shared_ptr<job> j;
  {
    std::lock_guard lock(l->ctx->dev->mu());
    // As with a single run, the job is taken under the lock and finished without it, since
    // complete() takes the same lock.
    j = l->pending;
  }
  if (!j) {
    log_run_call(l->id, "runlist", "wait", {}, "idle");
    throw error("wait on a runlist that was not executed");
  }
  try {
    const run::state s = finish(*l->ctx->dev, j, testing::fault::runlist_wait);
    log_run_call(l->id, "runlist", "wait", {}, state_name(s));
    return s;
  } catch (...) {
    log_run_call(l->id, "runlist", "wait", {}, "error");
    throw;
  }
}

std::size_t runlist::size() const {
  if (!impl_) return 0;
  // add() changes the list under this lock, so the size is read under it as well.
  std::lock_guard lock(impl_->ctx->dev->mu());
  return impl_->runs.size();
}

}  // namespace dorv
