/*
 * Reads the process's own status text and extracts three memory figures in bytes. process_memory()
 * passes the text from read_self_status() to the parser, and a failure in either gives no value
 * instead of a partial result.
 */
#include "platform/os/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "self_status.h"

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
    // A bad number or another unit voids the whole result. "VmRSS: 1024 kB" passes and is stored
    // as 1048576 bytes.
    if (!(value >> kb >> unit) || unit != "kB") return std::nullopt;
    *slot = kb * 1024;
  }
  // All three lines are required, in whatever order they came.
  if (!rss || !data || !hwm) return std::nullopt;
  return ProcessMemory{*rss, *data, *hwm};
}

// Plain reads, no stream: the thread count is read while a library loads.
std::optional<std::string> read_self_status() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[1024];
  // The end shows only as a read of 0 bytes, so a short read does not stop the loop.
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      // Text read before an error is dropped, so callers do not parse a cut-off status.
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<ProcessMemory> process_memory() {
  const std::optional<std::string> text = read_self_status();
  if (!text) return std::nullopt;
  return parse_process_memory(*text);
}

}  // namespace platform::os
