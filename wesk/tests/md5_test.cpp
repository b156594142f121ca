/*
 * Checks the MD5 digest against known values, for whole buffers and for input fed in pieces. The
 * cases concentrate on block and padding boundaries and on asking for a digest before all the
 * input has arrived.
 */
#include <gtest/gtest.h>

#include <string>

#include "wesk/util/md5.h"

namespace {

// Starts from a fresh digest on each call, so results never depend on earlier ones.
std::string md5(const std::string& text) {
  wesk::Md5Digest digest;
  std::string out;
  return wesk::md5_hex_of_buffer(digest, out, text.data(), text.size());
}

TEST(Md5Digest, Rfc1321Vectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5(c.message), c.digest) << c.message;
}

// One million bytes fill exactly 15625 blocks of 64, so the padding gets a block of its own.
TEST(Md5Digest, MillionAs) { EXPECT_EQ(md5(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21"); }

// Lengths around the padding boundary, checked against digests computed with md5sum.
TEST(Md5Digest, PaddingBoundaries) {
  // Padding needs one marker byte and eight length bytes. 55 + 9 = 64 still fits one block, while
  // 56 spills into a second.
  struct Case {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5(std::string(c.length, 'a')), c.digest) << c.length;
}

TEST(Md5Digest, PiecesGiveTheSameDigestAndFinalKeepsState) {
  std::string message;
  // The bytes run through all 256 values, zero included, so text handling that stops at a zero
  // byte would be caught.
  for (int i = 0; i < 5000; ++i) message += static_cast<char>(i * 7 + 3);
  const std::string whole = md5(message);
  // Single bytes, pieces that straddle block boundaries, exact blocks, and several blocks at once.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1024}}) {
    wesk::Md5Digest digest;
    for (size_t at = 0; at < message.size(); at += piece) {
      // The last piece may be shorter: 5000 bytes in steps of 1024 end with 904.
      digest.update(message.data() + at, std::min(piece, message.size() - at));
      if (at == 0) digest.final_hex();  // must not disturb the running state
    }
    EXPECT_EQ(digest.final_hex(), whole) << piece;
    // Asking twice must give the same text, as the first call may not consume the state.
    EXPECT_EQ(digest.final_hex(), whole) << piece;
  }
  wesk::Md5Digest digest;
  digest.update("ab", 2);
  EXPECT_EQ(digest.final_hex(), md5("ab"));
  digest.update("c", 1);
  EXPECT_EQ(digest.final_hex(), md5("abc"));
  // An empty update changes nothing.
  digest.update("x", 0);
  EXPECT_EQ(digest.final_hex(), md5("abc"));
}

}  // namespace
