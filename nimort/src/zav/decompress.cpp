#include "zav/decompress.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "platform/inflate/one_pass.h"
#include "platform/os/page_memory.h"

namespace zav {

namespace {
constexpr uint64_t kMiB = 1u << 20;
// Sizes of the blocks streamed output is gathered in.
constexpr uint64_t kFirstGuessFloor = 4096;
constexpr uint64_t kLargestBlock = 8 * kMiB;
// Smallest first buffer of the one-pass decoder.
constexpr uint64_t kFirstRoomFloor = 64 * 1024;
// Room the one-pass decoder gets past the limit. When it runs out of room only there, the
// stream gave more than the limit before any fault zlib could name (but the kinds
// one_pass.h lists): libdeflate checks the room for a whole stored block (up to 65,535
// bytes) or match (258) before reading it, and reads at most 8 zero bytes past a cut
// input's end (at most 32 matches of 258) before it refuses the stream.
constexpr uint64_t kRoomPastLimit = 128 * 1024;

constinit std::atomic<uint64_t> g_streaming{0};

std::runtime_error too_large(uint64_t max_output) {
  return std::runtime_error("zav::decompress(zlib): inflated size exceeds the limit of " +
                            std::to_string(max_output) + " bytes");
}

// The first buffer for a zlib stream of unknown inflated size. A stream whose first block
// is stored holds data that does not compress, which inflates to less than its input.
// Otherwise four times the input: binaries (about 2.5:1) fit at once, denser data needs
// a few more tries.
uint64_t first_room(const uint8_t* data, uint64_t size) {
  const bool stored_first = size > 2 && (data[2] & 0x06) == 0;  // block type bits after the 2-byte header
  if (stored_first) return size;
  return size <= UINT64_MAX / 4 ? size * 4 : UINT64_MAX;
}

struct Block {
  std::unique_ptr<uint8_t[]> bytes;  // not zero-filled: only what inflate wrote is read
  uint64_t size;
};

// Ends the stream on every way out.
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};
}  // namespace

std::vector<uint8_t> decompress(const uint8_t* data, uint64_t size, const std::string& mechanism,
                                uint64_t max_output) {
  if (mechanism.empty()) return compression(data, size);
  if (mechanism == "zlib") return inflate_zlib(data, size, max_output);
  throw std::runtime_error("zav::decompress: unknown compression mechanism '" + mechanism + "'");
}

std::vector<uint8_t> compression(const uint8_t* data, uint64_t size) {
  if (size == 0) return {};
  if (data == nullptr) throw std::runtime_error("zav::compression: null data pointer with size>0");
  return std::vector<uint8_t>(data, data + size);
}

std::vector<uint8_t> inflate_zlib(const uint8_t* data, uint64_t size, uint64_t max_output) {
  if (size == 0) return {};
  if (data == nullptr) throw std::runtime_error("zav::decompress(zlib): null data pointer");
  const MallocBytes one_pass = inflate_zlib_one_pass(data, size, max_output);
  if (!one_pass.bytes) return inflate_zlib_streaming(data, size, max_output);
  std::vector<uint8_t> out;
  out.reserve(one_pass.size);
  const platform::os::PagePrefaulter prefault(out.data(), one_pass.size);  // faults in beside the copy
  out.assign(one_pass.bytes.get(), one_pass.bytes.get() + one_pass.size);
  return out;
}

MallocBytes inflate_zlib_one_pass(const uint8_t* data, uint64_t size, uint64_t max_output) {
  if (size == 0 || data == nullptr) return {};
  const uint64_t past_limit = max_output > UINT64_MAX - kRoomPastLimit ? UINT64_MAX : max_output + kRoomPastLimit;
  const uint64_t most = std::min<uint64_t>(past_limit, platform::inflate::most_inflated(size));
  uint64_t room = std::min(most, std::max(first_room(data, size), kFirstRoomFloor));
  uint64_t known = 0;  // bytes the stream is known to give
  while (room > 0) {
    MallocBytes out;
    out.bytes.reset(static_cast<uint8_t*>(std::malloc(room)));
    if (!out.bytes) return {};
    std::size_t produced = 0;
    platform::inflate::Fit fit;
    {
      // Pages sure to be written fault in beside the decoder; the rest only when written.
      platform::os::advise_huge_pages(out.bytes.get(), room);
      const platform::os::PagePrefaulter prefault(out.bytes.get(), std::min(room, std::max(known, size)));
      fit = platform::inflate::inflate_into(data, size, out.bytes.get(), room, &produced);
    }
    if (fit == platform::inflate::Fit::kInflated) {
      if (produced == 0) return {};
      if (produced > max_output) throw too_large(max_output);
      // Less than a growth step of slack stays; more is cut off where the block lies (a
      // large block gives its tail pages back, nothing is copied).
      if (room - produced >= kMiB) {
        if (void* cut = std::realloc(out.bytes.get(), produced)) {
          (void)out.bytes.release();
          out.bytes.reset(static_cast<uint8_t*>(cut));
        }
      }
      out.size = produced;
      return out;
    }
    if (fit == platform::inflate::Fit::kNoRoom && room >= past_limit) throw too_large(max_output);
    if (fit == platform::inflate::Fit::kRefused || room >= most) return {};
    known = room;
    room = most - room < room ? most : room * 2;  // the block above is freed first
  }
  return {};
}

uint64_t streaming_inflations() noexcept { return g_streaming.load(std::memory_order_relaxed); }

std::vector<uint8_t> inflate_zlib_streaming(const uint8_t* data, uint64_t size, uint64_t max_output) {
  if (size == 0) return {};
  if (data == nullptr) throw std::runtime_error("zav::decompress(zlib): null data pointer");
  g_streaming.fetch_add(1, std::memory_order_relaxed);
  InflateStream stream;
  const int init = inflateInit(&stream.z);
  if (init != Z_OK) {
    throw std::runtime_error("zav::decompress(zlib): inflateInit failed (rc=" + std::to_string(init) + ")");
  }
  stream.open = true;
  // Memory follows what is inflated: the output is a list of blocks, the first one twice
  // the input, each next one as large as all before it (at most 8 MiB), so no byte moves
  // while inflating; at the end the bytes are copied once into a vector of their size.
  std::vector<Block> blocks;
  uint64_t capacity = 0;
  uint64_t produced = 0;
  auto finish = [&] {
    std::vector<uint8_t> out;
    out.reserve(produced);
    {
      const platform::os::PagePrefaulter prefault(out.data(), produced);  // faults in beside the copy
      uint64_t left = produced;
      for (const Block& b : blocks) {
        const uint64_t n = std::min(b.size, left);
        out.insert(out.end(), b.bytes.get(), b.bytes.get() + n);
        left -= n;
      }
    }
    return out;
  };
  const uint64_t first = std::clamp<uint64_t>(size * 2, kFirstGuessFloor, kLargestBlock);
  uint64_t handed = 0;
  for (;;) {
    if (stream.z.avail_in == 0 && handed < size) {
      const uint64_t chunk = std::min(size - handed, kMiB);
      stream.z.next_in = const_cast<Bytef*>(data + handed);
      stream.z.avail_in = static_cast<uInt>(chunk);
      handed += chunk;
    }
    if (stream.z.avail_out == 0) {
      if (produced == capacity) {
        if (capacity >= max_output) {
          // At the limit: one more byte of output means the payload is too large.
          uint8_t probe = 0;
          stream.z.next_out = &probe;
          stream.z.avail_out = 1;
          const int rc = inflate(&stream.z, Z_NO_FLUSH);
          const bool produced_more = stream.z.avail_out == 0;
          stream.z.next_out = nullptr;
          stream.z.avail_out = 0;
          if (produced_more) throw too_large(max_output);
          if (rc == Z_STREAM_END) return finish();
          if (rc == Z_BUF_ERROR && handed >= size && stream.z.avail_in == 0) {
            throw std::runtime_error("zav::decompress(zlib): truncated input (inflate did not finish)");
          }
          if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw std::runtime_error("zav::decompress(zlib): inflate failed (rc=" + std::to_string(rc) + ")");
          }
          continue;
        }
        const uint64_t n = std::min(blocks.empty() ? first : std::min(capacity, kLargestBlock), max_output - capacity);
        blocks.push_back(Block{std::unique_ptr<uint8_t[]>(new uint8_t[n]), n});
        platform::os::advise_huge_pages(blocks.back().bytes.get(), n);
        capacity += n;
      }
      const Block& last = blocks.back();
      const uint64_t used = produced - (capacity - last.size);
      stream.z.next_out = last.bytes.get() + used;
      stream.z.avail_out = static_cast<uInt>(std::min<uint64_t>(last.size - used, kMiB));
    }
    const uInt before = stream.z.avail_out;
    const int rc = inflate(&stream.z, Z_NO_FLUSH);
    produced += before - stream.z.avail_out;
    if (rc == Z_STREAM_END) return finish();
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (handed < size) continue;
      if (stream.z.avail_in == 0) {
        throw std::runtime_error("zav::decompress(zlib): truncated input (inflate did not finish)");
      }
      continue;  // input pending, output full: more space next round
    }
    throw std::runtime_error("zav::decompress(zlib): inflate failed (rc=" + std::to_string(rc) + ")");
  }
}

}  // namespace zav
