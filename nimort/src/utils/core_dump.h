#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nimort {
class IContext;
}

namespace nimort::ml_debug {

// After a failed NPU execution: stores the device runtime's core dump of the context's
// accelerator array in "npu_core_dump_YYYYmmdd_HHMMSS_mmm.bin" (UTC) in the working
// directory, made exclusively; a name already taken gets "_1", "_2" ... before ".bin".
// Only generations 3 and 4 (as detect_qte_device finds them) offer a dump. Every outcome
// is logged, success also printed on the console; errors of the device runtime pass to
// the caller.
void write_core_dump(IContext* context);
// The same for a given generation code.
void write_core_dump(IContext* context, int32_t generation);

// The file name for a moment, without a de-duplicating suffix.
std::string core_dump_file_name(std::chrono::system_clock::time_point when);

}  // namespace nimort::ml_debug
