#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brelan_test/temp_dir.h"
#include "tarq/graph/graph.h"
#include "test_util.h"

namespace cpu_test {

using tarq_test::escape_regex;
using tarq_test::read_file;

// A graph with ops whose output shape and data type come from their attributes
// ("ct_node" is no defined type, so the graph gives it the definition for unknown types).
struct TestGraph {
  std::unique_ptr<tarq::Graph> g = tarq::Graph::create("cpu_test_graph");

  tarq::Op* node(const std::string& name, const std::vector<int>& shape, const std::string& data_type = "FLOAT32",
                 const std::vector<tarq::Op*>& inputs = {}, const std::string& type = "ct_node") {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    attrs->set_attr("data_type", data_type);
    tarq::Graph::InputOps input_ops;
    if (!inputs.empty()) input_ops["input"] = inputs;
    return g->add_op(name, type, std::move(attrs), input_ops);
  }

  // A "fix" op over `input` with the given bit width.
  tarq::Op* fix(const std::string& name, tarq::Op* input, int bit_width) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("fix_point", 2);
    attrs->set_attr("bit_width", bit_width);
    attrs->set_attr("round_mode", std::string("STD_ROUND"));
    attrs->set_attr("if_signed", true);
    return g->add_op(name, "fix", std::move(attrs), {{"input", {input}}});
  }

  tarq::Subgraph* root() { return g->get_root_subgraph(); }
};

// Runs the test in a fresh temporary working directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<brelan_test::TempDir>("cpu_runner_test");
    temp_->enter();
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  std::unique_ptr<brelan_test::TempDir> temp_;
  std::filesystem::path dir_;
};

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  const std::string text = read_file(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

}  // namespace cpu_test
