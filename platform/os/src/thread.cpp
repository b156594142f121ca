/*
 * Sets and reads the calling thread's name and CPU set, and counts processors, cores and the
 * process's threads. The thread count comes from the status text through parse_thread_count(),
 * which works on any given text. The setters report failure as false, and the thread count is then
 * none.
 */
#include "platform/os/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "self_status.h"

namespace platform::os {

bool set_current_thread_name(const std::string& name) {
  // Linux allows 16 bytes with the terminating null; a longer name is refused, not cut.
  if (name.size() > 15) return false;
  return pthread_setname_np(pthread_self(), name.c_str()) == 0;
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

bool set_current_thread_affinity(const std::vector<uint32_t>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (uint32_t cpu : cpus) {
    // One number beyond the fixed-size set fails the whole request before the thread is changed.
    // An empty list makes an empty set, which the kernel refuses.
    if (cpu >= CPU_SETSIZE) return false;
    CPU_SET(cpu, &set);
  }
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::vector<uint32_t> current_thread_affinity() {
  std::vector<uint32_t> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return out;
  for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

uint32_t logical_processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

uint32_t physical_core_count() {
  // Core ids can repeat between packages, so the pair identifies a core. Hardware threads of one
  // core share it: pairs (0,0), (0,1), (0,0), (0,1) count as 2.
  std::set<std::pair<long, long>> cores;
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < configured; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream package_file(base + "physical_package_id");
    std::ifstream core_file(base + "core_id");
    long package = -1;
    long core = -1;
    // A processor without readable topology files is skipped; if none has them, the result is 0.
    if (!(package_file >> package) || !(core_file >> core)) continue;
    cores.emplace(package, core);
  }
  return static_cast<uint32_t>(cores.size());
}

std::optional<uint32_t> parse_thread_count(std::string_view status_text) {
  constexpr std::string_view kName = "Threads:";
  size_t line = 0;
  while (line < status_text.size()) {
    size_t end = status_text.find('\n', line);
    if (end == std::string_view::npos) end = status_text.size();
    std::string_view text = status_text.substr(line, end - line);
    // May step past the end of the text, which ends the loop.
    line = end + 1;
    if (text.substr(0, kName.size()) != kName) continue;
    text.remove_prefix(kName.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    uint32_t count = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // Parsing stops at the first non-digit, so "Threads:\t12" gives 12; a missing or overflowing
    // number gives none.
    if (error != std::errc() || rest == text.data()) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

std::optional<uint32_t> process_thread_count() noexcept {
  try {
    const std::optional<std::string> text = read_self_status();
    if (!text) return std::nullopt;
    return parse_thread_count(*text);
  } catch (...) {
    return std::nullopt;  // no memory for the text
  }
}

void yield_processor() { sched_yield(); }

}  // namespace platform::os
