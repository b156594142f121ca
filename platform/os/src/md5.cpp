/*
 * Computes MD5 digests piece by piece and gives them as 32 lowercase hex digits. update() passes
 * full 64-byte blocks to transform(), which advances the state and the byte count, and buffers the
 * rest. final_hex() pads a copy, so a digest can be read midway and then extended; reset() starts
 * a new message.
 */
#include "platform/os/md5.h"

#include <algorithm>
#include <cstring>

namespace platform::os {

namespace {

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Needs c from 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void transform_block(std::uint32_t state[4], const unsigned char* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Reads little-endian words by shifts, whatever the host's byte order or the block's
    // alignment: bytes 01 02 00 00 give 0x00000201.
    m[i] = static_cast<std::uint32_t>(block[i * 4]) | (static_cast<std::uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<std::uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each later round visits all 16 words in another order: steps 16, 17 and 18 take words 1, 6
      // and 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Computed before the shuffle below because it needs all four old values; the sums wrap modulo
    // 2^32, as MD5 requires.
    const std::uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the old state chains this block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5Digest::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  consumed_ = 0;
  buffered_ = 0;
}

void Md5Digest::transform(const unsigned char* block) {
  transform_block(state_, block);
  // Counts whole blocks only; final_hex() adds the buffered bytes to get the length.
  consumed_ += 64;
}

void Md5Digest::update(const char* data, size_t len) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (buffered_ > 0) {
    // Tops up a partial block first: with 60 bytes buffered and 10 given, 4 complete the block and
    // 6 are left for the code below.
    const size_t take = std::min(len, sizeof(buffer_) - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    len -= take;
    // Past this point the buffer is empty, so the last copy can start at its beginning.
    if (buffered_ < sizeof(buffer_)) return;
    transform(buffer_);
    buffered_ = 0;
  }
  while (len >= 64) {
    transform(bytes);
    bytes += 64;
    len -= 64;
  }
  if (len > 0) {
    std::memcpy(buffer_, bytes, len);
    buffered_ = len;
  }
}

std::string Md5Digest::final_hex() const {
  // Pad a copy: the running state stays untouched.
  std::uint32_t state[4] = {state_[0], state_[1], state_[2], state_[3]};
  const std::uint64_t bit_length = (consumed_ + buffered_) * 8;
  unsigned char tail[128] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit behind the data: 55 + 1 + 8 fills one block,
  // while 56 buffered bytes need a second.
  const size_t tail_len = buffered_ < 56 ? 64 : 128;
  // The length goes in low byte first: a 3-byte message has 24 bits, stored as 0x18 and seven
  // zeros.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(bit_length >> (8 * i));
  transform_block(state, tail);
  if (tail_len == 128) transform_block(state, tail + 64);

  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (std::uint32_t word : state) {
    for (int i = 0; i < 4; ++i) {
      // The state is also written low byte first: the word 0x67452301 becomes "01234567".
      const auto byte = static_cast<unsigned char>(word >> (8 * i));
      hex += digits[byte >> 4];
      hex += digits[byte & 0x0F];
    }
  }
  return hex;
}

std::string md5_hex_of_buffer(Md5Digest& digest, std::string& out, const char* data, size_t len) {
  digest.reset();
  digest.update(data, len);
  out = digest.final_hex();
  return out;
}

}  // namespace platform::os
