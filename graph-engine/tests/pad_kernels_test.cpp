// fastPad and AlignUnalignDynamic against a naive reference, on every path the machine
// can take, with sources and destinations that end at an inaccessible page.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph-engine/kernel_runners/utils/AlignUnalignDynamic.hpp"
#include "graph-engine/kernel_runners/utils/FastPad.hpp"
#include "graph-engine/settings.hpp"
#include "guarded_bytes.hpp"
#include "platform/os/cpu_features.h"
#include "test_util.hpp"

namespace {

using GraphEngine::AlignUnalignDynamic;
using GraphEngine::CpuFlags;
using GraphEngine::PadShape;
using GraphEngine::PadSlices;
using GraphEngine::align_unalign_detail::Kernel;
using GraphEngine::align_unalign_detail::VectorStats;
using GraphEngine::fast_pad_detail::Vec512Form;
using graph_engine_test::error_text;
using graph_engine_test::GuardedBytes;
using graph_engine_test::located;
using platform::os::CpuCap;
using platform::os::ScopedCpuCap;
using Bytes = std::vector<std::uint8_t>;
using Path = AlignUnalignDynamic::Path;
using Form = AlignUnalignDynamic::VectorForm;

// Compares the padding kernels byte for byte with a slow reference that walks the padded shape.
// Layouts are drawn from a seeded generator or fixed around the kernels' block sizes; the source
// is filled with non-zero bytes, the destination with a marker, and the same case is run under the
// available CPU caps and in the kernels' plain forms. fastPad must give the whole reference, while
// the vector path of AlignUnalignDynamic is held to vector_expectation, which leaves bytes outside
// the outer slices untouched. Buffers end at guard pages, so an access past the end faults, and
// the fault handler prints the current case.
constexpr const char* kChecksSource = "kernel_runners/utils/FastPad.cpp";
// Preset in destinations: neither 0 nor 0xFF, so a byte that should have been cleared but was
// never written stands out.
constexpr std::uint8_t kCanary = 0xA5;

// Byte size of the padded shape. Each extent is widened before multiplying, so the product is
// formed in 64 bits; extents are taken to be positive.
std::uint64_t product(const PadShape& shape) {
  std::uint64_t n = 1;
  for (const auto e : shape) n *= static_cast<std::uint64_t>(e);
  return n;
}

// The source is packed: it holds just the bytes inside the slices. One empty slice makes the size
// 0, and first > second would wrap to a huge number, so it is for valid layouts only.
std::uint64_t source_size(const PadSlices& slices) {
  std::uint64_t n = 1;
  for (const auto& [first, second] : slices) n *= static_cast<std::uint64_t>(second - first);
  return n;
}

// Walks the padded shape in row-major order: inside the slices the next source byte,
// elsewhere 0.
Bytes reference_pad(const Bytes& source, const PadShape& shape, const PadSlices& slices) {
  const size_t rank = shape.size();
  Bytes out(product(shape), 0);
  std::vector<std::int64_t> index(rank, 0);
  size_t next = 0;
  for (auto& byte : out) {
    bool inside = true;
    for (size_t d = 0; d < rank; ++d) inside = inside && index[d] >= slices[d].first && index[d] < slices[d].second;
    // at() throws when the slices ask for more bytes than the source has; the check after the loop
    // catches the opposite, source bytes left over.
    if (inside) byte = source.at(next++);
    // Counts like an odometer: the last index goes up by one, and an index that reaches its extent
    // returns to 0 and carries to the left. For shape {2, 3}, {0, 2} is followed by {1, 0}.
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  EXPECT_EQ(next, source.size());
  return out;
}

// What the vector path of AlignUnalignDynamic leaves: every pixel inside the slices of
// the outer dimensions as the reference has it (data and zero padding), every other
// byte as it was.
Bytes vector_expectation(const Bytes& reference, const PadShape& shape, const PadSlices& slices, std::uint8_t before) {
  // Starts from the destination's earlier content, so rows and columns outside the slices are
  // expected unchanged rather than zero.
  Bytes out(reference.size(), before);
  // Reads four dimensions, so callers pass 4-D layouts only; shape[3] is the padded size of a
  // pixel.
  const std::int64_t pixel = shape[3];
  for (std::int64_t n = slices[0].first; n < slices[0].second; ++n) {
    for (std::int64_t h = slices[1].first; h < slices[1].second; ++h) {
      for (std::int64_t w = slices[2].first; w < slices[2].second; ++w) {
        // Byte offset of the pixel. In shape {1, 2, 4, 8}, the pixel n = 0, h = 1, w = 2 is at ((0
        // * 2 + 1) * 4 + 2) * 8 = 48.
        const std::int64_t at = ((n * shape[1] + h) * shape[2] + w) * pixel;
        std::copy(reference.begin() + at, reference.begin() + at + pixel, out.begin() + at);
      }
    }
  }
  return out;
}

// Slices are printed half-open, [first,second), as the kernels read them. The text goes into the
// failure traces and the fault report.
std::string describe(const PadShape& shape, const PadSlices& slices) {
  std::ostringstream text;
  text << "shape [";
  for (size_t d = 0; d < shape.size(); ++d) text << (d ? ", " : "") << shape[d];
  text << "] slices";
  for (const auto& [first, second] : slices) text << " [" << first << "," << second << ")";
  return text.str();
}

Bytes bytes_of(const GuardedBytes& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

// "" when equal, else where and how the bytes first differ.
std::string difference(const Bytes& actual, const Bytes& expected) {
  if (actual.size() != expected.size()) return "sizes differ";
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      std::ostringstream text;
      // Converted to int, because a uint8_t would be streamed as a character.
      text << "byte " << i << ": " << int{actual[i]} << ", expected " << int{expected[i]};
      return text.str();
    }
  }
  return "";
}

// A source of `n` bytes, none of them 0, so that a data byte never passes for padding.
void fill_source(const GuardedBytes& source, std::mt19937_64& rng) {
  // The distribution is over int because the standard does not allow it for 8-bit types; the
  // result fits a byte.
  std::uniform_int_distribution<int> byte(1, 255);
  for (size_t i = 0; i < source.size(); ++i) source.data()[i] = static_cast<std::uint8_t>(byte(rng));
}

// The processor's flags with every AVX-512 extension claimed: the AVX-512 kernels then
// run in their plain form, the others as the processor allows.
CpuFlags with_avx512_claimed(CpuFlags flags) {
  flags.avx2 = flags.avx2 || flags.avx;  // fastPad has no AVX2 code of its own
  // The claim is made whatever the processor can do, so these flags must go together with
  // Vec512Form::plain; the native form would execute instructions that may not exist.
  flags.avx512f = flags.avx512bw = flags.avx512vl = flags.avx512vbmi = flags.avx512vbmi2 = true;
  return flags;
}

// Seed of the random cases. Base 0 lets the environment variable be decimal, 0x-prefixed
// hexadecimal or octal, and without it the seed is constant, so ordinary runs repeat the same
// cases.
std::uint64_t test_seed() {
  if (const char* text = std::getenv("GE_PAD_TEST_SEED")) return std::strtoull(text, nullptr, 0);
  return 20240611;
}

// ---------------------------------------------------------------------------------------
// Random layouts around the kernels' steps and thresholds.

struct PadCase {
  PadShape shape;
  // One half-open range for each dimension of the shape, outermost first; the last one selects the
  // data bytes within a pixel.
  PadSlices slices;
};

// When data is 0, padded is ignored and both sizes are drawn at random, so {0, 0} stands for one
// batch of arbitrary layouts.
struct PixelLayout {
  int data;    // source bytes of a pixel; 0: random
  int padded;  // padded bytes of a pixel
};

// Both ends are included, so pick(rng, 0, 9) can index a table of ten.
int pick(std::mt19937_64& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool chance(std::mt19937_64& rng, int percent) { return pick(rng, 0, 99) < percent; }

// Whole, from 0 to inside, inside (first > 0) or, when allowed, empty.
std::pair<std::int32_t, std::int32_t> random_slice(std::mt19937_64& rng, int extent, bool may_be_empty) {
  // One draw selects the kind: 0 to 54 whole, 55 to 59 empty, 60 to 74 a prefix, 75 to 99 anywhere
  // inside. When empty slices are not allowed, 55 to 59 fall through to the prefix.
  const int r = pick(rng, 0, 99);
  if (r < 55) return {0, extent};
  if (may_be_empty && r < 60) {
    // May equal the extent, so an empty slice at the very end is drawn too.
    const int at = pick(rng, 0, extent);
    return {at, at};
  }
  if (r < 75) return {0, pick(rng, 1, extent)};
  // Stays below the extent, which leaves room for a second bound of at least first + 1.
  const int first = pick(rng, 0, extent - 1);
  return {first, pick(rng, first + 1, extent)};
}

// Draws follow the order of the statements, so a seed reproduces the sequence of cases; adding or
// moving a draw changes this case and those after it. The standard leaves the distribution's
// algorithm open, so another library may give other cases for the same seed.
PadCase random_case(std::mt19937_64& rng, PixelLayout layout) {
  int data = layout.data;
  int padded = layout.padded;
  if (data == 0) {
    data = pick(rng, 1, 16);
    // Never below data, so the pixel fits, and never below 2.
    padded = pick(rng, std::max(data, 2), 64);
  }
  // Done after padded is chosen, so the padded pixel keeps its size while the source becomes
  // empty.
  if (chance(rng, 3)) data = 0;  // an empty pixel slice
  // Row widths around 12, 16, 32, 48 and 64 source bytes and larger ones, with tails.
  static const int kRowBytes[] = {12, 16, 24, 32, 48, 64, 96, 128, 192, 300};
  // Turns a row size in bytes into pixels, with a little jitter. For 3-byte pixels and a row of
  // 48, the jitter of -3 to 4 gives 45 / 3 = 15 up to 52 / 3 = 17 pixels. The inner max avoids a
  // division by zero for empty pixels, the outer one keeps at least one column.
  int width = chance(rng, 20) ? pick(rng, 1, 40)
                              : std::max(1, (kRowBytes[pick(rng, 0, 9)] + pick(rng, -3, 4)) / std::max(data, 1));
  const bool five = chance(rng, 20);
  int lead = five ? pick(rng, 1, 3) : 1;
  int images = chance(rng, 60) ? 1 : pick(rng, 2, 3);
  int rows = pick(rng, 1, 4);
  // Keeps the padded tensor within 65536 bytes, so that many cases stay quick. The outer
  // dimensions shrink first and the width last, which preserves the row lengths as far as
  // possible; the product is taken in 64 bits.
  while (std::int64_t{lead} * images * rows * width * padded > (1 << 16)) {
    if (lead > 1) {
      --lead;
    } else if (images > 1) {
      --images;
    } else if (rows > 1) {
      --rows;
    } else {
      // Reached with the other extents at 1, so this width meets the limit and ends the loop.
      width = (1 << 16) / padded;
    }
  }

  PadCase c;
  if (five) {
    c.shape.push_back(lead);
    c.slices.push_back(random_slice(rng, lead, true));
  }
  c.shape.insert(c.shape.end(), {images, rows, width, padded});
  c.slices.push_back(random_slice(rng, images, true));
  c.slices.push_back(random_slice(rng, rows, true));
  c.slices.push_back(random_slice(rng, width, true));
  // The data mostly starts at byte 0 of the pixel. Otherwise it is shifted by at most padded -
  // data, so the slice never runs past the pixel.
  const int pixel_first = data == padded || chance(rng, 85) ? 0 : pick(rng, 0, padded - data);
  c.slices.push_back({pixel_first, pixel_first + data});
  return c;
}

// While in scope, a fault (a read or write into a guard page) first prints the case at
// hand, then goes to the handler that was there before (the sanitizer's, or the default).
class FaultNamesTheCase {
 public:
  // Installs the handler for both signals, as a bad memory access may be reported as either. Only
  // one object may exist at a time: the saved handlers are static, and a nested object would save
  // on_fault itself as the previous one.
  FaultNamesTheCase() {
    struct sigaction action {};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_);
    sigaction(SIGBUS, &action, &previous_bus_);
  }
  ~FaultNamesTheCase() {
    sigaction(SIGSEGV, &previous_, nullptr);
    sigaction(SIGBUS, &previous_bus_, nullptr);
    // An empty text keeps a later report from naming a case that is over.
    current_[0] = 0;
  }
  FaultNamesTheCase(const FaultNamesTheCase&) = delete;
  FaultNamesTheCase& operator=(const FaultNamesTheCase&) = delete;

  // Formats the text ahead of the risky call, so that the handler need not allocate or format.
  // Text beyond the 512-byte buffer is cut off.
  static void set(const std::string& text) { std::snprintf(current_, sizeof(current_), "%s\n", text.c_str()); }

 private:
  // Runs in signal context, so it keeps to write, strlen and sigaction; stdio or gtest calls could
  // deadlock or corrupt state there.
  static void on_fault(int signal) {
    const char head[] = "fault in ";
    (void)!write(2, head, sizeof(head) - 1);
    (void)!write(2, current_, std::strlen(current_));
    // Returning runs the faulting instruction again, now under the previous handler.
    sigaction(signal, signal == SIGSEGV ? &previous_ : &previous_bus_, nullptr);
  }
  // Static because a plain signal handler receives only the signal number and has no object to
  // look the text up in.
  static inline char current_[512] = {};
  static inline struct sigaction previous_ {};
  static inline struct sigaction previous_bus_ {};
};

// Runs `check` on `count` random cases of each layout; a failure (or a fault) names the
// seed, the case and its layout.
void for_random_cases(const std::vector<PixelLayout>& layouts, int count,
                      const std::function<void(const PadCase&, std::mt19937_64&)>& check) {
  const std::uint64_t seed = test_seed();
  // One generator serves the layouts as well as the source bytes drawn inside `check`. Case 50
  // therefore depends on the 50 before it, and replaying it means running from the start with the
  // same seed.
  std::mt19937_64 rng(seed);
  FaultNamesTheCase fault_report;
  int index = 0;
  for (const PixelLayout& layout : layouts) {
    // The index counts on across layouts, so the number in a message is unique within the run.
    for (int i = 0; i < count; ++i, ++index) {
      const PadCase c = random_case(rng, layout);
      const std::string name = "seed " + std::to_string(seed) + " (GE_PAD_TEST_SEED), case " +
                               std::to_string(index) + ": " + describe(c.shape, c.slices);
      // Needed besides the trace below: gtest prints the trace for a failed expectation, but not
      // when the process dies of a fault.
      FaultNamesTheCase::set(name);
      SCOPED_TRACE(name);
      check(c, rng);
      // Stops at the first bad case, because one faulty kernel would otherwise fill the log with
      // hundreds of similar ones.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

void report_avx512_skip() {
  // Initialized once per process, so the notice appears a single time however many tests ask for
  // it.
  static const bool reported = [] {
    if (!GraphEngine::fast_pad_detail::avx512_kernel_flags(GraphEngine::cpu_flags())) {
      std::printf("skipped: the AVX-512 intrinsics (the processor lacks AVX-512 F, BW, VBMI or VBMI2); their plain "
                  "form ran instead\n");
    }
    return true;
  }();
  (void)reported;
}

// ---------------------------------------------------------------------------------------
// fastPad

// fastPad under every cap the processor has, then with the AVX-512 kernels in their
// plain form; each must give the reference.
void check_fast_pad(const PadShape& shape, const PadSlices& slices, const GuardedBytes& source,
                    const Bytes& expected) {
  // Exactly as large as the padded shape, so that a write past the last pixel meets the guard
  // page.
  GuardedBytes destination(product(shape));
  for (const CpuCap cap : platform::os::available_cpu_caps()) {
    ScopedCpuCap scoped(cap);
    // Refilled before each run; otherwise the correct bytes of the previous cap would hide a
    // kernel that writes too little.
    destination.fill(kCanary);
    GraphEngine::fastPad(source.data(), destination.data(), shape, slices);
    EXPECT_EQ(difference(bytes_of(destination), expected), "") << "cap " << platform::os::cpu_cap_name(cap);
  }
  destination.fill(kCanary);
  GraphEngine::fast_pad_detail::fastPad_with(source.data(), destination.data(), shape, slices,
                                             with_avx512_claimed(GraphEngine::cpu_flags()), Vec512Form::plain);
  EXPECT_EQ(difference(bytes_of(destination), expected), "") << "AVX-512 kernels in their plain form";
}

TEST(FastPadTest, RandomLayoutsMatchTheReferenceOnEveryPath) {
  report_avx512_skip();
  // The first five cover the named kernels' pixel sizes, {1, 1} needs no pixel padding, and {0, 0}
  // is listed twice for more random layouts. Eight layouts of 80 cases make 640.
  const std::vector<PixelLayout> layouts = {{1, 4}, {2, 4}, {3, 4}, {2, 8}, {3, 8}, {1, 1}, {0, 0}, {0, 0}};
  for_random_cases(layouts, 80, [](const PadCase& c, std::mt19937_64& rng) {
    GuardedBytes source(source_size(c.slices));
    fill_source(source, rng);
    check_fast_pad(c.shape, c.slices, source, reference_pad(bytes_of(source), c.shape, c.slices));
  });
}

// The kernels' own thresholds, batch one, full column and pixel slices from 0: widths
// around each step (16, 8, 4, 16 and 16 pixels) and the hand-over of 3 -> 4 rows of 32
// pixels and more.
TEST(FastPadTest, KernelRowWidthsAroundTheirSteps) {
  std::mt19937_64 rng(test_seed());
  const PixelLayout layouts[] = {{1, 4}, {2, 4}, {3, 4}, {2, 8}};
  for (const PixelLayout& layout : layouts) {
    for (int width = 1; width <= 100; ++width) {
      for (const int rows : {1, 3}) {
        // One padding row is always added, and a padding column for every third width. Width 30
        // sits in 31 columns, so its destination rows are not contiguous, while width 31 fills its
        // rows.
        const PadShape shape{1, rows + 1, width + (width % 3 == 0 ? 1 : 0), layout.padded};
        const PadSlices slices{{0, 1}, {0, rows}, {0, width}, {0, layout.data}};
        SCOPED_TRACE(describe(shape, slices));
        GuardedBytes source(source_size(slices));
        fill_source(source, rng);
        check_fast_pad(shape, slices, source, reference_pad(bytes_of(source), shape, slices));
        // Ends at the first failing width, which is then the smallest one for that layout.
        if (HasFailure()) return;
      }
    }
  }
}

TEST(FastPadTest, ThreeByteSourceTriplesGetAZeroFourthByte) {
  const PadShape shape{1, 2, 16, 4};
  const PadSlices slices{{0, 1}, {0, 2}, {0, 16}, {0, 3}};
  GuardedBytes source(96);
  for (size_t i = 0; i < 96; ++i) source.data()[i] = static_cast<std::uint8_t>(i + 1);
  Bytes expected(128);
  for (size_t p = 0; p < 32; ++p) {
    // Pixel 2, for example, takes the source bytes 7, 8 and 9 and then a 0.
    for (size_t j = 0; j < 3; ++j) expected[4 * p + j] = static_cast<std::uint8_t>(3 * p + j + 1);
    expected[4 * p + 3] = 0;
  }
  // Checks the reference itself against bytes worked out by hand, since the random tests rely on
  // it.
  EXPECT_EQ(expected, reference_pad(bytes_of(source), shape, slices));
  check_fast_pad(shape, slices, source, expected);
}

TEST(FastPadTest, WholeShapeSlicesCopyTheSource) {
  for (const PadShape& shape : {PadShape{1, 3, 5, 4}, PadShape{2, 3, 5, 3}, PadShape{2, 1, 3, 2, 4}}) {
    PadSlices slices;
    // With every slice whole, the padded layout equals the packed one, so the source is its own
    // expected result.
    for (const auto e : shape) slices.push_back({0, e});
    SCOPED_TRACE(describe(shape, slices));
    GuardedBytes source(product(shape));
    std::mt19937_64 rng(7);
    fill_source(source, rng);
    check_fast_pad(shape, slices, source, bytes_of(source));
  }
}

TEST(FastPadTest, BatchOfTwoClearsPixelTailsAndTheLastRow) {
  const PadShape shape{2, 4, 4, 8};
  const PadSlices slices{{0, 2}, {0, 3}, {0, 4}, {0, 6}};
  GuardedBytes source(2 * 3 * 4 * 6);
  // The values run from 1 to 250 and repeat, so no source byte is 0 and can be mistaken for a
  // cleared one.
  for (size_t i = 0; i < source.size(); ++i) source.data()[i] = static_cast<std::uint8_t>(i % 250 + 1);
  GuardedBytes destination(product(shape));
  destination.fill(0xFF);
  GraphEngine::fastPad(source.data(), destination.data(), shape, slices);
  // The loops visit the destination in the order in which the source is packed, so one running
  // index suffices.
  size_t next = 0;
  for (size_t n = 0; n < 2; ++n) {
    for (size_t h = 0; h < 4; ++h) {
      for (size_t w = 0; w < 4; ++w) {
        for (size_t b = 0; b < 8; ++b) {
          const std::uint8_t byte = destination.data()[((n * 4 + h) * 4 + w) * 8 + b];
          // Row 3 lies outside the row slice {0, 3}, and bytes 6 and 7 lie outside the pixel slice
          // {0, 6}.
          if (h == 3 || b >= 6) {
            EXPECT_EQ(byte, 0) << n << " " << h << " " << w << " " << b;
          } else {
            EXPECT_EQ(byte, source.data()[next++]);
          }
        }
      }
    }
  }
}

// An empty slice leaves no source: fastPad makes the destination all zero, on the
// general path and in a single image of dense rows (whose first rows the copy would
// overwrite, were anything copied). AlignUnalignDynamic does so on its clearing paths;
// its vector path has no pixel to write and leaves every byte.
TEST(FastPadTest, EmptySlicesClearEverything) {
  struct Empty {
    PadShape shape;
    PadSlices slices;
  };
  // The first case has an empty row slice in a batch of two; the second an empty batch slice with
  // pixels that need no padding.
  const Empty cases[] = {{{2, 3, 4, 4}, {{0, 2}, {1, 1}, {0, 4}, {0, 3}}},
                         {{1, 3, 4, 4}, {{0, 0}, {0, 2}, {0, 4}, {0, 4}}}};
  for (const Empty& c : cases) {
    SCOPED_TRACE(describe(c.shape, c.slices));
    GuardedBytes source(0);
    GuardedBytes destination(product(c.shape));
    destination.fill(0xFF);
    GraphEngine::fastPad(source.data(), destination.data(), c.shape, c.slices);
    EXPECT_EQ(bytes_of(destination), Bytes(product(c.shape), 0));
    const AlignUnalignDynamic pad(c.shape, c.slices);
    const Path path = pad.path(GraphEngine::cpu_flags());
    destination.fill(0xFF);
    pad.run(source.data(), destination.data());
    // Which path is taken depends on the processor, so the expected fill is chosen from the path
    // reported and not fixed in the table.
    const bool vector = path == Path::avx512 || path == Path::avx2;
    EXPECT_EQ(bytes_of(destination), Bytes(product(c.shape), vector ? 0xFF : 0));
  }
}

// The 3-byte kernels load 16 (or 64) bytes for 12 (or 48): at the source's end, where
// the page behind is inaccessible, they must load only what they use.
TEST(FastPadTest, ThreeByteKernelsReadNothingPastTheSource) {
  for (const int width : {4, 8, 32, 48, 64, 68, 96}) {
    const PadShape shape{1, 2, width, 4};
    const PadSlices slices{{0, 1}, {0, 2}, {0, width}, {0, 3}};
    SCOPED_TRACE(describe(shape, slices));
    GuardedBytes source(source_size(slices));
    std::mt19937_64 rng(static_cast<std::uint64_t>(width));
    fill_source(source, rng);
    const Bytes expected = reference_pad(bytes_of(source), shape, slices);
    GuardedBytes destination(product(shape));
    const CpuFlags flags = GraphEngine::cpu_flags();
    // After the pointers come the destination size, the bytes per image, the bytes per row, and
    // then the four slices flattened into pairs of first and second.
    GraphEngine::fastPad_3to4_avx(source.data(), destination.data(), destination.size(), 2 * width * 4, width * 4, 0,
                                  1, 0, 2, 0, width, 0, 3);
    EXPECT_EQ(difference(bytes_of(destination), expected), "") << "3to4, processor flags";
    destination.fill(kCanary);
    // Claimed AVX-512 flags make the 3to4 kernel pass its work to the 64-byte version, whose plain
    // form runs on any processor.
    GraphEngine::fast_pad_detail::fastPad_3to4_avx_with(with_avx512_claimed(flags), Vec512Form::plain,
                                                        source.data(), destination.data(), destination.size(),
                                                        2 * width * 4, width * 4, 0, 1, 0, 2, 0, width, 0, 3);
    EXPECT_EQ(difference(bytes_of(destination), expected), "") << "3to4 handing over to the plain form";
    destination.fill(0);  // this kernel never clears
    // Takes the row width in pixels at the place where the calls above pass the destination size.
    GraphEngine::fast_pad_detail::fastPad_3to4_avx512_with(flags, Vec512Form::plain, source.data(),
                                                           destination.data(), width, 2 * width * 4, width * 4, 0, 1,
                                                           0, 2, 0, width, 0, 3);
    EXPECT_EQ(difference(bytes_of(destination), expected), "") << "3to4_avx512, plain form";
  }
}

// Each kernel called by itself, with a column offset and padding rows: it clears the
// rest and writes the padding bytes of every pixel.
struct NamedKernel {
  const char* name;
  void (*kernel)(GE_FAST_PAD_KERNEL_PARAMS);
  int data, padded;
  // Whether the kernel zeroes bytes outside its slices. One that does not relies on its caller to
  // have cleared the destination.
  bool clears;
};

const NamedKernel kKernels[] = {{"fastPad_1to4_avx", GraphEngine::fastPad_1to4_avx, 1, 4, true},
                                {"fastPad_2to4_avx", GraphEngine::fastPad_2to4_avx, 2, 4, true},
                                {"fastPad_3to4_avx", GraphEngine::fastPad_3to4_avx, 3, 4, true},
                                {"fastPad_3to4_avx512", GraphEngine::fastPad_3to4_avx512, 3, 4, false},
                                {"fastPad_2to8_avx", GraphEngine::fastPad_2to8_avx, 2, 8, true}};

TEST(FastPadTest, KernelsCalledDirectlyClearAroundTheirRows) {
  for (const NamedKernel& k : kKernels) {
    // A kernel that does not clear would leave the marker in the padding rows and could not match
    // the reference.
    if (!k.clears) continue;
    const PadShape shape{1, 5, 40, k.padded};
    // Rows 1 to 3 and columns 0 to 34 carry data, so row 0, row 4 and the last five columns must
    // come out zero.
    const PadSlices slices{{0, 1}, {1, 4}, {0, 35}, {0, k.data}};
    SCOPED_TRACE(k.name);
    GuardedBytes source(source_size(slices));
    std::mt19937_64 rng(3);
    fill_source(source, rng);
    GuardedBytes destination(product(shape));
    for (const CpuCap cap : platform::os::available_cpu_caps()) {
      ScopedCpuCap scoped(cap);
      destination.fill(kCanary);
      // With a single image, the bytes per image equal the whole destination size, so the same
      // number is passed twice.
      k.kernel(source.data(), destination.data(), destination.size(), static_cast<std::int32_t>(destination.size()),
               40 * k.padded, 0, 1, 1, 4, 0, 35, 0, k.data);
      EXPECT_EQ(difference(bytes_of(destination), reference_pad(bytes_of(source), shape, slices)), "")
          << "cap " << platform::os::cpu_cap_name(cap);
    }
  }
}

struct BadLayout {
  const char* what;
  PadShape shape;
  PadSlices slices;
  bool overflow;  // std::overflow_error, else std::invalid_argument
  // The text without its source location; `located` is given the file and this message separately.
  const char* message;
};

// Apart from "first dimension checked first" the rows aim at one rule at a time. That row breaks
// two, dimension 0 beyond its extent and dimension 1 with first > second, and the error for
// dimension 0 must win. The overflow rows describe 2^100 and 2^66 bytes.
const BadLayout kBadLayouts[] = {
    {"three extents", {1, 2, 3}, {{0, 1}, {0, 2}, {0, 3}}, false, "paddedShape must be 4D or 5D!"},
    {"six extents", {1, 1, 1, 1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, false,
     "paddedShape must be 4D or 5D!"},
    {"three slices", {1, 2, 3, 4}, {{0, 1}, {0, 2}, {0, 3}}, false,
     "paddedShape and dstSlices must have same dimensions!"},
    {"zero extent", {1, 0, 3, 4}, {{0, 1}, {0, 0}, {0, 3}, {0, 4}}, false,
     "Invalid paddedShape: dimension must be positive"},
    {"negative extent", {1, 2, 3, -4}, {{0, 1}, {0, 2}, {0, 3}, {0, 0}}, false,
     "Invalid paddedShape: dimension must be positive"},
    {"negative first", {1, 2, 3, 4}, {{0, 1}, {-1, 2}, {0, 3}, {0, 4}}, false,
     "Invalid dstSlices: negative values not allowed"},
    {"negative second", {1, 2, 3, 4}, {{0, 1}, {0, 2}, {0, -3}, {0, 4}}, false,
     "Invalid dstSlices: negative values not allowed"},
    {"first above second", {1, 4, 3, 4}, {{0, 1}, {3, 2}, {0, 3}, {0, 4}}, false, "Invalid dstSlices: first > second"},
    {"beyond the extent", {1, 2, 3, 4}, {{0, 1}, {0, 2}, {0, 3}, {0, 5}}, false,
     "Invalid dstSlices: exceeds paddedShape"},
    {"first dimension checked first", {1, 4, 3, 4}, {{0, 2}, {3, 2}, {0, 3}, {0, 4}}, false,
     "Invalid dstSlices: exceeds paddedShape"},
    {"five extents of 2^20", {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}},
     true, "Output size overflow"},
    {"batch one beyond 64 bits", {1, 1 << 22, 1 << 22, 1 << 22}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, true,
     "Output size overflow"},
};

// Picks the exception type to catch, since overflow and malformed arguments are reported with
// different classes.
std::string layout_error(bool overflow, const std::function<void()>& call) {
  return overflow ? error_text<std::overflow_error>(call) : error_text<std::invalid_argument>(call);
}

TEST(FastPadTest, BadLayoutsThrowBeforeWritingAndAlignUnalignDynamicRefusesThem) {
  // The buffers are far smaller than the overflowing shapes claim, so these calls can only succeed
  // if the layout is rejected before memory is touched.
  GuardedBytes source(64), destination(64);
  source.fill(1);
  for (const BadLayout& bad : kBadLayouts) {
    SCOPED_TRACE(bad.what);
    destination.fill(kCanary);
    const std::string text = layout_error(bad.overflow, [&] {
      GraphEngine::fastPad(source.data(), destination.data(), bad.shape, bad.slices);
    });
    EXPECT_TRUE(located(text, kChecksSource, bad.message)) << text;
    EXPECT_EQ(bytes_of(destination), Bytes(64, kCanary));
    // The constructor must report the same message from the same source file, which shows that
    // both entry points share one set of checks.
    const std::string constructed =
        layout_error(bad.overflow, [&] { AlignUnalignDynamic pad(bad.shape, bad.slices); });
    EXPECT_TRUE(located(constructed, kChecksSource, bad.message)) << constructed;
  }
}

TEST(FastPadTest, NullPointersAreRefused) {
  Bytes buffer(64, 1);
  const PadShape shape{1, 1, 4, 4};
  const PadSlices slices{{0, 1}, {0, 1}, {0, 4}, {0, 3}};
  // Tries a null source with a good destination, then the reverse.
  for (const bool null_source : {true, false}) {
    const std::string text = error_text<std::invalid_argument>([&] {
      GraphEngine::fastPad(null_source ? nullptr : buffer.data(), null_source ? buffer.data() : nullptr, shape, slices);
    });
    EXPECT_TRUE(located(text, kChecksSource, "Null pointer provided (input or output)")) << text;
  }
}

// Sizes beyond 32 bits are computed in 64 bits on the batch-one path too.
TEST(FastPadTest, SizesAreSixtyFourBit) {
  const auto sizes = GraphEngine::fast_pad_detail::check_pad_layout({1, 65536, 65536, 4},
                                                                    {{0, 1}, {0, 65536}, {1, 65535}, {0, 3}});
  // 65536 * 65536 * 4 = 2^34, which 32 bits would reduce to 0.
  EXPECT_EQ(sizes.output, std::uint64_t{1} << 34);
  // The column slice {1, 65535} holds 65534 columns, and three bytes of each pixel are data.
  EXPECT_EQ(sizes.input, std::uint64_t{65536} * 65534 * 3);
  const auto empty = GraphEngine::fast_pad_detail::check_pad_layout({2, 3, 4, 5}, {{0, 2}, {1, 1}, {0, 4}, {0, 5}});
  // The output counts the whole shape, 2 * 3 * 4 * 5 = 120, even though the empty row slice leaves
  // no input.
  EXPECT_EQ(empty.output, 120u);
  EXPECT_EQ(empty.input, 0u);
}

TEST(FastPadTest, KernelsRefuseOtherSliceLayoutsBeforeWriting) {
  Bytes source(256, 1), destination(256, kCanary);
  for (const NamedKernel& k : kKernels) {
    SCOPED_TRACE(k.name);
    struct Slices {
      int s2_first, s3_first, s3_second;
    };
    // Three layouts break the kernels' precondition in turn: a pixel slice one byte too long,
    // columns that start at 1, and a pixel slice of the right length that starts at byte 1.
    for (const Slices s : {Slices{0, 0, k.data + 1}, Slices{1, 0, k.data}, Slices{0, 1, k.data + 1}}) {
      const std::string text = error_text<std::invalid_argument>([&] {
        k.kernel(source.data(), destination.data(), 256, 256, 64, 0, 1, 0, 4, s.s2_first, 8, s.s3_first, s.s3_second);
      });
      // Matched in full: the kernels put their own name in front and no source location, unlike
      // the layout checks.
      EXPECT_EQ(text, std::string(k.name) + ": Invalid dstSlices configuration");
    }
  }
  // Checked once after all kernels, so a write by any of them shows.
  EXPECT_EQ(destination, Bytes(256, kCanary));
  const std::string text = error_text<std::invalid_argument>([&] {
    GraphEngine::fastPad_2to4_avx(source.data(), destination.data(), 256, 256, 64, 0, 1, 0, 4, 0, 8, 0, 3);
  });
  EXPECT_EQ(text, "fastPad_2to4_avx: Invalid dstSlices configuration");
}

TEST(FastPadTest, Avx512KernelsNativeAgainstTheirPlainForm) {
  const CpuFlags flags = GraphEngine::cpu_flags();
  if (!GraphEngine::fast_pad_detail::avx512_kernel_flags(flags)) {
    GTEST_SKIP() << "skipped: the processor lacks AVX-512 F, BW, VBMI or VBMI2";
  }
  for_random_cases({{3, 4}, {2, 8}}, 100, [&](const PadCase& c, std::mt19937_64& rng) {
    GuardedBytes source(source_size(c.slices));
    fill_source(source, rng);
    GuardedBytes native(product(c.shape)), plain(product(c.shape));
    // Both buffers start with the same marker, so a byte that one form writes and the other skips
    // is a difference.
    native.fill(kCanary);
    plain.fill(kCanary);
    GraphEngine::fast_pad_detail::fastPad_with(source.data(), native.data(), c.shape, c.slices, flags,
                                               Vec512Form::native);
    GraphEngine::fast_pad_detail::fastPad_with(source.data(), plain.data(), c.shape, c.slices, flags,
                                               Vec512Form::plain);
    EXPECT_EQ(difference(bytes_of(native), bytes_of(plain)), "");
    // Agreement between the two forms is not enough, since both could share a mistake; the
    // reference settles it.
    EXPECT_EQ(difference(bytes_of(native), reference_pad(bytes_of(source), c.shape, c.slices)), "");
  });
}

// ---------------------------------------------------------------------------------------
// AlignUnalignDynamic

// `run` under every cap, then each vector form directly. The vector path writes whole
// pixels inside the slices and leaves the rest; the other paths give the reference.
void check_align_unalign(const PadShape& shape, const PadSlices& slices, const GuardedBytes& source,
                         const GuardedBytes& destination) {
  // Built once and used under every cap. The path is chosen from the flags when asked for, not
  // fixed at construction.
  const AlignUnalignDynamic pad(shape, slices);
  const Bytes reference = reference_pad(bytes_of(source), shape, slices);
  // Computed for vector layouts only, because vector_expectation assumes four dimensions.
  const Bytes vector_bytes =
      pad.vector_layout() ? vector_expectation(reference, shape, slices, kCanary) : Bytes{};
  for (const CpuCap cap : platform::os::available_cpu_caps()) {
    ScopedCpuCap scoped(cap);
    const Path path = pad.path(GraphEngine::cpu_flags());
    destination.fill(kCanary);
    pad.run(source.data(), destination.data());
    const bool vector = path == Path::avx512 || path == Path::avx2;
    EXPECT_EQ(difference(bytes_of(destination), vector ? vector_bytes : reference), "")
        << "cap " << platform::os::cpu_cap_name(cap) << ", path " << static_cast<int>(path);
  }
  for (const Form form : {Form::avx512_plain, Form::avx2, Form::avx512}) {
    destination.fill(kCanary);
    VectorStats stats;
    const bool ran = pad.run_vector(form, source.data(), destination.data(), &stats);
    if (!pad.vector_layout()) {
      // For an unsuitable layout run_vector must report false and leave the destination alone, so
      // a caller can still take another path.
      EXPECT_FALSE(ran);
      EXPECT_EQ(bytes_of(destination), Bytes(destination.size(), kCanary)) << "form " << static_cast<int>(form);
      continue;
    }
    // The plain form needs no special instructions, so for a vector layout it has no excuse not to
    // run; the other two may be refused by the processor.
    if (form == Form::avx512_plain) {
      EXPECT_TRUE(ran);
    }
    if (!ran) continue;  // the processor lacks it: reported by report_avx512_skip
    EXPECT_EQ(difference(bytes_of(destination), vector_bytes), "") << "form " << static_cast<int>(form);
    // Streaming stores require an aligned address, so no block may be streamed to one that is not.
    EXPECT_EQ(stats.misaligned_streams, 0u);
  }
}

TEST(AlignUnalignDynamicTest, RandomLayoutsMatchTheReferenceOnEveryPath) {
  report_avx512_skip();
  // Covers the dedicated 3- and 6-byte kernels, the widening ones, generic sizes, equal sizes (7,
  // 7) and random pairs: 13 layouts of 60 cases, 780 in all.
  const std::vector<PixelLayout> layouts = {{3, 4}, {3, 8}, {3, 16}, {6, 8}, {1, 2}, {2, 4}, {4, 8},
                                            {1, 4}, {5, 12}, {7, 7}, {0, 0}, {0, 0}, {0, 0}};
  for_random_cases(layouts, 60, [](const PadCase& c, std::mt19937_64& rng) {
    GuardedBytes source(source_size(c.slices));
    fill_source(source, rng);
    GuardedBytes destination(product(c.shape));
    check_align_unalign(c.shape, c.slices, source, destination);
  });
}

// Whole tensors of rows under and around one block (64 source bytes), for each kernel.
TEST(AlignUnalignDynamicTest, WholeTensorsAroundOneBlock) {
  std::mt19937_64 rng(test_seed());
  // The block differs by layout, since 64 padded bytes hold 16 pixels of {3, 4}, five of {5, 12}
  // and a single one of {13, 64}. Widths from 1 to 70 therefore give rows without a full block as
  // well as several blocks with a tail.
  const PixelLayout layouts[] = {{3, 4}, {3, 8}, {3, 16}, {6, 8}, {1, 2}, {2, 4}, {4, 8}, {5, 12}, {13, 64}, {1, 3}};
  for (const PixelLayout& layout : layouts) {
    for (int width = 1; width <= 70; ++width) {
      const PadShape shape{1, 2, width, layout.padded};
      const PadSlices slices{{0, 1}, {0, 2}, {0, width}, {0, layout.data}};
      SCOPED_TRACE(describe(shape, slices));
      GuardedBytes source(source_size(slices));
      fill_source(source, rng);
      GuardedBytes destination(product(shape));
      check_align_unalign(shape, slices, source, destination);
      // Returns at the first failure, so the trace names the narrowest row that goes wrong.
      if (HasFailure()) return;
    }
  }
}

TEST(AlignUnalignDynamicTest, LaneTablesAndModes) {
  const AlignUnalignDynamic three({1, 1, 20, 4}, {{0, 1}, {0, 1}, {0, 20}, {0, 3}});
  // One bit for each destination byte that takes data. A 3-to-4 pixel has the bits 0111, the digit
  // 7, repeated for 16 pixels.
  EXPECT_EQ(three.lane_mask(), 0x7777777777777777u);
  for (int i = 0; i < 16; ++i) {
    // The table gives the source byte for each destination byte. Pixel 2 fills lanes 8, 9 and 10
    // from source bytes 6, 7 and 8; its padding lane 11 holds index 0, and the mask keeps that
    // byte out.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(three.lane_index()[4 * i + j], j < 3 ? 3 * i + j : 0);
  }
  EXPECT_EQ(three.unpadded_size(), 3);
  EXPECT_EQ(three.padded_size(), 4);
  EXPECT_EQ(three.widen_mode(), 0);
  EXPECT_EQ(three.load_class(), 2);  // 48 source bytes a block
  // 20 pixels of 3 source bytes make 60, and of 4 padded bytes 80.
  EXPECT_EQ(three.input_bytes(), 60);
  EXPECT_EQ(three.output_bytes(), 80u);
  EXPECT_EQ(three.kernel(), Kernel::k3to4);

  // 5 -> 12: five pixels a block, the last 4 bytes of the block no pixel's.
  const AlignUnalignDynamic five({1, 2, 7, 12}, {{0, 1}, {0, 2}, {0, 7}, {0, 5}});
  std::uint64_t mask = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 12; ++j) {
      EXPECT_EQ(five.lane_index()[12 * i + j], j < 5 ? 5 * i + j : 0);
      // Bits are set for data lanes only: 0 to 4 for the first pixel, 12 to 16 for the second, and
      // so on.
      if (j < 5) mask |= std::uint64_t{1} << (12 * i + j);
    }
  }
  for (int b = 60; b < 64; ++b) EXPECT_EQ(five.lane_index()[b], 0);
  EXPECT_EQ(five.lane_mask(), mask);
  EXPECT_EQ(five.load_class(), 1);  // 25 bytes
  EXPECT_EQ(five.kernel(), Kernel::generic);

  struct Mode {
    int data, padded, widen_mode, load_class;
    Kernel kernel;
  };
  // The load class follows the source bytes of a block: 12 or 16 bytes give 0, 24 give 1, 48 or 63
  // give 2. The widening modes have class 0 although they take 32 bytes. Equal sizes, 3 to 3,
  // still fill in these values but select no kernel.
  for (const Mode m : {Mode{1, 2, 1, 0, Kernel::widen}, Mode{2, 4, 2, 0, Kernel::widen},
                       Mode{4, 8, 3, 0, Kernel::widen}, Mode{3, 8, 0, 1, Kernel::k3to8},
                       Mode{3, 16, 0, 0, Kernel::k3to16}, Mode{6, 8, 0, 2, Kernel::k6to8},
                       Mode{1, 4, 0, 0, Kernel::generic}, Mode{3, 3, 0, 2, Kernel::none}}) {
    SCOPED_TRACE(std::to_string(m.data) + " -> " + std::to_string(m.padded));
    const AlignUnalignDynamic pad({1, 1, 8, m.padded}, {{0, 1}, {0, 1}, {0, 8}, {0, m.data}});
    EXPECT_EQ(pad.widen_mode(), m.widen_mode);
    EXPECT_EQ(pad.load_class(), m.load_class);
    EXPECT_EQ(pad.kernel(), m.kernel);
  }
  // Not for the vector path: 5-D, data not at byte 0, a pixel above 64 bytes, no data.
  EXPECT_FALSE(AlignUnalignDynamic({1, 1, 1, 8, 4}, {{0, 1}, {0, 1}, {0, 1}, {0, 8}, {0, 3}}).vector_layout());
  EXPECT_FALSE(AlignUnalignDynamic({1, 1, 8, 4}, {{0, 1}, {0, 1}, {0, 8}, {1, 4}}).vector_layout());
  EXPECT_FALSE(AlignUnalignDynamic({1, 1, 8, 65}, {{0, 1}, {0, 1}, {0, 8}, {0, 3}}).vector_layout());
  EXPECT_FALSE(AlignUnalignDynamic({1, 1, 8, 4}, {{0, 1}, {0, 1}, {0, 8}, {0, 0}}).vector_layout());
  // The upper boundary: a pixel of exactly 64 padded bytes is still accepted, one to a block.
  EXPECT_TRUE(AlignUnalignDynamic({1, 1, 8, 64}, {{0, 1}, {0, 1}, {0, 8}, {0, 63}}).vector_layout());
}

// The vector path only where every extension it uses is reported.
TEST(AlignUnalignDynamicTest, PathFollowsTheFlags) {
  const AlignUnalignDynamic pad({1, 1, 20, 4}, {{0, 1}, {0, 1}, {0, 20}, {0, 3}});
  CpuFlags all;
  all.avx = all.avx2 = all.avx512f = all.avx512bw = all.avx512vl = all.avx512vbmi = all.avx512vbmi2 = true;
  EXPECT_EQ(pad.path(all), Path::avx512);
  // Takes away one extension at a time. Missing any of the three drops the path to AVX2, and
  // without AVX2 as well it falls to the scalar path.
  for (bool CpuFlags::*flag : {&CpuFlags::avx512f, &CpuFlags::avx512bw, &CpuFlags::avx512vbmi}) {
    CpuFlags without = all;
    without.*flag = false;
    EXPECT_EQ(pad.path(without), Path::avx2);
    without.avx2 = false;
    EXPECT_EQ(pad.path(without), Path::scalar_4d);
  }
  CpuFlags no_vbmi2 = all;
  no_vbmi2.avx512vbmi2 = no_vbmi2.avx512vl = false;  // not used by this path
  EXPECT_EQ(pad.path(no_vbmi2), Path::avx512);
  EXPECT_EQ(pad.path(CpuFlags{}), Path::scalar_4d);
  EXPECT_EQ(AlignUnalignDynamic({1, 2, 1, 5, 4}, {{0, 1}, {0, 2}, {0, 1}, {0, 5}, {0, 3}}).path(all), Path::five_d);
  // Pixels that need no padding go to the scalar path even with every extension present.
  EXPECT_EQ(AlignUnalignDynamic({1, 1, 20, 3}, {{0, 1}, {0, 1}, {0, 20}, {0, 3}}).path(all), Path::scalar_4d);
}

// [1, 1, 20, 4]: 60 source bytes make no block, all 20 pixels go through the tail;
// [1, 1, 32, 4]: one block of 16 pixels, then 16 through the tail. Every 4th byte is 0,
// also over 0xFF.
TEST(AlignUnalignDynamicTest, BlocksAndTailsWriteZeroPadding) {
  struct Blocks {
    int pixels;
    std::uint64_t blocks, tail_pixels;
  };
  // The 32-pixel row has 96 source bytes. Its block uses 48 of them, and the 48 that remain are,
  // like the 60 of the shorter row, too few for another block.
  for (const Blocks b : {Blocks{20, 0, 20}, Blocks{32, 1, 16}}) {
    SCOPED_TRACE(b.pixels);
    const PadShape shape{1, 1, b.pixels, 4};
    const PadSlices slices{{0, 1}, {0, 1}, {0, b.pixels}, {0, 3}};
    const AlignUnalignDynamic pad(shape, slices);
    GuardedBytes source(3 * b.pixels);
    // The largest value is 3 * 32 = 96, so the numbering neither wraps nor reaches 0.
    for (size_t i = 0; i < source.size(); ++i) source.data()[i] = static_cast<std::uint8_t>(i + 1);
    GuardedBytes destination(4 * b.pixels);
    Bytes expected(4 * b.pixels, 0);
    for (int p = 0; p < b.pixels; ++p) {
      for (int j = 0; j < 3; ++j) expected[4 * p + j] = static_cast<std::uint8_t>(3 * p + j + 1);
    }
    for (const CpuCap cap : platform::os::available_cpu_caps()) {
      ScopedCpuCap scoped(cap);
      destination.fill(0xFF);
      pad.run(source.data(), destination.data());
      EXPECT_EQ(bytes_of(destination), expected) << platform::os::cpu_cap_name(cap);
    }
    for (const Form form : {Form::avx512_plain, Form::avx2, Form::avx512}) {
      VectorStats stats;
      destination.fill(0xFF);
      // A false result here means that the processor lacks the form, because the layout itself
      // suits the vector path.
      if (!pad.run_vector(form, source.data(), destination.data(), &stats)) continue;
      EXPECT_EQ(bytes_of(destination), expected) << static_cast<int>(form);
      // The counters show that the work was split as intended; the bytes alone would match even if
      // the tail code had done everything.
      EXPECT_EQ(stats.blocks, b.blocks);
      EXPECT_EQ(stats.tail_pixels, b.tail_pixels);
    }
  }
}

// Equal pixel sizes and 5-D shapes take the paths that clear the whole destination.
TEST(AlignUnalignDynamicTest, EqualPixelsAndFiveDimensionsClear) {
  struct Clearing {
    PadShape shape;
    PadSlices slices;
    Path path;
  };
  // Equal pixel sizes come once with a padding row and once in a batch of two. The 5-D case also
  // offsets its first and third slices, so clearing is needed before the data as well as after it.
  const Clearing cases[] = {
      {{1, 2, 20, 3}, {{0, 1}, {0, 1}, {0, 20}, {0, 3}}, Path::scalar_4d},
      {{2, 4, 4, 8}, {{0, 2}, {0, 3}, {0, 4}, {0, 8}}, Path::scalar_4d},
      {{2, 1, 3, 5, 4}, {{1, 2}, {0, 1}, {1, 3}, {0, 5}, {0, 3}}, Path::five_d},
  };
  for (const Clearing& c : cases) {
    SCOPED_TRACE(describe(c.shape, c.slices));
    const AlignUnalignDynamic pad(c.shape, c.slices);
    GuardedBytes source(source_size(c.slices));
    std::mt19937_64 rng(5);
    fill_source(source, rng);
    GuardedBytes destination(product(c.shape));
    destination.fill(0xFF);
    // The real processor flags can be used because these layouts take the same path whatever the
    // processor offers.
    EXPECT_EQ(pad.path(GraphEngine::cpu_flags()), c.path);
    pad.run(source.data(), destination.data());
    EXPECT_EQ(difference(bytes_of(destination), reference_pad(bytes_of(source), c.shape, c.slices)), "");
  }
}

// Streaming stores from 3 MiB of input into a 64-byte aligned destination (whole tensors,
// and rows of the fixed kernels), prefetches from 16 MiB; the bytes stay the same.
TEST(AlignUnalignDynamicTest, LargeInputsStreamAndPrefetch) {
  struct Large {
    const char* what;
    PadShape shape;
    PadSlices slices;
    bool streams, prefetches;
  };
  // The sizes sit on the thresholds: 16 * 65536 * 3 bytes is exactly 3 MiB, and 86 rows of 196608
  // bytes give 16908288, just above the 16777216 of 16 MiB, which 85 rows would miss. Slices that
  // start at row 1 force row-by-row work; there the 3-to-4 kernel still streams, while the
  // widening and generic ones do not.
  const Large cases[] = {
      {"whole 3 -> 4 below 3 MiB", {1, 16, 4096, 4}, {{0, 1}, {0, 16}, {0, 4096}, {0, 3}}, false, false},
      {"whole 3 -> 4 of 3 MiB", {1, 16, 65536, 4}, {{0, 1}, {0, 16}, {0, 65536}, {0, 3}}, true, false},
      {"rows of 3 -> 4 of 3 MiB", {1, 17, 65536, 4}, {{0, 1}, {1, 17}, {0, 65536}, {0, 3}}, true, false},
      {"rows of a widening kernel", {1, 25, 65536, 4}, {{0, 1}, {1, 25}, {0, 65536}, {0, 2}}, false, false},
      {"whole widening of 3 MiB", {1, 24, 65536, 4}, {{0, 1}, {0, 24}, {0, 65536}, {0, 2}}, true, false},
      {"rows of the generic kernel", {1, 11, 65536, 8}, {{0, 1}, {1, 11}, {0, 65536}, {0, 5}}, false, false},
      {"whole generic of 3 MiB", {1, 10, 65536, 8}, {{0, 1}, {0, 10}, {0, 65536}, {0, 5}}, true, false},
      {"whole 3 -> 4 of 16 MiB", {1, 86, 65536, 4}, {{0, 1}, {0, 86}, {0, 65536}, {0, 3}}, true, true},
  };
  for (const Large& c : cases) {
    SCOPED_TRACE(c.what);
    const AlignUnalignDynamic pad(c.shape, c.slices);
    GuardedBytes source(source_size(c.slices));
    std::mt19937_64 rng(11);
    fill_source(source, rng);
    // The fill value is 0 to match the destination's fill below, so skipped rows compare equal
    // when left alone.
    const Bytes expected = vector_expectation(reference_pad(bytes_of(source), c.shape, c.slices), c.shape, c.slices, 0);
    // A multiple of 64 bytes ending at a page: aligned. One byte more, its last byte
    // unused: not aligned, so nothing streams.
    for (const size_t offset : {0, 1}) {
      // A case that never streams has nothing more to show with a misaligned destination, so the
      // costly second pass is left out.
      if (offset == 1 && !c.streams) continue;
      GuardedBytes destination(product(c.shape) + offset);
      std::uint8_t* out = destination.data();
      // The buffer ends at a page boundary. A size that is a multiple of 64 starts at a multiple
      // of 64, and one byte more moves the start back by one, to 63 modulo 64.
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(out) % 64, offset == 0 ? 0u : 63u);
      for (const Form form : {Form::avx512_plain, Form::avx2, Form::avx512}) {
        destination.fill(0);
        VectorStats stats;
        if (!pad.run_vector(form, source.data(), out, &stats)) continue;
        SCOPED_TRACE("form " + std::to_string(static_cast<int>(form)) + ", offset " + std::to_string(offset));
        // Leaves out the extra byte of the misaligned buffer, which belongs to no pixel.
        EXPECT_EQ(difference(Bytes(out, out + expected.size()), expected), "");
        EXPECT_GT(stats.blocks, 0u);
        // Streaming is decided for the whole run: either every block is streamed or none is.
        EXPECT_EQ(stats.streamed_blocks, c.streams && offset == 0 ? stats.blocks : 0u);
        // One prefetch per block, whatever the alignment, because it depends on the input size and
        // not on the destination.
        EXPECT_EQ(stats.prefetches, c.prefetches ? stats.blocks : 0u);
        EXPECT_EQ(stats.misaligned_streams, 0u);
      }
    }
  }
}

}  // namespace
