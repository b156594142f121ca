#pragma once

#include <cstddef>
#include <string_view>

namespace platform::os {

// How many of the first bytes of `text` a room of `room` bytes keeps without ending
// inside a UTF-8 character: all of them when they fit, else at most `room`, fewer by the
// bytes of a character the room would split. Bytes that are no UTF-8 are cut where the
// room ends.
constexpr std::size_t utf8_cut_length(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t keep = room;
  // A character's first byte is at most three before the first byte cut off.
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
  return (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80 ? room : keep;
}

}  // namespace platform::os
