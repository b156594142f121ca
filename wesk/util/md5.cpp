/*
 * Passes each call on to the digest it holds.
 */
#include "wesk/util/md5.h"

namespace wesk {

Md5Digest::Md5Digest() = default;

void Md5Digest::reset() { digest_.reset(); }

void Md5Digest::update(const char* data, size_t len) { digest_.update(data, len); }

std::string Md5Digest::final_hex() const { return digest_.final_hex(); }

// The reset comes first so that bytes from an earlier use of the digest do not count.
std::string md5_hex_of_buffer(Md5Digest& digest, std::string& out, const char* data, size_t len) {
  digest.reset();
  digest.update(data, len);
  out = digest.final_hex();
  return out;
}

}  // namespace wesk
