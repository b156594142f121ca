#include "wesk/util/env.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace brelan::ai {

namespace {

// Reads the variable into a fresh heap copy. Returns false only when the copy could not
// be made; an unset variable gives true with a null copy.
bool read_env_copy(const char* name, char** copy) {
  *copy = nullptr;
  const char* value = std::getenv(name);
  if (value == nullptr) return true;
  *copy = strdup(value);
  return *copy != nullptr;
}

bool read_tl_enable() {
  const char* value = std::getenv("WESK_TL_ENABLE");
  return value != nullptr && env_switch_text_is_on(value);
}

}  // namespace

std::string env_or_default(const char* name, std::string default_text) {
  char* copy = nullptr;
  if (!read_env_copy(name, &copy)) {
    std::fprintf(stderr, "cannot read env %s", name);
    std::abort();
  }
  if (copy == nullptr) return default_text;
  std::unique_ptr<char, decltype(&std::free)> owner(copy, &std::free);
  return std::string(copy);
}

int env_string_to_int(const std::string& text) {
  std::istringstream in(text);
  int value = 0;
  // On a failed extraction the stream stores 0 (no number) or the nearest limit (overflow).
  in >> value;
  return value;
}

bool env_switch_text_is_on(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "yes" || lower == "on" || lower == "1";
}

bool wesk_tl_enable() {
  static const bool on = read_tl_enable();
  return on;
}

}  // namespace brelan::ai
