/*
 * Ends a trace and puts what it gathered into a text file. The dump call takes a lock, returns if
 * tracing is already off, and otherwise collects the records, which switches tracing off, and
 * hands them to the writer. The records come in two sections, INFO and then TRACE, each led by a
 * marker record.
 */
#include <cstdlib>
#include <cstring>

#include "platform/os/temp_file.h"
#include "trace/trace_internal.h"
#include "wesk/trace/trace.h"

namespace brelan::ai::trace {

using internal::DEBUG_BRNTRACE;

std::vector<Record> TraceManager::collect() {
  if (DEBUG_BRNTRACE != 0) internal::log_info("[brntrace]Disabling...");
  // Cleared before any record is read. dump() tests for this state under its own lock, so this
  // store is also what makes a second request return early.
  enabled_.store(false, std::memory_order_release);
  if (DEBUG_BRNTRACE != 0) internal::log_info("[brntrace]Dumping...");

  // Both clocks are read back to back, so one record pairs them and times of one clock can be
  // converted to the other.
  const double steady_seconds = static_cast<double>(internal::steady_ns()) / 1e9;
  const double now = trace_clock_now();
  // Has to come before info_ is copied below, or the pair would miss this dump.
  add_info(Record{{"classname", "trace_timesync"},
                  {"dorv_ts", fixed9(now)},
                  {"steady_clock", fixed9(steady_seconds)},
                  {"unit", "s"}});

  std::vector<Record> records;
  records.push_back({{"#SECTION", "INFO"}});
  {
    std::lock_guard<std::mutex> lock(internal::info_records_mutex);
    records.insert(records.end(), info_.begin(), info_.end());
  }
  records.push_back({{"#SECTION", "TRACE"}});
  if (ring_) {
    std::vector<Record> events = ring_->fields();
    records.insert(records.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  return records;
}

void TraceManager::dump() {
  // One dump per process: a signal and the exit that follows may both ask for it.
  std::lock_guard<std::mutex> lock(dump_mutex_);
  if (!is_enabled()) return;
  const std::vector<Record> records = collect();
  if (DEBUG_BRNTRACE != 0) internal::log_info("[brntrace]Dumping to:" + logger_file_path_);
  write_records(records, logger_file_path_);
}

// Each record becomes one line: {"#SECTION", "INFO"} is written as "#SECTION:INFO;".
bool write_records(const std::vector<Record>& records, const std::string& path) {
  std::string text;
  for (const Record& record : records) {
    for (const auto& [key, value] : record) {
      text += key;
      text += ':';
      text += value;
      text += ';';
    }
    text += '\n';
  }
  // The trace folder is shared: the file is made new, and an existing file or link of
  // that name is left alone.
  const platform::os::NewFileResult result = platform::os::write_new_file_exclusive(path, text.data(), text.size());
  if (result.status == platform::os::NewFileResult::Status::Created) return true;
  if (DEBUG_BRNTRACE != 0) {
    internal::log_info("[brntrace]cannot write " + path + ": " + platform::os::errno_text(result.error));
  }
  return false;
}

void on_trace_signal(int signal) {
  TraceManager::instance().dump();
  std::exit(signal);
}

}  // namespace brelan::ai::trace
