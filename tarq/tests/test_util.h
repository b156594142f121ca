#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tarq_test {

// Turns a literal text into a regular expression that matches exactly that text, for
// EXPECT_DEATH on the message of a fatal check.
inline std::string escape_regex(const std::string& text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The whole content of a text file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarq_test
