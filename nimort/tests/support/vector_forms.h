#pragma once

// Runs a check on the two forms of a vector member: its plain C++ form everywhere, and
// the member itself (its intrinsic form) where the processor has what it needs; a form
// the processor lacks is reported as skipped, never as passed.

#include <cstdio>
#include <string>

#include "utils/cpu_features.h"

namespace nimort::testing {

enum class Form { kPlain, kProcessor };

inline const char* form_name(Form f) { return f == Form::kPlain ? "plain form" : "processor form"; }

// `have`: the processor (nimort::runnable_cpu_features(), under the cap in force) has
// every extension the member's intrinsic form uses.
template <typename F>
void for_each_form(bool have, const std::string& member, F&& check) {
  check(Form::kPlain);
  if (have) {
    check(Form::kProcessor);
  } else {
    std::printf("skipped: the intrinsic form of %s, which this processor lacks (its plain form ran)\n", member.c_str());
  }
}

}  // namespace nimort::testing
