#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimort {

// Durations of the timed steps of one subgraph runner.
struct PerfStats {
  struct Record {
    const char* tag;  // a text that lives as long as the process
    int64_t duration_us;
  };
  std::string subgraph;
  std::vector<Record> records;
};

// Per-tag summary of the printed table.
struct TagStats {
  int64_t count = 0;
  int64_t total_us = 0;
  int64_t min_us = INT64_MAX;
  int64_t max_us = 0;
};

// Appends every record to "logs/nimort_perf.csv" (a header line "subgraph,tag,duration_us"
// first at the first append of the process), prints a table per tag on standard error
// when NIMORT_PRINT_STATS is "1", "true", "yes" or "on", then empties the records. A
// record list that is empty gives nothing. A "logs" folder or CSV file that cannot be
// made is skipped silently. Never throws.
void report_perf_stats(PerfStats& stats) noexcept;

}  // namespace nimort
