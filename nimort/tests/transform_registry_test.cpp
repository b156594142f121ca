/*
 * Drives the transform registry through register_op and get_op and checks the transforms that come
 * out. Several tests use Recorder objects, whose factories and methods append to one shared log,
 * so the exact order of create, init and run calls can be compared. A look-up has two steps:
 * get_op returns a creator, and calling the creator makes the transform. For a composite tag
 * joined with "+", the parts are made and initialised inside init, then run in tag order. The last
 * two tests use builtin transforms and compare bits, shapes, dtypes and storage instead of the
 * log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "expect_error.h"
#include "fake_transform_info.h"
#include "transform/auto_transform.h"
#include "transform/cast/cast.h"
#include "transform/copy.h"
#include "transform/nhwc_depad.h"
#include "transform/nhwc_pad.h"
#include "transform/noop.h"
#include "transform/precision/bf16_to_fp32.h"
#include "transform/precision/fp32_to_bf16.h"
#include "transform/sd_conv2d_qte4.h"
#include "transform/transform_ops_registry.h"
#include "transform/transpose.h"

namespace {

using nimort::ITensorTransform;
using nimort::Tensor;
using nimort::TensorDesc;
using nimort::TransformOpsRegistry;
using nimort::testing::FakeTensor;
using nimort::testing::FakeTransformInfoView;

constexpr const char* kRegistryFile = "transform/transform_ops_registry.cpp";

// What the recording transforms saw, in order.
std::vector<std::string>& events() {
  // A function-local static gives every recorder the same log. Callers get a reference, so
  // clearing it through events() empties it for all of them.
  static std::vector<std::string> log;
  return log;
}

// Joins the dimensions with "x": {2, 3} gives "2x3" and {6} gives "6". The separator is skipped
// while the text is still empty, so there is no leading "x".
std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string out;
  for (const uint64_t d : shape) out += (out.empty() ? "" : "x") + std::to_string(d);
  return out;
}

// A transform that logs its calls under its name, copies its input's bytes and may give
// its output another dtype.
class Recorder final : public ITensorTransform {
 public:
  Recorder(std::string name, std::string output_dtype, bool init_ok = true, bool run_ok = true)
      : name_(std::move(name)), output_dtype_(std::move(output_dtype)), init_ok_(init_ok), run_ok_(run_ok) {}

  bool init(const zav::ITensorTransformationInfoView* info) override {
    // The logged tag is the one the info view carries, not the recorder's own name. For a part of
    // a composite the two differ: "init rec_a rec_a+rec_c" shows that the part was handed the info
    // of the whole tag.
    events().push_back("init " + name_ + " " + (info ? info->transform() : "<null>"));
    return init_ok_;
  }
  // Reads only the input's dtype and shape. Neither data pointer is touched, so tests may pass one
  // buffer as both input and output.
  bool run(const Tensor* input, Tensor* /*output*/) override {
    events().push_back("run " + name_ + " " + input->dtype + "[" + shape_text(input->shape) + "]");
    // Chosen by name, not by a constructor flag. The event is logged before the throw, so the log
    // still shows that the part was reached.
    if (name_ == "rec_throw") throw std::runtime_error("part says no");
    return run_ok_;
  }
  // Keeps the shape and replaces the dtype only when output_dtype_ is set. In a composite this is
  // how the next part comes to see another dtype: after "rec_bf16", "rec_c" logs bfloat16 for a
  // float32 input.
  TensorDesc output_desc(const TensorDesc& input) const override {
    return {input.shape, output_dtype_.empty() ? input.dtype : output_dtype_};
  }

 private:
  std::string name_;
  std::string output_dtype_;
  bool init_ok_;
  bool run_ok_;
};

// The executor most recently handed to a recorder factory. Tests reset it to null before a
// creation, so that a value left by an earlier one cannot satisfy the check.
nimort::concurrency::IExecutor* g_seen_executor = nullptr;

void register_recorder(const std::string& tag, const std::string& output_dtype = "", bool init_ok = true,
                       bool run_ok = true) {
  // The registry keeps the factory long after this call returns, so the lambda captures its
  // settings by value. References to the parameters would dangle by the time a creator runs.
  TransformOpsRegistry::instance().register_op(
      tag, [tag, output_dtype, init_ok, run_ok](nimort::concurrency::IExecutor* executor) {
        g_seen_executor = executor;
        events().push_back("create " + tag);
        return std::make_unique<Recorder>(tag, output_dtype, init_ok, run_ok);
      });
}

// The test tags, registered once for the whole program.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registry is one instance for the whole process and rejects a tag that is already taken.
    // If the suite is set up again, as with gtest's repeat option, the flag keeps these
    // registrations from throwing.
    static bool done = false;
    if (done) return;
    done = true;
    register_recorder("rec_a");
    register_recorder("rec_b");
    register_recorder("rec_c");
    // A whole tag that joins two registered ones stands in for "reshape+depad".
    register_recorder("rec_a+rec_b");
    register_recorder("rec_bf16", "bfloat16");
    register_recorder("rec_init_false", "", false, true);
    register_recorder("rec_run_false", "", true, false);
    register_recorder("rec_throw");
    // A valid factory that yields no object. Registration accepts it; the failure shows up only
    // when a composite tries to create the part.
    TransformOpsRegistry::instance().register_op(
        "rec_null", [](nimort::concurrency::IExecutor*) { return std::unique_ptr<ITensorTransform>(); });
  }
  void SetUp() override { events().clear(); }
};

// init and one run of a tag's transform over a small float32 tensor; the events logged.
std::vector<std::string> init_and_run(const std::string& tag) {
  // get_op only resolves the tag; the trailing call makes the transform and is what logs the
  // "create" event of a single tag. A composite logs its creates later, during init.
  auto transform = TransformOpsRegistry::instance().get_op(tag, nullptr)();
  FakeTransformInfoView info;
  info.tag = tag;
  EXPECT_TRUE(transform->init(&info));
  // Six floats back the 2x3 shape given to both tensors.
  std::vector<float> in(6, 1.0f), out(6);
  Tensor input{in.data(), {2, 3}, "float32"};
  Tensor output{out.data(), {2, 3}, "float32"};
  EXPECT_TRUE(transform->run(&input, &output));
  // Returns a copy of the log, so the result stays intact when the next case clears it.
  return events();
}

TEST_F(RegistryTest, LookUpsByTag) {
  using V = std::vector<std::string>;
  struct Case {
    std::string tag;
    V events;           // of init and one run; empty when the look-up fails
    std::string error;  // of get_op
  };
  // The order of the checks shows in the errors. "copy+foo+copy" reports the unknown "foo" because
  // it comes before the repeated "copy", while "copy+copy+foo" reports the repeat first. With
  // fewer than two non-empty components, as in "copy+", the tag is not a composite and the error
  // quotes it whole.
  const Case cases[] = {
      {"rec_a", {"create rec_a", "init rec_a rec_a", "run rec_a float32[2x3]"}, ""},
      {"rec_a+rec_c",
       {"create rec_a", "init rec_a rec_a+rec_c", "create rec_c", "init rec_c rec_a+rec_c", "run rec_a float32[2x3]",
        "run rec_c float32[2x3]"},
       ""},
      // Registered as a whole: one transform, not a composite.
      {"rec_a+rec_b", {"create rec_a+rec_b", "init rec_a+rec_b rec_a+rec_b", "run rec_a+rec_b float32[2x3]"}, ""},
      // The same two with a third form a composite of three parts.
      {"rec_a+rec_b+rec_c",
       {"create rec_a", "init rec_a rec_a+rec_b+rec_c", "create rec_b", "init rec_b rec_a+rec_b+rec_c", "create rec_c",
        "init rec_c rec_a+rec_b+rec_c", "run rec_a float32[2x3]", "run rec_b float32[2x3]", "run rec_c float32[2x3]"},
       ""},
      // Empty components are dropped.
      {"rec_c++rec_a",
       {"create rec_c", "init rec_c rec_c++rec_a", "create rec_a", "init rec_a rec_c++rec_a", "run rec_c float32[2x3]",
        "run rec_a float32[2x3]"},
       ""},
      {"copy+copy", {}, "Composite transform with repeated op tag is not supported: copy+copy (repeated part: copy)"},
      {"copy+foo", {}, "Composite transform part not found: foo (from tag: copy+foo)"},
      {"copy+foo+copy", {}, "Composite transform part not found: foo (from tag: copy+foo+copy)"},
      {"copy+copy+foo", {},
       "Composite transform with repeated op tag is not supported: copy+copy+foo (repeated part: copy)"},
      {"nope", {}, "Transform operation not found: nope"},
      {"", {}, "Transform operation not found: "},
      {"copy+", {}, "Transform operation not found: copy+"},
      {"+copy", {}, "Transform operation not found: +copy"},
      {"COPY", {}, "Transform operation not found: COPY"},
      {"rec_a+ rec_c", {}, "Composite transform part not found:  rec_c (from tag: rec_a+ rec_c)"},  // not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // SetUp runs once per test, not once per case, so the log must be emptied here or the events
    // of earlier cases would be compared too.
    events().clear();
    // A case with an error text checks get_op alone: the failure must come from the look-up,
    // before anything is created.
    if (!c.error.empty()) {
      EXPECT_NIMORT_ERROR(TransformOpsRegistry::instance().get_op(c.tag, nullptr), kRegistryFile, c.error);
      continue;
    }
    EXPECT_EQ(init_and_run(c.tag), c.events);
  }
}

TEST_F(RegistryTest, BuiltinTagsAreRegisteredAtLoad) {
  struct Row {
    const char* tag;
    // A reference is enough here, since the objects that typeid yields live until the program
    // ends.
    const std::type_info& type;
  };
  // Several tags may share one class: "cast", "cast_pre" and "cast_post" all give a CastTransform.
  // The table therefore compares types, not tags.
  const Row rows[] = {
      {"fp32tobf16", typeid(nimort::FP32toBF16Transform)}, {"bf16tofp32", typeid(nimort::BF16toFP32Transform)},
      {"copy", typeid(nimort::CopyTransform)},             {"noop", typeid(nimort::NoOpTransform)},
      {"cast", typeid(nimort::CastTransform)},             {"cast_pre", typeid(nimort::CastTransform)},
      {"cast_post", typeid(nimort::CastTransform)},        {"auto_pre", typeid(nimort::AutoTransform)},
      {"auto_post", typeid(nimort::AutoTransform)},
      {"nhwc_pad", typeid(nimort::NhwcPadTransform)},      {"nhwc_depad", typeid(nimort::NhwcDepadTransform)},
      {"transpose", typeid(nimort::TransposeTransform)},   {"transpose_rt", typeid(nimort::TransposeTransform)},
      {"sd_conv2d_qte4_pre", typeid(nimort::SdConv2dQte4Transform)},
      {"sd_conv2d_qte4_post", typeid(nimort::SdConv2dQte4Transform)},
  };
  for (const Row& row : rows) {
    // One creator is called twice to show that it makes a new object each time and does not hand
    // out a shared one.
    const nimort::TransformCreator create = TransformOpsRegistry::instance().get_op(row.tag, nullptr);
    const std::unique_ptr<ITensorTransform> first = create();
    const std::unique_ptr<ITensorTransform> second = create();
    // Stops the test before the dereference below if either creation gave null.
    ASSERT_TRUE(first && second) << row.tag;
    EXPECT_NE(first.get(), second.get()) << row.tag;
    // typeid on a reference to a polymorphic object gives its dynamic type. Applied to the smart
    // pointer itself it would name the pointer's type.
    const ITensorTransform& made = *first;
    EXPECT_EQ(typeid(made), row.type) << row.tag;
  }
  // The run-once flag: a second registration changes nothing and does not throw.
  EXPECT_NO_THROW(nimort::register_builtin_transforms());
  const auto other = [](nimort::concurrency::IExecutor*) { return std::make_unique<nimort::NoOpTransform>(); };
  EXPECT_NIMORT_ERROR(TransformOpsRegistry::instance().register_op("copy", other), kRegistryFile,
                      "Op already registered with tag: copy");
  // Looks the tag up again after the rejected registration: "copy" must still make a
  // CopyTransform, not the NoOpTransform that was offered.
  const std::unique_ptr<ITensorTransform> copy = TransformOpsRegistry::instance().get_op("copy", nullptr)();
  const ITensorTransform& made = *copy;
  EXPECT_EQ(typeid(made), typeid(nimort::CopyTransform));
}

TEST_F(RegistryTest, RegistrationFailures) {
  auto& registry = TransformOpsRegistry::instance();
  // The factory is not null, so the empty tag is the only thing wrong with this call.
  EXPECT_NIMORT_ERROR(registry.register_op("", [](nimort::concurrency::IExecutor*) { return nullptr; }),
                      kRegistryFile, "Cannot register operation with empty tag");
  EXPECT_NIMORT_ERROR(registry.register_op("rec_nothing", nimort::TransformFactory{}), kRegistryFile,
                      "Cannot register null function for tag: rec_nothing");
  // A rejected registration must leave no entry behind, so the look-up fails as for a tag never
  // mentioned.
  EXPECT_NIMORT_ERROR(registry.get_op("rec_nothing", nullptr), kRegistryFile,
                      "Transform operation not found: rec_nothing");
}

TEST_F(RegistryTest, CreatorsCarryTheExecutorAndOutliveRegistryChanges) {
  // A made-up address, used only for comparison. The recorder factories store the pointer and
  // never dereference it.
  auto* executor = reinterpret_cast<nimort::concurrency::IExecutor*>(uintptr_t{0x1000});
  const nimort::TransformCreator single = TransformOpsRegistry::instance().get_op("rec_b", executor);
  const nimort::TransformCreator composite = TransformOpsRegistry::instance().get_op("rec_b+rec_c", executor);
  // The counter gives each repetition of the test a new tag, since registering the same one twice
  // throws. The registration falls between get_op and the creator calls on purpose: creators
  // obtained earlier must still work after the registry has changed.
  static int n = 0;
  register_recorder("rec_later_" + std::to_string(n++));
  g_seen_executor = nullptr;
  ASSERT_TRUE(single());
  EXPECT_EQ(g_seen_executor, executor);
  g_seen_executor = nullptr;
  auto parts = composite();
  FakeTransformInfoView info;
  info.tag = "rec_b+rec_c";
  // The parts of a composite are created in init, not by the creator, so the executor can be
  // checked only after this call.
  parts->init(&info);
  EXPECT_EQ(g_seen_executor, executor);
}

TEST_F(RegistryTest, CompositeFailures) {
  auto make = [](const std::string& tag) { return TransformOpsRegistry::instance().get_op(tag, nullptr)(); };
  FakeTransformInfoView info;
  std::vector<float> data(6);
  Tensor input{data.data(), {6}, "float32"};
  Tensor output{data.data(), {6}, "float32"};

  auto composite = make("rec_a+rec_c");
  // Before init the composite holds no parts, and run reports that instead of silently doing
  // nothing.
  EXPECT_NIMORT_ERROR(composite->run(&input, &output), kRegistryFile, "Composite transform has no initialized ops");
  // The info has no tag set, yet init succeeds: the parts come from the tag given to get_op.
  ASSERT_TRUE(composite->init(&info));
  EXPECT_NIMORT_ERROR(composite->run(nullptr, &output), kRegistryFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(composite->run(&input, nullptr), kRegistryFile, "Null tensor pointer");

  // In both cases the first part is fine and the second fails, so init has to check each part and
  // not just the first.
  EXPECT_NIMORT_ERROR(make("rec_a+rec_null")->init(&info), kRegistryFile, "Failed to create composite sub-op");
  EXPECT_NIMORT_ERROR(make("rec_a+rec_init_false")->init(&info), kRegistryFile, "Failed to init composite sub-op");

  // The failing part is tried first and last, since a false from either position must surface as
  // an error.
  for (const char* tag : {"rec_run_false+rec_a", "rec_a+rec_run_false"}) {
    auto failing = make(tag);
    ASSERT_TRUE(failing->init(&info));
    EXPECT_NIMORT_ERROR(failing->run(&input, &output), kRegistryFile, "Composite sub-op run failed");
  }
  auto throwing = make("rec_a+rec_throw");
  ASSERT_TRUE(throwing->init(&info));
  // An exception thrown by a part leaves the composite with its own text, not replaced by the
  // sub-op message.
  EXPECT_EQ(nimort::testing::thrown_text([&] { throwing->run(&input, &output); }), "part says no");

  // A second init rebuilds the parts.
  events().clear();
  ASSERT_TRUE(composite->init(&info));
  ASSERT_TRUE(composite->run(&input, &output));
  // Two creates, two inits and two runs make 6. If the second init added to the old parts instead
  // of replacing them, four runs would make 8.
  EXPECT_EQ(events().size(), 6u);
}

TEST_F(RegistryTest, ScratchTensorsFollowTheFirstPartAndEachRun) {
  auto composite = TransformOpsRegistry::instance().get_op("rec_bf16+rec_c", nullptr)();
  FakeTransformInfoView info;
  ASSERT_TRUE(composite->init(&info));
  std::vector<float> in(6), out(6);
  // Both shapes go through the same composite without a new init, so the intermediate tensor must
  // be described afresh on each run. The log below has one create and one init per part, but
  // "rec_c" sees [6] and then [2x3].
  for (const std::vector<uint64_t>& shape : {std::vector<uint64_t>{6}, std::vector<uint64_t>{2, 3}}) {
    Tensor input{in.data(), shape, "float32"};
    Tensor output{out.data(), shape, "float32"};
    ASSERT_TRUE(composite->run(&input, &output));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"create rec_bf16", "init rec_bf16 ", "create rec_c", "init rec_c ",
                                                "run rec_bf16 float32[6]", "run rec_c bfloat16[6]",
                                                "run rec_bf16 float32[2x3]", "run rec_c bfloat16[2x3]"}));
  // The composite describes its output as its input.
  EXPECT_EQ(composite->output_desc(TensorDesc{{2, 3}, "float32"}).dtype, "float32");
}

TEST_F(RegistryTest, Fp32ThroughBf16AndBackRoundsToBf16) {
  auto composite = TransformOpsRegistry::instance().get_op("fp32tobf16+bf16tofp32", nullptr)();
  FakeTransformInfoView info;
  info.tag = "fp32tobf16+bf16tofp32";
  info.host = nimort::testing::fake_tensor(0, {2, 3});
  ASSERT_TRUE(composite->init(&info));
  // Inputs are raw bits, so the rounding cases are exact. In 0x3F808000 the low half is a tie and
  // 0x3F80 is even, so it stays. 0x3F818000 is a tie on an odd value and goes up to 0x3F82.
  // 0x3F80FFFF is above the tie and becomes 0x3F81. The largest finite float, 0x7F7FFFFF, carries
  // into 0x7F80, which is infinity.
  const uint32_t in_bits[6] = {0x3F800000, 0x3F808000, 0x3F818000, 0x3F80FFFF, 0x7F7FFFFF, 0xC0490FDB};
  // Round to nearest even on the upper half, by hand.
  const uint32_t expected[6] = {0x3F800000, 0x3F800000, 0x3F820000, 0x3F810000, 0x7F800000, 0xC0490000};
  uint32_t out_bits[6] = {};
  Tensor input{const_cast<uint32_t*>(in_bits), {2, 3}, "float32"};
  // Shape and dtype start out empty; the checks at the end show that the run fills them in.
  Tensor output{out_bits, {}, ""};
  ASSERT_TRUE(composite->run(&input, &output));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out_bits[i], expected[i]) << i;
  EXPECT_EQ(output.dtype, "float32");
  EXPECT_EQ(output.shape, (std::vector<uint64_t>{2, 3}));
}

TEST_F(RegistryTest, SharedPrepareOutput) {
  // Three marked bytes, fewer than needed, so that growing the buffer can be told apart from
  // replacing its contents.
  std::vector<uint8_t> storage(3, 0xAB);
  // No data pointer is needed: the size comes from shape and dtype, here 2 * 3 * 4 = 24 bytes.
  Tensor input{nullptr, {2, 3}, "float32"};
  Tensor output;
  nimort::CopyTransform copy;
  copy.prepare_output(input, output, storage);
  EXPECT_EQ(storage.size(), 24u);
  EXPECT_EQ(output.data, storage.data());
  EXPECT_EQ(output.shape, input.shape);
  EXPECT_EQ(output.dtype, "float32");
  EXPECT_EQ(storage[2], 0xAB);  // kept
  EXPECT_EQ(storage[3], 0);     // new bytes are zero

  // The same storage now shrinks to 2 * 3 * 2 = 12 bytes, because the size follows the transform's
  // output dtype and not the input's.
  nimort::FP32toBF16Transform narrow;
  narrow.prepare_output(input, output, storage);
  EXPECT_EQ(storage.size(), 12u);
  EXPECT_EQ(output.dtype, "bfloat16");

  // An empty tensor still gets a data pointer.
  std::vector<uint8_t> empty;
  // An empty shape counts as zero bytes here, not as a scalar. An empty vector's data() may be
  // null, so the pointer check covers more than the vector alone promises.
  copy.prepare_output(Tensor{nullptr, {}, "int8"}, output, empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(output.data, nullptr);
  // Size errors pass through.
  EXPECT_EQ(nimort::testing::thrown_text([&] { copy.prepare_output(Tensor{nullptr, {2}, "fp32"}, output, empty); }),
            "Unknown dtype: fp32");
}

}  // namespace
