/*
 * Checks the shapes behind the GEMM convolution and holds its reference block floating-point
 * kernel. The two constructors validate the feature maps once, up front, because the copy loops in
 * the header index raw pointers from those extents without testing the source bounds again. The
 * multiply-accumulate stands apart from both classes and shares only the exponent scan with them
 * here.
 */
#include "alg/conv_2_gemm.h"

#include <glog/logging.h>

#include <cmath>
#include <cstdlib>

#include "cpu_helper.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

FMapPadder::FMapPadder(const FMap_t& fmap_src, const FMap_t& fmap_dst, const Pad_t& pad, const Stride_t& stride)
    : fmap_src_(fmap_src), fmap_dst_(fmap_dst), pad_(pad), stride_(stride) {
  if (!fits(fmap_src, fmap_dst, pad, stride)) std::abort();
}

bool FMapPadder::fits(const FMap_t& src, const FMap_t& dst, const Pad_t& pad, const Stride_t& stride) {
  // The step - 1 gaps go between pixels, not after the last: 3 pixels at step 2 with pads 1 and 1
  // need 2 * 3 + 2 - 1 = 7, the pixels landing on 1, 3 and 5.
  auto extent = [](std::int64_t in, std::int64_t step, std::int64_t before, std::int64_t after) {
    return step * in + before + after - (step - 1);
  };
  return stride.h >= 1 && stride.w >= 1 && stride.d >= 1 && dst.n == src.n && dst.c == src.c &&
         dst.h == extent(src.h, stride.h, pad.t, pad.b) && dst.w == extent(src.w, stride.w, pad.l, pad.r) &&
         dst.d == extent(src.d, stride.d, pad.front, pad.back) && dst.h >= 0 && dst.w >= 0 && dst.d >= 0 &&
         src.n >= 0 && src.c >= 0;
}

Im2Col::Im2Col(const FMap_t& fmap_src, const FMap_t& fmap_dst, const FMap_t& fmap_w, const Kernel_t& kernel,
               const Stride_t& stride)
    : fmap_src_(fmap_src), fmap_dst_(fmap_dst), fmap_w_(fmap_w), kernel_(kernel), stride_(stride) {
  // Must come before the division below, which would otherwise divide by zero; it also keeps
  // group_ at least 1 for the later n / group_.
  CHECK(fmap_w_.c > 0 && fmap_src_.c / fmap_w_.c > 0) << ", " << fmap_src_.c << " input channels, " << fmap_w_.c
                                                      << " per group";
  group_ = static_cast<std::int32_t>(fmap_src_.c / fmap_w_.c);
  CHECK(fmap_src_.n == fmap_dst_.n / group_ && fmap_dst_.c == static_cast<int64_t>(kernel_.h) * kernel_.w * kernel_.d * fmap_w_.c)
      << ", fmap err!";
  // Every window must lie inside the padded input.
  CHECK(fmap_w_.w == kernel_.w && fmap_w_.d == kernel_.d) << ", fmap err!";
  // The last window starts at (out - 1) * step: 3 outputs at step 2 with kernel 3 need 2 * 2 + 3 =
  // 7 inputs. An empty output axis passes with any input.
  auto fits = [](std::int64_t out, std::int64_t step, std::int64_t k, std::int64_t in) {
    return out == 0 || (out - 1) * step + k <= in;
  };
  CHECK(fits(fmap_dst_.h, stride_.h, kernel_.h, fmap_src_.h) && fits(fmap_dst_.w, stride_.w, kernel_.w, fmap_src_.w) &&
        fits(fmap_dst_.d, stride_.d, kernel_.d, fmap_src_.d))
      << ", fmap err!";
  thread_num_ = get_thread_num();
  thread_workload_ = ceil_div(fmap_dst_.num() / fmap_w_.c, thread_num_);
}

// The mask drops the sign; zeros and denormals give 0, infinities and NaNs 255.
std::uint32_t max_exponent(const float* values, std::int32_t n) {
  std::uint32_t result = 0;
  for (std::int32_t i = 0; i < n; ++i)
    result = std::max(result, (tarq::bit_cast<std::uint32_t>(values[i]) >> 23) & 0xFFu);
  return result;
}

void bfp_mac(const float* a, const float* w, float* out, const FMap_t& fmap_a, const FMap_t& fmap_w,
             const Kernel_t& kernel) {
  *out = 0.0f;
  const std::int64_t C = fmap_w.c;
  // 20 channels make blocks of 8, 8 and 4; each block walks the whole window before the next
  // starts, and this order affects the rounding.
  const std::int64_t blocks = C / 8 == 0 ? 1 : ceil_div(C, 8);
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t first = b * 8;
    const std::int32_t L = static_cast<std::int32_t>(C / 8 == 0 ? C : std::min<std::int64_t>(8, C - first));
    for (std::int64_t kh = 0; kh < kernel.h; ++kh)
      for (std::int64_t kw = 0; kw < kernel.w; ++kw)
        for (std::int64_t kd = 0; kd < kernel.d; ++kd) {
          const float* pa = a + ((kh * fmap_a.w + kw) * fmap_a.d + kd) * fmap_a.c + first;
          const float* pw = w + ((kh * fmap_w.w + kw) * fmap_w.d + kd) * fmap_w.c + first;
          float partial = 0.0f;
          for (std::int32_t c = 0; c < L; ++c) partial += pw[c] * pa[c];
          // Estimated from the largest input exponents, not from partial itself, so it stays high
          // even when the products cancel. For 1.0 times 1.0 it is 127 + 127 - 127 = 127.
          const int e = static_cast<int>(max_exponent(pa, L)) + static_cast<int>(max_exponent(pw, L)) - 127;
          const int E = static_cast<int>((tarq::bit_cast<std::uint32_t>(*out) >> 23) & 0xFFu);
          // Equal exponents need no rounding, and units of 2^-128 or smaller are skipped. With e =
          // 127 the unit is 2^-23, the spacing of floats just above 1.0.
          if (E < e && e - 150 > -128) {
            const float unit = static_cast<float>(std::pow(2.0, e - 150));
            *out = round_half_even(*out / unit) * unit;
          } else if (e < E && E - 150 > -128) {
            const float unit = static_cast<float>(std::pow(2.0, E - 150));
            partial = round_half_even(partial / unit) * unit;
          }
          *out = partial + *out;
        }
  }
}

}  // namespace wesk::cpu
