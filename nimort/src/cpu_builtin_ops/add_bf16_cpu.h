#pragma once

#include <cstdint>

namespace nimort {

// The CPU op "add_bf16": args[0] and args[1] are bfloat16 inputs, args[2] the bfloat16
// output, args[3] an unsigned 32-bit element count. Each pair is widened to single
// precision, added there, and the sum's upper 16 bits are kept (truncation, no rounding).
// Arguments past the fourth are ignored. Fewer than four, a null list or a null argument
// is a runtime error; buffer sizes are the caller's to check (validate_add_bf16_args).
void add_bf16_cpu(void** args, uint64_t count);

}  // namespace nimort
