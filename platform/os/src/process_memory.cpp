#include "platform/os/process_memory.h"

#include <fstream>
#include <sstream>

namespace platform::os {

std::optional<ProcessMemory> parse_process_memory(const std::string& status_text) {
  std::optional<std::uint64_t> rss, data, hwm;
  std::istringstream lines(status_text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = key == "VmRSS" ? &rss : key == "VmData" ? &data : key == "VmHWM" ? &hwm : nullptr;
    if (slot == nullptr) continue;
    std::istringstream value(line.substr(colon + 1));
    std::uint64_t kb = 0;
    std::string unit;
    if (!(value >> kb >> unit) || unit != "kB") return std::nullopt;
    *slot = kb * 1024;
  }
  if (!rss || !data || !hwm) return std::nullopt;
  return ProcessMemory{*rss, *data, *hwm};
}

std::optional<ProcessMemory> process_memory() {
  std::ifstream status("/proc/self/status");
  if (!status) return std::nullopt;
  std::ostringstream text;
  text << status.rdbuf();
  return parse_process_memory(text.str());
}

}  // namespace platform::os
