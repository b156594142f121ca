#include "inflate.h"

#include <zlib.h>

#include <atomic>
#include <stdexcept>

namespace opvault {
namespace {

std::atomic<std::uint64_t> g_inflations{0};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("opvault: " + what); }

std::string no_end(std::uint32_t expected) {
  return "entry stream does not end within " + std::to_string(expected) + " bytes";
}

// An inflate stream writing into `out`, ended on every path out of the scope.
class Inflater {
 public:
  explicit Inflater(std::string& out) {
    g_inflations.fetch_add(1, std::memory_order_relaxed);
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflateInit(&stream_);
    if (rc != Z_OK) {
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      fail("cannot start inflation (zlib error " + std::to_string(rc) + ")");
    }
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  // Feeds one piece; true once the stream's end is reached. Stops with an error when
  // inflation cannot go on, rather than calling inflate again without progress.
  bool feed(const unsigned char* data, std::uint32_t size, std::uint32_t expected) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = size;
    while (stream_.avail_in > 0) {
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) return true;
      if (rc == Z_OK) continue;  // Z_OK means inflate made progress
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc == Z_BUF_ERROR && stream_.avail_out == 0) fail(no_end(expected));
      fail(std::string("entry stream is damaged (") + (stream_.msg ? stream_.msg : "zlib error " + std::to_string(rc)) +
           ")");
    }
    return false;
  }

  void finish(bool ended, std::uint32_t expected) const {
    // Input used up with the output full: more output may be pending or the trailer
    // missing; either way the stream does not fit.
    if (!ended && stream_.total_out == expected) fail(no_end(expected));
    if (!ended) fail("entry stream is truncated after " + std::to_string(stream_.total_out) + " bytes");
    if (stream_.total_out != expected)
      fail("entry stream inflates to " + std::to_string(stream_.total_out) + " bytes, not " + std::to_string(expected));
  }

 private:
  z_stream stream_{};
};

}  // namespace

std::string inflate_blob(std::uint32_t size, std::uint32_t compressed_size, const unsigned char* data) {
  std::string out(size, '\0');
  Inflater z(out);
  // With the whole input and an output of the full size, one call inflates everything;
  // feed() only calls again if inflate stops early with progress made.
  z.finish(z.feed(data, compressed_size, size), size);
  return out;
}

std::string inflate_blob_chunks(std::uint32_t size, const unsigned char* const pieces[2],
                                const std::uint32_t piece_sizes[2]) {
  std::string out(size, '\0');
  Inflater z(out);
  bool ended = false;
  for (int i = 0; i < 2 && !ended; ++i) ended = z.feed(pieces[i], piece_sizes[i], size);
  z.finish(ended, size);
  return out;
}

std::uint64_t inflation_count() { return g_inflations.load(std::memory_order_relaxed); }

}  // namespace opvault
