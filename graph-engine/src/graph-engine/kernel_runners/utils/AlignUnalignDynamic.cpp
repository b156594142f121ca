#include "graph-engine/kernel_runners/utils/AlignUnalignDynamic.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "graph-engine/error.hpp"
#include "graph-engine/kernel_runners/utils/PadVec64.hpp"

namespace GraphEngine {

static_assert(alignof(AlignUnalignDynamic) == 64);

namespace {

using align_unalign_detail::Kernel;
using align_unalign_detail::VectorPlan;
using align_unalign_detail::VectorStats;

constexpr std::int64_t kPrefetchFrom = 0x1000000;  // 16 MiB of input
constexpr std::int64_t kStreamFrom = 0x300000;     // 3 MiB of input
constexpr std::int64_t kPrefetchAhead = 1024;

// What a vector run needs of the object.
struct VectorArgs {
  const VectorPlan& plan;
  const std::uint8_t* lane_index;
  std::uint64_t lane_mask;
  int unpadded;
  int padded;
  int load_bytes;  // widen mode 0
  int widen_unit;  // 1, 2 or 4 bytes for widen modes 1, 2, 3
  std::int64_t input_bytes;
};

// ---------------------------------------------------------------------------------------
// The loops, shared by every kernel and form. A block turns k source pixels into k padded
// ones: 64 bytes stored, of which the k x PaddedSize bytes of the pixels matter (the rest
// are zeros that the next block or tail pixel overwrites). Blocks run while 64 source
// bytes remain, so no load passes the source's end and, as a padded pixel is wider than
// its data, no store passes the pixels being written. The pixels left over are written
// whole too, their padding bytes zeros like those of the blocks.

template <int kU, int kP, bool kRowsStream, class Block>
void pad_vector(const VectorArgs& args, Block& block, const std::uint8_t* source, std::uint8_t* destination,
                VectorStats* stats) {
  // Locals, not reads through `plan`: the byte stores could alias it.
  const VectorPlan& plan = args.plan;
  const std::int64_t unpadded = kU != 0 ? kU : args.unpadded;
  const std::int64_t padded = kP != 0 ? kP : args.padded;
  const std::int64_t source_step = plan.source_step;
  const std::int64_t destination_step = plan.destination_step;
  const bool prefetch = plan.prefetch;
  // Streaming stores need 64-byte aligned addresses; blocks at other addresses are stored
  // normally. Rows stream only in the fixed kernels.
  const bool stream = plan.may_stream && pad_vec::aligned64(destination) && (plan.whole_tensor || kRowsStream);
  const std::uint8_t* const source_end = source + args.input_bytes;
  std::uint64_t blocks_done = 0, streamed = 0, tail_pixels = 0;

  auto pad_run = [&](const std::uint8_t* s, std::uint8_t* d, std::int64_t bytes) {
    const std::int64_t blocks = bytes < 64 ? 0 : (bytes - 64) / source_step + 1;
    for (std::int64_t b = 0; b < blocks; ++b) {
      if (prefetch) {
        block.prefetch(reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(s) + kPrefetchAhead));
      }
      if (stream && pad_vec::aligned64(d)) {
        block.stream(s, d);
        ++streamed;
      } else {
        block.store(s, d);
      }
      s += source_step;
      d += destination_step;
    }
    // The tail: fewer than 64 source bytes, whole pixels, each written whole with its
    // padding 0 as in the blocks.
    std::int64_t rest = bytes - blocks * source_step;
    tail_pixels += static_cast<std::uint64_t>(rest / unpadded);
    if constexpr (kU != 0) {
      // Sizes known here: a few moves per pixel. A pixel of 4 or 8 bytes is one word:
      // kP source bytes (while the source has them) with the bytes past kU cleared.
      for (; rest > 0; rest -= kU, s += kU, d += kP) {
        if constexpr (kP == 4 || kP == 8) {
          using Word = std::conditional_t<kP == 4, std::uint32_t, std::uint64_t>;
          if (source_end - s >= kP) {
            Word word;
            std::memcpy(&word, s, kP);
            word &= (Word{1} << (8 * kU)) - 1;  // x86: the first bytes are the low ones
            std::memcpy(d, &word, kP);
            continue;
          }
        }
        std::memcpy(d, s, kU);
        std::memset(d + kU, 0, kP - kU);
      }
    } else {
      // Through the block, k pixels at a time: its loads come from the source itself
      // while 64 bytes of it remain (past the run, not past the source), else from a
      // copy; its 64-byte store goes to a buffer whose pixels are then copied out.
      while (rest > 0) {
        const std::int64_t chunk = std::min(rest, source_step);
        const std::int64_t written = chunk / unpadded * padded;
        alignas(64) std::uint8_t in[64];
        alignas(64) std::uint8_t out[64];
        const std::uint8_t* from = s;
        if (source_end - s < 64) {
          std::memset(in, 0, sizeof(in));
          std::memcpy(in, s, static_cast<size_t>(chunk));
          from = in;
        }
        block.store(from, out);
        std::memcpy(d, out, static_cast<size_t>(written));
        s += chunk;
        d += written;
        rest -= chunk;
      }
    }
    blocks_done += static_cast<std::uint64_t>(blocks);
  };

  if (plan.whole_tensor) {
    pad_run(source, destination, plan.whole_bytes);
  } else {
    for (std::int64_t i = plan.image_first; i < plan.image_end; ++i) {
      for (std::int64_t j = plan.row_first; j < plan.row_end; ++j) {
        pad_run(source, destination + i * plan.image_stride + j * plan.row_stride + plan.row_offset, plan.row_bytes);
        source += plan.row_bytes;
      }
    }
  }
  if (streamed != 0) block.fence();
  if (stats != nullptr) {
    stats->blocks += blocks_done;
    stats->streamed_blocks += streamed;
    stats->tail_pixels += tail_pixels;
    if (prefetch) stats->prefetches += blocks_done;
    stats->misaligned_streams += block.misaligned_streams();
  }
}

// ---------------------------------------------------------------------------------------
// 64-byte blocks over the register file R (AVX-512 intrinsics or plain arrays).

template <class R>
std::uint64_t misaligned_of(const R& r) {
  if constexpr (requires { r.misaligned_streams; }) {
    return r.misaligned_streams;
  } else {
    return 0;
  }
}

// Widen mode 0 (kWiden false): the block's source bytes (16, 32 or 64 by load class;
// kLoadBytes 0 takes the object's) permuted by lane_index_, every byte outside lane_mask_
// zero. Widen modes 1, 2, 3: 32 source bytes, each 1-, 2- or 4-byte unit zero-extended.
template <class R, int kLoadBytes, bool kWiden = false>
struct Vec64Block {
  enum { kIndex, kIn, kOut };
  R r;
  std::uint64_t mask;
  int load_bytes;
  int unit;
  explicit Vec64Block(const VectorArgs& args)
      : mask(args.lane_mask), load_bytes(args.load_bytes), unit(args.widen_unit) {
    if constexpr (!kWiden) r.load(kIndex, args.lane_index);
  }
  void compute(const std::uint8_t* s) {
    if constexpr (kWiden) {
      r.maskz_load(kIn, pad_vec::low_bytes(32), s);
      r.zero_extend(kOut, kIn, unit);
    } else {
      const int bytes = kLoadBytes != 0 ? kLoadBytes : load_bytes;
      if (bytes == 64) {
        r.load(kIn, s);
      } else {
        r.maskz_load(kIn, pad_vec::low_bytes(bytes), s);
      }
      r.maskz_permute(kOut, mask, kIndex, kIn);
    }
  }
  void store(const std::uint8_t* s, std::uint8_t* d) {
    compute(s);
    r.store(d, kOut);
  }
  void stream(const std::uint8_t* s, std::uint8_t* d) {
    compute(s);
    r.stream(d, kOut);
  }
  void prefetch(const std::uint8_t* p) { r.prefetch(p); }
  void fence() { r.fence(); }
  std::uint64_t misaligned_streams() const { return misaligned_of(r); }
};

// The kernels, each its own function per form: compile-time pixel sizes (0: the object's)
// and the block's load.
struct KernelConfig {
  int unpadded;
  int padded;
  bool rows_stream;  // rows stream too (the fixed kernels), not only whole tensors
  int load_bytes;    // 0: the object's load class
  bool widen;
};

// In the order of Kernel.
constexpr KernelConfig kConfigs[] = {
    {0, 0, false, 0, false},    // none (never run)
    {3, 4, true, 64, false},    // k3to4
    {3, 8, true, 32, false},    // k3to8
    {3, 16, true, 16, false},   // k3to16
    {6, 8, true, 64, false},    // k6to8
    {0, 0, false, 32, true},    // widen
    {0, 0, false, 0, false},    // generic
};
constexpr size_t kKernelCount = sizeof(kConfigs) / sizeof(kConfigs[0]);

using VectorKernel = void (*)(const VectorArgs&, const std::uint8_t*, std::uint8_t*, VectorStats*);

template <class R, KernelConfig C>
void run_vec64(const VectorArgs& args, const std::uint8_t* source, std::uint8_t* destination, VectorStats* stats) {
  Vec64Block<R, C.load_bytes, C.widen> block(args);
  pad_vector<C.unpadded, C.padded, C.rows_stream>(args, block, source, destination, stats);
}

struct Avx512Form {
  template <KernelConfig C>
  __attribute__((target(GE_PAD_AVX512_TARGET), flatten)) static void run(const VectorArgs& args,
                                                                         const std::uint8_t* source,
                                                                         std::uint8_t* destination,
                                                                         VectorStats* stats) {
    run_vec64<pad_vec::Vec64Avx512, C>(args, source, destination, stats);
  }
};

struct PlainForm {
  template <KernelConfig C>
  static void run(const VectorArgs& args, const std::uint8_t* source, std::uint8_t* destination, VectorStats* stats) {
    run_vec64<pad_vec::Vec64Plain, C>(args, source, destination, stats);
  }
};

// ---------------------------------------------------------------------------------------
// The same blocks with 256-bit byte shuffles (AVX2), for processors without AVX-512: each
// 16-byte output chunk shuffles the 16 source bytes at its chunk base.

#define GE_AVX2 __attribute__((target("avx2")))

struct ShuffleBlockAvx2 {
  __m256i shuffle_low;
  __m256i shuffle_high;
  std::int32_t base[4];
  GE_AVX2 explicit ShuffleBlockAvx2(const VectorArgs& args) {
    std::memcpy(base, args.plan.chunk_base, sizeof(base));
    shuffle_low = _mm256_load_si256(reinterpret_cast<const __m256i*>(args.plan.chunk_shuffle));
    shuffle_high = _mm256_load_si256(reinterpret_cast<const __m256i*>(args.plan.chunk_shuffle + 32));
  }
  GE_AVX2 static __m256i load_pair(const std::uint8_t* low, const std::uint8_t* high) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(l), h, 1);
  }
  GE_AVX2 void store(const std::uint8_t* s, std::uint8_t* d) {
    const __m256i low = _mm256_shuffle_epi8(load_pair(s + base[0], s + base[1]), shuffle_low);
    const __m256i high = _mm256_shuffle_epi8(load_pair(s + base[2], s + base[3]), shuffle_high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), high);
  }
  GE_AVX2 void stream(const std::uint8_t* s, std::uint8_t* d) {
    const __m256i low = _mm256_shuffle_epi8(load_pair(s + base[0], s + base[1]), shuffle_low);
    const __m256i high = _mm256_shuffle_epi8(load_pair(s + base[2], s + base[3]), shuffle_high);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), low);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), high);
  }
  GE_AVX2 void prefetch(const std::uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
  GE_AVX2 void fence() { _mm_sfence(); }
  std::uint64_t misaligned_streams() const { return 0; }
};

struct Avx2Form {
  template <KernelConfig C>
  __attribute__((target("avx2"), flatten)) static void run(const VectorArgs& args, const std::uint8_t* source,
                                                           std::uint8_t* destination, VectorStats* stats) {
    ShuffleBlockAvx2 block(args);
    pad_vector<C.unpadded, C.padded, C.rows_stream>(args, block, source, destination, stats);
  }
};

template <class Form, size_t... I>
constexpr std::array<VectorKernel, kKernelCount> kernel_table(std::index_sequence<I...>) {
  return {&Form::template run<kConfigs[I]>...};
}

// The form's function for `kernel`.
template <class Form>
VectorKernel kernel_of(Kernel kernel) {
  static constexpr auto table = kernel_table<Form>(std::make_index_sequence<kKernelCount>());
  return table[static_cast<size_t>(kernel)];
}

}  // namespace

AlignUnalignDynamic::AlignUnalignDynamic(const PadShape& paddedShape, const PadSlices& dstSlices) {
  const fast_pad_detail::PadSizes sizes = fast_pad_detail::check_pad_layout(paddedShape, dstSlices);
  if (sizes.input > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    GE_THROW(std::overflow_error, "Input size overflow");
  }
  padded_shape_ = paddedShape;
  dst_slices_ = dstSlices;
  input_bytes_ = static_cast<std::int64_t>(sizes.input);
  output_bytes_ = sizes.output;

  const auto& pixel_slice = dstSlices.back();
  UnPaddedSize = pixel_slice.second - pixel_slice.first;
  PaddedSize = paddedShape.back();
  const int unpadded = UnPaddedSize;
  const int padded = PaddedSize;
  if (unpadded == 1 && padded == 2) {
    widen_mode_ = 1;
  } else if (unpadded == 2 && padded == 4) {
    widen_mode_ = 2;
  } else if (unpadded == 4 && padded == 8) {
    widen_mode_ = 3;
  }

  // The permutation of one block: pixel i's data byte j comes from byte i x UnPaddedSize
  // + j of the block's source run.
  const int pixels = padded <= 64 ? 64 / padded : 0;
  for (int i = 0; i < pixels; ++i) {
    for (int j = 0; j < unpadded; ++j) {
      const int lane = i * padded + j;
      lane_index_[lane] = static_cast<std::uint8_t>(i * unpadded + j);
      lane_mask_ |= std::uint64_t{1} << lane;
    }
  }
  if (widen_mode_ == 0) {
    const int block_source = pixels * unpadded;
    load_class_ = block_source <= 16 ? 0 : block_source <= 32 ? 1 : 2;
  }

  // The vector path: 4-D, a padded pixel of at most 64 bytes wider than its data, the
  // data at its byte 0. A pixel without data bytes has nothing to widen: the scalar path
  // then writes the zeros.
  if (paddedShape.size() != 4 || padded > 64 || padded == unpadded || pixel_slice.first != 0 || unpadded == 0) {
    return;
  }
  VectorPlan& plan = plan_;
  if (widen_mode_ != 0) {
    plan.kernel = Kernel::widen;
  } else if (unpadded == 3 && padded == 4) {
    plan.kernel = Kernel::k3to4;
  } else if (unpadded == 3 && padded == 8) {
    plan.kernel = Kernel::k3to8;
  } else if (unpadded == 3 && padded == 16) {
    plan.kernel = Kernel::k3to16;
  } else if (unpadded == 6 && padded == 8) {
    plan.kernel = Kernel::k6to8;
  } else {
    plan.kernel = Kernel::generic;
  }
  plan.pixels_per_block = pixels;
  plan.source_step = std::int64_t{pixels} * unpadded;
  plan.destination_step = std::int64_t{pixels} * padded;
  const auto& s = dstSlices;
  plan.whole_tensor = true;
  for (int d = 0; d < 3; ++d) {
    plan.whole_tensor = plan.whole_tensor && s[d].first == 0 && s[d].second == paddedShape[d];
  }
  plan.whole_bytes = input_bytes_;
  plan.image_first = s[0].first;
  plan.image_end = s[0].second;
  plan.row_first = s[1].first;
  plan.row_end = s[1].second;
  plan.row_stride = std::int64_t{paddedShape[2]} * padded;
  plan.image_stride = std::int64_t{paddedShape[1]} * plan.row_stride;
  plan.row_offset = std::int64_t{s[2].first} * padded;
  plan.row_bytes = std::int64_t{s[2].second - s[2].first} * unpadded;
  plan.prefetch = input_bytes_ >= kPrefetchFrom;
  plan.may_stream = input_bytes_ >= kStreamFrom;

  // 16-byte chunks: the data bytes of one output chunk come from at most 16 consecutive
  // source bytes (a source index grows by at most one per output byte), all below 64.
  for (int q = 0; q < 4; ++q) {
    int first = 64;
    for (int o = 16 * q; o < 16 * q + 16; ++o) {
      if ((lane_mask_ >> o) & 1) first = std::min<int>(first, lane_index_[o]);
    }
    const int base = first == 64 ? 0 : std::min(first, 48);
    plan.chunk_base[q] = base;
    for (int o = 16 * q; o < 16 * q + 16; ++o) {
      plan.chunk_shuffle[o] = ((lane_mask_ >> o) & 1) ? static_cast<std::uint8_t>(lane_index_[o] - base) : 0x80;
    }
  }
}

AlignUnalignDynamic::Path AlignUnalignDynamic::path(const CpuFlags& flags) const noexcept {
  if (padded_shape_.size() == 5) return Path::five_d;
  if (!vector_layout()) return Path::scalar_4d;
  if (pad_vec::avx512_permute_flags(flags)) return Path::avx512;
  if (flags.avx2) return Path::avx2;
  return Path::scalar_4d;
}

bool AlignUnalignDynamic::run_vector(VectorForm form, const std::uint8_t* source, std::uint8_t* destination,
                                     VectorStats* stats) const noexcept {
  return run_vector(cpu_flags(), form, source, destination, stats);
}

bool AlignUnalignDynamic::run_vector(const CpuFlags& flags, VectorForm form, const std::uint8_t* source,
                                     std::uint8_t* destination, VectorStats* stats) const noexcept {
  if (!vector_layout()) return false;
  const VectorArgs args{plan_,   lane_index_, lane_mask_, UnPaddedSize, PaddedSize, 16 << load_class_,
                        widen_mode_ == 3 ? 4 : widen_mode_, input_bytes_};
  switch (form) {
    case VectorForm::avx512:
      if (!pad_vec::avx512_permute_flags(flags)) return false;
      kernel_of<Avx512Form>(plan_.kernel)(args, source, destination, stats);
      return true;
    case VectorForm::avx2:
      if (!flags.avx2) return false;
      kernel_of<Avx2Form>(plan_.kernel)(args, source, destination, stats);
      return true;
    case VectorForm::avx512_plain:
      kernel_of<PlainForm>(plan_.kernel)(args, source, destination, stats);
      return true;
  }
  return false;
}

void AlignUnalignDynamic::run(const std::uint8_t* source, std::uint8_t* destination) const noexcept {
  const CpuFlags flags = cpu_flags();
  switch (path(flags)) {
    case Path::avx512:
      run_vector(flags, VectorForm::avx512, source, destination, nullptr);
      break;
    case Path::avx2:
      run_vector(flags, VectorForm::avx2, source, destination, nullptr);
      break;
    case Path::five_d:
      fast_pad_detail::pad_general(source, destination, padded_shape_, dst_slices_,
                                   {output_bytes_, static_cast<std::uint64_t>(input_bytes_)});
      break;
    case Path::scalar_4d:
      fast_pad_detail::pad_4d_scalar(source, destination, padded_shape_, dst_slices_);
      break;
  }
}

}  // namespace GraphEngine
