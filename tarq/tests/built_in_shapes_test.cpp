// Ops of the first 78 built-in types created in graphs from their definitions: the output
// shapes and data types their shape functions give, the constraints, and the fatal checks
// on malformed shapes and attributes.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "op_builder.h"
#include "tarq/attrs/attr_def.h"
#include "tarq/graph/graph.h"
#include "tarq/op/built_in_ops.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;
using tarq::Op;
using tarq_test::escape_regex;
using VecInt = std::vector<int>;
using VecFloat = std::vector<float>;

using tarq_test::AttrList;
using tarq_test::DeathCase;
using tarq_test::op_text;
using tarq_test::ShapeCase;
using tarq_test::Builder;
using tarq_test::In;
using tarq_test::out_shape;

// Puts the two shapes under the argument names the convolution types use. Weights are written
// {kernels, spatial sizes, channels}, with height before width, while the "kernel" attribute lists
// width before height. In the "conv3d axis pairing" row, weights {32, 1, 5, 3, 4} therefore go
// with kernel {1, 3, 5}. Swapping the two orders leaves square windows unchanged, so a mistake
// shows up just in rows with unequal sizes.
std::vector<In> conv(const VecInt& input, const VecInt& weights) { return {{"input", input}, {"weights", weights}}; }


// Square windows read the same in either axis order. Rows that have to tell width from height
// spell out unequal values instead, such as kernel {3, 1} with stride {2, 1} on a 9 by 7 input:
// height 9 stays 9, and width becomes (7 + 1 - 3) / 2 + 1 = 3.
const VecInt k33 = {3, 3};
// With stride 1 nothing is lost to rounding, so FLOOR, CEIL and VALID agree: the conv1d rows turn
// length 10 with kernel 3 into 10 - 3 + 1 = 8 under these modes. SAME keeps the 10.
const VecInt s11 = {1, 1};
// Stride 2 is what separates the rounding modes. Size 7 with kernel 2 leaves 5 / 2 = 2.5 steps, so
// FLOOR expects 2 + 1 = 3 and CEIL expects 3 + 1 = 4. The two maxpool2d rows with kernel 3 leave
// exactly 4 / 2 = 2 steps, and both modes expect 3.
const VecInt s22 = {2, 2};

// Every one of the 78 types at least once, with the worked examples of their rules.
const std::vector<ShapeCase>& shape_cases() {
  // A row holds the label, the op type, the input shapes, the attributes and the expected output
  // shape, in that order. The function-local static is built on the first call and lives until the
  // program ends, so the returned reference stays valid and the two tests that use it walk the
  // same rows. Broadcast rows with three inputs can be traced pairwise: {2, 1} with {1, 3} gives
  // {2, 3}, and that with {4, 1, 1} gives {4, 2, 3}.
  static const std::vector<ShapeCase> cases = {
      {"data", "data", {}, {{"shape", VecInt{1, 224, 224, 3}}, {"data_type", "FLOAT32"s}}, {1, 224, 224, 3}},
      {"const", "const", {}, {{"shape", VecInt{8}}, {"data_type", "FLOAT32"s}, {"data", std::vector<char>(32)}}, {8}},
      {"data-fix", "data-fix", {}, {{"shape", VecInt{2, 3}}, {"data_type", "XINT8"s}}, {2, 3}},
      {"const-fix", "const-fix", {}, {{"shape", VecInt{4}}, {"data_type", "XINT8"s}, {"data", std::vector<char>(4)}},
       {4}},
      {"random", "random_standard_normal", {}, {{"shape", VecInt{3, 3}}, {"data_type", "FLOAT32"s}}, {3, 3}},

      {"conv1d", "conv1d", conv({1, 10, 8}, {4, 3, 8}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "FLOOR"s}}, {1, 8, 4}},
      {"conv1d ceil", "conv1d", conv({1, 10, 8}, {4, 3, 8}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "CEIL"s}}, {1, 8, 4}},
      {"conv1d valid", "conv1d", conv({1, 10, 8}, {4, 3, 8}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "VALID"s}}, {1, 8, 4}},
      {"conv1d same", "conv1d", conv({1, 10, 8}, {4, 3, 8}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "SAME"s}}, {1, 10, 4}},
      {"depthwise-conv1d", "depthwise-conv1d", conv({1, 10, 8}, {2, 3, 8}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "SAME"s}}, {1, 10, 16}},
      {"conv2d", "conv2d", conv({1, 224, 224, 3}, {64, 7, 7, 3}),
       {{"kernel", VecInt{7, 7}}, {"stride", s22}, {"pad", VecInt{3, 3, 3, 3}}, {"pad_mode", "FLOOR"s}},
       {1, 112, 112, 64}},
      {"conv2d x7 k2 s2 floor", "conv2d", conv({1, 7, 7, 3}, {4, 2, 2, 3}),
       {{"kernel", VecInt{2, 2}}, {"stride", s22}, {"pad_mode", "FLOOR"s}}, {1, 3, 3, 4}},
      {"conv2d x7 k2 s2 ceil", "conv2d", conv({1, 7, 7, 3}, {4, 2, 2, 3}),
       {{"kernel", VecInt{2, 2}}, {"stride", s22}, {"pad_mode", "CEIL"s}}, {1, 4, 4, 4}},
      {"conv2d same with pads", "conv2d", conv({1, 7, 7, 3}, {4, 2, 2, 3}),
       {{"kernel", VecInt{2, 2}}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"pad_mode", "SAME"s}}, {1, 5, 5, 4}},
      {"conv2d valid", "conv2d", conv({1, 7, 7, 3}, {4, 3, 3, 3}),
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "VALID"s}}, {1, 3, 3, 4}},
      {"conv2d unknown size", "conv2d", conv({1, 3, 3, 3}, {4, 5, 5, 3}),
       {{"kernel", VecInt{5, 5}}, {"stride", s11}, {"pad_mode", "VALID"s}}, {1, -1, -1, 4}},
      {"conv2d group", "conv2d", conv({1, 8, 8, 16}, {32, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s11}, {"pad_mode", "SAME"s}, {"group", 2}}, {1, 8, 8, 32}},
      {"conv2d short dilation", "conv2d", conv({1, 9, 9, 3}, {4, 3, 3, 3}),
       {{"kernel", k33}, {"stride", s11}, {"pad_mode", "VALID"s}, {"dilation", VecInt{2}}}, {1, 7, 5, 4}},
      {"depthwise-conv2d", "depthwise-conv2d", conv({1, 32, 32, 8}, {2, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s11}, {"pad_mode", "SAME"s}}, {1, 32, 32, 16}},
      {"transposed-conv2d floor", "transposed-conv2d", conv({1, 4, 4, 8}, {16, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"output_padding", VecInt{1, 1}},
        {"pad_mode", "FLOOR"s}},
       {1, 8, 8, 16}},
      {"transposed-conv2d ceil", "transposed-conv2d", conv({1, 4, 4, 8}, {16, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"output_padding", VecInt{1, 1}},
        {"pad_mode", "CEIL"s}},
       {1, 8, 8, 16}},
      {"transposed-conv2d same", "transposed-conv2d", conv({1, 4, 4, 8}, {16, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"output_padding", VecInt{1, 1}},
        {"pad_mode", "SAME"s}},
       {1, 8, 8, 16}},
      {"transposed-conv2d valid", "transposed-conv2d", conv({1, 4, 4, 8}, {16, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"output_padding", VecInt{1, 1}},
        {"pad_mode", "VALID"s}},
       {1, 9, 9, 16}},
      {"transposed-conv2d group", "transposed-conv2d", conv({1, 4, 4, 8}, {16, 3, 3, 8}),
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "SAME"s}, {"group", 2}}, {1, 8, 8, 32}},
      {"transposed-depthwise-conv2d keeps channels", "transposed-depthwise-conv2d", conv({1, 4, 4, 8}, {1, 3, 3, 3}),
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "SAME"s}}, {1, 8, 8, 8}},
      {"conv3d", "conv3d", conv({1, 8, 16, 16, 4}, {32, 3, 3, 3, 4}),
       {{"kernel", VecInt{3, 3, 3}}, {"stride", VecInt{1, 2, 2}}, {"pad", VecInt{1, 1, 1, 1, 1, 1}},
        {"pad_mode", "FLOOR"s}},
       {1, 8, 8, 8, 32}},
      {"conv3d axis pairing", "conv3d", conv({1, 4, 10, 20, 4}, {32, 1, 5, 3, 4}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 1, 1}}, {"pad_mode", "VALID"s}}, {1, 4, 6, 18, 32}},
      {"depthwise-conv3d", "depthwise-conv3d", conv({1, 4, 10, 20, 4}, {1, 1, 5, 3, 4}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 1, 1}}, {"pad_mode", "VALID"s}}, {1, 4, 6, 18, 4}},
      {"transposed-conv3d", "transposed-conv3d", conv({1, 2, 4, 6, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 3}}, {"pad_mode", "VALID"s}}, {1, 2, 14, 13, 16}},
      {"transposed-depthwise-conv3d pairing", "transposed-depthwise-conv3d", conv({1, 2, 4, 6, 8}, {1, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 3}}, {"pad_mode", "VALID"s}}, {1, 5, 4, 20, 8}},

      {"conv2d-fix", "conv2d-fix", conv({1, 224, 224, 3}, {32, 3, 3, 3}),
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{0, 1, 0, 1}}}, {1, 112, 112, 32}},
      {"conv2d-fix no pad", "conv2d-fix", conv({1, 224, 224, 3}, {32, 3, 3, 3}), {{"kernel", k33}, {"stride", s11}},
       {1, 222, 222, 32}},
      {"conv2d-fix h7", "conv2d-fix", conv({1, 7, 8, 3}, {4, 2, 2, 3}), {{"kernel", VecInt{2, 2}}, {"stride", s22}},
       {1, 3, 4, 4}},
      {"conv2d-fix unknown height", "conv2d-fix", conv({1, 1, 5, 3}, {4, 3, 3, 3}), {{"kernel", k33}, {"stride", s11}},
       {1, -1, 3, 4}},
      {"conv2d-fix zero height", "conv2d-fix", conv({1, 1, 5, 3}, {4, 3, 3, 3}),
       {{"kernel", k33}, {"stride", VecInt{1, 2}}}, {1, 0, 3, 4}},
      {"depthwise-conv2d-fix", "depthwise-conv2d-fix", conv({1, 8, 8, 16}, {2, 3, 3, 16}),
       {{"kernel", k33}, {"stride", s11}, {"group", 4}}, {1, 6, 6, 32}},
      {"transposed-conv2d-fix", "transposed-conv2d-fix", conv({1, 14, 14, 64}, {32, 4, 4, 64}),
       {{"kernel", VecInt{4, 4}}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}}, {1, 28, 28, 32}},
      {"transposed-conv2d-fix output padding", "transposed-conv2d-fix", conv({1, 14, 14, 64}, {32, 4, 4, 64}),
       {{"kernel", VecInt{4, 4}}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"output_padding", VecInt{1, 0}}},
       {1, 28, 29, 32}},
      {"transposed-conv2d-fix group", "transposed-conv2d-fix", conv({1, 14, 14, 64}, {32, 4, 4, 64}),
       {{"kernel", VecInt{4, 4}}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}, {"group", 2}}, {1, 28, 28, 64}},
      {"transposed-depthwise-conv2d-fix", "transposed-depthwise-conv2d-fix", conv({1, 14, 14, 8}, {2, 4, 4, 8}),
       {{"kernel", VecInt{4, 4}}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}}}, {1, 28, 28, 16}},

      {"qlinear-conv2d", "qlinear-conv2d", conv({1, 8, 8, 16}, {32, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}}, {1, 8, 8, 32}},
      {"qlinear-conv2d tile", "qlinear-conv2d", conv({1, 8, 8, 16}, {32, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}, {"post_process", "tile"s}},
       {1, 4, 4, 128}},
      {"qlinear-conv2d tile reverse", "qlinear-conv2d", conv({1, 8, 8, 64}, {64, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}, {"post_process", "tile"s},
        {"reverse", true}},
       {1, 16, 16, 16}},
      {"qlinear-conv2d Tile is no tile", "qlinear-conv2d", conv({1, 8, 8, 16}, {32, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}, {"post_process", "Tile"s}},
       {1, 8, 8, 32}},
      {"qlinear-transposed-conv2d", "qlinear-transposed-conv2d", conv({1, 14, 14, 64}, {32, 4, 4, 64}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{4, 4}}, {"stride", s22}, {"pad", VecInt{1, 1, 1, 1}},
        {"output_padding", VecInt{1, 0}}},
       {1, 28, 29, 32}},
      {"qlinear-depthwise-conv2d", "qlinear-depthwise-conv2d", conv({1, 28, 28, 16}, {1, 3, 3, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", k33}, {"stride", s11}}, {1, 26, 26, 16}},
      {"qlinear-conv3d from auto_pad", "qlinear-conv3d", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"auto_pad", "SAME"s}, {"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}}, {1, 4, 5, 10, 16}},
      {"qlinear-conv3d pad_mode first", "qlinear-conv3d", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"auto_pad", "SAME"s}, {"pad_mode", "FLOOR"s}, {"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}},
       {1, 4, 3, 9, 16}},
      {"qlinear-transposed-conv3d", "qlinear-transposed-conv3d", conv({1, 4, 6, 8, 3}, {5, 1, 1, 1, 3}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1, 1}}, {"stride", VecInt{2, 3, 4}}}, {1, 7, 21, 22, 5}},

      {"conv3d-fix floor", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 1, 1}}, {"pad_mode", "FLOOR"s}}, {1, 4, 6, 18, 16}},
      {"conv3d-fix s122 floor", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}, {"pad_mode", "FLOOR"s}}, {1, 4, 3, 9, 16}},
      {"conv3d-fix without pad_mode sizes as floor", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}}, {1, 4, 3, 9, 16}},
      {"conv3d-fix s122 ceil", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}, {"pad_mode", "CEIL"s}}, {1, 4, 4, 10, 16}},
      {"conv3d-fix s122 same", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}, {"pad_mode", "SAME"s}}, {1, 4, 5, 10, 16}},
      {"conv3d-fix s122 valid", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 2, 2}}, {"pad_mode", "VALID"s}}, {1, 4, 3, 9, 16}},
      {"depthwise-conv3d-fix", "depthwise-conv3d-fix", conv({1, 4, 10, 20, 8}, {1, 1, 5, 3, 32}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 1, 1}}}, {1, 4, 6, 18, 32}},
      {"transposed-conv3d-fix", "transposed-conv3d-fix", conv({1, 4, 6, 8, 3}, {5, 1, 1, 1, 3}),
       {{"kernel", VecInt{1, 1, 1}}, {"stride", VecInt{2, 3, 4}}}, {1, 7, 21, 22, 5}},
      {"transposed-depthwise-conv3d-fix pairing", "transposed-depthwise-conv3d-fix",
       conv({1, 4, 6, 8, 3}, {1, 1, 1, 1, 3}), {{"kernel", VecInt{1, 1, 1}}, {"stride", VecInt{2, 3, 4}}},
       {1, 10, 11, 29, 3}},

      {"maxpool1d", "maxpool1d", {{"input", {1, 10, 8}}},
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "FLOOR"s}}, {1, 8, 8}},
      {"maxpool1d global", "maxpool1d", {{"input", {1, 10, 8}}},
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "nonsense"s}, {"global", true}}, {1, 1, 8}},
      {"maxpool2d floor", "maxpool2d", {{"input", {1, 7, 7, 8}}},
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "FLOOR"s}}, {1, 3, 3, 8}},
      {"maxpool2d ceil", "maxpool2d", {{"input", {1, 7, 7, 8}}},
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "CEIL"s}}, {1, 3, 3, 8}},
      {"maxpool2d global", "maxpool2d", {{"input", {1, 7, 7, 8}}},
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "FLOOR"s}, {"global", true}}, {1, 1, 1, 8}},
      {"maxpool2d width and height", "maxpool2d", {{"input", {1, 9, 7, 8}}},
       {{"kernel", VecInt{3, 1}}, {"stride", VecInt{2, 1}}, {"pad", VecInt{1, 0, 0, 0}}, {"pad_mode", "FLOOR"s}},
       {1, 9, 3, 8}},
      {"avgpool2d", "avgpool2d", {{"input", {1, 7, 7, 8}}},
       {{"kernel", k33}, {"stride", s22}, {"pad_mode", "SAME"s}, {"count_include_pad", false}}, {1, 4, 4, 8}},
      {"pool-fix", "pool-fix", {{"input", {1, 112, 112, 64}, "XINT8"}},
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{0, 1, 0, 1}}, {"type", "MAX"s}}, {1, 56, 56, 64}},
      {"pool-fix no pad", "pool-fix", {{"input", {1, 112, 112, 64}, "XINT8"}},
       {{"kernel", k33}, {"stride", s22}, {"type", "AVG"s}}, {1, 55, 55, 64}},
      {"pool-fix h7 h8", "pool-fix", {{"input", {1, 7, 8, 4}, "XINT8"}},
       {{"kernel", VecInt{2, 2}}, {"stride", s22}, {"type", "AVG"s}}, {1, 3, 4, 4}},
      {"qlinear-pool", "qlinear-pool", {{"input", {1, 112, 112, 64}, "XINT8"}},
       {{"kernel", k33}, {"stride", s22}, {"pad", VecInt{0, 1, 0, 1}}, {"type", "MAX"s}}, {1, 56, 56, 64}},

      {"add bias", "add", {{"input", {1, 112, 112, 64}}, {"input", {64}}}, {}, {1, 112, 112, 64}},
      {"add 32x1x1", "add", {{"input", {1, 32, 32, 10}}, {"input", {32, 1, 1}}}, {}, {1, 32, 32, 10}},
      {"add three", "add", {{"input", {2, 1, 4}}, {"input", {3, 1}}, {"input", {1}}}, {}, {2, 3, 4}},
      {"add fold", "add", {{"input", {2, 1}}, {"input", {1, 3}}, {"input", {4, 1, 1}}}, {}, {4, 2, 3}},
      {"sub", "sub", {{"input", {2, 3}}, {"input", {3}}}, {}, {2, 3}},
      {"mul", "mul", {{"input", {2, 3}}, {"input", {3}}}, {}, {2, 3}},
      {"div", "div", {{"input", {2, 3}}, {"input", {2, 1}}}, {}, {2, 3}},
      {"min", "min", {{"input", {5}}, {"input", {1}}}, {}, {5}},
      {"max", "max", {{"input", {5, 1}}, {"input", {1, 3}}}, {}, {5, 3}},
      {"equal", "equal", {{"input", {1}}, {"input", {4}}}, {}, {4}},
      {"greater", "greater", {{"input", {4, 1, 5}}, {"input", {3, 1}}}, {}, {4, 3, 5}},
      {"greater-equal", "greater-equal", {{"input", {5, 6}}, {"input", {6}}}, {}, {5, 6}},
      {"less", "less", {{"input", {2, 3}}, {"input", {2, 3}}}, {}, {2, 3}},
      {"less-equal", "less-equal", {{"input", {1, 1}}, {"input", {7}}}, {}, {1, 7}},
      {"or", "or", {{"input", {3}}, {"input", {3}}}, {}, {3}},
      {"and", "and", {{"input", {2, 2}}, {"input", {1}}}, {}, {2, 2}},

      {"relu", "relu", {{"input", {1, 8}}}, {}, {1, 8}},
      {"leaky-relu", "leaky-relu", {{"input", {1, 8}}}, {{"alpha", 0.1f}}, {1, 8}},
      {"prelu", "prelu", {{"input", {1, 4, 4, 8}}, {"weight", {8}}}, {}, {1, 4, 4, 8}},
      {"relu6", "relu6", {{"input", {2, 3}}}, {}, {2, 3}},
      {"elu", "elu", {{"input", {2, 3}}}, {}, {2, 3}},
      {"celu", "celu", {{"input", {2, 3}}}, {}, {2, 3}},
      {"gelu", "gelu", {{"input", {2, 3}}}, {}, {2, 3}},
      {"sin", "sin", {{"input", {2, 3}}}, {}, {2, 3}},
      {"cos", "cos", {{"input", {2, 3}}}, {}, {2, 3}},
      {"qlinear-gelu", "qlinear-gelu", {{"input", {2, 3}, "INT8"}}, {}, {2, 3}},
      {"mish", "mish", {{"input", {2, 3}}}, {}, {2, 3}},
      {"mish-fix", "mish-fix", {{"input", {2, 3}}}, {}, {2, 3}},
      {"selu", "selu", {{"input", {2, 3}}}, {}, {2, 3}},
      {"sigmoid", "sigmoid", {{"input", {2, 3}}}, {}, {2, 3}},
      {"qlinear-sigmoid", "qlinear-sigmoid", {{"input", {2, 3}}}, {}, {2, 3}},
      {"qlinear-hsigmoid", "qlinear-hsigmoid", {{"input", {2, 3}}}, {}, {2, 3}},
      {"qlinear-hswish", "qlinear-hswish", {{"input", {2, 3}}}, {}, {2, 3}},
      {"swish", "swish", {{"input", {2, 3}}}, {}, {2, 3}},
      {"qlinear-swish", "qlinear-swish", {{"input", {2, 3}, "INT8"}}, {}, {2, 3}},
      {"tanh", "tanh", {{"input", {2, 3}}}, {}, {2, 3}},
      {"tanh-fix", "tanh-fix", {{"input", {2, 3}}}, {}, {2, 3}},
      {"hard-sigmoid", "hard-sigmoid", {{"input", {2, 3}}}, {}, {2, 3}},
      {"hard-sigmoid-fix", "hard-sigmoid-fix", {{"input", {2, 3}}}, {}, {2, 3}},
      {"hard-swish", "hard-swish", {{"input", {2, 3}}}, {}, {2, 3}},
      {"hard-swish-fix", "hard-swish-fix", {{"input", {2, 3}}}, {}, {2, 3}},
      {"hard-tanh", "hard-tanh", {{"input", {2, 3}}}, {}, {2, 3}},
      {"sigmoid-fix", "sigmoid-fix", {{"input", {2, 3}}}, {}, {2, 3}},
      {"reciprocal", "reciprocal", {{"input", {2, 3}}}, {}, {2, 3}},

      {"fix", "fix", {{"input", {1, 3, 3, 8}}},
       {{"fix_point", 4}, {"bit_width", 8}, {"round_mode", "STD_ROUND"s}, {"if_signed", true}}, {1, 3, 3, 8}},
      {"fix bfp", "fix", {{"input", {1, 3, 3, 8}}},
       {{"fix_point", 4}, {"bit_width", 8}, {"round_mode", "STD_ROUND"s}, {"if_signed", true},
        {"bfp_method", "to_bfp_prime_shared"s}, {"block_size", std::int64_t{8}}, {"sub_block_size", std::int64_t{2}},
        {"axis", std::int64_t{-4}}},
       {1, 3, 3, 8}},
      {"fix2float", "fix2float", {{"input", {2, 5}, "XINT8"}},
       {{"fix_point", 4}, {"bit_width", 8}, {"round_mode", "STD_ROUND"s}, {"if_signed", true}}, {2, 5}},
      {"float2fix", "float2fix", {{"input", {2, 5}}},
       {{"fix_point", 4}, {"bit_width", 8}, {"round_mode", "PY3_ROUND"s}, {"if_signed", false}}, {2, 5}},
      {"threshold", "threshold", {{"input", {1, 4, 4, 8}, "XINT8"}, {"threshold", {8}, "XINT32"}}, {}, {1, 4, 4, 8}},
  };
  // The transposed rows can be checked by hand with (size - 1) * stride + kernel.
  // "transposed-conv2d valid" has (4 - 1) * 2 + 3 = 9 although pads are given; its FLOOR twin
  // subtracts the pads of 2 and adds the output padding of 1, which makes 8. For "tile", a stride
  // of 2 halves height and width and multiplies the channels by 4, so {8, 8, 32} becomes {4, 4,
  // 128}; "reverse" goes the other way, from {8, 8, 64} to {16, 16, 16}.
  return cases;
}

// Several rows exist to pin which attribute value belongs to which axis. For "transposed-conv3d"
// the order is depth, width, height: height 4 uses stride 3 and kernel 5, giving 3 * 3 + 5 = 14.
// The transposed depthwise 3-D rows expect another pairing, in which depth takes the second value,
// height the first and width the third: depth 2 gives 1 * 2 + 3 = 5, and width 6 gives 5 * 3 + 5 =
// 20. Keep the two pairings apart when changing a shape function.
TEST(BuiltInShapes, WorkedExamples) {
  // An input smaller than its kernel is not fatal in these rows. Size 3 with kernel 5 under VALID
  // gives 3 - 5 + 1 = -1, which the output shape may hold as an unknown size. In the conv2d-fix
  // rows, height 1 with kernel 3 gives -2 / 1 + 1 = -1 at stride 1, but -2 / 2 + 1 = 0 at stride
  // 2, so a zero size is accepted too.
  for (const ShapeCase& c : shape_cases()) {
    // EXPECT lets the loop go on after a mismatch, so one run reports the failing rows together.
    // The label is what identifies a row, since many rows share an op type.
    EXPECT_EQ(out_shape(c.type, c.inputs, c.attrs), c.expected) << c.label;
  }
}

TEST(BuiltInShapes, EveryTypeOfTheTableIsCovered) {
  std::set<std::string> covered;
  // Types with several rows, such as conv2d, collapse into one entry of the set.
  for (const ShapeCase& c : shape_cases()) covered.insert(c.type);
  // The index runs over the maker table itself, so a type placed among its first 78 entries needs
  // a row in shape_cases() before this test passes. The check goes one way: a row whose type lies
  // outside those entries is not reported here.
  for (size_t i = 0; i < 78; ++i) {
    // The maker returns a definition that lives just for this statement. Storing the name in a
    // std::string of its own keeps it usable on the next line.
    const std::string type = BuiltInOPsRegister::makers()[i]().name();
    EXPECT_EQ(covered.count(type), 1u) << type;
  }
}

// A value for each REQUIRED attribute of the table, by name and list length.
std::any required_value(const tarq::AttrDef& attr) {
  // Values are chosen by attribute name alone, so two op types that require the same name get the
  // same value, apart from the list length. What is returned has to suit each of those types.
  const std::string& n = attr.name;
  // The parentheses matter: VecInt(3, 1) is three ones, {1, 1, 1}, while VecInt{3, 1} would be the
  // two values 3 and 1. The length comes from the definition, so 1-D, 2-D and 3-D windows get as
  // many values as they declare. Size 1 matches the spatial sizes of 1 in the weights built by the
  // caller.
  if (n == "kernel" || n == "stride") return VecInt(attr.list_length, 1);
  // The s suffix stores a std::string in the std::any. A bare literal would be stored as a const
  // char*, and std::any gives its value back just for the exact type it holds. The same goes for
  // the numbers below, which are plain int.
  if (n == "pad_mode" || n == "auto_pad") return "SAME"s;
  // This shape, the data type and the byte count for "data" belong together; changing one means
  // changing the others.
  if (n == "shape") return VecInt{2, 3};
  if (n == "data_type") return "FLOAT32"s;
  // Six elements of shape {2, 3} at 4 bytes for FLOAT32 make 24 bytes. The "const" row of the
  // table follows the same sum, with 8 elements and 32 bytes.
  if (n == "data") return std::vector<char>(24);
  if (n == "alpha") return 0.1f;
  if (n == "fix_point") return 4;
  if (n == "bit_width") return 8;
  if (n == "round_mode") return "STD_ROUND"s;
  if (n == "if_signed") return true;
  if (n == "type") return "MAX"s;
  // A required attribute with a new name ends up here. ADD_FAILURE marks the test as failed but
  // does not stop it, so the empty std::any below still goes back to the caller and the op is then
  // tried with it. The cure is a line above for the new name.
  ADD_FAILURE() << "no value for " << n;
  return {};
}

// Where the table of worked examples checks exact sizes, this test derives its inputs from the
// definitions. It shows that the required attributes and arguments are enough to create an op, and
// that running shape inference again does not change the result.
TEST(BuiltInShapes, EveryTypeFromItsRequiredItemsAlone) {
  for (size_t i = 0; i < 78; ++i) {
    // The definition is kept in a local because the loops below hold references into its
    // attributes and arguments.
    const tarq::OpDef def = BuiltInOPsRegister::makers()[i]();
    // Adds the type name to failures reported in this iteration, including those raised inside
    // required_value(), which knows just the attribute name.
    SCOPED_TRACE(def.name());
    AttrList attrs;
    // Stays 0 for types without a "kernel" attribute, which then get inputs of rank 2.
    std::uint32_t window = 0;
    for (const tarq::AttrDef& attr : def.attrs()) {
      // The declared list length of "kernel" serves as the number of spatial axes. It is read
      // whatever the occurrence type of the attribute, because the input rank depends on it either
      // way.
      if (attr.name == "kernel") window = static_cast<std::uint32_t>(attr.list_length);
      if (attr.occur_type == tarq::AttrDef::REQUIRED) attrs.emplace_back(attr.name, required_value(attr));
    }
    // Channel-last inputs of the window's rank with 4 channels; weights {4, 1, ..., 4}.
    const size_t rank = static_cast<size_t>(window) + 2;
    // For a 2-D window the results are feature {1, 6, 6, 4} and weights {4, 1, 1, 4}; without a
    // window the feature is {1, 4}.
    VecInt feature(rank, 6);
    VecInt weights(rank, 1);
    feature[0] = 1;
    // The last axis of both shapes has to be equal, since the convolution checks compare the
    // channels of the weights with those of the input. The 4 in front is the number of kernels.
    // Rank is at least 2, so the first and last index differ in both vectors.
    feature[rank - 1] = weights[0] = weights[rank - 1] = 4;
    Builder b;
    tarq::Graph::InputOps ops;
    for (const tarq::OpArgDef& arg : def.input_args()) {
      // Optional arguments are left out on purpose, so an op type that cannot do without one fails
      // here.
      if (arg.occur_type == tarq::OpArgDef::OPTIONAL) continue;
      // The last alternative is a temporary, so the whole expression yields a new VecInt even when
      // "weights" or "input" is picked. Binding it to a const reference keeps that value alive
      // until the end of the loop body. Other arguments, such as the "weight" of prelu or the
      // "threshold" of threshold, get {4}, which matches the channel axis.
      const VecInt& shape = arg.name == "weights" ? weights : arg.name == "input" ? feature : VecInt{4};
      // Repeated arguments get two sources because the broadcast types reject a single input; the
      // "one input" row of the fatal checks shows the message. Both sources have the same shape,
      // so broadcasting them changes nothing.
      const int count = arg.occur_type == tarq::OpArgDef::REQUIRED_AND_REPEATED ? 2 : 1;
      for (int k = 0; k < count; ++k) ops[arg.name].push_back(b.source(shape));
    }
    // Types without input arguments, such as "data" and "const", pass through here with an empty
    // map.
    Op* op = b.add_ops(def.name(), ops, attrs);
    // The pointer is dereferenced next, so this has to be an ASSERT. It leaves the test at once,
    // and the remaining types are then not tried.
    ASSERT_NE(op, nullptr);
    // Inference has already run by the time the op is returned. The shape is copied, so that the
    // second run below is compared with the old value and not with itself.
    const VecInt first = op->get_output_tensor()->get_shape();
    EXPECT_FALSE(first.empty());
    // Running inference again on the finished op must give the same shape. A shape function that
    // built on its own earlier output, for instance by multiplying the channels once more, would
    // be caught here.
    op->shape_infer();
    EXPECT_EQ(op->get_output_tensor()->get_shape(), first);
  }
}

// Reads back attributes that the call did not set. The type in get_attr has to be the one the
// attribute is declared with, so the test pins the type as well as the value.
TEST(BuiltInShapes, OptionalAttributesGetTheirDefaults) {
  Builder b;
  Op* op = b.add("qlinear-swish", {{"input", {2, 3}, "INT8"}}, {});
  EXPECT_EQ(op->get_attr<VecFloat>("x_scale"), VecFloat{1.0f});
  // VecInt{0} is a list with the single value 0, not an empty list.
  EXPECT_EQ(op->get_attr<VecInt>("y_zero_point"), VecInt{0});
  EXPECT_EQ(op->get_attr<std::string>("pattern_type"), "native");
  Op* hs = b.add("hard-sigmoid", {In{"input", {2}}}, {}, "hs");
  EXPECT_EQ(hs->get_attr<float>("alpha"), 0.2f);
  EXPECT_EQ(hs->get_attr<float>("beta"), 0.5f);
  // The later ops share one graph with the first, which is why they are given names of their own.
  Op* tc = b.add("qlinear-transposed-conv3d", conv({1, 4, 6, 8, 3}, {5, 1, 1, 1, 3}),
                 {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1, 1}}, {"stride", VecInt{2, 3, 4}}}, "tc");
  // The default has one zero for each of the three spatial axes. The extra parentheses are needed
  // because the preprocessor does not treat braces as grouping and would split the macro arguments
  // at the commas.
  EXPECT_EQ(tc->get_attr<VecInt>("output_padding"), (VecInt{0, 0, 0}));
  EXPECT_EQ(tc->get_attr<int>("group"), 1);
  Op* fc = b.add("conv2d-fix", conv({1, 8, 8, 3}, {4, 3, 3, 3}), {{"kernel", k33}, {"stride", s11}}, "fc");
  // -128 is the marker for a shift that was not set. The fused activation check compares
  // "shift_hswish" with this same number, as the "activation step 4" row of the fatal checks
  // shows, so the default and the check have to change together.
  EXPECT_EQ(fc->get_attr<int>("shift_hswish"), -128);
  EXPECT_EQ(fc->get_attr<std::string>("nonlinear"), "");
}

// Adds an op named "op" from explicit input ops.
Op* add_with(Builder& b, const std::string& type, const tarq::Graph::InputOps& ops, const AttrList& attrs = {}) {
  return b.add_ops(type, ops, attrs);
}

// The output data type may come from the attributes, from the input or from the op type itself,
// and the cases cover these sources. Some of them also show which of two entries for the same
// attribute wins.
TEST(BuiltInShapes, DataTypesOfTheOutput) {
  const AttrList fix_attrs = {{"fix_point", 4}, {"bit_width", 8}, {"round_mode", "STD_ROUND"s}, {"if_signed", true}};
  // Takes the base list by value, so the shared one stays as it is, and appends the extra entries
  // behind it. An attribute may then occur twice, and the later entry decides: fix_attrs says
  // "if_signed" is true, the second case appends false, and the output is expected to be XUINT8.
  auto with = [](AttrList attrs, const AttrList& more) {
    attrs.insert(attrs.end(), more.begin(), more.end());
    return attrs;
  };
  struct Case {
    std::string type;
    AttrList attrs;
    // Used for the "input" argument, and for both inputs of "equal". The second argument of
    // "threshold" is XINT32 regardless.
    std::string input_type;
    std::string expected;
  };
  // For float2fix, 8 bits and a signed value give XINT8, and an unsigned one gives XUINT8. Once a
  // block floating point method is named the result is BFLOAT16, although "bit_width" is still 8.
  // "fix" keeps FLOAT32, and "equal" gives the type of its inputs, not a boolean one.
  const Case cases[] = {
      {"float2fix", fix_attrs, "FLOAT32", "XINT8"},
      {"float2fix", with(fix_attrs, {{"if_signed", false}}), "FLOAT32", "XUINT8"},
      {"float2fix", with(fix_attrs, {{"bfp_method", "to_bfp"s}, {"block_size", std::int64_t{8}}}), "FLOAT32",
       "BFLOAT16"},
      {"fix2float", with(fix_attrs, {{"bit_width", 16}}), "XINT16", "FLOAT32"},
      {"fix", fix_attrs, "FLOAT32", "FLOAT32"},
      {"equal", {}, "FLOAT32", "FLOAT32"},
      {"threshold", {}, "XINT8", "XINT8"},
  };
  for (const Case& c : cases) {
    // A new graph per case, because each op is added under the same default name.
    Builder b;
    tarq::Graph::InputOps ops;
    ops["input"] = {b.source({2, 3}, c.input_type)};
    // A comparison needs two inputs. {3} broadcasts against {2, 3}, so the shapes cannot be what
    // makes a case fail.
    if (c.type == "equal") ops["input"].push_back(b.source({3}, c.input_type));
    if (c.type == "threshold") ops["threshold"] = {b.source({3}, "XINT32")};
    Op* op = add_with(b, c.type, ops, c.attrs);
    EXPECT_EQ(op->get_output_tensor()->get_data_type().to_string(), c.expected) << c.type;
  }
}

// The attributes are read from the output tensor and not from the op, since consumers of the
// tensor see them there.
TEST(BuiltInShapes, Float2FixOutputCarriesTheOpAttributes) {
  Builder b;
  Op* op = b.add("float2fix", {In{"input", {4}}},
                 {{"fix_point", 3}, {"bit_width", 8}, {"round_mode", "STD_ROUND"s}, {"if_signed", true}});
  EXPECT_EQ(op->get_output_tensor()->get_attr<int>("fix_point"), 3);
  // The call did not set this attribute, so the value shows that defaults filled in by the
  // definition reach the tensor along with the given ones.
  EXPECT_EQ(op->get_output_tensor()->get_attr<std::string>("bfp_method"), "none");
}

// The two inputs carry different "shape_info" values, so the result tells which input it was taken
// from. With equal values the order of the arguments could not be seen.
TEST(BuiltInShapes, RemainKeepsOutputDataTypeAndTakesLastShapeInfo) {
  Builder b;
  Op* in = b.source({1, 8});
  Op* weight = b.source({8});
  // Both values have to be in place before the op is added, because shape inference runs while the
  // op is being created.
  in->get_output_tensor()->set_attr("shape_info", VecInt{1, 8});
  weight->get_output_tensor()->set_attr("shape_info", VecInt{8});
  // Calls the graph directly because this op needs an explicit output data type, which the builder
  // calls elsewhere in these tests do not pass. INT8 is expected to survive shape inference.
  Op* op = b.graph()->add_op("op", "prelu", tarq::Attrs::create(), {{"input", {in}}, {"weight", {weight}}},
                             tarq::DataType("INT8"));
  EXPECT_EQ(op->get_output_tensor()->get_shape(), (VecInt{1, 8}));
  EXPECT_EQ(op->get_output_tensor()->get_data_type().to_string(), "INT8");
  // "weight" comes after "input" in argument order.
  EXPECT_EQ(op->get_output_tensor()->get_attr<VecInt>("shape_info"), VecInt{8});
}

// The counterpart of the prelu test above: "add" computes its shape by broadcasting and leaves
// "shape_info" behind, even though its first input has it. "mul" and "div" differ again, as the
// next test shows.
TEST(BuiltInShapes, BroadcastOutputTakesNoShapeInfo) {
  Builder b;
  Op* x = b.source({2, 3});
  x->get_output_tensor()->set_attr("shape_info", VecInt{2, 3});
  Op* op = add_with(b, "add", {{"input", {x, b.source({3})}}});
  EXPECT_FALSE(op->get_output_tensor()->has_attr("shape_info"));
}

// "shape_info" holds values that are computed along with the graph, so a multiplication or
// division by a constant has to be applied to those values too.
TEST(BuiltInShapes, MulAndDivFoldShapeInfo) {
  struct Case {
    std::string type;
    // Values attached to the first input; their count also gives that input its one-dimensional
    // size.
    VecInt shape_info;
    // Either one value, applied to the whole list, or as many values as "shape_info" has.
    VecInt constant;
    VecInt expected;
  };
  // {2, 3, 4} times {1, 1, 2} goes element by element and gives {2, 3, 8}, while the single 2
  // multiplies the whole list to {4, 6, 8}. The last case fixes the rounding: -7 / 2 is -3, as in
  // C++ integer division, where rounding down would give -4.
  const Case cases[] = {
      {"mul", {2, 3, 4}, {1, 1, 2}, {2, 3, 8}},
      {"mul", {2, 3, 4}, {2}, {4, 6, 8}},
      {"div", {8, 6}, {2}, {4, 3}},
      {"div", {8, 6}, {4, 3}, {2, 2}},
      {"div", {-7, 7}, {2}, {-3, 3}},
  };
  for (const Case& c : cases) {
    Builder b;
    // The tensor has as many elements as "shape_info" has values, so its shape also broadcasts
    // with that of the constant. The cast is required, since a size_t may not be narrowed to int
    // inside braces.
    Op* x = b.source({static_cast<int>(c.shape_info.size())}, "INT32");
    x->get_output_tensor()->set_attr("shape_info", c.shape_info);
    Op* op = add_with(b, c.type, {{"input", {x, b.ints(c.constant)}}});
    EXPECT_EQ(op->get_output_tensor()->get_attr<VecInt>("shape_info"), c.expected) << c.type;
  }
  // Without shape_info on the first input nothing is folded.
  Builder b;
  // The constant alone is not enough: its values are known here, but the first input has none to
  // multiply.
  Op* op = add_with(b, "mul", {{"input", {b.source({3}, "INT32"), b.ints({1, 2, 3})}}});
  EXPECT_FALSE(op->get_output_tensor()->has_attr("shape_info"));
}

// A violated constraint ends the process, so getting an op back at all means that the constraint
// held. The combinations that fail are among the fatal checks, under the labels that begin with
// "activation step".
TEST(BuiltInShapes, FusedActivationConstraint) {
  const tarq::Graph::InputOps none;
  struct Case {
    AttrList attrs;
    bool passes;
  };
  // "RELU" needs no shift values. Lower-case "hswish" passes without them as well, because names
  // are matched with their case. "HSIGMOID" needs "hsigmoid_in", "shift_hsigmoid", "shift_bias"
  // and "shift_cut", and "HSWISH" needs "shift_hswish" in addition. Leaving one of them out turns
  // the case into a fatal one.
  const Case cases[] = {
      {{}, true},
      {{{"nonlinear", "RELU"s}}, true},
      {{{"nonlinear", "hswish"s}}, true},
      {{{"nonlinear", "HSIGMOID"s}, {"hsigmoid_in", 3}, {"shift_hsigmoid", 2}, {"shift_bias", 1}, {"shift_cut", 1}},
       true},
      {{{"nonlinear", "HSWISH"s}, {"hsigmoid_in", 3}, {"shift_hsigmoid", 2}, {"shift_hswish", 1}, {"shift_bias", 1},
        {"shift_cut", 1}},
       true},
  };
  for (const Case& c : cases) {
    Builder b;
    // The two attributes conv2d-fix requires, so that a failing case can be blamed on the
    // activation entries appended next.
    AttrList attrs = {{"kernel", k33}, {"stride", s11}};
    attrs.insert(attrs.end(), c.attrs.begin(), c.attrs.end());
    EXPECT_NE(b.add("conv2d-fix", conv({1, 8, 8, 3}, {4, 3, 3, 3}), attrs), nullptr);
  }
}

// Builds a chain of convolution, activation and sum, then infers the whole graph again. Errors
// that build up from op to op, or from run to run, would show in the last shape.
TEST(BuiltInShapes, GraphReinferenceKeepsShapes) {
  Builder b;
  Op* x = b.source({1, 16, 16, 3});
  Op* w = b.source({8, 3, 3, 3});
  // SAME with stride 2 halves 16 to 8, and the 8 kernels become the channels, which gives {1, 8,
  // 8, 8}.
  Op* conv2d = b.add_ops("conv2d", {{"input", {x}}, {"weights", {w}}},
                         {{"kernel", k33}, {"stride", s22}, {"pad_mode", "SAME"s}}, "conv");
  Op* relu = b.add_ops("relu", {{"input", {conv2d}}}, {}, "relu");
  Op* sum = b.add_ops("add", {{"input", {relu, b.source({8})}}}, {}, "sum");
  EXPECT_EQ(sum->get_output_tensor()->get_shape(), (VecInt{1, 8, 8, 8}));
  // Two runs in a row, so that a shape that changes with each run cannot go unnoticed.
  b.graph()->infer_shape();
  b.graph()->infer_shape();
  EXPECT_EQ(conv2d->get_output_tensor()->get_shape(), (VecInt{1, 8, 8, 8}));
  EXPECT_EQ(sum->get_output_tensor()->get_shape(), (VecInt{1, 8, 8, 8}));
  // The lookup by name and the op itself must still lead to the same tensor object after
  // inference; pointers are compared, not contents.
  EXPECT_EQ(b.graph()->get_tensor("sum"), sum->get_output_tensor());
}

// ---- Fatal checks ----


const char* const kPadModeMessage =
    "Check failed: pad_mode == \"FLOOR\" || pad_mode == \"CEIL\" || pad_mode == \"SAME\" || pad_mode == \"VALID\" "
    "pad_mode here is ";

// The expected texts contain the source text of the failed condition, for example "w_shape.size()
// == 4". Renaming a variable in a shape function or rewording a check therefore breaks rows here.
// The match looks for the text inside the error output, so a row may stop early, as "pool-fix
// input rank" does.
std::vector<DeathCase> death_cases() {
  const AttrList fix_attrs = {{"fix_point", 4}, {"bit_width", 8}, {"round_mode", "STD_ROUND"s}, {"if_signed", true}};
  // Appended entries override those of the base list. with(c2, {{"kernel", VecInt{3}}}) still
  // contains the {3, 3} of c2, but the message of that row reports {3}.
  auto with = [](AttrList attrs, const AttrList& more) {
    attrs.insert(attrs.end(), more.begin(), more.end());
    return attrs;
  };
  // Complete attributes for a 2-D convolution, so that a row built on them fails for the one thing
  // it changes.
  const AttrList c2 = {{"kernel", k33}, {"stride", s11}, {"pad_mode", "SAME"s}};
  // Without "pad_mode", which the 2-D fix types used here do not require. Rows for plain conv2d
  // use it to leave the mode out or to supply a bad one.
  const AttrList fix2 = {{"kernel", k33}, {"stride", s11}};
  // Also without "pad_mode"; rows for types that require one append it. The unequal kernel fits
  // weights whose spatial sizes are {1, 5, 3}.
  const AttrList c3 = {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 1, 1}}};
  // Numbers are picked so that the intended check is the one that fires. In "conv2d group of
  // input", 15 / 2 is 7 and matches the weights, so the remainder of 15 % 2 is what fails. In
  // "conv2d-fix C3", the channels fit with 16 / 2 = 8, but 31 kernels do not divide by 2. "output
  // below -1" has 2 - 5 + 1 = -2, one less than the -1 that is still accepted as unknown.
  return {
      // Window sizes and window attributes.
      {"unknown pad mode", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(fix2, {{"pad_mode", "floor"s}}),
       std::string(kPadModeMessage) + "floor, but it should be one of \"FLOOR\",\"CEIL\", \"SAME\" or \"VALID\"."},
      {"conv2d pad of 2", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(c2, {{"pad", VecInt{1, 1}}}),
       "Check failed: tmp.size() == 4 The number of dimension of paddings here is 2, but the number of dimension "
       "should be 4."},
      {"conv2d without pad_mode", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), fix2,
       "Attr pad_mode has type REQUIRED, but not set."},
      {"conv1d weights rank", "conv1d", conv({1, 10, 8}, {4, 3}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "SAME"s}},
       "Check failed: w_shape.size() == 3 The number of dimension of weights here is 2, but the number of dimension "
       "should be 3."},
      {"depthwise-conv2d weights rank", "depthwise-conv2d", conv({1, 8, 8, 3}, {4, 3, 3}), c2,
       "Check failed: w_shape.size() == 4 The number of the dimension of weights here is 3, but the number of the "
       "dimension should be 4."},
      {"conv2d input rank", "conv2d", conv({8, 8, 3}, {4, 3, 3, 3}), c2,
       "Check failed: in_shape.size() == 4 The number of dimension of input feature maps here is 3, but the number "
       "of dimension should be 4."},
      {"conv2d group channels", "conv2d", conv({1, 8, 8, 16}, {32, 3, 3, 16}), with(c2, {{"group", 2}}),
       "Check failed: w_shape.back() == in_shape.back() / group The number of channel of weights is 16, but the "
       "number of channel of input / group is 8"},
      {"conv2d group of input", "conv2d", conv({1, 8, 8, 15}, {32, 3, 3, 7}), with(c2, {{"group", 2}}),
       "Check failed: in_shape.back() % group == 0 The number of channel of input should be divisible by group."},
      {"conv2d group 0", "conv2d", conv({1, 8, 8, 16}, {32, 3, 3, 16}), with(c2, {{"group", 0}}),
       "Check failed: group > 0 The value of group here is 0, but the value of group should be greater than 0."},
      {"conv2d stride 0", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(c2, {{"stride", VecInt{1, 0}}}),
       "Check failed: stride[1] > 0 " + op_text("conv2d") +
           "'s stride here is {1, 0}, but each of its values should be greater than 0."},
      {"conv2d short kernel", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(c2, {{"kernel", VecInt{3}}}),
       "Check failed: kernel.size() >= 2 " + op_text("conv2d") + "'s kernel here is {3}, but it should hold 2 values."},
      {"conv2d long dilation", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(c2, {{"dilation", VecInt{1, 1, 1}}}),
       "Check failed: dilation.size() <= 2 " + op_text("conv2d") +
           "'s dilation here is {1, 1, 1}, but it should hold at most 2 values."},
      {"conv2d dilation 0", "conv2d", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(c2, {{"dilation", VecInt{0, 1}}}),
       "Check failed: dilation[0] > 0 " + op_text("conv2d") +
           "'s dilation here is {0, 1}, but each of its values should be greater than 0."},
      {"output below -1", "conv2d", conv({1, 2, 2, 3}, {4, 5, 5, 3}),
       {{"kernel", VecInt{5, 5}}, {"stride", s11}, {"pad_mode", "VALID"s}},
       "Check failed: (shape_[i] >= 0) | (shape_[i] == -1) "},
      {"transposed output_padding", "transposed-conv2d", conv({1, 4, 4, 8}, {16, 3, 3, 8}),
       with(c2, {{"output_padding", VecInt{1}}}),
       "Check failed: tmp.size() == 2 The number of dimension of output_paddings here is 1, but the number of "
       "dimension should be 2."},
      {"transposed unknown mode", "transposed-depthwise-conv2d", conv({1, 4, 4, 8}, {1, 3, 3, 8}),
       with(fix2, {{"pad_mode", ""s}}),
       std::string(kPadModeMessage) + ", but it should be one of \"FLOOR\",\"CEIL\", \"SAME\" or \"VALID\"."},
      {"conv3d input rank", "conv3d", conv({1, 8, 8, 4}, {32, 3, 3, 3, 4}), with(c3, {{"pad_mode", "SAME"s}}),
       "Check failed: in_shape.size() == 5 The number of dimension of input here is 4, but the number of dimension "
       "should be 5."},
      {"conv3d pad of 4", "conv3d", conv({1, 4, 10, 20, 4}, {32, 1, 5, 3, 4}),
       with(c3, {{"pad_mode", "SAME"s}, {"pad", VecInt{0, 0, 0, 0}}}),
       "Check failed: tmp.size() == 6 The number of dimension of paddings here is 4, but the number of dimension "
       "should be 6."},
      {"depthwise-conv3d channels", "depthwise-conv3d", conv({1, 4, 10, 20, 4}, {1, 1, 5, 3, 3}),
       with(c3, {{"pad_mode", "SAME"s}}),
       "Check failed: w_shape[4] == in_shape[4] The channel of weights and the channel of input feature maps should "
       "be the same. But they are 3 and 4 now."},
      {"transposed-depthwise-conv3d channels", "transposed-depthwise-conv3d", conv({1, 4, 10, 20, 4}, {1, 1, 5, 3, 3}),
       with(c3, {{"pad_mode", "VALID"s}}),
       "Check failed: w_shape[4] == in_shape[4] The channel of weights and the channel of input feature maps should "
       "be the same. But they are 3 and 4 now."},

      // Fix-point and quantized-linear windows.
      {"conv2d-fix weights rank", "conv2d-fix", conv({1, 8, 8, 3}, {4, 3, 3}), fix2,
       "Check failed: w_shape.size() == 4 Op" + op_text("conv2d-fix") +
           ". The size of dimension of weights here is 3, but the size of dimension should be 4."},
      {"conv2d-fix pad of 2", "conv2d-fix", conv({1, 8, 8, 3}, {4, 3, 3, 3}), with(fix2, {{"pad", VecInt{1, 1}}}),
       "Check failed: tmp.size() == 4 The size of dimension of paddings here is 2, but the size of dimension should "
       "be 4."},
      {"conv2d-fix C1", "conv2d-fix", conv({1, 8, 8, 16}, {32, 3, 3, 16}), with(fix2, {{"group", 2}}),
       "Check failed: w_shape.back() == in_shape.back() / group The number of channel of weights is 16, but the "
       "number of channel of input / group is 8"},
      {"conv2d-fix C3", "conv2d-fix", conv({1, 8, 8, 16}, {31, 3, 3, 8}), with(fix2, {{"group", 2}}),
       "Check failed: w_shape.front() % group == 0 The number of weight kernel should be divisible by group."},
      {"transposed-conv2d-fix pad", "transposed-conv2d-fix", conv({1, 8, 8, 3}, {4, 3, 3, 3}),
       with(fix2, {{"pad", VecInt{1}}}),
       "Check failed: tmp.size() == 4 The number of dimension of paddings here is 1, but the number of dimension "
       "should be 4."},
      {"transposed-conv2d-fix weights rank", "transposed-conv2d-fix", conv({1, 8, 8, 3}, {4, 3}), fix2,
       "Check failed: w_shape.size() == 4 Op" + op_text("transposed-conv2d-fix") +
           ". The size of dimension of weights here is 2, but the size of dimension should be 4."},
      {"qlinear-conv2d tile needs divisible size", "qlinear-conv2d", conv({1, 7, 7, 16}, {32, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}, {"post_process", "tile"s}},
       "Check failed: (ow % tile_stride == 0) && (oh % tile_stride == 0) qlinear-conv2d post_process=tile requires "
       "output H/W divisible by tile_stride when reverse=false."},
      {"qlinear-conv2d tile reverse channels", "qlinear-conv2d", conv({1, 8, 8, 16}, {30, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}, {"post_process", "tile"s},
        {"reverse", true}},
       "Check failed: oc % stride_sq == 0 qlinear-conv2d post_process=tile reverse requires output C divisible by "
       "tile_stride^2."},
      {"qlinear-conv2d channel_ok", "qlinear-conv2d", conv({1, 8, 8, 16}, {32, 1, 1, 8}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}},
       "Check failed: channel_ok The number of channel of weights is 8, but the number of channel of input / group "
       "is 16"},
      {"qlinear-conv2d tile_stride 0", "qlinear-conv2d", conv({1, 8, 8, 16}, {32, 1, 1, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", VecInt{1, 1}}, {"stride", s11}, {"tile_stride", 0}},
       "Check failed: tile_stride > 0 tile_stride must be > 0"},
      {"conv3d-fix lower-case mode", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3, 8}),
       with(c3, {{"pad_mode", "floor"s}}),
       std::string(kPadModeMessage) + "floor, but it should be one of \"FLOOR\",\"CEIL\", \"SAME\" or \"VALID\"."},
      {"conv3d-fix weights rank", "conv3d-fix", conv({1, 4, 10, 20, 8}, {16, 1, 5, 3}), c3,
       "Check failed: w_shape.size() == 5 Op" + op_text("conv3d-fix") +
           ". The size of dimension of weights here is 4, but the size of dimension should be 5."},
      {"depthwise-conv3d-fix pad", "depthwise-conv3d-fix", conv({1, 4, 10, 20, 8}, {1, 1, 5, 3, 8}),
       with(c3, {{"pad", VecInt{0, 0, 0, 0}}}),
       "Check failed: tmp.size() == 6 The size of dimension of paddings here is 4, but the size of dimension should "
       "be 6."},
      {"transposed-conv3d-fix pad", "transposed-conv3d-fix", conv({1, 4, 10, 20, 8}, {1, 1, 5, 3, 8}),
       with(c3, {{"pad", VecInt{0, 0, 0, 0}}}),
       "Check failed: tmp.size() == 6 The number of dimension of paddings here is 4, but the number of dimension "
       "should be 6."},
      {"transposed-conv3d-fix stride", "transposed-conv3d-fix", conv({1, 4, 10, 20, 8}, {1, 1, 5, 3, 8}),
       {{"kernel", VecInt{1, 3, 5}}, {"stride", VecInt{1, 1}}},
       "Check failed: stride.size() >= 3 " + op_text("transposed-conv3d-fix") +
           "'s stride here is {1, 1}, but it should hold 3 values."},

      // Pooling.
      {"maxpool2d on 3-D input", "maxpool2d", {{"input", {7, 7, 8}}}, {{"pad_mode", "FLOOR"s}, {"kernel", k33}, {"stride", s22}},
       "Check failed: in_shape.size() == 4 The number of dimension of input feature maps here is 3, but the number "
       "of dimension should be 4."},
      {"maxpool1d pad", "maxpool1d", {{"input", {1, 10, 8}}},
       {{"pad_mode", "FLOOR"s}, {"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad", VecInt{1}}},
       "Check failed: tmp.size() == 2 The number of dimension of paddings here is 1, but the number of dimension "
       "should be 2."},
      {"maxpool2d stride 0", "maxpool2d", {{"input", {1, 7, 7, 8}}},
       {{"pad_mode", "FLOOR"s}, {"kernel", k33}, {"stride", VecInt{0, 2}}},
       "Check failed: stride[0] > 0 " + op_text("maxpool2d") +
           "'s stride here is {0, 2}, but each of its values should be greater than 0."},
      {"pool-fix pad", "pool-fix", {{"input", {1, 7, 7, 8}, "XINT8"}},
       {{"kernel", k33}, {"stride", s22}, {"type", "MAX"s}, {"pad", VecInt{0, 0, 0}}},
       "Check failed: tmp.size() == 4 The size of dimension of paddings here is 3, but the size of dimension should "
       "be 4."},
      {"pool-fix without type", "pool-fix", {{"input", {1, 7, 7, 8}, "XINT8"}}, {{"kernel", k33}, {"stride", s22}},
       "Attr type has type REQUIRED, but not set."},
      {"pool-fix input rank", "pool-fix", {{"input", {7, 7, 8}, "XINT8"}},
       {{"kernel", k33}, {"stride", s22}, {"type", "MAX"s}},
       "Check failed: in_shape.size() == 4 The number of dimension of input feature maps here is 3"},

      // Broadcast and constraints.
      {"broadcast mismatch", "add", {{"input", {2, 3}}, {"input", {3, 2}}}, {},
       "Check failed: std::get<0>(sbc_rlt) " + op_text("add") +
           "'s input size are not matching. One is {2, 3} and another is {3, 2}. "},
      {"broadcast mismatch later", "max", {{"input", {1, 32, 32, 10}}, {"input", {10}}, {"input", {1, 32, 2}}}, {},
       "Check failed: std::get<0>(out) " + op_text("max") +
           "'s input size are not matching. One is {1, 32, 32, 10} and another is {1, 32, 2}."},
      {"one input", "and", {{"input", {4}}}, {},
       "Check failed: op->get_input_num() > 1 " + op_text("and") +
           " only has 1 input arguments, but it requires at least 2 inputs."},
      {"depthwise-conv1d channels", "depthwise-conv1d", conv({1, 10, 8}, {2, 3, 4}),
       {{"kernel", VecInt{3}}, {"stride", VecInt{1}}, {"pad_mode", "SAME"s}},
       "Check failed: w_shape[2] == in_shape[2] The channel of weights should be equal to the channel of input in "
       "depthwise conv1d"},
      {"depthwise-conv2d channels", "depthwise-conv2d", conv({1, 32, 32, 8}, {2, 3, 3, 4}), c2,
       "Check failed: w_shape[3] == in_shape[3] The channel of weights should be equal to the channel of input in "
       "depthwise conv2d"},
      {"qlinear-depthwise-conv2d channels", "qlinear-depthwise-conv2d", conv({1, 28, 28, 8}, {1, 3, 3, 16}),
       {{"auto_pad", "FLOOR"s}, {"kernel", k33}, {"stride", s11}},
       "Check failed: w_shape[3] == in_shape[3] The channel of weights should be equal to the channel of input in "
       "qlinear_depthwise conv2d"},
      {"activation step 3", "conv2d-fix", conv({1, 8, 8, 3}, {4, 3, 3, 3}),
       with(fix2, {{"nonlinear", "HSIGMOID"s}, {"shift_hsigmoid", 2}, {"shift_bias", 1}, {"shift_cut", 1}}),
       "Check failed: op->get_attr<int>(\"hsigmoid_in\") != -128 && op->get_attr<int>(\"shift_hsigmoid\") != -128 "
       "the activation type is HSIGMOID but you do not set the shift value for this operation."},
      {"activation step 4", "transposed-conv3d-fix", conv({1, 4, 6, 8, 3}, {5, 1, 1, 1, 3}),
       {{"kernel", VecInt{1, 1, 1}}, {"stride", VecInt{2, 3, 4}}, {"nonlinear", "HSWISH"s}, {"hsigmoid_in", 1},
        {"shift_hsigmoid", 2}, {"shift_bias", 1}, {"shift_cut", 1}},
       "Check failed: op->get_attr<int>(\"shift_hswish\") != -128 the activation type is HSWISH but you do not set "
       "the shift_hswish for this operation."},
      {"activation step 5", "depthwise-conv2d-fix", conv({1, 8, 8, 3}, {1, 3, 3, 3}),
       with(fix2, {{"nonlinear", "HSIGMOID"s}, {"hsigmoid_in", 1}, {"shift_hsigmoid", 2}, {"shift_bias", 1}}),
       "Check failed: op->has_attr(\"shift_bias\") && op->has_attr(\"shift_cut\") the activation type is HSIGMOID "
       "you need to set shift_bias and shift_cut for it.."},

      // Fix-point conversion.
      {"fix block size", "fix", {{"input", {1, 3, 3, 8}}}, with(fix_attrs, {{"bfp_method", "to_bfp"s}}),
       "Check failed: block_size > 0 invlid block size, should be positive, now is: 0"},
      {"fix method", "fix", {{"input", {1, 3, 3, 8}}}, with(fix_attrs, {{"bfp_method", "to_bfp3"s}}),
       "Check failed: avail_method.count(bfp_method) > 0 invalid bfp method, can be: {to_bfp, to_bfp_prime_shared, "
       "to_bfp_v2} now is: to_bfp3"},
      {"fix sub block", "fix", {{"input", {1, 3, 3, 8}}},
       with(fix_attrs, {{"bfp_method", "to_bfp_prime_shared"s}, {"block_size", std::int64_t{8}}}),
       "Check failed: sub_block_size > 0 invlid sub_block_size, should be positive, now is: 0"},
      {"fix shift bits", "fix", {{"input", {1, 3, 3, 8}}},
       with(fix_attrs, {{"bfp_method", "to_bfp_prime_shared"s}, {"block_size", std::int64_t{8}},
                        {"sub_block_size", std::int64_t{2}}, {"sub_block_shift_bits", std::int64_t{-1}}}),
       "Check failed: sub_block_shift_bits >= 0 invlid sub_block_shift_bits, should be 0 or positive, now is: -1"},
      {"fix axis", "fix", {{"input", {1, 3, 3, 8}}},
       with(fix_attrs, {{"bfp_method", "to_bfp_v2"s}, {"block_size", std::int64_t{8}}, {"axis", std::int64_t{-5}}}),
       "Check failed: axis >= -(int64_t)out_shape.size() && axis < (int64_t)out_shape.size() invalid bfp axis, "
       "should between -4 and 4"},
      {"fix convert", "fix", {{"input", {1, 3, 3, 8}}},
       with(fix_attrs, {{"bfp_method", "to_bfp"s}, {"block_size", std::int64_t{8}},
                        {"convert_to_bfloat_before_bfp", std::int64_t{-1}}}),
       "Check failed: convert_to_bfloat_before_bfp >= 0 invlid convert_to_bfloat_before_bfp, should be 0 or "
       "positive, now is: -1"},
      {"fix without round_mode", "fix", {{"input", {1, 3}}}, {{"fix_point", 4}, {"bit_width", 8}, {"if_signed", true}},
       "Attr round_mode has type REQUIRED, but not set."},
      {"leaky-relu without alpha", "leaky-relu", {{"input", {1, 3}}}, {}, "Attr alpha has type REQUIRED, but not set."},
      {"prelu without weight", "prelu", {{"input", {1, 3}}}, {},
       "Arg weight has type REQUIRED, but try set 0 elements"},
  };
}

// The suite name ends in "DeathTest", the GoogleTest convention that makes such suites run ahead
// of the others. Keep the suffix when renaming.
TEST(BuiltInShapesDeathTest, FatalChecks) {
  for (const DeathCase& c : death_cases()) {
    // The statement runs in a child process, so the abort does not end the loop and the next row
    // starts from an unharmed parent. Escaping is needed because the messages are full of regex
    // characters: in "(shape_[i] >= 0) | (shape_[i] == -1)" the bar would otherwise mean either
    // half, and the brackets a character set.
    EXPECT_DEATH(out_shape(c.type, c.inputs, c.attrs), escape_regex(c.message)) << c.label;
  }
}

TEST(BuiltInShapesDeathTest, DivisionChecks) {
  // "shape_info" {8, 6} divided by three values; then by a zero.
  auto divide = [](const VecInt& constant) {
    // The graph is built inside the lambda, so the whole setup happens in the child process of the
    // death check.
    Builder b;
    // The tensor has one element although "shape_info" below has two values. Shape {1} broadcasts
    // with a constant of whatever length, so the check on the number of values is reached; a
    // tensor of shape {2} would not broadcast with the three values of the first call.
    Op* x = b.source({1}, "INT32");
    x->get_output_tensor()->set_attr("shape_info", VecInt{8, 6});
    b.add_ops("div", {{"input", {x, b.ints(constant)}}}, {});
  };
  // Three divisors for two values: neither a single value for the whole list nor one for each.
  EXPECT_DEATH(divide({2, 2, 2}), escape_regex("Check failed: shape.size() == base.size() "));
  // A single zero applies to the whole list, so the message reports the complete values {8, 6}.
  EXPECT_DEATH(divide({0}), escape_regex("Check failed: divisor != 0 " + op_text("div") + " divides the values {8, 6} by 0."));
  // Here the divisors are paired with the values: 8 / 2 is fine, and the second pair, 6 by 0, is
  // the one that fails. Divisors are thus checked beyond the first.
  EXPECT_DEATH(divide({2, 0}), escape_regex("Check failed: divisor != 0 "));
}

}  // namespace
