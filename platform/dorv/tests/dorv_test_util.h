#pragma once

// What the emulated device's tests share: the text of a failure, an int32 add kernel and
// one run of it.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "dorv/dorv.h"
#include "dorv/testing.h"

namespace dorv_test {

// The text of the dorv::error fn throws; another exception or none says so.
inline std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const dorv::error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a dorv::error: ") + e.what();
  }
  return "no error";
}

// Host kernel: out = a + b, element-wise over int32 (arguments 0, 1, 2).
inline void vadd(dorv::testing::kernel_call& call) {
  auto a = call.buffer(0);
  auto b = call.buffer(1);
  auto out = call.buffer(2);
  const std::size_t n = out.size() / sizeof(std::int32_t);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t x, y;
    std::memcpy(&x, a.data() + 4 * i, 4);
    std::memcpy(&y, b.data() + 4 * i, 4);
    const std::int32_t s = x + y;
    std::memcpy(out.data() + 4 * i, &s, 4);
  }
}

// A new run of `k` over a, b and out, started and waited for: the wait's state.
inline dorv::run::state run_on(const dorv::kernel& k, const dorv::bo& a, const dorv::bo& b, const dorv::bo& out) {
  dorv::run r(k);
  r.set_arg_at_index(0, a);
  r.set_arg_at_index(1, b);
  r.set_arg_at_index(2, out);
  r.start();
  return r.wait2();
}

}  // namespace dorv_test

#define EXPECT_ERROR_CONTAINS(stmt, text)                                                        \
  EXPECT_NE(dorv_test::error_text([&] { stmt; }).find(text), std::string::npos)                \
      << dorv_test::error_text([&] { stmt; })
