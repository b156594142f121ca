#pragma once

#include <string>

namespace tarq::internal {

// Copies `text` with a line feed after every character whose 0-based position is a
// non-zero multiple of `width`, never after the last character.
inline std::string wrap_text(const std::string& text, size_t width) {
  std::string out;
  out.reserve(text.size() + text.size() / width + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (i != 0 && i % width == 0 && i + 1 != text.size()) out += '\n';
  }
  return out;
}

// Text for a double-quoted Graphviz string: quotes and backslashes escaped, line feeds
// written as \n.
inline std::string dot_quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarq::internal
