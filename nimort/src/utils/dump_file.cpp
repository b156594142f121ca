/*
 * Writes through a replacing file in the order open, write, commit, throwing at the first step
 * that fails. With size 0 the data pointer is not used.
 */
#include "utils/dump_file.h"

#include <stdexcept>

#include "platform/os/temp_file.h"

namespace nimort {

void write_dump_file(const std::string& path, const void* data, uint64_t size) {
  platform::os::ReplacingFile file;
  if (!file.open(path)) throw std::runtime_error("Failed to create output file: " + path);
  if (size > 0 && !file.write(data, static_cast<size_t>(size))) {
    throw std::runtime_error("Failed to write to file: " + path);
  }
  if (!file.commit()) throw std::runtime_error("Failed to create output file: " + path);
}

}  // namespace nimort
