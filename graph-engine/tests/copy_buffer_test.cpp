/*
 * Checks copy_buffer between host arrays and tensor buffers in both directions: converted values,
 * refused types, the number of elements moved, error messages, exported symbols, and the events a
 * copy leaves behind. Many tests walk a table whose rows carry a tensor setup and the expected
 * outcome; a row becomes a tensor, a memory region and a buffer over both, and destinations are
 * often prefilled so that untouched bytes can be told from written ones. The profiling and trace
 * tests at the end share one set of tensors, and those that need environment settings skip
 * themselves elsewhere.
 */
#include "graph-engine/copy_buffer.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "brelan_test/env_suite.h"
#include "copy_buffer_fixtures.hpp"
#include "graph-engine/settings.hpp"
#include "platform/tracelogging/tracelogging.h"
#include "test_util.hpp"
#include "wesk/trace/profiling.h"
#include "wesk/trace/tracelogging.h"

namespace {

using namespace copy_buffer_test;
using graph_engine_test::error_text;
using graph_engine_test::located;

// Checked through a stored integer or by memcmp, because NaN compares unequal to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// As zero points these push stored - zero_point outside the int32 range: 0 - INT_MIN is
// 2147483648.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// ---- the conversions' examples ----

// One float copied into a tensor of `setup`, the stored integer expected.
struct InExample {
  const char* what;
  TensorSetup setup;
  float value;
  int expected;
};

// A fix-point row multiplies by 2^fix_point: 1.03125 * 16 is 16.5, a tie that goes to the even 16.
// A quantized row divides by the scale, rounds, adds the zero point and saturates, in that order:
// 1.25 / 0.5 is 2.5, rounds to 2, plus 10 is 12. Rounding itself stops at the int32 ends, so 2^31
// with zero point INT_MIN is 2147483647 - 2147483648 = -1.
const InExample kInExamples[] = {
    {"fix 4: 16.5 ties to 16", fix(kInt8, 4), 1.03125f, 16},
    {"fix 4: 17.5 ties to 18", fix(kInt8, 4), 1.09375f, 18},
    {"fix 4: 1600 saturates", fix(kInt8, 4), 100.0f, 127},
    {"fix 4: -1600 saturates", fix(kInt8, 4), -100.0f, -128},
    {"fix 4 on XINT8", fix(kXint8, 4), 2.0f, 32},
    {"fix -1: a multiplication by one half", fix(kInt8, -1), 5.0f, 2},
    {"fix: NaN gives 0", fix(kInt8, 4), kNaN, 0},
    {"fix: +inf saturates", fix(kInt8, 0), kInf, 127},
    {"fix: -inf saturates", fix(kInt8, 0), -kInf, -128},
    {"fix: beyond the int32 range saturates", fix(kInt8, 0), 3.0e9f, 127},
    {"int8 s 0.5 z 10: 1.25", quantized(kInt8, 0.5f, 10), 1.25f, 12},
    {"int8 s 0.5 z 10: 100 saturates instead of wrapping", quantized(kInt8, 0.5f, 10), 100.0f, 127},
    {"int8 s 1 z 10: -200 saturates", quantized(kInt8, 1.0f, 10), -200.0f, -128},
    {"int8: 2.5 ties to 2", quantized(kInt8, 1.0f, 0), 2.5f, 2},
    {"int8: -2.5 ties to -2", quantized(kInt8, 1.0f, 0), -2.5f, -2},
    {"int8: 3.5 ties to 4", quantized(kInt8, 1.0f, 0), 3.5f, 4},
    // 2.25 / 0.3 is 7.4999995 in single precision; 2.25 times the reciprocal of 0.3 would be 7.5.
    {"int8: a division, not a multiplication by 1/s", quantized(kInt8, 0.3f, 0), 2.25f, 7},
    {"int8: NaN gives the zero point", quantized(kInt8, 0.5f, 10), kNaN, 10},
    {"int8: NaN gives the zero point saturated", quantized(kInt8, 0.5f, 300), kNaN, 127},
    {"int8: a zero point beyond the range pulls back in", quantized(kInt8, 1.0f, 300), -250.0f, 50},
    {"int8: -3e9 with z 10", quantized(kInt8, 1.0f, 10), -3.0e9f, -128},
    {"int8: 3e9 with z -10", quantized(kInt8, 1.0f, -10), 3.0e9f, 127},
    {"int8: 2^31 with z INT_MIN", quantized(kInt8, 1.0f, kIntMin), 2147483648.0f, -1},
    {"int8 on XINT8", quantized(kXint8, 0.25f, -3), 1.0f, 1},
    {"int16 s 1 z 10: 32767 saturates instead of wrapping", quantized(kInt16, 1.0f, 10), 32767.0f, 32767},
    {"int16 s 0.5 z 100: 16383.75", quantized(kInt16, 0.5f, 100), 16383.75f, 32767},
    {"int16 s 0.5 z -100: -1000", quantized(kInt16, 0.5f, -100), -1000.0f, -2100},
    {"int16 s 2 z 0: 2.5 ties to 2", quantized(kInt16, 2.0f, 0), 5.0f, 2},
    {"int16: the zero point is added before saturation", quantized(kInt16, 1.0f, -40000), 40010.0f, 10},
    {"int16: NaN gives the zero point", quantized(kInt16, 1.0f, -5), kNaN, -5},
    {"int16: beyond the int32 range saturates", quantized(kInt16, 1.0f, -100), 1.0e12f, 32767},
};

TEST(CopyBufferExamples, FloatsIntoFixPointAndQuantizedTensors) {
  for (const InExample& example : kInExamples) {
    SCOPED_TRACE(example.what);
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(example.setup);
    // Chooses the element width for the region and for reading back; the rows use int16 and the
    // two 8-bit types.
    const bool wide = example.setup.type == kInt16;
    // Room for all 16 elements, though one float is copied: the host count must be what limits the
    // copy.
    Region memory(static_cast<size_t>(example.setup.elements) * (wide ? 2 : 1));
    memory.fill(0x5A);
    ViewBuffer buffer(tensor.get(), memory);
    float value = example.value;
    GraphEngine::copy_buffer(&buffer, &value, 1);
    EXPECT_EQ(wide ? memory.get<std::int16_t>(0) : memory.get<std::int8_t>(0), example.expected);
    // The byte right after the written element: index 2 for int16, index 1 for the 8-bit types.
    EXPECT_EQ(memory.get<unsigned char>(wide ? 2 : 1), 0x5A) << "only one element is written";
  }
}

// One stored integer copied out of a tensor of `setup`, the float expected.
struct OutExample {
  const char* what;
  TensorSetup setup;
  int stored;
  float expected;
};

// The zero point is subtracted without wrapping, then the scale is applied: -32768 - 100 is
// -32868, times 0.25 is -8217. With INT_MAX, -128 - 2147483647 is -2147483775, and the nearest
// float is -2147483648. A fix-point row multiplies by 2^-fix_point, so 3 at fix_point -2 gives 12.
const OutExample kOutExamples[] = {
    {"fix -2: 3", fix(kInt8, -2), 3, 12.0f},
    {"fix 4: 24", fix(kInt8, 4), 24, 1.5f},
    {"fix 0 on XINT8: -128", fix(kXint8, 0), -128, -128.0f},
    {"int8 z -1 s 1: 127 does not wrap", quantized(kInt8, 1.0f, -1), 127, 128.0f},
    {"int8 z 10 s 0.5: -128", quantized(kInt8, 0.5f, 10), -128, -69.0f},
    {"int8 z 127 s 1: -128", quantized(kInt8, 1.0f, 127), -128, -255.0f},
    {"int8 z INT_MIN: the difference is exact", quantized(kInt8, 1.0f, kIntMin), 0, 2147483648.0f},
    {"int8 z INT_MAX: the difference is exact", quantized(kInt8, 1.0f, kIntMax), -128, -2147483648.0f},
    {"int8 on XINT8", quantized(kXint8, 0.25f, 2), 6, 1.0f},
    {"int16 z -1 s 1: 32767 does not wrap", quantized(kInt16, 1.0f, -1), 32767, 32768.0f},
    {"int16 z 100 s 0.25: -32768", quantized(kInt16, 0.25f, 100), -32768, -8217.0f},
    {"int16 z 40000 s 1", quantized(kInt16, 1.0f, 40000), 32767, -7233.0f},
};

TEST(CopyBufferExamples, FixPointAndQuantizedTensorsIntoFloats) {
  for (const OutExample& example : kOutExamples) {
    SCOPED_TRACE(example.what);
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(example.setup);
    const bool wide = example.setup.type == kInt16;
    // The tensor has 16 elements but the buffer holds one, so the copy must stop after one
    // although the host has room for two.
    Region memory(wide ? 2 : 1);
    if (wide) {
      memory.set<std::int16_t>(0, static_cast<std::int16_t>(example.stored));
    } else {
      memory.set<std::int8_t>(0, static_cast<std::int8_t>(example.stored));
    }
    ViewBuffer buffer(tensor.get(), memory);
    // No row expects -7, so an element that was left unwritten can be recognised.
    std::vector<float> host{-7.0f, -7.0f};
    GraphEngine::copy_buffer(host.data(), host.size(), &buffer);
    EXPECT_EQ(host[0], example.expected);
    EXPECT_EQ(host[1], -7.0f) << "the buffer holds one element";
  }
}

// ---- type tests ----

struct TypeCase {
  tarq::DataType type;
  const char* text;
};

// Tensor types that only the int8_t members take.
const TypeCase kOtherTypes[] = {
    {{tarq::DataType::XINT, 16}, "XINT16"}, {{tarq::DataType::UINT, 8}, "UINT8"},
    {{tarq::DataType::INT, 32}, "INT32"},   {{tarq::DataType::UINT, 16}, "UINT16"},
    {{tarq::DataType::INT, 4}, "INT4"},     {{tarq::DataType::FLOAT, 4}, "FLOAT4"},
    {{tarq::DataType::BFLOAT, 16}, "BFLOAT16"},
};

// Runs `copy` and expects "Unsupported type: <text>" from copy_buffer.cpp.
void expect_unsupported(const std::function<void()>& copy, const std::string& text) {
  // Asks for std::invalid_argument in particular; the text must name both the source file and the
  // type.
  const std::string error = error_text<std::invalid_argument>(copy);
  EXPECT_TRUE(located(error, "copy_buffer.cpp", "Unsupported type: " + text)) << error;
}

TEST(CopyBufferTypes, Int16AndFloatMembersRefuseOtherTypesAndChangeNothing) {
  for (const TypeCase& c : kOtherTypes) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(plain(c.type, 8));
    // 64 bytes are more than 8 elements of the widest listed type need (32), so a refusal cannot
    // come from a short buffer.
    Region memory(64);
    memory.fill(0x33);
    ViewBuffer buffer(tensor.get(), memory);
    std::vector<float> floats(8, 1.5f);
    std::vector<std::int16_t> shorts(8, 7);
    expect_unsupported([&] { GraphEngine::copy_buffer(floats.data(), floats.size(), &buffer); }, c.text);
    expect_unsupported([&] { GraphEngine::copy_buffer(shorts.data(), shorts.size(), &buffer); }, c.text);
    expect_unsupported([&] { GraphEngine::copy_buffer(&buffer, floats.data(), floats.size()); }, c.text);
    expect_unsupported([&] { GraphEngine::copy_buffer(&buffer, shorts.data(), shorts.size()); }, c.text);
    EXPECT_EQ(floats, std::vector<float>(8, 1.5f));
    EXPECT_EQ(shorts, std::vector<std::int16_t>(8, 7));
    EXPECT_EQ(memory.snapshot(), std::vector<unsigned char>(64, 0x33));
  }
}

TEST(CopyBufferTypes, Int16MembersTakeOnlyInt16) {
  // Float hosts accept these three types, which shows that the refusal depends on the host type as
  // well as on the tensor's.
  for (const TensorSetup& setup : {fix(kInt8, 0), plain(kFloat32), quantized(kXint8, 1.0f, 0)}) {
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(setup);
    const std::string text = setup.type.to_string();
    SCOPED_TRACE(text);
    Region memory(64);
    ViewBuffer buffer(tensor.get(), memory);
    std::vector<std::int16_t> shorts(8, 7);
    expect_unsupported([&] { GraphEngine::copy_buffer(shorts.data(), shorts.size(), &buffer); }, text);
    expect_unsupported([&] { GraphEngine::copy_buffer(&buffer, shorts.data(), shorts.size()); }, text);
  }
}

TEST(CopyBufferTypes, Int8MembersTakeEveryTypeAndCopyBytes) {
  std::vector<TensorSetup> specs;
  for (const TypeCase& c : kOtherTypes) specs.push_back(plain(c.type, 8));
  specs.push_back(plain(kFloat32, 8));
  // int8 hosts copy raw bytes, so the attribute must not change the values.
  specs.push_back(fix(kInt8, 3, 8));
  for (const TensorSetup& setup : specs) {
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(setup);
    SCOPED_TRACE(setup.type.to_string());
    // Counted in bytes, not elements, because an int8 host array is treated as the tensor's raw
    // memory.
    const size_t bytes = tensor->get_data_size();
    Region memory(bytes);
    memory.fill(0);
    ViewBuffer buffer(tensor.get(), memory);
    std::vector<std::int8_t> in(bytes);
    // Steps of 37 modulo 256 keep neighbouring bytes different; i = 4 gives 149, stored as -107.
    // The first zero would come at i = 83, past the data of these 8-element tensors, so a byte
    // left at 0 in `out` is noticed.
    for (size_t i = 0; i < bytes; ++i) in[i] = static_cast<std::int8_t>(i * 37 + 1);
    GraphEngine::copy_buffer(&buffer, in);
    std::vector<std::int8_t> out(bytes, 0);
    GraphEngine::copy_buffer(out, &buffer);
    EXPECT_EQ(out, in);
  }
}

TEST(CopyBufferTypes, PlainCopiesKeepTheBits) {
  std::unique_ptr<tarq::Tensor> floats = make_tensor(plain(kFloat32, 4));
  Region float_memory(16);
  ViewBuffer float_buffer(floats.get(), float_memory);
  std::vector<float> in{1.5f, -kInf, kNaN, -0.0f};
  GraphEngine::copy_buffer(&float_buffer, in);
  std::vector<float> out(4, 9.0f);
  GraphEngine::copy_buffer(out, &float_buffer);
  // Byte comparison, because == would reject the NaN and accept 0.0 in place of -0.0.
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 16), 0);

  std::unique_ptr<tarq::Tensor> shorts = make_tensor(plain(kInt16, 3));
  Region short_memory(6);
  ViewBuffer short_buffer(shorts.get(), short_memory);
  std::vector<std::int16_t> short_in{-32768, 32767, -1};
  GraphEngine::copy_buffer(&short_buffer, short_in);
  std::vector<std::int16_t> short_out(3, 0);
  GraphEngine::copy_buffer(short_out, &short_buffer);
  EXPECT_EQ(short_out, short_in);
}

// ---- how much a copy moves ----

enum class Member { out_int8, out_int16, out_float, in_int8, in_int16, in_float };

// The sizes mix units: buffer_bytes counts bytes, n host elements and moved the elements carried
// across. `moved` is the smallest of n, the tensor's element count and the whole elements that fit
// in the buffer.
struct BoundsCase {
  const char* what;
  Member member;
  TensorSetup setup;
  size_t buffer_bytes;
  size_t n;
  size_t moved;
};

// A partial element at the end of a buffer does not count: 30 bytes hold 7 floats, 33 bytes hold
// 16 int16 elements. A buffer larger than its tensor is cut at the tensor: 48 bytes with 32 int8
// elements and 40 host values move 32. For fix-point and quantized rows the count is in elements,
// not bytes: 64 int8 bytes fill at most 64 floats, which take 256 bytes on the host.
const BoundsCase kBoundsCases[] = {
    {"out int8, host shorter", Member::out_int8, plain(kInt8, 32), 32, 20, 20},
    {"out int8, host longer", Member::out_int8, plain(kInt8, 32), 32, 40, 32},
    {"out int16, host shorter", Member::out_int16, plain(kInt16, 16), 32, 10, 10},
    {"out int16, host longer", Member::out_int16, plain(kInt16, 16), 32, 40, 16},
    {"out int16, odd buffer size", Member::out_int16, plain(kInt16, 16), 33, 40, 16},
    {"out float from FLOAT, host shorter", Member::out_float, plain(kFloat32, 8), 32, 5, 5},
    {"out float from FLOAT, host longer", Member::out_float, plain(kFloat32, 8), 32, 12, 8},
    {"out float from FLOAT, ragged buffer", Member::out_float, plain(kFloat32, 8), 30, 12, 7},
    {"out float, 64 INT8 bytes into 16 floats", Member::out_float, fix(kInt8, 0, 64), 64, 16, 16},
    {"out float, fix point, host longer", Member::out_float, fix(kInt8, 0, 64), 64, 80, 64},
    {"out float, quantized int8, host shorter", Member::out_float, quantized(kInt8, 1.0f, 0, 64), 64, 16, 16},
    {"out float, quantized int8, host longer", Member::out_float, quantized(kInt8, 1.0f, 0, 64), 64, 80, 64},
    {"out float, quantized int16, host shorter", Member::out_float, quantized(kInt16, 1.0f, 0, 32), 64, 16, 16},
    {"out float, quantized int16, host longer", Member::out_float, quantized(kInt16, 1.0f, 0, 32), 64, 40, 32},
    {"in int8, host shorter", Member::in_int8, plain(kInt8, 32), 32, 20, 20},
    {"in int8, host longer", Member::in_int8, plain(kInt8, 32), 32, 40, 32},
    {"in int8, buffer smaller than the tensor", Member::in_int8, plain(kInt8, 32), 24, 40, 24},
    {"in int8, buffer larger than the tensor", Member::in_int8, plain(kInt8, 32), 48, 40, 32},
    {"in int16, host shorter", Member::in_int16, plain(kInt16, 16), 32, 10, 10},
    {"in int16, host longer", Member::in_int16, plain(kInt16, 16), 32, 40, 16},
    {"in int16, buffer smaller than the tensor", Member::in_int16, plain(kInt16, 16), 20, 16, 10},
    {"in float, 4 floats into a FLOAT tensor of 10", Member::in_float, plain(kFloat32, 10), 40, 4, 4},
    {"in float into FLOAT, host longer", Member::in_float, plain(kFloat32, 10), 40, 12, 10},
    {"in float into FLOAT, buffer smaller than the tensor", Member::in_float, plain(kFloat32, 10), 24, 10, 6},
    {"in float, fix point, host shorter", Member::in_float, fix(kInt8, 0, 64), 64, 16, 16},
    {"in float, fix point, host longer", Member::in_float, fix(kInt8, 0, 64), 64, 80, 64},
    {"in float, quantized int8, host longer", Member::in_float, quantized(kInt8, 1.0f, 0, 64), 64, 80, 64},
    {"in float, quantized int16, host shorter", Member::in_float, quantized(kInt16, 1.0f, 0, 32), 64, 16, 16},
    {"in float, quantized int16, host longer", Member::in_float, quantized(kInt16, 1.0f, 0, 32), 64, 40, 32},
};

// The width follows the host pointer type, not the tensor; both float members reach the default.
size_t host_element_size(Member member) {
  switch (member) {
    case Member::out_int8:
    case Member::in_int8:
      return 1;
    case Member::out_int16:
    case Member::in_int16:
      return 2;
    default:
      return 4;
  }
}

// Rounds bits up to whole bytes: (16 + 7) / 8 is 2.
size_t stored_element_size(const TensorSetup& setup) { return static_cast<size_t>((setup.type.bit_width + 7) / 8); }

// The small integer at position i: every conversion of the table (fix point 0, scale 1,
// zero point 0) keeps it.
int pattern(size_t i) { return static_cast<int>(i % 50) - 25; }

// Writes one pattern element in the representation of its side, through memcpy for the wider types
// so that `at` needs no alignment. as_float is tested first and writes 4 bytes whatever
// element_size says; otherwise any size but 2 writes a single byte. The caller provides the room.
void store_pattern(unsigned char* at, size_t element_size, size_t i, bool as_float) {
  if (as_float) {
    const float value = static_cast<float>(pattern(i));
    std::memcpy(at, &value, 4);
  } else if (element_size == 2) {
    const auto value = static_cast<std::int16_t>(pattern(i));
    std::memcpy(at, &value, 2);
  } else {
    *at = static_cast<unsigned char>(static_cast<std::int8_t>(pattern(i)));
  }
}

// Maps a Member to the overload that its direction and pointer type select. `n` counts elements of
// the host type, so the caller must supply n * host_element_size(member) bytes.
void call(Member member, unsigned char* host, size_t n, wesk::TensorBuffer* buffer) {
  switch (member) {
    case Member::out_int8:
      return GraphEngine::copy_buffer(reinterpret_cast<std::int8_t*>(host), n, buffer);
    case Member::out_int16:
      return GraphEngine::copy_buffer(reinterpret_cast<std::int16_t*>(host), n, buffer);
    case Member::out_float:
      return GraphEngine::copy_buffer(reinterpret_cast<float*>(host), n, buffer);
    case Member::in_int8:
      return GraphEngine::copy_buffer(buffer, reinterpret_cast<std::int8_t*>(host), n);
    case Member::in_int16:
      return GraphEngine::copy_buffer(buffer, reinterpret_cast<std::int16_t*>(host), n);
    case Member::in_float:
      return GraphEngine::copy_buffer(buffer, reinterpret_cast<float*>(host), n);
  }
}

// Host arrays of exactly n elements (the sanitizer sees every access past them) and of n
// elements followed by canaries; buffers of exactly their capacity. A copy moves the
// case's count and leaves every other byte of the destination, and the canaries, as
// they were.
TEST(CopyBufferBounds, MovesAtMostTheHostArrayAndTheBuffer) {
  // Extra host elements past n. copy_buffer is told n alone, so reaching them shows up as a
  // changed canary or, when the host is the source, as too many elements in the buffer.
  constexpr size_t kCanaries = 8;
  for (const BoundsCase& c : kBoundsCases) {
    for (const bool with_canaries : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_canaries ? ", canaries after the host array" : ", exact host array"));
      std::unique_ptr<tarq::Tensor> tensor = make_tensor(c.setup);
      const size_t host_size = host_element_size(c.member);
      const size_t stored_size = c.setup.type.type == tarq::DataType::FLOAT ? 4 : stored_element_size(c.setup);
      const bool out = c.member == Member::out_int8 || c.member == Member::out_int16 || c.member == Member::out_float;
      Region host((c.n + (with_canaries ? kCanaries : 0)) * host_size);
      Region memory(c.buffer_bytes);
      // The source holds the pattern everywhere (the canaries too), the destination 0x5A.
      Region& source = out ? memory : host;
      Region& destination = out ? host : memory;
      // Source and destination each get an element size and a float flag, because a conversion
      // changes the representation: quantized int8 to float reads 1-byte integers and writes
      // 4-byte floats.
      const size_t source_size = out ? stored_size : host_size;
      const bool source_floats = out ? c.setup.type.type == tarq::DataType::FLOAT : host_size == 4;
      // Fills whole elements only, so a 30-byte buffer gets 7 floats and its last 2 bytes stay as
      // they are.
      for (size_t i = 0; i * source_size + source_size <= source.bytes(); ++i) {
        store_pattern(source.data() + i * source_size, source_size, i, source_floats);
      }
      // 0x5A is 90 as an int8, outside the pattern's range of -25 to 24, so filler cannot pass for
      // a copied element.
      destination.fill(0x5A);
      const std::vector<unsigned char> source_before = source.snapshot();

      ViewBuffer buffer(tensor.get(), memory);
      call(c.member, host.data(), c.n, &buffer);

      const size_t destination_size = out ? host_size : stored_size;
      const bool destination_floats = out ? host_size == 4 : c.setup.type.type == tarq::DataType::FLOAT;
      // Starts as untouched filler and receives the pattern for the first `moved` elements;
      // comparing whole snapshots then checks the copied values, the bytes past them and the
      // canaries together.
      std::vector<unsigned char> expected(destination.bytes(), 0x5A);
      for (size_t i = 0; i < c.moved; ++i) {
        store_pattern(expected.data() + i * destination_size, destination_size, i, destination_floats);
      }
      EXPECT_EQ(destination.snapshot(), expected);
      EXPECT_EQ(source.snapshot(), source_before);
    }
  }
}

// ---- refused copies ----

TEST(CopyBufferRefusals, MissingOrEmptyQuantizationAttributesNameTensorAndAttribute) {
  struct Case {
    const char* what;
    tarq::DataType type;
    std::function<void(tarq::Tensor*)> attrs;
    std::string message;
  };
  // A missing attribute and an empty vector get different messages. With neither attribute present
  // the message names scale, so scale is looked up first.
  const Case cases[] = {
      {"int8 without scale", kInt8, [](tarq::Tensor* t) { t->set_attr("zero_point", std::vector<int>{0}); },
       "copy_buffer: tensor q has no attribute \"scale\""},
      {"int8 without zero_point", kInt8, [](tarq::Tensor* t) { t->set_attr("scale", std::vector<float>{1.0f}); },
       "copy_buffer: tensor q has no attribute \"zero_point\""},
      {"int8 with an empty scale", kXint8,
       [](tarq::Tensor* t) {
         t->set_attr("scale", std::vector<float>{});
         t->set_attr("zero_point", std::vector<int>{0});
       },
       "copy_buffer: attribute \"scale\" of tensor q is empty"},
      {"int16 with an empty zero_point", kInt16,
       [](tarq::Tensor* t) {
         t->set_attr("scale", std::vector<float>{1.0f});
         t->set_attr("zero_point", std::vector<int>{});
       },
       "copy_buffer: attribute \"zero_point\" of tensor q is empty"},
      {"int16 without either", kInt16, [](tarq::Tensor*) {}, "copy_buffer: tensor q has no attribute \"scale\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // plain leaves every attribute off, so the tensor carries just what the row's function sets.
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(plain(c.type, 8), "q");
    c.attrs(tensor.get());
    Region memory(16);
    memory.fill(0x11);
    ViewBuffer buffer(tensor.get(), memory);
    std::vector<float> host(8, 2.0f);
    // Both directions read the same attributes and must refuse with the same text, before either
    // side is written.
    const std::string out = error_text<std::invalid_argument>([&] { GraphEngine::copy_buffer(host, &buffer); });
    EXPECT_TRUE(located(out, "copy_buffer.cpp", c.message)) << out;
    const std::string in = error_text<std::invalid_argument>([&] { GraphEngine::copy_buffer(&buffer, host); });
    EXPECT_TRUE(located(in, "copy_buffer.cpp", c.message)) << in;
    EXPECT_EQ(host, std::vector<float>(8, 2.0f));
    EXPECT_EQ(memory.snapshot(), std::vector<unsigned char>(16, 0x11));
  }
}

TEST(CopyBufferRefusals, AttributesOfAnotherTypeThrowBadAnyCastBeforeWriting) {
  // Attribute values are read by their exact type: a float does not pass for an int, and vectors
  // of double or std::int64_t do not convert to the vectors of float and int that the conversions
  // expect.
  const std::function<void(tarq::Tensor*)> cases[] = {
      [](tarq::Tensor* t) { t->set_attr("fix_point", 4.0f); },
      [](tarq::Tensor* t) {
        t->set_attr("scale", std::vector<double>{1.0});
        t->set_attr("zero_point", std::vector<int>{0});
      },
      [](tarq::Tensor* t) {
        t->set_attr("scale", std::vector<float>{1.0f});
        t->set_attr("zero_point", std::vector<std::int64_t>{0});
      },
  };
  for (const auto& attrs : cases) {
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(plain(kInt8, 8));
    attrs(tensor.get());
    Region memory(8);
    memory.fill(0x11);
    ViewBuffer buffer(tensor.get(), memory);
    std::vector<float> host(8, 2.0f);
    EXPECT_THROW(GraphEngine::copy_buffer(host, &buffer), std::bad_any_cast);
    EXPECT_THROW(GraphEngine::copy_buffer(&buffer, host), std::bad_any_cast);
    // The host array and the buffer keep their fill, so attributes have to be read before the
    // first element is written.
    EXPECT_EQ(host, std::vector<float>(8, 2.0f));
    EXPECT_EQ(memory.snapshot(), std::vector<unsigned char>(8, 0x11));
  }
}

TEST(CopyBufferRefusals, ABufferWithoutHostAddressNamesTheTensor) {
  const std::string message = "copy_buffer: the buffer of tensor hidden has no host address";
  for (const TensorSetup& setup : {plain(kInt8, 8), plain(kInt16, 8), plain(kFloat32, 8), fix(kInt8, 2, 8),
                                 quantized(kInt8, 1.0f, 0, 8)}) {
    SCOPED_TRACE(setup.type.to_string());
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(setup, "hidden");
    // A null address with a size of 64 bytes: the size alone would allow the copy, so the refusal
    // has to look at the address.
    ViewBuffer buffer(tensor.get(), nullptr, 64);
    std::vector<std::int8_t> bytes(8, 3);
    std::vector<std::int16_t> shorts(8, 3);
    std::vector<float> floats(8, 3.0f);
    // Stored as callables so that one loop applies the same check to all of them; they refer to
    // the locals above and must run within this iteration.
    std::vector<std::function<void()>> copies = {
        [&] { GraphEngine::copy_buffer(bytes, &buffer); },
        [&] { GraphEngine::copy_buffer(&buffer, bytes); },
        [&] { GraphEngine::copy_buffer(floats, &buffer); },
        [&] { GraphEngine::copy_buffer(&buffer, floats); },
    };
    // int16 hosts are accepted for INT16 tensors alone, so the other types are left out here.
    if (setup.type == kInt16) {
      copies.push_back([&] { GraphEngine::copy_buffer(shorts, &buffer); });
      copies.push_back([&] { GraphEngine::copy_buffer(&buffer, shorts); });
    }
    // The address is refused before any attribute is read.
    for (const auto& copy : copies) {
      // The plain INT16 tensor has no scale, so a float copy that looked for attributes first
      // would give a different message.
      const std::string error = error_text<std::invalid_argument>(copy);
      EXPECT_TRUE(located(error, "copy_buffer.cpp", message)) << error;
    }
    EXPECT_EQ(bytes, std::vector<std::int8_t>(8, 3));
    EXPECT_EQ(shorts, std::vector<std::int16_t>(8, 3));
    EXPECT_EQ(floats, std::vector<float>(8, 3.0f));
  }
}

TEST(CopyBufferRefusals, NullBuffersAndNullHostArrays) {
  std::vector<float> floats(4, 1.0f);
  const std::string no_buffer = "copy_buffer: no tensor buffer";
  EXPECT_TRUE(located(error_text<std::invalid_argument>([&] { GraphEngine::copy_buffer(floats, nullptr); }),
                      "copy_buffer.cpp", no_buffer));
  EXPECT_TRUE(located(error_text<std::invalid_argument>([&] { GraphEngine::copy_buffer(nullptr, floats); }),
                      "copy_buffer.cpp", no_buffer));

  std::unique_ptr<tarq::Tensor> tensor = make_tensor(fix(kInt8, 0, 4), "fx");
  Region memory(4);
  memory.fill(0x22);
  ViewBuffer buffer(tensor.get(), memory);
  // The cast picks the float pointer overload; a bare nullptr would match the other pointer
  // overloads too.
  const std::string error = error_text<std::invalid_argument>(
      [&] { GraphEngine::copy_buffer(&buffer, static_cast<float*>(nullptr), 4); });
  EXPECT_TRUE(located(error, "copy_buffer.cpp", "copy_buffer: no host data for the 4 elements of tensor fx")) << error;
  // Nothing to copy: a null array is fine.
  GraphEngine::copy_buffer(&buffer, static_cast<float*>(nullptr), 0);
  GraphEngine::copy_buffer(static_cast<float*>(nullptr), 0, &buffer);
  EXPECT_EQ(memory.snapshot(), std::vector<unsigned char>(4, 0x22));
}

// ---- the plain-name exports ----

template <typename F>
F* plain_symbol(const char* name) {
  // dlsym returns null for a name it cannot find. Plain names carry no parameter types, so nothing
  // checks F here: the caller must give the real signature.
  return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
}

TEST(CopyBufferExports, TheCifFormsAreThereUnderPlainNamesAndCopyAsTheVectorForms) {
  using InInt8 = void(wesk::TensorBuffer*, std::vector<std::int8_t>&);
  using InInt16 = void(wesk::TensorBuffer*, std::vector<std::int16_t>&);
  using InFloat = void(wesk::TensorBuffer*, std::vector<float>&);
  using OutInt8 = void(std::vector<std::int8_t>&, wesk::TensorBuffer*);
  using OutInt16 = void(std::vector<std::int16_t>&, wesk::TensorBuffer*);
  using OutFloat = void(std::vector<float>&, wesk::TensorBuffer*);
  InInt8* in_int8 = plain_symbol<InInt8>("copy_buffer_in_int8_cif");
  InInt16* in_int16 = plain_symbol<InInt16>("copy_buffer_in_int16_cif");
  InFloat* in_float = plain_symbol<InFloat>("copy_buffer_in_float_cif");
  OutInt8* out_int8 = plain_symbol<OutInt8>("copy_buffer_out_int8_cif");
  OutInt16* out_int16 = plain_symbol<OutInt16>("copy_buffer_out_int16_cif");
  OutFloat* out_float = plain_symbol<OutFloat>("copy_buffer_out_float_cif");
  // Fatal checks, because a null pointer would be called further down.
  ASSERT_NE(in_int8, nullptr);
  ASSERT_NE(in_int16, nullptr);
  ASSERT_NE(in_float, nullptr);
  ASSERT_NE(out_int8, nullptr);
  ASSERT_NE(out_int16, nullptr);
  ASSERT_NE(out_float, nullptr);
  // The conversions themselves stay inside the library.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN11GraphEngine8internal13float_to_int8EPKvPvmfi"), nullptr);

  std::unique_ptr<tarq::Tensor> q8 = make_tensor(quantized(kInt8, 0.5f, 10, 3));
  Region q8_memory(3);
  ViewBuffer q8_buffer(q8.get(), q8_memory);
  std::vector<float> floats{1.25f, 100.0f, -1.0f};
  in_float(&q8_buffer, floats);
  std::vector<std::int8_t> bytes(3, 0);
  out_int8(bytes, &q8_buffer);
  // Each value is divided by 0.5 and 10 is added: 1.25 gives 2 + 10 = 12, 100 gives 210 and
  // saturates to 127, -1 gives -2 + 10 = 8.
  EXPECT_EQ(bytes, (std::vector<std::int8_t>{12, 127, 8}));
  bytes = {0, 20, -128};
  in_int8(&q8_buffer, bytes);
  std::vector<float> back(3, 0.0f);
  out_float(back, &q8_buffer);
  // (stored - 10) * 0.5: 0 gives -5, 20 gives 5, -128 gives -69. The bytes went in raw through the
  // int8 form, so both forms must work on the same memory.
  EXPECT_EQ(back, (std::vector<float>{-5.0f, 5.0f, -69.0f}));

  std::unique_ptr<tarq::Tensor> i16 = make_tensor(plain(kInt16, 2));
  Region i16_memory(4);
  ViewBuffer i16_buffer(i16.get(), i16_memory);
  // 300 does not fit in one byte, so an int16 form that narrowed its elements would be noticed.
  std::vector<std::int16_t> shorts{-300, 300};
  in_int16(&i16_buffer, shorts);
  std::vector<std::int16_t> shorts_back(2, 0);
  out_int16(shorts_back, &i16_buffer);
  EXPECT_EQ(shorts_back, shorts);
}

// ---- profiling and provider events ----

namespace profiling = brelan::ai::profiling;

// One copy of each conversion kind, and one of each plain kind.
struct AllCopies {
  std::unique_ptr<tarq::Tensor> fix8 = make_tensor(fix(kInt8, 2, 4));
  std::unique_ptr<tarq::Tensor> q8 = make_tensor(quantized(kInt8, 0.5f, 1, 4));
  std::unique_ptr<tarq::Tensor> q16 = make_tensor(quantized(kInt16, 0.5f, 1, 4));
  std::unique_ptr<tarq::Tensor> f32 = make_tensor(plain(kFloat32, 4));
  std::unique_ptr<tarq::Tensor> i16 = make_tensor(plain(kInt16, 4));
  // Shared by all the buffers and sized for the largest use, 4 floats of 4 bytes. Copies overwrite
  // what earlier ones left there, so the values mean nothing; the tests using this struct look at
  // events.
  Region memory{16};
  std::vector<float> floats = std::vector<float>(4, 1.0f);
  std::vector<std::int16_t> shorts = std::vector<std::int16_t>(4, 1);
  std::vector<std::int8_t> bytes = std::vector<std::int8_t>(4, 1);

  // The conversions in the order of their kinds.
  void conversions() {
    // The tensors need 4, 4 and 8 bytes of the shared region, so the sizes are given instead of
    // taken from it.
    ViewBuffer fix_buffer(fix8.get(), memory.data(), 4);
    ViewBuffer q8_buffer(q8.get(), memory.data(), 4);
    ViewBuffer q16_buffer(q16.get(), memory.data(), 8);
    // The order must match the numbering of the kinds: the profiling test pairs each new record
    // with the kind of the same position.
    GraphEngine::copy_buffer(floats, &fix_buffer);
    GraphEngine::copy_buffer(floats, &q8_buffer);
    GraphEngine::copy_buffer(floats, &q16_buffer);
    GraphEngine::copy_buffer(&fix_buffer, floats);
    GraphEngine::copy_buffer(&q8_buffer, floats);
    GraphEngine::copy_buffer(&q16_buffer, floats);
  }
  void plain_copies() {
    ViewBuffer f32_buffer(f32.get(), memory);
    ViewBuffer i16_buffer(i16.get(), memory.data(), 8);
    GraphEngine::copy_buffer(floats, &f32_buffer);
    GraphEngine::copy_buffer(&f32_buffer, floats);
    GraphEngine::copy_buffer(shorts, &i16_buffer);
    GraphEngine::copy_buffer(&i16_buffer, shorts);
    // int8 hosts may use a FLOAT tensor, since they copy bytes; the 4 host bytes cover one of its
    // floats.
    GraphEngine::copy_buffer(bytes, &f32_buffer);
    GraphEngine::copy_buffer(&f32_buffer, bytes);
  }
};

TEST(CopyBufferProfiling, NothingIsRecordedWhileProfilingIsOff) {
  // Either source of profiling would add records, so the test has no meaning then.
  if (GraphEngine::HALDEN_PROFILING != 0 || profiling::is_enabled()) GTEST_SKIP() << "profiling is on here";
  // A baseline, because earlier tests in the process may have left records.
  const size_t before = profiling::EventStore::instance().records().size();
  AllCopies copies;
  copies.conversions();
  copies.plain_copies();
  EXPECT_EQ(profiling::EventStore::instance().records().size(), before);
}

// HALDEN_PROFILING=1
TEST(EnvCopyBufferProfiling, EachConversionRecordsOneEventInMicrosecondsAndPlainCopiesNone) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_copy_buffer_profiling");
  ASSERT_NE(GraphEngine::HALDEN_PROFILING, 0);
  AllCopies copies;
  const size_t before = profiling::EventStore::instance().records().size();
  // Plain copies come first and must add nothing, so the same baseline also serves for the
  // conversions.
  copies.plain_copies();
  EXPECT_EQ(profiling::EventStore::instance().records().size(), before);
  copies.conversions();
  const std::vector<profiling::StoredEvent> records = profiling::EventStore::instance().records();
  ASSERT_EQ(records.size(), before + GraphEngine::kConversionKinds);
  for (int kind = 0; kind < GraphEngine::kConversionKinds; ++kind) {
    // Relies on conversions() running the kinds in order and on new records being appended in that
    // order.
    const profiling::StoredEvent& event = records[before + static_cast<size_t>(kind)];
    EXPECT_EQ(event.name, GraphEngine::conversion_name(static_cast<GraphEngine::ConversionKind>(kind)));
    EXPECT_EQ(event.unit, "us");
    EXPECT_EQ(event.severity, 0u);
    // A copy of 4 elements can take less than a microsecond, so 0 is accepted.
    EXPECT_GE(event.value, 0);
    EXPECT_GT(event.timestamp_us, 0);
    EXPECT_EQ(event.subgraph_name, "");
  }
}

// (Event, Arg) of the recorded provider events.
std::vector<std::pair<std::string, std::string>> event_texts(const platform::tracelogging::RecordingSession& s) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const platform::tracelogging::Event& event : s.events()) {
    // Reads fields by position, first Event and then Arg; an event with any other number of fields
    // is dropped, so the counts in the test refer to two-field events.
    if (event.fields.size() == 2) texts.emplace_back(event.fields[0].value, event.fields[1].value);
  }
  return texts;
}

// WESK_TL_ENABLE=On PROFILING_BACKEND_ETL=1
TEST(EnvCopyBufferTrace, EveryCopyIsFramedAndConversionsAreScopesInside) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_copy_buffer_trace");
  // Must exist before the copies it is to record.
  platform::tracelogging::RecordingSession session(brelan::ai::tracelogging::provider().id(), 5);
  AllCopies copies;
  ViewBuffer f32_buffer(copies.f32.get(), copies.memory);
  GraphEngine::copy_buffer(&f32_buffer, copies.floats);
  std::vector<std::pair<std::string, std::string>> texts = event_texts(session);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"copy_buffer: Begin", ""}));
  EXPECT_EQ(texts[1], (std::pair<std::string, std::string>{"copy_buffer: End", ""}));

  session.clear();
  ViewBuffer fix_buffer(copies.fix8.get(), copies.memory.data(), 4);
  GraphEngine::copy_buffer(&fix_buffer, copies.floats);
  texts = event_texts(session);
  // Fatal, because the indexes below need four entries. The scope's two events must lie between
  // Begin and End, so the conversion starts after the frame opens and ends before it closes.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].first, "copy_buffer: Begin");
  EXPECT_EQ(texts[1].first, "FLOAT_TO_FIX");
  EXPECT_EQ(texts[2].first, "FLOAT_TO_FIX_end");
  EXPECT_EQ(texts[3].first, "copy_buffer: End");

  // A refused copy still closes its frame.
  session.clear();
  std::unique_ptr<tarq::Tensor> other = make_tensor(plain({tarq::DataType::UINT, 8}, 4));
  ViewBuffer other_buffer(other.get(), copies.memory);
  EXPECT_THROW(GraphEngine::copy_buffer(&other_buffer, copies.floats), std::invalid_argument);
  // Two events show that End is emitted although the copy threw, and that no conversion scope was
  // opened.
  texts = event_texts(session);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].first, "copy_buffer: Begin");
  EXPECT_EQ(texts[1].first, "copy_buffer: End");
}

}  // namespace
