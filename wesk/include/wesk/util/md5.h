#pragma once

#include <cstddef>
#include <string>

#include "platform/os/md5.h"
#include "tarq/export.h"

namespace wesk {

// MD5 message digest (RFC 1321), fed in pieces of any size. The runner framework's names
// for the one digest of platform/os.
class BRELAN_EXPORT Md5Digest {
 public:
  Md5Digest();

  // Starts a new message.
  void reset();
  // Adds bytes to the message.
  void update(const char* data, size_t len);
  // The digest of the bytes so far as 32 lowercase hex digits. The running state is left
  // as it was, so later updates extend the same message.
  std::string final_hex() const;

 private:
  platform::os::Md5Digest digest_;
};

// Resets `digest`, adds the buffer in one update, stores the hex digest in `out` and
// returns it.
BRELAN_EXPORT std::string md5_hex_of_buffer(Md5Digest& digest, std::string& out, const char* data, size_t len);

}  // namespace wesk
