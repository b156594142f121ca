// Random pads compared with a plain index mapping: both copies and both transforms, on
// buffers that end at an inaccessible page, each pad undone by its depad. Narrow padded
// rows, which the copies move with vector loads and stores, on every processor path.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_paths.h"
#include "guarded_buffer.h"
#include "pad_reference.h"
#include "pad_test_support.h"
#include "transform/pad.h"
#include "transform/pad_rows.h"
#include "utils/cpu_features.h"

namespace {

using nimort::Tensor;
using nimort::testing::GuardedBuffer;
using nimort::testing::PadPairs;
using List = std::vector<uint64_t>;

struct DrawnPad {
  List shape;
  PadPairs pairs;  // what the list means, per axis
  List list;       // as the port's attribute gives it
  uint64_t e = 1;
  std::string form;
};

std::string describe(const DrawnPad& d) {
  std::string pairs;
  for (const auto& [b, a] : d.pairs) pairs += "(" + std::to_string(b) + "," + std::to_string(a) + ")";
  return "shape [" + nimort::testing::list_text(d.shape) + "] pairs " + pairs + " list [" +
         nimort::testing::list_text(d.list) + "] form " + d.form + " e " + std::to_string(d.e);
}

uint64_t pick(std::mt19937_64& rng, uint64_t low, uint64_t high) {
  return std::uniform_int_distribution<uint64_t>(low, high)(rng);
}

// A shape, its pairs and one of the lists that mean them.
DrawnPad draw(std::mt19937_64& rng) {
  DrawnPad d;
  const size_t rank = pick(rng, 1, 6);
  const uint64_t flavour = pick(rng, 0, 2);  // 0 any, 1 trailing only, 2 W padded behind only
  const uint64_t e_choices[] = {1, 2, 4, 8};
  d.e = e_choices[pick(rng, 0, 3)];
  for (size_t i = 0; i < rank; ++i) {
    uint64_t extent = pick(rng, 0, 9) == 0 ? 0 : pick(rng, 1, rank > 4 ? 3 : 4);
    if (i + 2 == rank && pick(rng, 0, 3) == 0) extent = pick(rng, 0, 1) ? 8 : 16;
    if (i + 1 == rank) extent = pick(rng, 0, 12) == 0 ? 0 : pick(rng, 1, 9);
    d.shape.push_back(extent);
  }
  if (flavour != 0 && pick(rng, 0, 3) != 0) d.shape[0] = 1;
  for (size_t i = 0; i < rank; ++i) {
    const auto some = [&] { return pick(rng, 0, 2) == 0 ? pick(rng, 1, 2) : uint64_t{0}; };
    uint64_t before = flavour == 0 ? some() : 0;
    uint64_t after = some();
    if (flavour == 2) after = i + 1 == rank ? pick(rng, 1, 3) : 0;
    d.pairs.emplace_back(before, after);
  }

  List flat;
  for (const auto& [b, a] : d.pairs) {
    flat.push_back(b);
    flat.push_back(a);
  }
  const auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (flat[i] != 0) return false;
    }
    return true;
  };
  std::vector<std::pair<std::string, List>> forms = {{"pairs", flat}};
  if (rank == 4 && zero(0, 6)) {
    forms.push_back({"w pair", {flat[6], flat[7]}});
    if (flat[6] == 0) {
      forms.push_back({"w after of 4", {0, 0, 0, flat[7]}});
      forms.push_back({"w after of 6", {0, 0, 0, 0, 0, flat[7]}});
    }
  }
  if (rank == 4 && zero(4, 8) && !zero(0, 3)) forms.push_back({"n and c", {flat[0], flat[1], flat[2], flat[3]}});
  bool befores_zero = true;
  for (const auto& [b, a] : d.pairs) befores_zero = befores_zero && b == 0;
  if (rank < 4 && (rank == 1 || befores_zero)) {
    List eight(8 - flat.size(), 0);
    eight.insert(eight.end(), flat.begin(), flat.end());
    forms.push_back({"eight", eight});
  }
  if (rank != 3 && rank != 4) {
    List longer = flat;
    longer.insert(longer.end(), {7, 7});
    forms.push_back({"longer", longer});
  }
  if (rank != 4) {
    size_t keep = flat.size();
    while (keep >= 2 && flat[keep - 1] == 0 && flat[keep - 2] == 0) keep -= 2;
    if (keep < flat.size() && !(rank < 4 && keep == 8))
      forms.push_back({"shorter", List(flat.begin(), flat.begin() + keep)});
  }
  const auto& [form, list] = forms[pick(rng, 0, forms.size() - 1)];
  d.form = form;
  d.list = list;
  return d;
}

struct Counts {
  size_t cases = 0;
  size_t fast_pads = 0;
  size_t fast_depads = 0;
};

void check_one(const DrawnPad& d, Counts& counts) {
  SCOPED_TRACE(describe(d));
  const List out_shape = nimort::testing::reference_padded_shape(d.shape, d.pairs);
  const uint64_t in_bytes = nimort::testing::reference_elements(d.shape) * d.e;
  const uint64_t out_bytes = nimort::testing::reference_elements(out_shape) * d.e;
  const std::vector<uint8_t> dense = nimort::testing::pattern_bytes(in_bytes, static_cast<uint32_t>(in_bytes + 1));
  const std::vector<uint8_t> padded = nimort::testing::reference_pad(d.shape, d.pairs, d.e, dense.data());
  GuardedBuffer in(in_bytes);
  if (in_bytes > 0) std::memcpy(in.data(), dense.data(), in_bytes);
  ++counts.cases;

  // The copies.
  GuardedBuffer out(out_bytes);
  std::memset(out.data(), 0xAB, out_bytes);
  nimort::copy_with_pad_impl(out.data(), in.data(), d.shape, d.list, out_shape, d.e);
  ASSERT_TRUE(nimort::testing::same_bytes(out.data(), padded.data(), out_bytes)) << "copy_with_pad_impl";
  GuardedBuffer back(in_bytes);
  nimort::copy_with_depad_impl(back.data(), out.data(), d.shape, d.list, out_shape, d.e);
  ASSERT_TRUE(nimort::testing::same_bytes(back.data(), dense.data(), in_bytes)) << "copy_with_depad_impl";

  const uint8_t type = nimort::testing::dtype_of_size(d.e);
  const std::string dtype = nimort::testing::dtype_name_of(type);
  const std::optional<std::string> list_text =
      d.list.empty() ? std::nullopt : std::optional<std::string>(nimort::testing::list_text(d.list));

  // The pad transform.
  nimort::PadTransform pad;
  auto pad_info = nimort::testing::port("pad", nimort::testing::fake_tensor(type, nimort::testing::dims32(d.shape)),
                                        std::nullopt, "pad", list_text);
  ASSERT_TRUE(pad.init(&pad_info));
  counts.fast_pads += pad.simd_enabled();
  ASSERT_EQ(pad.output_desc({d.shape, dtype}).shape, out_shape);
  GuardedBuffer pad_out(out_bytes);
  std::memset(pad_out.data(), 0xAB, out_bytes);
  Tensor pad_input{in.data(), d.shape, dtype};
  Tensor pad_output{pad_out.data(), out_shape, dtype};
  ASSERT_TRUE(pad.run(&pad_input, &pad_output));
  ASSERT_TRUE(nimort::testing::same_bytes(pad_out.data(), padded.data(), out_bytes)) << "PadTransform";

  // The depad transform undoes it.
  nimort::DePadTransform depad;
  auto depad_info =
      nimort::testing::port("depad", std::nullopt,
                            nimort::testing::fake_tensor(type, nimort::testing::dims32(out_shape)), "depad", list_text);
  ASSERT_TRUE(depad.init(&depad_info));
  counts.fast_depads += depad.simd_enabled();
  ASSERT_EQ(depad.output_desc({out_shape, dtype}).shape, d.shape);
  GuardedBuffer depad_out(in_bytes);
  Tensor depad_input{pad_out.data(), out_shape, dtype};
  Tensor depad_output{depad_out.data(), d.shape, dtype};
  ASSERT_TRUE(depad.run(&depad_input, &depad_output));
  ASSERT_TRUE(nimort::testing::same_bytes(depad_out.data(), dense.data(), in_bytes)) << "DePadTransform";
}

TEST(PadDifferential, PortableCopiesAndTransforms) {
  std::mt19937_64 rng(20240537);
  nimort::testing::ClaimedProcessor claim(false);  // the portable copies everywhere
  Counts counts;
  for (int i = 0; i < 1500; ++i) {
    check_one(draw(rng), counts);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(counts.fast_pads + counts.fast_depads, 0u);
}

// With AVX-512 claimed the transforms plan the engine where their rules allow; the plans
// run their intrinsic forms under the avx512 cap where the processor has it (the loop
// reports that path as skipped elsewhere), their plain forms under the lower caps.
TEST(PadDifferential, EnginePlansOnClaimedProcessors) {
  nimort::testing::for_each_cpu_path([](platform::os::CpuCap) {
    for (const bool vl : {false, true}) {
      std::mt19937_64 rng(7 + (vl ? 1 : 0));
      nimort::testing::ClaimedProcessor claim(true, vl);
      Counts counts;
      for (int i = 0; i < 1500; ++i) {
        check_one(draw(rng), counts);
        if (::testing::Test::HasFatalFailure()) return;
      }
      EXPECT_GT(counts.fast_pads, 50u);
      EXPECT_GT(counts.fast_depads, 50u);
    }
  });
}

// Each form of the narrow-row pad on every geometry it vectorizes, with row counts that
// end inside and after whole vector periods and destinations at every 16-byte phase:
// the rows hold the plain result and the bytes on either side stay as they were. The
// source ends at an inaccessible page, so no load reaches past it.
TEST(PadDifferential, NarrowRowFormsOnEveryGeometry) {
  namespace rows_ns = nimort::pad_rows;
  constexpr uint64_t kSlack = 32;
  const bool avx = nimort::runnable_cpu_features().avx;
  if (!avx) std::printf("skipped: the AVX form, which this processor lacks\n");
  for (uint64_t p = 2; p <= 16; ++p) {
    for (uint64_t n = 1; n < p; ++n) {
      for (const uint64_t left : {uint64_t{0}, uint64_t{1}, p - n}) {
        const uint64_t right = p - n - left;
        for (const uint64_t rows : {uint64_t{1}, uint64_t{5}, uint64_t{37}, uint64_t{301}}) {
          const std::vector<uint8_t> dense = nimort::testing::pattern_bytes(rows * n, static_cast<uint32_t>(p * n));
          GuardedBuffer src(rows * n);
          std::memcpy(src.data(), dense.data(), dense.size());
          // Rows of n bytes into rows of P bytes: a rank-2 pad of the inner axis.
          const std::vector<uint8_t> expected =
              nimort::testing::reference_pad({rows, n}, {{0, 0}, {left, right}}, 1, dense.data());
          for (const uint64_t phase : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{15}}) {
            for (int form = 0; form < 4; ++form) {
              if (form >= 2 && !avx) continue;
              SCOPED_TRACE("P " + std::to_string(p) + " n " + std::to_string(n) + " left " + std::to_string(left) +
                           " rows " + std::to_string(rows) + " phase " + std::to_string(phase) + " form " +
                           std::to_string(form));
              alignas(16) static uint8_t buffer[16 * 301 + 2 * kSlack + 16];
              std::memset(buffer, 0xAB, sizeof buffer);
              uint8_t* dst = buffer + kSlack + phase;
              const auto* in = src.as<const uint8_t>();
              if (form == 0) rows_ns::pad_dense_rows_scalar(dst, in, rows, left, n, right);
              if (form == 1) rows_ns::pad_dense_rows_sse2(dst, in, rows, left, n, right);
              if (form == 2) rows_ns::pad_dense_rows_avx(dst, in, rows, left, n, right, false);
              if (form == 3) rows_ns::pad_dense_rows_avx(dst, in, rows, left, n, right, true);
              ASSERT_TRUE(nimort::testing::same_bytes(dst, expected.data(), expected.size()));
              for (uint64_t i = 0; i < kSlack + phase; ++i) ASSERT_EQ(buffer[i], 0xAB) << "before, byte " << i;
              for (uint64_t i = kSlack + phase + expected.size(); i < sizeof buffer; ++i) {
                ASSERT_EQ(buffer[i], 0xAB) << "after, byte " << i;
              }
            }
          }
        }
      }
    }
  }
}

// The copies and the transforms on tensors with narrow rows, large enough for the vector
// forms, under every cap the processor has: W padded after, before and on both sides,
// with H and C padding (row runs per plane) and without (one run per sample), elements of
// 1 to 4 bytes, and one output past the streaming size.
TEST(PadDifferential, NarrowRowsOnEveryPath) {
  struct Case {
    List shape;
    PadPairs pairs;
    uint64_t e;
  };
  const std::vector<Case> cases = {
      {{1, 64, 33, 3}, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}, 1},
      {{1, 7, 101, 5}, {{0, 0}, {0, 0}, {0, 0}, {2, 1}}, 1},
      {{2, 3, 50, 3}, {{0, 0}, {1, 2}, {1, 1}, {1, 0}}, 1},
      {{1, 9, 77, 3}, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}, 2},
      {{1, 5, 63, 3}, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}, 4},
      {{1, 1, 3001, 7}, {{0, 0}, {0, 0}, {0, 0}, {3, 6}}, 1},
      {{1, 2, 1100000, 3}, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}, 1},  // 8.4 MiB out: streamed
  };
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap) {
    Counts counts;
    for (const Case& c : cases) {
      DrawnPad d;
      d.shape = c.shape;
      d.pairs = c.pairs;
      for (const auto& [b, a] : c.pairs) d.list.insert(d.list.end(), {b, a});
      d.e = c.e;
      d.form = "pairs";
      check_one(d, counts);
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

}  // namespace
