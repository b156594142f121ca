#pragma once

// The trace module: timed events in a ring buffer under a byte budget and free-form INFO
// records, collected while tracing is on and written to the trace file when it ends.
// Tracing is off unless BRN_TRACE_ENABLE is "true" when the first trace call is made;
// while it is off every emitting call costs one flag test.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarq/export.h"

namespace brelan::ai::trace {

using Record = std::map<std::string, std::string>;

// State values of start / end events, written as their numbers.
enum state : int { end = 0, start = 1 };

// The environment options of the manager, read when it is built.
BRELAN_EXPORT std::map<std::string, std::string> options_from_env();

// Monotonic time: whole microseconds when ONNXRT_PROFILING is not 0, else seconds.
BRELAN_EXPORT double trace_clock_now();

// Text forms of values in records: strings unchanged, integers in decimal, floating
// point in fixed notation with 9 digits after the point.
BRELAN_EXPORT std::string fixed9(double value);
inline std::string value_text(const std::string& value) { return value; }
inline std::string value_text(const char* value) { return value ? std::string(value) : std::string(); }
inline std::string value_text(state value) { return std::to_string(static_cast<int>(value)); }
template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string value_text(T value) {
  return std::to_string(value);
}
template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
std::string value_text(T value) {
  return fixed9(static_cast<double>(value));
}

#pragma pack(push, 1)
// The common part of every event. Packed: its 19 bytes of fields and the table pointer
// make the 27 bytes every event accounts beside its payload.
class BRELAN_EXPORT traceEventBase {
 public:
  explicit traceEventBase(std::uint16_t payload_size);
  virtual ~traceEventBase() = default;
  virtual Record get_fields() const;

  std::uint16_t size;
  std::uint32_t pid;
  std::uint32_t tid;
  std::uint8_t cpu_id;
  double ts;
};
#pragma pack(pop)

inline constexpr std::uint16_t kEventBaseSize = 27;
static_assert(sizeof(traceEventBase) == kEventBaseSize);

// The values of one event in declared order.
template <typename... T>
struct trace_payload {
  std::tuple<T...> values;
};

class traceclass;

namespace internal {
struct TraceFork;
}  // namespace internal

// An event of a class: copies of the class's name and field names, and the payload.
template <typename P>
class tevent;

template <typename... T>
class tevent<trace_payload<T...>> : public traceEventBase {
 public:
  tevent(const std::string& name, int field_count, const std::vector<std::string>& fields, T... values)
      : traceEventBase(static_cast<std::uint16_t>(sizeof(trace_payload<T...>))),
        fields_(fields),
        name_(name),
        field_count_(field_count),
        payload_{std::tuple<T...>(std::move(values)...)} {}

  Record get_fields() const override {
    Record record = traceEventBase::get_fields();
    record.insert({"classname", name_});
    const size_t count = std::min<size_t>(static_cast<size_t>(std::max(field_count_, 0)), sizeof...(T));
    add_values(record, count, std::index_sequence_for<T...>{});
    return record;
  }

 private:
  template <size_t... I>
  void add_values(Record& record, size_t count, std::index_sequence<I...>) const {
    ((I < count && I < fields_.size() ? (void)record.insert({fields_[I], value_text(std::get<I>(payload_.values))})
                                      : (void)0),
     ...);
  }

  std::vector<std::string> fields_;
  std::string name_;
  int field_count_;
  trace_payload<T...> payload_;
};

// Events in arrival order under a byte budget of size_mb MiB (1 to 32). When a put takes
// the accounted bytes past the budget, the oldest events go until at least a fifth of
// the budget is free. Its lock (which all ring buffers share) is held across a fork.
class BRELAN_EXPORT ringbuf {
 public:
  explicit ringbuf(int size_mb);
  ~ringbuf();
  ringbuf(const ringbuf&) = delete;
  ringbuf& operator=(const ringbuf&) = delete;

  // Takes ownership of the event.
  void put(traceEventBase* event);
  // get_fields() of every held event, oldest first; the events stay.
  std::vector<Record> fields() const;

  size_t capacity() const { return capacity_; }
  size_t accounted_bytes() const;
  size_t event_count() const;

 private:
  std::deque<std::unique_ptr<traceEventBase>> events_;
  size_t capacity_;
  size_t cur_size_ = 0;
  static constexpr int kEvictPercent = 20;
};

// A named kind of event with its field names. Classes register themselves when made and
// are never unregistered.
class BRELAN_EXPORT traceclass {
 public:
  traceclass(const char* name, std::vector<std::string> fields);
  traceclass(const traceclass&) = delete;
  traceclass& operator=(const traceclass&) = delete;

  template <typename... T>
  void trace(T... values) const;

  std::string name_;
  int field_count_;
  std::vector<std::string> fields_;
};

// A forked child of a process that traces traces on under a file of its own name
// ("brntrace_" and the child's id), with what the parent had collected up to the fork:
// its own thread watches for SIGINT and SIGTERM there, so a signal ends the process it
// was sent to, with that process's file.
class BRELAN_EXPORT TraceManager {
 public:
  // The process-wide manager, built from options_from_env() on the first call; it dumps
  // when the process ends.
  static TraceManager& instance();

  explicit TraceManager(const std::map<std::string, std::string>& options);
  // Dumps when tracing is still on.
  ~TraceManager();
  TraceManager(const TraceManager&) = delete;
  TraceManager& operator=(const TraceManager&) = delete;

  bool is_enabled() const { return enabled_.load(std::memory_order_acquire); }
  void add_info(Record record);
  void put(traceEventBase* event);

  // Switches tracing off and gathers the INFO section (with a time-sync record added),
  // then the TRACE section of the held events.
  std::vector<Record> collect();
  // Writes the trace file once: the first dump switches tracing off.
  void dump();

  const std::string& trace_log_dir() const { return trace_log_dir_; }
  const std::string& logger_file_path() const { return logger_file_path_; }
  ringbuf* ring_buffer() { return ring_.get(); }

 private:
  friend struct internal::TraceFork;

  std::unique_ptr<ringbuf> ring_;
  // Under the INFO records' lock (which all managers share), held across a fork.
  std::vector<Record> info_;
  // Held for a whole dump: made anew in a forked child.
  std::mutex dump_mutex_;
  std::string trace_log_dir_;
  std::string logger_file_path_;
  std::atomic<bool> enabled_{false};
};

BRELAN_EXPORT bool is_enabled();
BRELAN_EXPORT void add_info(Record record);
// Null while tracing is off; else the first registered class of that name, or null.
BRELAN_EXPORT traceclass* find_traceclass(const char* name);
// Null while tracing is off; a class of that name registered already is fatal.
BRELAN_EXPORT traceclass* new_traceclass(const char* name, std::vector<std::string> fields);

// Appends the records to the file at `path`, one line per record: its entries in key
// order as key ":" value ";". The file is created new (never following a link, mode
// 0600); when that fails nothing is written. False when nothing was written.
BRELAN_EXPORT bool write_records(const std::vector<Record>& records, const std::string& path);

// Writes the trace file and ends the process with `signal` as exit code. Runs on the
// thread that waits for SIGINT and SIGTERM (the process's own, in a forked child too),
// never inside the signal handler.
[[noreturn]] BRELAN_EXPORT void on_trace_signal(int signal);

namespace internal {
template <typename Key, typename Value, typename... Rest>
void add_pairs(Record& record, Key key, const Value& value, const Rest&... rest) {
  record.insert({value_text(key), value_text(value)});
  if constexpr (sizeof...(Rest) > 0) add_pairs(record, rest...);
}
}  // namespace internal

// An INFO record of the class: "classname", then the key/value pairs in argument order
// (a repeated key keeps its first value). Nothing while tracing is off.
template <typename... KV>
void add_info(const traceclass* cls, const KV&... pairs) {
  static_assert(sizeof...(KV) % 2 == 0, "add_info takes key / value pairs");
  if (!is_enabled() || cls == nullptr) return;
  Record record;
  record.insert({"classname", cls->name_});
  if constexpr (sizeof...(KV) > 0) internal::add_pairs(record, pairs...);
  add_info(std::move(record));
}

namespace internal {
// C strings are kept as copies, never as pointers into the caller's memory.
template <typename T>
using stored_t = std::conditional_t<std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>,
                                    std::string, std::decay_t<T>>;

template <typename T>
stored_t<T> store(T&& value) {
  if constexpr (std::is_same_v<stored_t<T>, std::string> && !std::is_same_v<std::decay_t<T>, std::string>) {
    return value_text(static_cast<const char*>(value));
  } else {
    return std::forward<T>(value);
  }
}
}  // namespace internal

template <typename... T>
void traceclass::trace(T... values) const {
  if (!is_enabled()) return;
  using Value = tevent<trace_payload<internal::stored_t<T>...>>;
  TraceManager::instance().put(new Value(name_, field_count_, fields_, internal::store(std::move(values))...));
}

// Emits an event of the named class; an unknown name emits nothing.
template <typename... T>
void trace(const char* class_name, T... values) {
  if (!is_enabled()) return;
  if (const traceclass* cls = find_traceclass(class_name)) cls->trace(std::move(values)...);
}

}  // namespace brelan::ai::trace
