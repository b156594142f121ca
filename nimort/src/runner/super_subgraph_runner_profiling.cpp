// Run profiling: marks taken during init and runs, paired into phases and written at
// destruction as one trace file of complete events (Chrome Tracing format).

#include <sys/types.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/logger.h"

namespace nimort {

namespace super_runner {

// Collects named time marks while profiling is on and turns them into a JSON trace.
// enable_profiling must come first, since prof_mark returns at once without it. Marks pile up in
// prof_events_, each with microseconds since session_start() and the current iteration number.
// output_profiling_results then has pair_marks match begins with ends and writes one event per
// pair, to a file named from the session start time and the runner's address.
std::string local_time_stamp(std::chrono::system_clock::time_point when) {
  // Milliseconds since the epoch are split in two: 1700000000123 gives 1700000000 seconds for the
  // calendar part and the suffix "_123".
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(since_epoch / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
  char millis[8];
  std::snprintf(millis, sizeof(millis), "_%03d", static_cast<int>(since_epoch % 1000));
  return std::string(text, length) + millis;
}

}  // namespace super_runner

namespace {

struct TraceEvent {
  std::string name;
  int64_t ts = 0;
  int64_t dur = 0;
  int32_t iteration = 0;
  uint64_t end_index = 0;
};

// Pairs each ".end" mark with the latest begin mark of its phase in the same iteration,
// in the order the phases closed; unpaired marks are dropped.
std::vector<TraceEvent> pair_marks(const std::vector<SuperSubgraphRunner::ProfMark>& marks) {
  static constexpr std::string_view kEnd = ".end";
  // Begin times still waiting for their end, keyed by phase and iteration, so the same phase in
  // two iterations never pairs across them.
  std::map<std::pair<std::string, int32_t>, int64_t> open;
  std::vector<TraceEvent> events;
  for (size_t i = 0; i < marks.size(); ++i) {
    const std::string_view name = marks[i].name;
    // Five characters means ".end" plus at least one for the phase, so a mark named just ".end"
    // counts as a begin.
    if (name.size() >= 5 && name.substr(name.size() - kEnd.size()) == kEnd) {
      const std::string phase(name.substr(0, name.size() - kEnd.size()));
      const auto begin = open.find({phase, marks[i].iteration});
      if (begin == open.end()) continue;
      // system_clock can be set back between two marks, so a negative duration is clamped to 0.
      events.push_back(TraceEvent{phase, begin->second, std::max<int64_t>(0, marks[i].ts_us - begin->second),
                                  marks[i].iteration, i});
      // Once closed, the phase needs a new begin; a second end mark in the same iteration finds
      // nothing and is skipped.
      open.erase(begin);
    } else {
      // A repeated begin overwrites the earlier time, which makes the latest one count.
      open[{std::string(name), marks[i].iteration}] = marks[i].ts_us;
    }
  }
  return events;
}

}  // namespace

// Enabling again discards the marks gathered so far. An empty dir means the current directory.
void SuperSubgraphRunner::enable_profiling(const std::string& dir) {
  profiling_ = true;
  profiling_dir_ = dir.empty() ? "." : dir;
  prof_events_.clear();
  // Reserving up front keeps the first 10000 marks from reallocating the vector in the middle of a
  // measured run.
  if (prof_events_.capacity() < 10000) prof_events_.reserve(10000);
}

void SuperSubgraphRunner::prof_mark(const char* name, const char* second_name) {
  if (!profiling_) return;
  const auto elapsed = std::chrono::system_clock::now() - session_start();
  // Whole 100-nanosecond ticks, then microseconds.
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(elapsed).count();
  // Integer division drops the rest: 1234567 ns is 12345 ticks, stored as 1234 us.
  const ProfMark mark{ticks / 10, name, iter_num.load()};
  prof_events_.push_back(mark);
  // Both marks share one timestamp and iteration, so closing one phase and opening the next in a
  // single call leaves no gap between them.
  if (second_name != nullptr) prof_events_.push_back(ProfMark{mark.ts_us, second_name, mark.iteration});
}

void SuperSubgraphRunner::output_profiling_results() {
  if (!profiling_ || prof_events_.empty()) return;
  try {
    std::filesystem::create_directories(profiling_dir_);
    char owner[16];
    // The low 32 bits of the address, as eight hex digits, help tell apart runners whose sessions
    // began in the same millisecond.
    std::snprintf(owner, sizeof(owner), "%08" PRIx32, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    const std::string path =
        profiling_dir_ + "/profiling_" + super_runner::local_time_stamp(session_start()) + "_" + owner + ".json";
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
      NIMORT_LOG_ERROR("output_profiling_results", "[Profiling] Failed to open output file: {}", path);
      return;
    }
    const std::vector<TraceEvent> events = pair_marks(prof_events_);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    // This is the thread writing the file, and all events carry its id, whichever thread took the
    // marks.
    const unsigned long tid = static_cast<unsigned long>(gettid());
    out << "[\n";
    for (size_t i = 0; i < events.size(); ++i) {
      const TraceEvent& e = events[i];
      // The comma goes before each event except the first, because JSON allows no trailing comma;
      // with no pairs the file holds an empty array.
      if (i != 0) out << ",\n";
      // The names are the runner's own identifiers: nothing to escape.
      out << "{\"name\":\"" << e.name << "\",\"cat\":\"nimort\",\"ph\":\"X\",\"ts\":" << e.ts << ",\"dur\":" << e.dur
          << ",\"pid\":" << pid << ",\"tid\":" << tid << ",\"args\":{\"iteration\":" << e.iteration << "}}";
    }
    out << "\n]\n";
    out.close();
    NIMORT_LOG_INFO("output_profiling_results", "[Profiling] Saved {} trace events to: {} (Chrome Tracing format)",
                    events.size(), path);
  } catch (const std::exception& e) {
    // Standard exceptions, such as a failed create_directories, end here as a log entry, because
    // one escaping during destruction would terminate the process.
    NIMORT_LOG_ERROR("output_profiling_results", "[Profiling] Error writing profiling results: {}", e.what());
  }
}

}  // namespace nimort
