/*
 * Runs utf8_cut_length over a table of texts and byte limits, and expects the length of the
 * longest prefix that fits without splitting a character.
 */
#include <gtest/gtest.h>

#include "platform/os/utf8_cut.h"

#include <string>

namespace {

using platform::os::utf8_cut_length;

TEST(Utf8Cut, KeepsWholeCharactersOnly) {
  struct Case {
    const char* what;
    std::string text;
    size_t room;
    size_t kept;
  };
  const std::string e = "\xc3\xa9";           // two bytes
  const std::string euro = "\xe2\x82\xac";    // three
  const std::string grin = "\xf0\x9f\x98\x80";  // four
  // In the long row, 400 characters take 800 bytes and a room of 511 ends inside the 256th, so 255
  // whole ones, 510 bytes, are kept. The last literal is written in two pieces because "\xc3c"
  // would read as one longer hex escape.
  const Case cases[] = {
      {"fits", "abc", 3, 3},
      {"fits with room to spare", "abc", 10, 3},
      {"empty", "", 0, 0},
      {"ascii cut anywhere", "abcdef", 4, 4},
      {"room of 0", e, 0, 0},
      {"two-byte character split", "a" + e, 2, 1},
      {"two-byte character whole", "a" + e + "b", 3, 3},
      {"three-byte character split after 1", "a" + euro, 2, 1},
      {"three-byte character split after 2", "a" + euro, 3, 1},
      {"four-byte character split after 3", "ab" + grin, 5, 2},
      {"four-byte character split after 1", "ab" + grin, 3, 2},
      {"split at the very start", grin + "x", 3, 0},
      {"400 two-byte characters in 511 bytes", [&] { std::string s; for (int i = 0; i < 400; ++i) s += e; return s; }(),
       511, 510},
      // Not UTF-8: more continuation bytes than a character has; cut where the room ends.
      {"a run of continuation bytes", "a\x80\x80\x80\x80\x80", 5, 5},
      {"a lone lead byte before the cut", "ab\xc3" "c", 3, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_cut_length(c.text, c.room), c.kept) << c.what;
}

}  // namespace
