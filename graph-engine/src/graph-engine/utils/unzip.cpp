#include "graph-engine/utils/unzip.hpp"

#include <glog/logging.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "graph-engine/error.hpp"
#include "graph-engine/settings.hpp"

namespace GraphEngine {

namespace {

constexpr std::size_t kFirstOutputSize = 256;

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes != 0 && bytes % (kKiB * kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB * kKiB)) + " GiB";
  if (bytes != 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Ends the stream however the inflate is left.
struct StreamGuard {
  z_stream* stream;
  ~StreamGuard() { inflateEnd(stream); }
};

}  // namespace

std::vector<char> unzip(const std::vector<char>& bytes) { return unzip(bytes.data(), bytes.size(), kUnzipMaxOutput); }

std::vector<char> unzip(const void* data, std::size_t size, std::size_t max_output) {
  LOG(INFO) << "Decompressing data using zlib";
  // zlib takes the input as one block, counted in 32 bits.
  if (size > std::numeric_limits<uInt>::max()) GE_THROW(std::runtime_error, "inflate failed: input of 4 GiB or more");

  z_stream stream{};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream.avail_in = static_cast<uInt>(size);
  if (inflateInit(&stream) != Z_OK) GE_THROW(std::runtime_error, "z_stream inflateInit failed");
  StreamGuard guard{&stream};
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "inflateInit successful, available input: " << size;

  // One byte beyond the limit tells a stream that ends at the limit from one that goes on.
  const std::size_t most = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  std::vector<char> out(std::min(std::max(size * 2, kFirstOutputSize), most));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= most) GE_THROW(std::runtime_error, "inflate failed: output exceeds " << size_text(max_output));
      out.resize(out.size() > most / 2 ? most : std::max(out.size() * 2, kFirstOutputSize));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_STREAM_END) break;
    if (result == Z_OK) continue;
    // Out of room: grow and go on. Room left but no progress: the input ended before the
    // stream did, which more output space cannot mend.
    if (result == Z_BUF_ERROR && stream.avail_out == 0) continue;
    GE_THROW(std::runtime_error, "inflate failed");
  }
  if (produced > max_output) GE_THROW(std::runtime_error, "inflate failed: output exceeds " << size_text(max_output));
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "inflate completed, total output: " << produced;
  out.resize(produced);
  return out;
}

}  // namespace GraphEngine
