#include <gtest/gtest.h>

#include "zav/loader.h"

namespace {

TEST(JsonFixture, FlatcBuiltArchiveOpensAndReads) {
  auto view = zav::load_mapped(NIMORT_TEST_JSON_ARCHIVE);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->name(), "json-fixture");
  EXPECT_EQ(view->version(), (zav::VersionTriple{1, 0, 4}));
  EXPECT_EQ(view->getAttribute("origin"), "flatc");
  auto sg = view->findSubgraph("only");
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(sg->intValue(), 3);
  EXPECT_EQ(sg->kernelName(), "k0");
  ASSERT_EQ(sg->bufferInfoCount(), 2u);
  EXPECT_EQ(sg->getBufferInfo(0)->sourceType(), zav::SrcType::ZeroInitialized);
  EXPECT_EQ(sg->getBufferInfo(0)->access(), zav::AccessMode::ReadWrite);  // schema default
  EXPECT_EQ(sg->getBufferInfo(0)->parentTag(), INT32_MIN);
  EXPECT_EQ(sg->getBufferInfo(1)->access(), zav::AccessMode::ReadOnly);
  EXPECT_EQ(sg->getBufferInfo(1)->dataRanges().at(0).mode, zav::RegionMode::Copy);
  // flatc stores keyed vectors read from JSON sorted, so both tags are found although
  // the fixture lists them out of order.
  ASSERT_NE(view->findDataInfo("ctrl"), nullptr);
  EXPECT_EQ(view->findDataInfo("ctrl")->filename(), "ctrl.elf");
  ASSERT_NE(view->findDataInfo("wts"), nullptr);
  EXPECT_EQ(view->findDataInfo("wts")->inlineSize(), 4u);
}

}  // namespace
