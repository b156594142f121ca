// The bulk moves under the data-movement kernels: plane transposes and runs, on each
// instruction set the processor has, with and without streaming stores, at unaligned
// addresses and ragged sizes; bytes outside the destination stay as they were.
#include "alg/data_moves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using wesk::cpu::moves::Isa;

// Every set up to the widest the processor runs under the cap.
std::vector<Isa> isas() {
  std::vector<Isa> list;
  for (Isa isa : {Isa::kSse2, Isa::kAvx, Isa::kAvx512})
    if (static_cast<int>(isa) <= static_cast<int>(wesk::cpu::moves::usable_isa())) list.push_back(isa);
  return list;
}

struct PlaneCase {
  std::int64_t p_count, q_count;
  std::int64_t in_gap, out_gap;  // elements between rows beyond the plane
  std::int64_t out_offset;       // elements: 1 leaves the output unaligned
};

const PlaneCase kPlanes[] = {
    {1, 1, 0, 0, 0},    {3, 5, 0, 0, 1},    {8, 8, 0, 0, 0},     {9, 17, 2, 3, 1},  {64, 64, 0, 0, 0},
    {65, 130, 1, 5, 3}, {2, 3000, 0, 1, 1}, {3000, 2, 4, 0, 0},  {33, 95, 7, 2, 5},
    // Around the 512-bit blocks (4 x 16 words, 2 x 8 doubles) and the AVX columns after
    // the last whole one: p short of a block, q of 8 to 15 and past a block.
    {4, 16, 0, 0, 0},   {3, 16, 0, 0, 0},   {5, 12, 0, 0, 1},    {6, 33, 1, 1, 0},  {7, 31, 0, 0, 2},
    {1, 300, 0, 0, 1},  {300, 1, 0, 0, 1},  {17, 15, 3, 0, 0},
};

// Planes around the sizes where the way changes: at most 4 MiB (words straight into the
// output) and just over (through tiles), and 16 MiB and more (streamed, in wide tiles
// where AVX-512 is run), ragged and at an unaligned output.
const PlaneCase kLargePlanes[] = {
    {1024, 1024, 0, 0, 0},  // 4 MiB of words, 8 MiB of doubles
    {1024, 1025, 0, 0, 1},  // 4 MiB and a row
    {512, 1024, 0, 0, 0},   // 4 MiB of doubles
    {2048, 2048, 0, 0, 0},  // 16 MiB of words
    {2051, 2049, 3, 1, 1},
    {64, 65600, 0, 0, 0},   // few long output rows (channels first from channels last)
    {256, 16400, 0, 0, 0},  // output rows of 1 KiB of words, the shortest the wide tiles take
    {255, 16460, 1, 0, 1},
};

// Words whose bits read as float (double) NaNs with payloads, quiet and signalling, and
// infinities and denormals between: a move through vector registers keeps them all.
template <typename E>
E pattern(size_t i) {
  if constexpr (sizeof(E) == 4) {
    const std::uint32_t kinds[] = {0x7F800001u, 0xFFC00000u, 0x7FBFFFFFu, 0x7F800000u, 0x00000001u, 0x80000000u};
    return static_cast<E>(kinds[i % 6] ^ static_cast<std::uint32_t>((i / 6) & 0x3FFFFF));
  } else {
    const std::uint64_t kinds[] = {0x7FF0000000000001ull, 0xFFF8000000000000ull, 0x7FF7FFFFFFFFFFFFull,
                                   0x7FF0000000000000ull, 0x0000000000000001ull, 0x8000000000000000ull};
    return static_cast<E>(kinds[i % 6] ^ static_cast<std::uint64_t>((i / 6) & 0x7FFFFFFFFFFFull));
  }
}

template <typename E>
E mixed(size_t i) {
  return static_cast<E>(0x9E3779B97F4A7C15ull * (i + 1));
}

template <typename E, size_t N>
void check_planes(Isa isa, bool stream, const PlaneCase (&cases)[N], E (*fill)(size_t) = mixed<E>) {
  for (const PlaneCase& c : cases) {
    const std::int64_t in_q = c.p_count + c.in_gap;
    const std::int64_t out_p = c.q_count + c.out_gap;
    std::vector<E> in(static_cast<size_t>(in_q * c.q_count));
    for (size_t i = 0; i < in.size(); ++i) in[i] = fill(i);
    const size_t out_size = static_cast<size_t>(c.out_offset + out_p * c.p_count + 8);
    const E guard = static_cast<E>(0xA5A5A5A5A5A5A5A5ull);
    std::vector<E> out(out_size, guard), expected(out_size, guard);
    for (std::int64_t p = 0; p < c.p_count; ++p)
      for (std::int64_t q = 0; q < c.q_count; ++q)
        expected[static_cast<size_t>(c.out_offset + p * out_p + q)] = in[static_cast<size_t>(q * in_q + p)];
    wesk::cpu::moves::Plane plane{in.data(), in_q, out.data() + c.out_offset, out_p, c.p_count, c.q_count};
    wesk::cpu::moves::transpose(plane, sizeof(E), stream, isa);
    if (stream) wesk::cpu::moves::stream_fence();
    EXPECT_EQ(out, expected) << wesk::cpu::moves::isa_name(isa) << (stream ? " streamed" : "") << ", " << sizeof(E)
                             << "-byte elements, " << c.p_count << " x " << c.q_count << " at +" << c.out_offset;
  }
}

}  // namespace

TEST(DataMoves, TransposeAgreesWithAPlainLoopOnEveryPath) {
  for (Isa isa : isas())
    for (bool stream : {false, true}) {
      check_planes<std::uint32_t>(isa, stream, kPlanes);
      check_planes<std::uint64_t>(isa, stream, kPlanes);
      check_planes<std::uint32_t>(isa, stream, kPlanes, pattern<std::uint32_t>);
      check_planes<std::uint64_t>(isa, stream, kPlanes, pattern<std::uint64_t>);
    }
}

TEST(DataMoves, TransposeOfLargePlanesOnEitherSideOfEachThreshold) {
  for (Isa isa : isas())
    for (bool stream : {false, true}) {
      check_planes<std::uint32_t>(isa, stream, kLargePlanes, pattern<std::uint32_t>);
      check_planes<std::uint64_t>(isa, stream, kLargePlanes);
    }
}

TEST(DataMoves, CopyAtEveryAlignmentAndLength) {
  std::vector<std::uint8_t> src(400);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (Isa isa : isas())
    for (bool stream : {false, true})
      for (size_t offset = 0; offset < 40; offset += 3)
        for (size_t bytes = 0; bytes <= 300; bytes += (bytes < 70 ? 1 : 23)) {
          std::vector<std::uint8_t> out(offset + bytes + 40, 0x5A), expected = out;
          std::memcpy(expected.data() + offset, src.data() + 5, bytes);
          wesk::cpu::moves::copy(out.data() + offset, src.data() + 5, bytes, stream, isa);
          if (stream) wesk::cpu::moves::stream_fence();
          ASSERT_EQ(out, expected) << wesk::cpu::moves::isa_name(isa) << (stream ? " streamed" : "") << ", " << bytes
                                   << " bytes at +" << offset;
        }
}

namespace {

// Rows of a gather from a source exactly as long as the elements it picks reach (a
// sanitizer build sees any read past either end), against a plain loop.
template <typename E>
void check_gathers(Isa isa, bool stream) {
  for (std::int64_t step : {1, 2, 3, -1, -2})
    for (std::int64_t rows : {1, 3})
      for (std::int64_t count = 1; count <= 21; ++count) {
        const std::int64_t row_step = rows == 1 ? 0 : (step > 0 ? 1 : -1) * (count * (step > 0 ? step : -step) + 5);
        std::int64_t lo = 0, hi = 0;
        for (std::int64_t corner : {std::int64_t{0}, (count - 1) * step, (rows - 1) * row_step,
                                    (rows - 1) * row_step + (count - 1) * step}) {
          lo = std::min(lo, corner);
          hi = std::max(hi, corner);
        }
        std::vector<E> source(static_cast<size_t>(hi - lo + 1));
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<E>(0x9E3779B97F4A7C15ull * (i + 3));
        const E* src = source.data() - lo;
        std::vector<E> out(static_cast<size_t>(rows * count), 0), expected(out.size());
        for (std::int64_t r = 0; r < rows; ++r)
          for (std::int64_t e = 0; e < count; ++e)
            expected[static_cast<size_t>(r * count + e)] = src[r * row_step + e * step];
        wesk::cpu::moves::GatherRows g{out.data(), src, source.data() + source.size(), rows, row_step, count, step};
        wesk::cpu::moves::gather(g, sizeof(E), stream, isa);
        if (stream) wesk::cpu::moves::stream_fence();
        ASSERT_EQ(out, expected) << wesk::cpu::moves::isa_name(isa) << ", " << sizeof(E) << "-byte elements, step "
                                 << step << ", " << rows << " rows of " << count;
      }
}

}  // namespace

TEST(DataMoves, GatherReadsNothingButItsRowsAndMatchesAPlainLoop) {
  for (Isa isa : isas())
    for (bool stream : {false, true}) {
      check_gathers<std::uint32_t>(isa, stream);
      check_gathers<std::uint64_t>(isa, stream);
    }
}
