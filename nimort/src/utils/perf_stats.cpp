/*
 * Writes a runner's timed steps to a CSV file and, on request, a summary table to standard error.
 * report_perf_stats is the entry: it appends the raw records, then groups them by tag for the
 * table, and clears the list so that a second report does not repeat them. The CSV file and its
 * header flag are shared by the threads of the process under one lock, which is free again before
 * the table is printed.
 */
#include "utils/perf_stats.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "utils/env.h"
#include "utils/fork_locks.h"

namespace nimort {

namespace {

bool g_header_written = false;  // guarded by csv_mutex()

// Short-held: one of the library's object locks.
std::mutex& csv_mutex() { return platform::os::object_lock_of(&g_header_written); }

bool printing_on() {
  const std::string value = get_env_or("NIMORT_PRINT_STATS", "0");
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

void append_csv(const PerfStats& stats) {
  std::lock_guard<std::mutex> lock(csv_mutex());
  std::error_code ec;
  std::filesystem::create_directories("logs", ec);
  std::FILE* csv = std::fopen("logs/nimort_perf.csv", "a");
  if (!csv) return;
  // The flag belongs to the process, not the file: a new process adds a header line to a file that
  // already has rows. After a failed open it stays false, so the header comes with the first open
  // that succeeds.
  if (!g_header_written) {
    std::fprintf(csv, "subgraph,tag,duration_us\n");
    g_header_written = true;
  }
  for (const PerfStats::Record& record : stats.records) {
    std::fprintf(csv, "%s,%s,%lld\n", stats.subgraph.c_str(), record.tag ? record.tag : "",
                 static_cast<long long>(record.duration_us));
  }
  std::fclose(csv);
}

void print_table(const PerfStats& stats) {
  // Tags keep the order of their first appearance.
  std::vector<std::pair<std::string, TagStats>> tags;
  for (const PerfStats::Record& record : stats.records) {
    const std::string tag = record.tag ? record.tag : "";
    auto it = tags.begin();
    while (it != tags.end() && it->first != tag) ++it;
    if (it == tags.end()) it = tags.insert(tags.end(), {tag, TagStats{}});
    TagStats& s = it->second;
    s.count += 1;
    s.total_us += record.duration_us;
    // min_us starts at INT64_MAX, so the first record of a tag replaces it.
    if (record.duration_us < s.min_us) s.min_us = record.duration_us;
    if (record.duration_us > s.max_us) s.max_us = record.duration_us;
  }
  std::fprintf(stderr, "\n--- NIMO Profiling Stats [%s] ---\n", stats.subgraph.c_str());
  std::fprintf(stderr, "%-35s %8s %12s %12s %12s %14s\n", "Tag", "Count", "Avg (us)", "Min (us)", "Max (us)",
               "Total (us)");
  std::fprintf(stderr, "%s\n", std::string(93, '-').c_str());
  for (const auto& [tag, s] : tags) {
    // Whole-number division drops the fraction: 10 and 15 give a total of 25 and an average of 12.
    const int64_t average = s.count != 0 ? s.total_us / s.count : 0;
    std::fprintf(stderr, "%-35s %8lld %12lld %12lld %12lld %14lld\n", tag.c_str(), static_cast<long long>(s.count),
                 static_cast<long long>(average), static_cast<long long>(s.min_us), static_cast<long long>(s.max_us),
                 static_cast<long long>(s.total_us));
  }
  std::fprintf(stderr, "-----------------------------\n");
}

}  // namespace

void report_perf_stats(PerfStats& stats) noexcept {
  if (stats.records.empty()) return;
  // Reports run while a runner lets go of its record, where no error may leave.
  try {
    const bool print = printing_on();
    append_csv(stats);
    if (print) print_table(stats);
  } catch (...) {
  }
  // Stands outside the try, so the records are dropped even when the file or the table failed.
  stats.records.clear();
}

}  // namespace nimort
