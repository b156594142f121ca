#include "platform/os/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::string md5(const std::string& text) {
  platform::os::Md5Digest digest;
  std::string out;
  return platform::os::md5_hex_of_buffer(digest, out, text.data(), text.size());
}

// The one digest that the graph IR and the runner framework both use.
TEST(PlatformMd5, DigestsAndPieces) {
  EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // 56 bytes: the length field needs a second final block.
  EXPECT_EQ(md5(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");

  const std::string text(1000, 'x');
  platform::os::Md5Digest digest;
  for (size_t at = 0; at < text.size(); at += 7) digest.update(text.data() + at, std::min<size_t>(7, text.size() - at));
  EXPECT_EQ(digest.final_hex(), md5(text));
  // Reading the digest keeps the running state.
  EXPECT_EQ(digest.final_hex(), md5(text));
}

}  // namespace
