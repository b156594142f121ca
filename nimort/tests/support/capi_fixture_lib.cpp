#include "capi_fixture_lib.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "add_bf16_model.h"
#include "dorv/testing.h"
#include "super_archive_fixture.h"

namespace {

std::mutex g_mutex;

std::vector<uint8_t>& stored(uint32_t key) {
  static auto* archives = new std::map<uint32_t, std::vector<uint8_t>>();
  return (*archives)[key];
}

}  // namespace

int32_t nimort_test_copy_archive(const uint8_t** data, uint64_t* size) {
  try {
    dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
      const auto from = call.buffer(0);
      const auto to = call.buffer(1);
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

float nimort_test_add_reference(float a, float b) { return nimort::testing::add_bf16_reference(a, b); }
