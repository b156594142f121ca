#include "wesk/trace/trace.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <glog/raw_logging.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <locale>
#include <new>
#include <sstream>
#include <thread>

#include "platform/os/thread.h"
#include "trace/trace_internal.h"
#include "wesk/util/env.h"

namespace brelan::ai::trace {

namespace internal {

BRELAN_ENV_INT_PARAM(DEBUG_BRNTRACE, "0");

constinit std::mutex ring_buffer_mutex;
constinit std::mutex info_records_mutex;
constinit std::mutex event_store_mutex;
constinit std::mutex layer_store_mutex;
constinit std::mutex mapping_table_mutex;

namespace {
[[maybe_unused]] const bool g_object_locks_held_across_fork = [] {
  for (std::mutex* lock :
       {&ring_buffer_mutex, &info_records_mutex, &event_store_mutex, &layer_store_mutex, &mapping_table_mutex})
    platform::os::hold_across_fork(*lock, kTraceForkLockOrder);
  return true;
}();
}  // namespace

void log_info(const std::string& text) {
  if (platform::os::in_forked_child())
    google::RawLog__(google::GLOG_INFO, __FILE__, __LINE__, "%s", text.c_str());
  else
    LOG(INFO) << text;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t thread_id() { return static_cast<std::uint32_t>(::gettid()); }
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace internal

namespace {

using internal::DEBUG_BRNTRACE;

// ONNXRT_PROFILING: not 0 makes the trace clock count whole microseconds. Latched at
// load, so no fork meets the latch half made.
BRELAN_ENV_INT_PARAM(ONNXRT_PROFILING, "0");
const int g_clock_in_microseconds = ONNXRT_PROFILING;

static_assert(sizeof(trace_payload<state, int, int>) == 12);
static_assert(sizeof(trace_payload<std::string, int, std::uint64_t, std::uint64_t>) == 56);

struct ClassRegistry {
  std::mutex mutex;
  std::vector<traceclass*> classes;
};

// Never destroyed: classes register from static initialisers of any order and are looked
// up until the process ends. Made at load by the built-in classes below.
ClassRegistry& class_registry() {
  static ClassRegistry* registry = new ClassRegistry;
  return *registry;
}

// The built-in classes, registered at load in this order.
traceclass cpu_task_class("cpu-task", {"subgraph", "depth", "event_state"});
traceclass kvu_controller_class("kvu-controller", {"event_state", "device_core_idx", "hwconuter"});
traceclass kvu_runner_class("kvu-runner", {"subgraph", "batch", "workload", "depth"});
traceclass timesync_class("trace_timesync", {});
traceclass user_task_class("user-task", {"event_state", "event_name", "info"});

[[maybe_unused]] const bool g_registry_held_across_fork =
    (platform::os::hold_across_fork(class_registry().mutex, internal::kTraceForkLockOrder), true);

// The process-wide manager, made by the first instance() under g_manager_mutex (held
// across a fork, so a child never meets it half made) and never destroyed.
constinit std::mutex g_manager_mutex;
constinit std::atomic<TraceManager*> g_manager{nullptr};
[[maybe_unused]] const bool g_manager_held_across_fork =
    (platform::os::hold_across_fork(g_manager_mutex, internal::kTraceForkLockOrder), true);

// The read end is watched by the signal thread of this process; the handler only writes
// the signal number to the write end, which is all it may safely do. A forked child gets
// a pipe and a thread of its own under the same descriptor numbers.
int signal_pipe[2] = {-1, -1};
// The process whose pipe that is. A forked child holds its parent's until it has made its
// own (at once, but a signal may come first): the handler there keeps the signal for the
// child's own pipe, so that the parent's thread never reads what was sent to the child. The
// parent is alive when it forks, so no child shares its process id with the pipe's.
constinit std::atomic<pid_t> g_pipe_process{0};
constinit std::atomic<int> g_pending_signal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

void write_signal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  const ssize_t written = ::write(signal_pipe[1], &number, 1);
  (void)written;
}

extern "C" void trace_signal_handler(int signal) {
  const int saved = errno;
  if (::getpid() == g_pipe_process.load(std::memory_order_acquire))
    write_signal(signal);
  else
    g_pending_signal.store(signal, std::memory_order_release);
  errno = saved;
}

// A pipe whose write end never blocks the handler.
bool make_signal_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return true;
}

// The thread that waits for the signal numbers on `fd`, detached.
bool start_signal_thread(int fd) {
  // The thread takes no SIGINT or SIGTERM (they stay with the process's other threads): a
  // handler on it could not keep a forked child's signal in step with the child making its
  // pipe on the forking thread.
  sigset_t watched;
  sigset_t before;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &watched, &before);
  struct MaskBack {
    const sigset_t& mask;
    ~MaskBack() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } const mask_back{before};
  try {
    std::thread([fd] {
      platform::os::set_current_thread_name("brntrace-signal");
      for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(fd, &number, 1);
        if (got == 1) on_trace_signal(number);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void set_signal_action(void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Installs the handlers with a pipe and a thread of this process; where none can be had,
// the signals keep (or get back) their default action.
void start_signal_watch() {
  int ends[2];
  if (!make_signal_pipe(ends)) return;
  if (!start_signal_thread(ends[0])) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  signal_pipe[0] = ends[0];
  signal_pipe[1] = ends[1];
  g_pipe_process.store(::getpid(), std::memory_order_release);
  set_signal_action(trace_signal_handler);
}

// Where a child cannot watch the signals itself: they get back their default action, and
// one that came before ends the child as it would have without tracing.
void give_signals_their_default() {
  set_signal_action(SIG_DFL);
  if (const int pending = g_pending_signal.exchange(0, std::memory_order_acq_rel)) ::raise(pending);
}

}  // namespace

namespace internal {

// What a forked child makes anew of the trace module, on the forking thread before any
// other thread of the child exists.
struct TraceFork {
  static void renew_in_child() {
    if (TraceManager* manager = g_manager.load(std::memory_order_acquire)) {
      // A dump under way on another thread of the parent holds it, and will not end here.
      new (&manager->dump_mutex_) std::mutex();
      if (!manager->logger_file_path_.empty())
        manager->logger_file_path_ = manager->trace_log_dir_ + "brntrace_" + std::to_string(process_id());
    }
    if (signal_pipe[0] < 0) return;
    // The inherited pipe is the parent's, read by the parent's thread, which is not here.
    // A fresh one's write end takes the number the handler writes to (so it never meets a
    // closed one), before the child's own thread starts to read it.
    int ends[2];
    if (!make_signal_pipe(ends) || ::dup3(ends[1], signal_pipe[1], O_CLOEXEC) < 0) {
      give_signals_their_default();
      return;
    }
    ::close(ends[1]);
    ::close(signal_pipe[0]);
    signal_pipe[0] = ends[0];
    if (!start_signal_thread(ends[0])) {
      give_signals_their_default();
      return;
    }
    // From here the handler writes to the child's own pipe; a signal that came before goes
    // there now.
    g_pipe_process.store(::getpid(), std::memory_order_release);
    if (const int pending = g_pending_signal.exchange(0, std::memory_order_acq_rel)) write_signal(pending);
  }
};

}  // namespace internal

namespace {
[[maybe_unused]] const bool g_trace_renewed_in_fork_child =
    (platform::os::renew_in_fork_child(&internal::TraceFork::renew_in_child), true);
}  // namespace

std::map<std::string, std::string> options_from_env() {
  std::map<std::string, std::string> options;
  const std::string pid = std::to_string(internal::process_id());
  options["pid"] = pid;
  const bool on = env_or_default("BRN_TRACE_ENABLE", "false") == "true";
  options["enable"] = on ? "1" : "0";
  if (on) {
    options["buf_size_mb"] = env_or_default("BRN_TRACE_RBUF_MB", "2");
    // The directory text is a prefix as it is: no separator is added.
    const std::string dir = env_or_default("BRN_TRACE_DIR", "/tmp/");
    options["trace_log_dir"] = dir;
    options["logger_file_path"] = dir + "brntrace_" + pid;
  }
  if (DEBUG_BRNTRACE != 0) internal::log_info("[brntrace]initialize...");
  return options;
}

double trace_clock_now() {
  const std::int64_t ns = internal::steady_ns();
  if (g_clock_in_microseconds != 0) return static_cast<double>(ns / 1000);
  return static_cast<double>(ns) / 1e9;
}

std::string fixed9(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(9) << value;
  return text.str();
}

traceEventBase::traceEventBase(std::uint16_t payload_size)
    : size(static_cast<std::uint16_t>(payload_size + kEventBaseSize)),
      pid(internal::process_id()),
      tid(internal::thread_id()),
      cpu_id(0),
      ts(trace_clock_now()) {}

Record traceEventBase::get_fields() const {
  Record record;
  record["pid"] = std::to_string(pid);
  record["tid"] = std::to_string(tid);
  record["cpu_id"] = std::to_string(cpu_id);
  record["ts"] = fixed9(ts);
  return record;
}

ringbuf::ringbuf(int size_mb) {
  CHECK(size_mb > 0 && size_mb <= 32);
  capacity_ = static_cast<size_t>(size_mb) * 1048576u;
}

ringbuf::~ringbuf() = default;

void ringbuf::put(traceEventBase* event) {
  std::unique_ptr<traceEventBase> owned(event);
  std::lock_guard<std::mutex> lock(internal::ring_buffer_mutex);
  cur_size_ += owned->size;
  events_.push_back(std::move(owned));
  if (cur_size_ <= capacity_) return;
  const std::int32_t drop = static_cast<std::int32_t>(capacity_ * kEvictPercent / 100);
  const size_t put_bytes = static_cast<size_t>(drop);
  CHECK(put_bytes <= cur_size_);
  if (drop <= 0) return;
  size_t freed = 0;
  while (freed < put_bytes && !events_.empty()) {
    const size_t bytes = events_.front()->size;
    cur_size_ -= bytes;
    freed += bytes;
    events_.pop_front();
  }
}

std::vector<Record> ringbuf::fields() const {
  std::lock_guard<std::mutex> lock(internal::ring_buffer_mutex);
  std::vector<Record> records;
  records.reserve(events_.size());
  for (const auto& event : events_) records.push_back(event->get_fields());
  return records;
}

size_t ringbuf::accounted_bytes() const {
  std::lock_guard<std::mutex> lock(internal::ring_buffer_mutex);
  return cur_size_;
}

size_t ringbuf::event_count() const {
  std::lock_guard<std::mutex> lock(internal::ring_buffer_mutex);
  return events_.size();
}

traceclass::traceclass(const char* name, std::vector<std::string> fields)
    : name_(name ? name : ""), field_count_(static_cast<int>(fields.size())), fields_(std::move(fields)) {
  ClassRegistry& registry = class_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.classes.push_back(this);
}

namespace {
// Writes the trace file when the process ends or the library unloads. The manager itself
// is never destroyed, so that threads still emitting while the process ends (after a
// signal, for instance) never reach a freed ring buffer.
struct ExitDump {
  TraceManager* manager;
  ~ExitDump() { manager->dump(); }
};
}  // namespace

TraceManager& TraceManager::instance() {
  if (TraceManager* made = g_manager.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (TraceManager* made = g_manager.load(std::memory_order_relaxed)) return *made;
  // A constructor that throws leaves none: the next call tries again.
  TraceManager* const manager = new TraceManager(options_from_env());
  static const ExitDump exit_dump{manager};
  g_manager.store(manager, std::memory_order_release);
  return *manager;
}

TraceManager::TraceManager(const std::map<std::string, std::string>& options) {
  const bool on = std::stoi(options.at("enable")) != 0;
  if (!on) return;
  if (DEBUG_BRNTRACE != 0) {
    for (const auto& [key, value] : options) internal::log_info("[brntrace][options]" + key + ":" + value);
  }
  const int size = std::stoi(options.at("buf_size_mb"));
  ring_ = std::make_unique<ringbuf>(size);
  trace_log_dir_ = options.at("trace_log_dir");
  logger_file_path_ = options.at("logger_file_path");
  enabled_.store(true, std::memory_order_release);
  if (signal_pipe[0] < 0) start_signal_watch();
}

TraceManager::~TraceManager() { dump(); }

void TraceManager::add_info(Record record) {
  std::lock_guard<std::mutex> lock(internal::info_records_mutex);
  info_.push_back(std::move(record));
}

void TraceManager::put(traceEventBase* event) {
  if (!ring_) {
    delete event;
    return;
  }
  ring_->put(event);
}

bool is_enabled() { return TraceManager::instance().is_enabled(); }

void add_info(Record record) { TraceManager::instance().add_info(std::move(record)); }

traceclass* find_traceclass(const char* name) {
  if (!is_enabled() || name == nullptr) return nullptr;
  ClassRegistry& registry = class_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (traceclass* cls : registry.classes) {
    if (cls->name_ == name) return cls;
  }
  return nullptr;
}

traceclass* new_traceclass(const char* name, std::vector<std::string> fields) {
  if (!is_enabled()) return nullptr;
  const char* name_ = name;
  CHECK(find_traceclass(name_) == nullptr);
  return new traceclass(name_, std::move(fields));
}

}  // namespace brelan::ai::trace
