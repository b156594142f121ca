#pragma once

#include <cstdint>
#include <string>

namespace nimort {

// Writes a diagnostic file: the bytes go to a new file made exclusively beside `path`
// (no link followed) and that file is renamed over `path`, so a link or a file planted
// at the name is replaced, never written through. Throws std::runtime_error with the
// texts of write_bin_file: "Failed to create output file: " + path when the file cannot
// be made or put in place, "Failed to write to file: " + path when the bytes cannot be
// written.
void write_dump_file(const std::string& path, const void* data, uint64_t size);

}  // namespace nimort
