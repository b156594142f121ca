#pragma once

#include <cstdint>

#include "nimort/nimort.h"

namespace nimort {

// The next automatic context id: NIMORT_AUTO_CONTEXT_BASE, then one more per call, from
// one process-wide counter. Once the ids up to 0xFFFFFFFF are taken every call throws
// std::overflow_error "nimort::next_context_id() exhausted auto-context range".
uint32_t next_context_id();

namespace testing {
// Makes `next` the id the next call takes (any 64-bit count; past 0xFFFFFFFF means
// exhausted). For tests of the exhausted range only.
void set_next_context_id(uint64_t next);
}  // namespace testing

}  // namespace nimort
