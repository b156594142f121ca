// The layout kernels of AutoTransform against plain element loops written here: both
// 4-D transposes on each of their paths and element sizes, and the HCWNC de-blocking
// family. Each runs in its plain form and, where the processor has the extensions, in its
// intrinsic form. Buffers end at an inaccessible page.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "transform/auto_transform_kernels.h"
#include "utils/cpu_features.h"
#include "vector_forms.h"

namespace {

using nimort::testing::Form;
using nimort::testing::GuardedBuffer;

// Buffers of whole elements filled with distinct bytes; an empty tensor still gets one
// guarded byte so that data() is valid.
struct Tensor4 {
  // A zero-byte tensor still allocates and fills one byte, while size keeps the requested 0. The
  // tests give source and destination different seeds, so a kernel that writes nothing does not
  // pass because both buffers happened to start out equal.
  explicit Tensor4(uint64_t bytes, uint32_t seed) : buffer(bytes == 0 ? 1 : bytes), size(bytes) {
    std::mt19937 rng(seed);
    auto* p = buffer.as<uint8_t>();
    for (uint64_t i = 0; i < buffer.size(); ++i) p[i] = static_cast<uint8_t>(rng());
  }
  // Copies size bytes rather than buffer.size(), so the extra byte of an empty tensor is left out
  // and the result is an empty vector.
  std::vector<uint8_t> bytes() const {
    const auto* p = buffer.as<uint8_t>();
    return std::vector<uint8_t>(p, p + size);
  }
  GuardedBuffer buffer;
  uint64_t size;
};

// Extents count elements and e is the element size in bytes, so each tensor of a case takes n x c
// x h x w x e bytes.
struct TransposeCase {
  uint32_t n, c, h, w;
  uint64_t e;
  const char* what;
};

// CappedProcessorRunsThePlainForm reuses the first row with a literal element size of 4, so that
// row must keep e at 4.
const TransposeCase kTransposes[] = {
    {1, 64, 1999, 1, 4, "channel blocks (HW 1999, C 64)"},
    {1, 64, 40, 50, 4, "per pixel (HW 2000)"},
    {2, 63, 7, 9, 4, "per pixel (C 63)"},
    {2, 70, 5, 7, 4, "blocks of 32 and 16, channels 48..69 singly"},
    {1, 65, 3, 21, 4, "channel pairs then channel 64 alone"},
    {1, 96, 2, 35, 4, "three 32-channel blocks, 16-wide and shorter rows"},
    {3, 5, 4, 19, 4, "few channels"},
    {2, 7, 3, 5, 2, "2-byte elements"},
    {1, 3, 2, 5, 96, "96-byte elements"},
    {2, 3, 4, 5, 1, "1-byte elements"},
    {1, 3, 2, 2, 64, "64-byte elements"},
    {0, 64, 10, 10, 4, "no batch"},
    {1, 0, 10, 10, 4, "no channel"},
    {1, 64, 0, 10, 4, "no row"},
    {1, 64, 10, 0, 2, "no column"},
};

// NCHW (n, c, h, w) <-> NHWC (n, h, w, c), element by element.
std::vector<uint8_t> reference_transpose(const std::vector<uint8_t>& s, const TransposeCase& t, bool to_nhwc) {
  std::vector<uint8_t> d(s.size());
  for (uint64_t n = 0; n < t.n; ++n)
    for (uint64_t c = 0; c < t.c; ++c)
      for (uint64_t h = 0; h < t.h; ++h)
        for (uint64_t w = 0; w < t.w; ++w) {
          // Both offsets name the same element, and to_nhwc decides which one is read and which is
          // written. With extents 2, 3, 4, 5 and 1-byte elements, (n 1, c 0, h 2, w 3) is byte ((3
          // + 0) x 4 + 2) x 5 + 3 = 73 in NCHW and ((4 + 2) x 5 + 3) x 3 + 0 = 99 in NHWC.
          const uint64_t nchw = t.e * (((n * t.c + c) * t.h + h) * t.w + w);
          const uint64_t nhwc = t.e * (((n * t.h + h) * t.w + w) * t.c + c);
          std::memcpy(&d[to_nhwc ? nhwc : nchw], &s[to_nhwc ? nchw : nhwc], t.e);
        }
  return d;
}

TEST(AutoTransformLayout, TransposesMatchElementLoops) {
  nimort::testing::for_each_form(nimort::runnable_cpu_features().avx512f, "the 4-byte gather transposes", [&](Form form) {
    const bool plain = form == Form::kPlain;
    for (const TransposeCase& t : kTransposes) {
      SCOPED_TRACE(std::string(t.what) + ", " + nimort::testing::form_name(form));
      const uint64_t bytes = uint64_t{t.n} * t.c * t.h * t.w * t.e;
      {
        Tensor4 src(bytes, 1);
        Tensor4 dst(bytes, 2);
        const std::vector<uint8_t> untouched = dst.bytes();
        (plain ? nimort::plain::transpose_nchw_to_nhwc : nimort::transpose_nchw_to_nhwc)(
            src.buffer.data(), dst.buffer.data(), t.n, t.c, t.h, t.w, t.e);
        EXPECT_EQ(dst.bytes(), bytes == 0 ? untouched : reference_transpose(src.bytes(), t, true));
      }
      {
        Tensor4 src(bytes, 3);
        Tensor4 dst(bytes, 4);
        const std::vector<uint8_t> untouched = dst.bytes();
        (plain ? nimort::plain::transpose_nhwc_to_nchw : nimort::transpose_nhwc_to_nchw)(
            src.buffer.data(), dst.buffer.data(), t.n, t.h, t.w, t.c, t.e);
        // The kernel takes its extents in the order of its source layout, n, h, w, c, whereas the
        // reference picks them from the case by name.
        EXPECT_EQ(dst.bytes(), bytes == 0 ? untouched : reference_transpose(src.bytes(), t, false));
      }
    }
  });
}

// An empty tensor is never touched, even through null pointers.
TEST(AutoTransformLayout, ZeroExtentsTouchNothing) {
  // There is nothing to compare here: reading or writing through a null pointer would crash the
  // test, so returning is the pass condition.
  nimort::transpose_nchw_to_nhwc(nullptr, nullptr, 0, 64, 100, 100, 4);
  nimort::transpose_nhwc_to_nchw(nullptr, nullptr, 3, 0, 5, 7, 96);
  nimort::hcwnc_to_nchw_u8(nullptr, nullptr, 2, 16, 8, 8, 1, 13, 0, 8);
  nimort::hcwnc_to_nchw_u16(nullptr, nullptr, 2, 16, 8, 8, 0, 13, 2, 8);
  nimort::hcwnc_to_nchw_u32(nullptr, nullptr, 2, 16, 8, 8, 1, 0, 2, 8);
  nimort::hcwnc_to_nchw_u64(nullptr, nullptr, 2, 16, 8, 8, 1, 13, 2, 0);
  // Here the host shape 1 x 13 x 2 x 8 is not empty; it is the zero hardware batch that leaves
  // nothing to copy.
  nimort::hcwnc_to_nchw_u8(nullptr, nullptr, 0, 16, 8, 8, 1, 13, 2, 8);
}

// ---- de-blocking -------------------------------------------------------------------------

struct DeblockCase {
  // The _hw extents describe the blocked source and n, c, h, w the host result. h_hw serves to
  // size the source buffer and is not passed to the kernel, since H is the outermost axis and no
  // stride depends on it.
  uint32_t n_hw, c_hw, h_hw, w_hw, l, n, c, h, w;
  const char* what;
};

const DeblockCase kDeblocks[] = {
    {1, 16, 3, 11, 8, 1, 13, 3, 11, "L 8, C 13 (8 + 5 rows), W 11 (8 fast, 3 by element)"},
    {2, 16, 2, 16, 8, 1, 13, 2, 11, "N_hw 2 with host N 1"},
    {2, 24, 2, 19, 8, 2, 24, 2, 19, "three whole blocks, W 19"},
    {1, 16, 2, 9, 8, 1, 9, 1, 9, "a second block of one channel"},
    {3, 12, 2, 10, 4, 2, 11, 2, 7, "L 4: element loop only"},
    {1, 8, 2, 7, 8, 1, 8, 2, 7, "W below 8: element loop only"},
    {1, 20, 1, 12, 8, 1, 16, 1, 8, "C_hw not a multiple of L"},
};

// Index of the element (n, b x L + r, h, w) in the HCWNC tensor.
uint64_t hcwnc_index(const DeblockCase& d, uint64_t n, uint64_t b, uint64_t r, uint64_t h, uint64_t w) {
  // The division drops a partial block: C_hw 20 with L 8 gives 2 blocks. In the first case,
  // channel 9 (b 1, r 1) at h 2, w 3 lies at ((2 x 2 + 1) x 11 + 3) x 8 + 1 = 465 of 528 elements.
  const uint64_t blocks = d.c_hw / d.l;
  return (((h * blocks + b) * d.w_hw + w) * d.n_hw + n) * d.l + r;
}

template <typename T>
void check_deblock(const DeblockCase& d, Form form,
                   void (*member)(const void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint32_t)) {
  const uint64_t blocks = d.c_hw / d.l;
  const uint64_t src_count = uint64_t{d.h_hw} * blocks * d.w_hw * d.n_hw * d.l;
  const uint64_t dst_count = uint64_t{d.n} * d.c * d.h * d.w;
  GuardedBuffer src(src_count * sizeof(T));
  GuardedBuffer dst(dst_count * sizeof(T));
  std::mt19937_64 rng(d.c * 31 + d.w);
  for (uint64_t i = 0; i < src_count; ++i) src.as<T>()[i] = static_cast<T>(rng());
  // The cast keeps the low bytes, so the fill is 0xA5 repeated at each element width. Host
  // elements without a source counterpart are expected to keep it.
  const T fill = static_cast<T>(0xA5A5A5A5A5A5A5A5ull);
  for (uint64_t i = 0; i < dst_count; ++i) dst.as<T>()[i] = fill;
  std::vector<T> want(dst_count, fill);
  // The overlap of both batch counts is what gets copied; host N 2 against N_hw 3 leaves the third
  // source batch unread.
  const uint64_t n_end = d.n < d.n_hw ? d.n : d.n_hw;
  for (uint64_t n = 0; n < n_end; ++n)
    for (uint64_t c = 0; c < d.c && c / d.l < blocks; ++c)
      for (uint64_t h = 0; h < d.h; ++h)
        for (uint64_t w = 0; w < d.w; ++w)
          want[((n * d.c + c) * d.h + h) * d.w + w] = src.as<T>()[hcwnc_index(d, n, c / d.l, c % d.l, h, w)];
  member(src.data(), dst.data(), d.n_hw, d.c_hw, d.w_hw, d.l, d.n, d.c, d.h, d.w);
  for (uint64_t i = 0; i < dst_count; ++i) {
    // A mismatch returns from this helper alone, so the caller's loop still goes on to the
    // remaining cases.
    ASSERT_EQ(dst.as<T>()[i], want[i]) << d.what << ", " << sizeof(T) << "-byte elements, "
                                       << nimort::testing::form_name(form) << ", host element " << i;
  }
}

TEST(AutoTransformLayout, DeblockingMatchesElementLoop) {
  const nimort::CpuFeatures f = nimort::runnable_cpu_features();
  nimort::testing::for_each_form(f.avx512f && f.avx512bw && f.avx512vbmi, "hcwnc_to_nchw_u8", [&](Form form) {
    for (const DeblockCase& d : kDeblocks) {
      check_deblock<uint8_t>(d, form, form == Form::kPlain ? nimort::plain::hcwnc_to_nchw_u8 : nimort::hcwnc_to_nchw_u8);
    }
  });
  nimort::testing::for_each_form(f.avx512f && f.avx512bw, "hcwnc_to_nchw_u16", [&](Form form) {
    for (const DeblockCase& d : kDeblocks) {
      check_deblock<uint16_t>(d, form,
                              form == Form::kPlain ? nimort::plain::hcwnc_to_nchw_u16 : nimort::hcwnc_to_nchw_u16);
    }
  });
  // These two are called in one form, so Form::kPlain is just the label for the failure text.
  for (const DeblockCase& d : kDeblocks) {
    check_deblock<uint32_t>(d, Form::kPlain, nimort::hcwnc_to_nchw_u32);
    check_deblock<uint64_t>(d, Form::kPlain, nimort::hcwnc_to_nchw_u64);
  }
}

// Members capped below their extensions run their plain form.
TEST(AutoTransformLayout, CappedProcessorRunsThePlainForm) {
  // The cap lasts until the end of the test and so covers all three calls below. Form::kProcessor
  // marks that the members are the dispatching ones, not those in nimort::plain.
  platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
  check_deblock<uint8_t>(kDeblocks[0], Form::kProcessor, nimort::hcwnc_to_nchw_u8);
  check_deblock<uint16_t>(kDeblocks[0], Form::kProcessor, nimort::hcwnc_to_nchw_u16);
  const TransposeCase& t = kTransposes[0];
  Tensor4 src(uint64_t{t.n} * t.c * t.h * t.w * 4, 5);
  Tensor4 dst(src.size, 6);
  nimort::transpose_nchw_to_nhwc(src.buffer.data(), dst.buffer.data(), t.n, t.c, t.h, t.w, 4);
  EXPECT_EQ(dst.bytes(), reference_transpose(src.bytes(), t, true));
}

}  // namespace
