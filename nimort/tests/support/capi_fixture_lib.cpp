/*
 * Builds test archives on first request and hands out pointers to the cached bytes, so a caller
 * borrows the data and must not free it. The functions that fill an archive share one keyed store
 * under one mutex, and the two whose kernel runs on the emulated device also register that kernel.
 * They return 0 on success and turn every exception into -1, leaving the outputs unset.
 */
#include "capi_fixture_lib.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "add_bf16_model.h"
#include "add_bf16_device.h"
#include "dorv/testing.h"
#include "super_archive_fixture.h"

namespace {

std::mutex g_mutex;

// Call with g_mutex held, since a new key inserts an empty vector. The map is never destroyed and
// its nodes do not move, so pointers given out earlier survive later insertions. For n = 64 the
// keys are 65, 0x20000040 and 0x40000040; the ranges stay apart while n is below 0x1FFFFFFF.
std::vector<uint8_t>& stored(uint32_t key) {
  static auto* archives = new std::map<uint32_t, std::vector<uint8_t>>();
  return (*archives)[key];
}

}  // namespace

int32_t nimort_test_copy_archive(const uint8_t** data, uint64_t* size) {
  try {
    // Registered on each call, not just when the archive is built, so a cached archive gets its
    // kernel too.
    dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
      const auto from = call.buffer(0);
      const auto to = call.buffer(1);
      // The smaller size bounds the copy, so neither buffer is overrun.
      std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
    });
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint8_t>& bytes = stored(0);
    if (bytes.empty()) bytes = nimort::testing::build_super_archive(nimort::testing::copy_archive());
    *data = bytes.data();
    *size = bytes.size();
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t nimort_test_add_archive(uint32_t n, const uint8_t** data, uint64_t* size) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint8_t>& bytes = stored(n + 1);
    if (bytes.empty()) bytes = nimort::testing::add_archive({nimort::testing::AddModel("add", n)});
    *data = bytes.data();
    *size = bytes.size();
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t nimort_test_produced_add_archive(uint32_t n, const uint8_t** data, uint64_t* size) {
  namespace z = zav::testing;
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint8_t>& bytes = stored(0x40000000u + n);
    // A build that throws leaves the entry empty, and the next call tries again.
    if (bytes.empty()) {
      nimort::testing::AddModel model("add", n);
      // Each producer copies two bytes of the count into place (params "len=2").
      z::BufferDesc& count = model.buffers[3];
      count.source_type = 5;  // ProduceBuffer
      // The model's constructor set a copy range for the count; the producers take its place.
      count.data_ranges.clear();
      // Half 0 covers bytes 0 and 1, half 1 bytes 2 and 3, together the four bytes of n.
      for (uint64_t half = 0; half < 2; ++half) {
        count.producers.push_back(z::ProducerDesc{"count_" + std::to_string(half), "fmt", "wgt_format_v1", 0, 0,
                                                  {z::CopyRangeDesc{"params", 0, 0, 0, "", 1}, z::CopyRangeDesc{},
                                                   z::CopyRangeDesc{"count_bytes", 0, 2 * half, 0, "", 1},
                                                   z::CopyRangeDesc{}, z::CopyRangeDesc{"", 2, 0, 2 * half, "", 3}},
                                                  {}});
      }
      z::DataDesc params;
      params.tag = "params";
      params.inline_data = std::vector<uint8_t>{'l', 'e', 'n', '=', '2', 0};
      // Counts the terminating zero as well.
      params.source_size = 6;
      z::DataDesc count_bytes;
      count_bytes.tag = "count_bytes";
      count_bytes.inline_data = std::vector<uint8_t>(4);
      std::memcpy(count_bytes.inline_data->data(), &n, 4);
      count_bytes.source_size = 4;
      z::DataDesc library;
      library.tag = "fmt";
      library.filename = "fmt.so";
      bytes = nimort::testing::add_archive({model}, 2, {params, count_bytes, library});
    }
    *data = bytes.data();
    *size = bytes.size();
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t nimort_test_device_add_archive(uint32_t n, const uint8_t** data, uint64_t* size) {
  try {
    dorv::testing::register_kernel("add_bf16", nimort::testing::add_bf16_on_device);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint8_t>& bytes = stored(0x20000000u + n);
    if (bytes.empty()) bytes = nimort::testing::device_add_archive(nimort::testing::AddModel("add", n));
    *data = bytes.data();
    *size = bytes.size();
    return 0;
  } catch (...) {
    return -1;
  }
}

float nimort_test_add_reference(float a, float b) { return nimort::testing::add_bf16_reference(a, b); }
