#pragma once

#include <string>

#include "tarq/export.h"

namespace brelan::ai {

// The variable's value, or `default_text` when it is not set. A failing read (not an
// unset variable) writes "cannot read env <name>" to stderr and aborts.
BRELAN_EXPORT std::string env_or_default(const char* name, std::string default_text);

// A decimal int at the start of the text (after white space, with an optional sign);
// whatever follows is ignored. Text that does not begin with a number gives 0.
BRELAN_EXPORT int env_string_to_int(const std::string& text);

// The value of an integer parameter: the variable's text, or the default text, parsed.
inline int env_int_param(const char* name, const char* default_text) {
  return env_string_to_int(env_or_default(name, default_text));
}

// The lower-cased text turns a switch on when it is "true", "yes", "on" or "1".
BRELAN_EXPORT bool env_switch_text_is_on(const std::string& text);

// The WESK_TL_ENABLE switch, read at the first call: the library that carries this code
// reads it while it loads, before it registers its event provider.
BRELAN_EXPORT bool wesk_tl_enable();

}  // namespace brelan::ai

// Defines an integer parameter named after its variable, read once while the library
// loads and never written afterwards.
#define BRELAN_ENV_INT_PARAM(NAME, DEFAULT_TEXT) const int NAME = ::brelan::ai::env_int_param(#NAME, DEFAULT_TEXT)
