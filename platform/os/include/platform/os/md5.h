#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::os {

// MD5 message digest (RFC 1321), fed in pieces of any size.
class Md5Digest {
 public:
  Md5Digest() { reset(); }

  // Starts a new message.
  void reset();
  // Adds bytes to the message.
  void update(const char* data, size_t len);
  // The digest of the bytes so far as 32 lowercase hex digits. The running state is left
  // as it was, so later updates extend the same message.
  std::string final_hex() const;

 private:
  void transform(const unsigned char* block);

  std::uint32_t state_[4];
  std::uint64_t consumed_ = 0;  // bytes folded in as whole blocks
  unsigned char buffer_[64];
  size_t buffered_ = 0;
};

// Resets `digest`, adds the buffer in one update, stores the hex digest in `out` and
// returns it.
std::string md5_hex_of_buffer(Md5Digest& digest, std::string& out, const char* data, size_t len);

}  // namespace platform::os
