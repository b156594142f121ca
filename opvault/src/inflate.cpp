#include "inflate.h"

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/inflate/one_pass.h"
#include "platform/os/page_memory.h"

namespace opvault {
namespace {

std::atomic<std::uint64_t> g_inflations{0};

// How an inflation ended. It runs inside std::string::resize_and_overwrite, where
// nothing may throw, so failures are recorded and raised afterwards.
struct Outcome {
  enum Kind { kOk, kNoMemory, kInitFailed, kDamaged, kNoEnd, kTruncated, kWrongSize } kind = kOk;
  int zlib_code = Z_OK;
  const char* zlib_message = nullptr;  // zlib's own static text
  std::uint64_t produced = 0;

  void raise(std::uint32_t expected) const {
    const std::string n = std::to_string(expected);
    switch (kind) {
      case kOk: return;
      case kNoMemory: throw std::bad_alloc();
      case kInitFailed: fail("cannot start inflation (zlib error " + std::to_string(zlib_code) + ")");
      case kDamaged:
        fail("entry stream is damaged (" +
             (zlib_message ? std::string(zlib_message) : "zlib error " + std::to_string(zlib_code)) + ")");
      case kNoEnd: fail("entry stream does not end within " + n + " bytes");
      case kTruncated: fail("entry stream is truncated after " + std::to_string(produced) + " bytes");
      case kWrongSize: fail("entry stream inflates to " + std::to_string(produced) + " bytes, not " + n);
    }
  }

  [[noreturn]] static void fail(const std::string& what) { throw std::runtime_error("opvault: " + what); }
};

// Inflates the chunks of one zlib stream, in order, into out[0, size). Each chunk is fed
// until its input is used up or the stream ends; a call of inflate that makes no
// progress stops the inflation instead of being repeated.
Outcome inflate_into(char* out, std::uint32_t size, const unsigned char* const* chunks,
                     const std::uint32_t* chunk_sizes, int count) noexcept {
  Outcome result;
  z_stream z{};
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = size;
  const int init = inflateInit(&z);
  if (init != Z_OK) {
    result.kind = init == Z_MEM_ERROR ? Outcome::kNoMemory : Outcome::kInitFailed;
    result.zlib_code = init;
    return result;
  }
  bool ended = false;
  for (int i = 0; i < count && !ended && result.kind == Outcome::kOk; ++i) {
    z.next_in = const_cast<Bytef*>(chunks[i]);
    z.avail_in = chunk_sizes[i];
    // The output holds the whole entry, so the last chunk may finish the stream in one
    // go: zlib then skips keeping its own copy of the last 32 KiB.
    const int flush = i == count - 1 ? Z_FINISH : Z_NO_FLUSH;
    while (z.avail_in > 0) {
      const int rc = inflate(&z, flush);
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc == Z_OK) continue;  // progress was made
      result.zlib_code = rc;
      if (rc == Z_MEM_ERROR) {
        result.kind = Outcome::kNoMemory;
      } else if (rc == Z_BUF_ERROR && z.avail_out == 0) {
        result.kind = Outcome::kNoEnd;
      } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        break;  // input used up: told apart below
      } else {
        result.kind = Outcome::kDamaged;
        result.zlib_message = z.msg;
      }
      break;
    }
  }
  result.produced = z.total_out;
  inflateEnd(&z);
  if (result.kind != Outcome::kOk) return result;
  if (!ended) {
    // Input used up with the output full: more output may be pending or the trailer is
    // missing; either way the stream does not fit.
    result.kind = result.produced == size ? Outcome::kNoEnd : Outcome::kTruncated;
  } else if (result.produced != size) {
    result.kind = Outcome::kWrongSize;
  }
  return result;
}

// The whole stream as one span for the one-pass decoder: the chunks themselves when they
// lie back to back (as the generator stores them), else a joined copy. Empty when no
// span can be had; the chunks are then inflated with zlib alone.
struct Span {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::unique_ptr<unsigned char[]> joined;
};

Span whole_stream(const unsigned char* const* chunks, const std::uint32_t* chunk_sizes, int count) {
  Span span;
  if (count == 1 || chunks[0] + chunk_sizes[0] == chunks[1]) {
    span.data = chunks[0];
    for (int i = 0; i < count; ++i) span.size += chunk_sizes[i];
    return span;
  }
  const std::size_t size = std::size_t{chunk_sizes[0]} + chunk_sizes[1];
  span.joined.reset(new (std::nothrow) unsigned char[size]);
  if (!span.joined) return span;
  if (chunk_sizes[0]) std::memcpy(span.joined.get(), chunks[0], chunk_sizes[0]);
  if (chunk_sizes[1]) std::memcpy(span.joined.get() + chunk_sizes[0], chunks[1], chunk_sizes[1]);
  span.data = span.joined.get();
  span.size = size;
  return span;
}

// The string is sized once and inflated into directly: no zero fill, no copy on return.
// The one-pass decoder goes first; whatever it refuses, zlib inflates again and says what
// is wrong, so results and messages are zlib's.
std::string inflate_chunks(std::uint32_t size, const unsigned char* const* chunks, const std::uint32_t* chunk_sizes,
                           int count, Decoder decoder) {
  g_inflations.fetch_add(1, std::memory_order_relaxed);
  Span span;
  if (decoder == Decoder::kOnePassFirst) span = whole_stream(chunks, chunk_sizes, count);
  Outcome outcome;
  std::string out;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) noexcept {
    // The fresh string's pages fault in beside the decoder (stopped before the string is
    // handed back or given up).
    const platform::os::PagePrefaulter prefault(buffer, size);
    if (span.data && platform::inflate::inflate_exact(span.data, span.size, buffer, size)) return std::size_t{size};
    outcome = inflate_into(buffer, size, chunks, chunk_sizes, count);
    return outcome.kind == Outcome::kOk ? std::size_t{size} : std::size_t{0};
  });
  outcome.raise(size);
  return out;
}

}  // namespace

std::string inflate_blob(std::uint32_t size, std::uint32_t compressed_size, const unsigned char* data,
                         Decoder decoder) {
  return inflate_chunks(size, &data, &compressed_size, 1, decoder);
}

std::string inflate_blob_chunks(std::uint32_t size, const unsigned char* const chunks[2],
                                const std::uint32_t chunk_sizes[2], Decoder decoder) {
  return inflate_chunks(size, chunks, chunk_sizes, 2, decoder);
}

std::uint64_t inflation_count() { return g_inflations.load(std::memory_order_relaxed); }

}  // namespace opvault
