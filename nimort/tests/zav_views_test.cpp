/*
 * Checks what the archive views return for stored, absent, out-of-range and unordered data. The
 * SampleArchive tests read one sample archive that has passed the loader's checks; the later tests
 * describe small archives of their own and open them with open, which applies those checks too, or
 * with raw, which runs the buffer check alone. Two conventions recur: an index past the end mostly
 * gives a non-null view that is invalid and reads as defaults, while a name that is not found
 * gives null. Borrowed bytes have to outlive their view, which decides where the tests keep them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "zav/fb_views.h"
#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace {

using namespace zav::testing;
using zav::AccessMode;
using zav::RegionMode;
using zav::SrcType;

// Builds the sample archive anew for each test and opens it through the loader, so the tests
// derived from it see only data that the load-time checks accept.
class SampleArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = build_archive(sample_archive());
    view_ = zav::load_from_memory(bytes_.data(), bytes_.size());
    // A fatal failure in SetUp keeps the test body from running, so the tests use view_ without
    // checking it again.
    ASSERT_NE(view_, nullptr);
  }
  // Declared before view_ and therefore destroyed after it, because the view reads straight from
  // these bytes. Changing or resizing the vector during a test would invalidate the view.
  std::vector<uint8_t> bytes_;
  std::unique_ptr<zav::IZAVView> view_;
};

// Hands the backend a copy of its own, so a caller can pass a temporary and go on using the view.
std::unique_ptr<zav::IZAVView> open(const std::vector<uint8_t>& bytes) {
  return zav::internal::FlatBuffersDeserializerBackend().load(std::vector<uint8_t>(bytes));
}

TEST_F(SampleArchive, RootView) {
  EXPECT_TRUE(view_->isValid());
  EXPECT_EQ(view_->name(), "sample-model");
  EXPECT_EQ(view_->version(), (zav::VersionTriple{1, 2, 3}));
  EXPECT_EQ(view_->acv(), 2u);
  EXPECT_EQ(view_->modelType(), zav::ModelType::Type3);
  EXPECT_EQ(view_->attributeCount(), 3u);
  EXPECT_EQ(view_->getAttribute("producer"), "tests");  // first entry with a value wins
  // An entry stored without a value counts as missing in a lookup by key, although
  // getAttributeAt(1) below still lists it with an empty string.
  EXPECT_EQ(view_->getAttribute("empty"), std::nullopt);
  EXPECT_EQ(view_->getAttribute("nope"), std::nullopt);
  EXPECT_EQ(view_->getAttributeAt(1), (zav::AttributePair{"empty", ""}));
  // There are three attributes, so index 3 is the first past the end. It gives an empty pair
  // instead of an exception.
  EXPECT_EQ(view_->getAttributeAt(3), (zav::AttributePair{"", ""}));
  EXPECT_EQ(view_->bufferInfoCount(), 2u);
  EXPECT_EQ(view_->getBufferInfo(1)->bufferTag(), 11);
  EXPECT_FALSE(view_->getBufferInfo(2)->isValid());
  EXPECT_EQ(view_->dataInfoCount(), 4u);
}

TEST_F(SampleArchive, SubgraphLookups) {
  EXPECT_EQ(view_->subgraphCount(), 2u);
  // An index past the end gives a view over no table, whose getters return defaults. Its
  // bufferInfoCount() is 0, whereas a stored subgraph without variants throws there, as
  // VariantResolution shows.
  auto bad = view_->getSubgraph(5);
  EXPECT_FALSE(bad->isValid());
  EXPECT_EQ(bad->name(), "");
  EXPECT_EQ(bad->bufferInfoCount(), 0u);
  EXPECT_EQ(bad->kernelName(), "");
  EXPECT_EQ(bad->intValue(), -1);
  // Unlike the lookup by index, a lookup by name returns null on a miss, so its result must be
  // checked before use.
  EXPECT_EQ(view_->findSubgraph("nope"), nullptr);
  auto sg1 = view_->findSubgraph("sg1");
  ASSERT_NE(sg1, nullptr);
  // Absent reads as -1 and not as 0, the same as on an invalid view.
  EXPECT_EQ(sg1->intValue(), -1);  // absent
  EXPECT_EQ(sg1->kernelName(), "k1");
}

TEST_F(SampleArchive, SubgraphAndResolvedVariant) {
  auto sg = view_->getSubgraph(0);
  EXPECT_EQ(sg->name(), "sg0");
  EXPECT_EQ(sg->kind(), zav::SubgraphKind::Kind2);
  EXPECT_EQ(sg->intValue(), 7);
  EXPECT_EQ(sg->getAttribute("vorp.flow"), "txn");
  // Reached directly: no variant name, so "Default".
  EXPECT_TRUE(sg->hasLibName());
  // This and the kernel name and buffer count below belong to the "Default" variant. The subgraph
  // forwards such calls to whichever variant it resolves to.
  EXPECT_EQ(sg->libName(), "kernel.elf");
  EXPECT_EQ(sg->kernelName(), "main_kernel");
  EXPECT_EQ(sg->bufferInfoCount(), 3u);
  EXPECT_EQ(sg->subgraphInfoCount(), 2u);
  EXPECT_EQ(sg->getSubgraphInfo(0)->name(), "Default");  // stored sorted
  // Index 2 is past the end, and here that gives null and not an invalid view.
  EXPECT_EQ(sg->getSubgraphInfo(2), nullptr);
  auto fast = sg->findSubgraphInfo("fast");
  ASSERT_NE(fast, nullptr);
  EXPECT_FALSE(fast->hasLibName());  // present but empty
  EXPECT_EQ(fast->kernelName(), "fast_kernel");
  EXPECT_EQ(sg->findSubgraphInfo("slow"), nullptr);
  // This lookup is exact: neither an unknown nor an empty name falls back to "Default". The
  // fallback belongs to the getters that are called on the subgraph itself.
  EXPECT_EQ(sg->findSubgraphInfo(""), nullptr);
  auto def = sg->findSubgraphInfo("Default");
  EXPECT_EQ(def->getAttribute("variant-attr"), "default");
  EXPECT_EQ(def->getBufferInfo(0)->bufferTag(), 10);
}

TEST_F(SampleArchive, TensorMapAndProfileRecordsAreFlattened) {
  auto sg = view_->getSubgraph(0);
  const auto map = sg->tensorMap();
  // Asserted and not merely expected, because the lines below index up to 4 with an unchecked
  // operator.
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map[0].tensor_name, "act0");
  EXPECT_EQ(map[0].tensor_shape, (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(map[0].tensor_stride, (std::vector<int32_t>{8, 1}));
  EXPECT_EQ(map[1].bo_offset, 256);
  EXPECT_EQ(map[4].tensor_name, "act4");
  const auto records = sg->profileRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "layer0");
  EXPECT_EQ(records[0].label, "L0");
  EXPECT_EQ(records[0].id_a, 1);
  EXPECT_EQ(records[0].id_b, 2);
  EXPECT_EQ(records[0].record_id, 3);
  EXPECT_EQ(records[0].note_list, (std::vector<std::string>{"x", "y"}));
}

TEST_F(SampleArchive, PortAndTensorViews) {
  auto sg = view_->getSubgraph(0);
  ASSERT_EQ(sg->inputCount(), 1u);
  // The input port stores most of its parts and the output port further down leaves several out,
  // so together they cover both answers of the has methods.
  auto in = sg->getInput(0);
  EXPECT_TRUE(in->hasHostTensor());
  EXPECT_TRUE(in->hasNpuSpan());
  EXPECT_EQ(in->npuSpan(), (zav::NpuSpanValue{1, 64, 4096}));
  EXPECT_TRUE(in->hasTransform());
  EXPECT_EQ(in->transform(), "pad+cast");
  EXPECT_EQ(in->getAttribute("format"), "nhwc");
  EXPECT_FALSE(in->hasSourceTensor());
  auto host = in->getHostTensor();
  EXPECT_EQ(host->name(), "input");
  EXPECT_EQ(host->type(), zav::TensorDataType::Float32);
  EXPECT_EQ(host->format(), zav::TensorFormat::Format2);
  EXPECT_EQ(host->shape(), (std::vector<uint32_t>{1, 3, 224, 224}));
  EXPECT_EQ(host->dimsB(), std::vector<uint32_t>{4});
  EXPECT_EQ(host->dimsC(), (std::vector<uint32_t>{5, 6}));
  // The largest 32-bit value comes back unchanged, so the dimensions are not passed through a
  // signed type.
  EXPECT_EQ(host->dimsD(), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_FLOAT_EQ(host->floatValue(), 0.5f);
  EXPECT_EQ(host->intValue(), -9);
  EXPECT_EQ(host->attributeCount(), 1u);
  EXPECT_EQ(host->getAttributeAt(0), (zav::AttributePair{"layout", "NCHW"}));
  EXPECT_EQ(in->getNpuTensor()->type(), zav::TensorDataType::BFloat16);

  auto out = sg->getOutput(0);
  EXPECT_FALSE(out->hasHostTensor());
  // The getter still returns a view when the port has no host tensor; validity has to be asked of
  // the view or through hasHostTensor().
  EXPECT_FALSE(out->getHostTensor()->isValid());
  // A missing table reads as 1.0, whereas a table that lacks only this field reads as 0.0, as
  // EnumsOutOfRangeReadAsFallbacks checks.
  EXPECT_FLOAT_EQ(out->getHostTensor()->floatValue(), 1.0f);  // view over no table
  EXPECT_FALSE(out->hasNpuSpan());
  // An absent span reads as all zeros, so only hasNpuSpan() tells it from a stored span of zeros.
  EXPECT_EQ(out->npuSpan(), (zav::NpuSpanValue{0, 0, 0}));
  EXPECT_FALSE(out->hasTransform());  // present but empty
  EXPECT_EQ(out->transform(), "");
  EXPECT_TRUE(out->hasSourceTensor());
  EXPECT_EQ(out->getSourceTensor()->name(), "peer_out");
  EXPECT_TRUE(out->hasSourceSpan());
  EXPECT_EQ(out->sourceSpan(), (zav::NpuSpanValue{2, 0, 128}));
  EXPECT_FALSE(sg->getInput(4)->isValid());
}

// The sample has three buffers, one for each case: data copied from the archive, a part of another
// buffer, and content made by a producer. Index 3 is past the end.
TEST_F(SampleArchive, BufferViews) {
  auto sg = view_->getSubgraph(0);
  auto weights = sg->getBufferInfo(0);
  EXPECT_EQ(weights->bufferTag(), 10);
  EXPECT_EQ(weights->kernelArgIdx(), 1);
  EXPECT_EQ(weights->size(), 4096u);
  EXPECT_EQ(weights->sourceType(), SrcType::CopyData);
  EXPECT_EQ(weights->flag(), 1);
  EXPECT_EQ(weights->category(), 2);
  EXPECT_EQ(weights->access(), AccessMode::ReadOnly);
  // INT32_MIN marks a buffer without a parent, so tag 0 can be told from no parent at all.
  EXPECT_EQ(weights->parentTag(), INT32_MIN);
  EXPECT_EQ(weights->getAttribute("const_value"), "0");
  const auto ranges = weights->dataRanges();
  ASSERT_EQ(ranges.size(), 2u);
  // A Copy range names its data by tag and leaves the value empty, while the Value range below
  // does the reverse. In that second range 4080 + 16 = 4096, the size of the buffer.
  EXPECT_EQ(ranges[0], (zav::CopyRangeRecord{"wts", 4096, 0, 0, "", RegionMode::Copy}));
  EXPECT_EQ(ranges[1], (zav::CopyRangeRecord{"", 16, 0, 4080, "0xA1", RegionMode::Value}));
  EXPECT_TRUE(weights->producers().empty());  // CopyData: producers not read

  auto sub = sg->getBufferInfo(1);
  // Tag 10 is the weights buffer above, so the link between buffers is made by tag and not by
  // index.
  EXPECT_EQ(sub->parentTag(), 10);
  EXPECT_EQ(sub->offset(), 256u);
  EXPECT_EQ(sub->access(), AccessMode::ReadWrite);  // absent

  auto produced = sg->getBufferInfo(2);
  EXPECT_EQ(produced->access(), AccessMode::KernelReadOnly);
  const auto producers = produced->producers();
  ASSERT_EQ(producers.size(), 1u);
  EXPECT_EQ(producers[0].name, "fmt0");
  EXPECT_EQ(producers[0].lib, "fmtlib");
  EXPECT_EQ(producers[0].symbol, "produce_weights");
  // Stored as 0 and returned as 0; a number out of range reads as 1 instead, as
  // EnumsOutOfRangeReadAsFallbacks checks.
  EXPECT_EQ(producers[0].abi, 0);
  EXPECT_EQ(producers[0].version, 1);
  ASSERT_EQ(producers[0].ranges.size(), 1u);
  EXPECT_EQ(producers[0].ranges[0], (zav::CopyRangeRecord{"wts", 32, 8, 0, "", RegionMode::Copy}));
  EXPECT_EQ(producers[0].params, (std::vector<zav::AttributePair>{{"k", "v"}}));

  auto none = sg->getBufferInfo(3);
  EXPECT_FALSE(none->isValid());
  // A view past the end gives the same defaults as a stored buffer whose fields are absent, so
  // these values alone do not show that a buffer exists.
  EXPECT_EQ(none->access(), AccessMode::ReadWrite);
  EXPECT_EQ(none->parentTag(), INT32_MIN);
}

// The four stored tags sort as bare, kernel.elf, packed and wts. A search for "p" ends just before
// "packed" and finds nothing, since sharing a prefix is not a match.
TEST_F(SampleArchive, DataViews) {
  auto wts = view_->findDataInfo("wts");
  ASSERT_NE(wts, nullptr);
  EXPECT_EQ(wts->tag(), "wts");
  EXPECT_EQ(wts->sourceSize(), 5000);
  EXPECT_EQ(wts->inlineSize(), 5000u);
  // Fatal when null, because the next line reads through the pointer.
  ASSERT_NE(wts->inlineData(), nullptr);
  EXPECT_EQ(wts->inlineData()[1], 10);
  // The pointer points into the archive bytes.
  EXPECT_GE(wts->inlineData(), bytes_.data());
  // The end of the inline bytes may coincide with the end of the archive, hence <= and not <.
  EXPECT_LE(wts->inlineData() + wts->inlineSize(), bytes_.data() + bytes_.size());
  EXPECT_EQ(wts->checksum(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(wts->compression(), "");
  EXPECT_EQ(view_->findDataInfo("packed")->compression(), "zlib");
  EXPECT_EQ(view_->findDataInfo("kernel.elf")->filename(), "kernels/kernel.elf");
  auto bare = view_->findDataInfo("bare");
  ASSERT_NE(bare, nullptr);
  // An entry without inline bytes has a null pointer and size 0, so callers must test the pointer
  // or the size before reading.
  EXPECT_EQ(bare->inlineData(), nullptr);
  EXPECT_EQ(bare->inlineSize(), 0u);
  EXPECT_EQ(bare->filename(), "");
  EXPECT_EQ(bare->compression(), "");
  // A tag that sorts between stored ones misses.
  EXPECT_EQ(view_->findDataInfo("p"), nullptr);
  EXPECT_EQ(view_->findDataInfo(""), nullptr);
}

TEST_F(SampleArchive, GraphViews) {
  auto graph = view_->graph();
  ASSERT_TRUE(graph->isValid());
  EXPECT_EQ(graph->nodeCount(), 2u);
  EXPECT_EQ(graph->getNode(0)->name(), "conv0");
  EXPECT_EQ(graph->getNode(0)->code(), 7);
  EXPECT_EQ(graph->getNode(0)->nameListA(), std::vector<std::string>{"in"});
  EXPECT_EQ(graph->getNode(0)->nameListB(), std::vector<std::string>{"out"});
  EXPECT_EQ(graph->getNode(0)->getAttribute("op"), "conv");
  EXPECT_EQ(graph->getNode(1)->code(), 0);
  // There are two nodes, so index 2 gives an invalid view, by the same rule as for subgraphs.
  EXPECT_FALSE(graph->getNode(2)->isValid());
  EXPECT_EQ(graph->tensorCount(), 1u);
  EXPECT_EQ(graph->getTensor(0)->type(), zav::TensorDataType::BFloat16);
  EXPECT_EQ(graph->nameListA(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(graph->nameListB(), std::vector<std::string>{"b1"});
  EXPECT_EQ(graph->getAttribute("graph-attr"), "g");
}

TEST_F(SampleArchive, SuperSubgraphViews) {
  EXPECT_EQ(view_->superSubgraphCount(), 2u);
  EXPECT_EQ(view_->getSuperSubgraph(0)->name(), "all");  // stored sorted
  auto fast = view_->findSuperSubgraph("fast");
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->label(), "paged");
  EXPECT_EQ(fast->memberCount(), 2u);
  EXPECT_EQ(fast->memberIndex(1), 1u);
  // Past the end this returns 0, which is also a valid index. A caller has to compare with
  // memberCount() first, since the result alone does not reveal the mistake.
  EXPECT_EQ(fast->memberIndex(9), 0u);
  EXPECT_EQ(fast->bufferInfoCount(), 1u);
  EXPECT_EQ(fast->extraBufferInfoCount(), 2u);
  // The extra buffers form a list of their own with their own count and indexes, apart from
  // getBufferInfo().
  EXPECT_EQ(fast->getExtraBufferInfo(1)->bufferTag(), 12);
  EXPECT_EQ(fast->inputCount(), 1u);
  EXPECT_EQ(fast->outputCount(), 2u);
  EXPECT_EQ(fast->getAttribute("pages"), "2");
  EXPECT_EQ(fast->getAttributeAt(0), (zav::AttributePair{"pages", "2"}));
  // Member 0 has a "fast" variant; member 1 falls back to "Default".
  EXPECT_EQ(fast->getSubgraph(0)->kernelName(), "fast_kernel");
  EXPECT_EQ(fast->getSubgraph(1)->kernelName(), "k1");
  // The argument is a position in the member list and not an index into the archive's subgraphs:
  // position 0 of "all" leads to sg1, whereas position 0 of "fast" leads to sg0.
  EXPECT_EQ(view_->findSuperSubgraph("all")->getSubgraph(0)->name(), "sg1");
  EXPECT_EQ(view_->findSuperSubgraph("none"), nullptr);
  EXPECT_FALSE(view_->getSuperSubgraph(7)->isValid());
}

// Archives for the reader's edge cases are opened without the load-time checks where
// those checks would refuse them.
std::unique_ptr<zav::FBZAVView> raw(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& keep) {
  // Filled before the pointers below are taken. The view borrows from keep, so the caller must
  // leave the vector alone and keep it alive as long as the view is in use.
  keep = bytes;
  auto storage = std::make_unique<zav::ArchiveStorage>();
  storage->borrowed_data = keep.data();
  storage->borrowed_size = keep.size();
  // A null root means that the buffer check refused the bytes, and the caller then gets null.
  storage->root = zav::internal::check_archive_buffer(keep.data(), keep.size());
  return storage->root ? std::make_unique<zav::FBZAVView>(std::move(storage)) : nullptr;
}

// The archive holds s0 to s4 and a super subgraph with members 2 and 7. Position 0 resolves to s2,
// position 1 leads to index 7, which does not exist among five subgraphs, and position 2 is past
// the member list itself. The last two throw out_of_range with different texts.
TEST(SuperSubgraphView, MemberResolutionErrors) {
  ArchiveDesc desc;
  desc.subgraphs = std::vector<SubgraphDesc>(5);
  for (int i = 0; i < 5; ++i) {
    (*desc.subgraphs)[i].name = "s" + std::to_string(i);
    (*desc.subgraphs)[i].variants = std::vector<VariantDesc>{{"Default", std::nullopt, "k", {}, {}, {}}};
  }
  SuperDesc super;
  super.name = "P";
  super.members = std::vector<uint32_t>{2, 7};
  desc.super_subgraphs = std::vector<SuperDesc>{super};
  std::vector<uint8_t> keep;
  auto view = raw(build_archive(desc), keep);
  ASSERT_NE(view, nullptr);
  auto p = view->findSuperSubgraph("P");
  auto m0 = p->getSubgraph(0);
  EXPECT_EQ(m0->name(), "s2");
  // The member view carries the super subgraph's name as its wanted variant, although s2 has only
  // "Default". The choice between the two is left to the getters that need a variant.
  EXPECT_EQ(dynamic_cast<zav::FBSubgraphView*>(m0.get())->variant(), "P");
  try {
    p->getSubgraph(1);
    // Reached only if nothing was thrown; it records the failure and leaves the test.
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "FBSuperSubgraphView::getSubgraph: member at index 1 could not be resolved against Main.subgraphs");
  }
  try {
    p->getSubgraph(2);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "FBSuperSubgraphView::getSubgraph: index 2 is out of range (subgraph count = 2)");
  }
  // The loader refuses this archive outright.
  EXPECT_THROW(open(keep), zav::LoaderException);
}

// A getter that needs a variant looks for the wanted name first, then for "Default", and throws if
// neither exists. The four subgraphs cover both variants present, no "Default", no list at all and
// an empty list.
TEST(SubgraphView, VariantResolution) {
  ArchiveDesc desc;
  SubgraphDesc two;
  two.name = "two";
  two.variants = std::vector<VariantDesc>{{"Default", std::nullopt, "kd", {}, {}, {}}, {"B", std::nullopt, "kb", {}, {}, {}}};
  SubgraphDesc only_b;
  only_b.name = "onlyB";
  only_b.variants = std::vector<VariantDesc>{{"B", std::nullopt, "kb", {}, {}, {}}};
  SubgraphDesc none;
  none.name = "none";
  SubgraphDesc empty_list;
  empty_list.name = "empty";
  empty_list.variants = std::vector<VariantDesc>{};
  desc.subgraphs = std::vector<SubgraphDesc>{two, only_b, none, empty_list};
  SuperDesc b;
  b.name = "B";
  b.members = std::vector<uint32_t>{0};
  SuperDesc c;
  c.name = "C";
  c.members = std::vector<uint32_t>{0};
  desc.super_subgraphs = std::vector<SuperDesc>{b, c};
  std::vector<uint8_t> keep;
  auto view = raw(build_archive(desc), keep);
  ASSERT_NE(view, nullptr);

  // Direct access wants "Default" and gets kd. Through "B" the variant of that name wins and gives
  // kb; "C" has no variant here and falls back to kd.
  EXPECT_EQ(view->getSubgraph(0)->kernelName(), "kd");
  EXPECT_EQ(view->findSuperSubgraph("B")->getSubgraph(0)->kernelName(), "kb");
  EXPECT_EQ(view->findSuperSubgraph("C")->getSubgraph(0)->kernelName(), "kd");

  // Records a failure and carries on, so one wrong text does not hide the checks after it. An
  // exception of another type is not caught and fails the test.
  auto expect_error = [](const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no throw";
    } catch (const zav::LoaderException& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  auto b_only = view->getSubgraph(1);
  // The error is raised by the getter and not by getSubgraph() above, so a subgraph that cannot be
  // resolved can still be opened and inspected.
  expect_error([&] { b_only->kernelName(); },
               "Subgraph 'onlyB' has no variant 'Default' and no \"Default\" variant; cannot resolve a kernel "
               "definition. Query an explicit variant via findSubgraphInfo().");
  ASSERT_NE(b_only->findSubgraphInfo("B"), nullptr);
  EXPECT_EQ(b_only->findSubgraphInfo("B")->kernelName(), "kb");
  EXPECT_EQ(b_only->name(), "onlyB");  // non-variant operations keep working

  // Builds the view by hand to ask for variant "C" on onlyB, which no super subgraph of this
  // archive does. The message must name the wanted variant and not always "Default".
  zav::FBSubgraphView as_c(keep.empty() ? nullptr : view->root()->subgraphs()->Get(1), "C");
  expect_error([&] { as_c.libName(); },
               "Subgraph 'onlyB' has no variant 'C' and no \"Default\" variant; cannot resolve a kernel "
               "definition. Query an explicit variant via findSubgraphInfo().");

  // A missing list and an empty one behave alike: counting variants gives 0 without an exception,
  // while a getter that needs one throws. The text differs from the one above because there is
  // nothing to choose from.
  for (uint64_t i : {2u, 3u}) {
    auto s = view->getSubgraph(i);
    expect_error([&] { s->bufferInfoCount(); },
                 "Subgraph '" + s->name() + "' has no SubgraphInfo variants to resolve.");
    EXPECT_EQ(s->subgraphInfoCount(), 0u);
    EXPECT_EQ(s->getSubgraphInfo(0), nullptr);
  }
}

// The numbers stored here lie outside the ranges the reader knows, mixed with a few at the upper
// edge that must still be accepted. Each unknown number reads as a fixed fallback and neither
// throws nor reaches the caller as an unnamed enum value.
TEST(ArchiveReader, EnumsOutOfRangeReadAsFallbacks) {
  ArchiveDesc desc;
  desc.model_type = 6;
  BufferDesc buf;
  buf.access = 7;
  buf.source_type = 9;
  buf.flag = 2;
  buf.category = 4;
  buf.data_ranges = {{"", 1, 0, 0, "", 5}};
  BufferDesc produce;
  // A valid source type, needed because producers are read only for buffers of the producing kind;
  // with another type the list would come back empty and the abi check below would have nothing to
  // look at.
  produce.source_type = 5;
  produce.access = 9;
  produce.producers = {{"p", "l", "s", 3, 0, {}, {}}};
  desc.buffer_infos = {buf, produce};
  SubgraphDesc sg;
  sg.name = "s";
  sg.kind = 200;
  PortDesc port;
  // Type 15 and format 10 are still accepted, whereas type 200 and format 11 in the second tensor
  // are not.
  TensorDesc t15;
  t15.name = "t15";
  t15.type = 15;
  t15.format = 10;
  TensorDesc t200;
  t200.name = "t200";
  t200.type = 200;
  t200.format = 11;
  port.host_tensor = t15;
  port.npu_tensor = t200;
  sg.inputs = {port};
  desc.subgraphs = std::vector<SubgraphDesc>{sg};
  std::vector<uint8_t> keep;
  auto view = raw(build_archive(desc), keep);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->modelType(), zav::ModelType::Unset);
  auto b = view->getBufferInfo(0);
  // The unknown number 7 falls back to ReadWrite, the same value that an absent field gives.
  EXPECT_EQ(b->access(), AccessMode::ReadWrite);
  EXPECT_EQ(b->sourceType(), SrcType::Uninitialized);
  EXPECT_EQ(b->flag(), 0);
  EXPECT_EQ(b->category(), 0);
  EXPECT_EQ(b->dataRanges()[0].mode, RegionMode::Null);
  auto p = view->getBufferInfo(1);
  EXPECT_EQ(p->access(), AccessMode::ReadWrite);
  ASSERT_EQ(p->producers().size(), 1u);
  // The stored 3 is unknown and reads as 1, not as 0.
  EXPECT_EQ(p->producers()[0].abi, 1);
  EXPECT_EQ(view->getSubgraph(0)->kind(), zav::SubgraphKind::Unset);
  auto port_view = view->getSubgraph(0)->getInput(0);
  EXPECT_EQ(port_view->getHostTensor()->type(), zav::TensorDataType::MxInt8Ebs8);
  EXPECT_EQ(zav::tensor_data_type_name(static_cast<uint32_t>(port_view->getHostTensor()->type())), "mxint8_ebs8");
  EXPECT_EQ(port_view->getHostTensor()->format(), zav::TensorFormat::Format10);
  // An unknown type reads as Float32, a type that is also stored in its own right, so the view
  // does not tell the two apart.
  EXPECT_EQ(port_view->getNpuTensor()->type(), zav::TensorDataType::Float32);
  EXPECT_EQ(port_view->getNpuTensor()->format(), zav::TensorFormat::Unset);
  EXPECT_FLOAT_EQ(port_view->getNpuTensor()->floatValue(), 0.0f);  // table without float_value
  // The name function takes the bare number and reports an unknown one as such, whereas the view
  // has already replaced it by Float32.
  EXPECT_EQ(zav::tensor_data_type_name(16), "unknown");
  EXPECT_EQ(zav::tensor_data_type_name(0), "float32");
}

// Lookups by key use a binary search and trust the stored order. Over c, b, a the search looks at
// b first and finds it; for "a" it goes on to the left, meets c and misses. The loader does not
// check the order, so such an archive opens without an error.
TEST(ArchiveReader, UnsortedKeyVectorsMakeLookupsMiss) {
  ArchiveDesc desc;
  desc.sort_keys = false;
  desc.data_infos = std::vector<DataDesc>{{"c", true, {}, {}, {}, 0, {}}, {"b", true, {}, {}, {}, 0, {}},
                                          {"a", true, {}, {}, {}, 0, {}}};
  SuperDesc a, b, c;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  desc.super_subgraphs = std::vector<SuperDesc>{c, b, a};
  auto view = open(build_archive(desc));
  ASSERT_NE(view, nullptr);
  EXPECT_NE(view->findDataInfo("b"), nullptr);
  EXPECT_EQ(view->findDataInfo("a"), nullptr);
  EXPECT_NE(view->findSuperSubgraph("b"), nullptr);
  EXPECT_EQ(view->findSuperSubgraph("a"), nullptr);
  // The same entries are found once they are stored sorted, so only the order made the lookups
  // above miss.
  desc.sort_keys = true;
  auto sorted = open(build_archive(desc));
  EXPECT_NE(sorted->findDataInfo("a"), nullptr);
  EXPECT_NE(sorted->findSuperSubgraph("a"), nullptr);
}

// The first byte of the accented key is 0xC3, 195 as unsigned but -61 as a signed char. Compared
// unsigned, the order is Z (90), a (97), then the accented key. A signed comparison would send the
// search for it to the left of "a", where it is not stored.
TEST(ArchiveReader, KeysCompareAsUnsignedBytes) {
  ArchiveDesc desc;
  desc.data_infos = std::vector<DataDesc>{{"\xC3\xA9t\xC3\xA9", true, {}, {}, {}, 0, {}}, {"Z", true, {}, {}, {}, 0, {}},
                                          {"a", true, {}, {}, {}, 0, {}}};
  auto view = open(build_archive(desc));
  ASSERT_NE(view, nullptr);
  for (const char* tag : {"\xC3\xA9t\xC3\xA9", "Z", "a"}) EXPECT_NE(view->findDataInfo(tag), nullptr) << tag;
}

}  // namespace
