// The normalization kernels with USE_QTE_API 1 (processes of their own): the bfloat16 paths
// take 1 / sqrt from "model_invsqrt" once per channel, or throw before any output is
// written when it is missing; the float paths never call it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brelan_test/env_suite.h"
#include "cpu_op_registrations.h"
#include "kernel_harness.h"
#include "norm_graph.h"
#include "wesk/util/plugin.h"

using namespace kernel_test;

namespace {

// One kernel configuration. The test derives its expected plug-in call count from `channels` and
// `calls`: `channels` calls when `calls` is true, otherwise 0.
struct QteCase {
  std::string type;
  bool float_path;
  int channels;
  bool calls;  // whether the path calls the plug-in
};

// The input holds 1 * 2 * 3 * channels values, which is why the test sizes its data as 6 *
// channels. The num_groups of 2 needs an even channel count.
NormOp build_case(KernelGraph& g, const QteCase& qc) {
  return build_norm(g, qc.type, {1, 2, 3, qc.channels}, "INT8", "INT8", [&](OpBuilder& ob) {
    ob.attr("eps", 1e-5f).fix_point(2);
    if (qc.type != "instancenorm-fix") quant_attrs(ob, Quant{});
    if (qc.type == "qlinear-groupnorm") ob.attr("num_groups", 2).attr("enable_float_gn", qc.float_path);
  });
}

TEST(EnvQteNorm, BfloatPathsCallThePluginOncePerChannel) {
  // One test body serves both entries. The check of model_invsqrt_registered() below picks the
  // expectation for the process it runs in.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_norm_invsqrt_plugin|cpu_kernel_env_norm_invsqrt_missing");
  ASSERT_EQ(wesk::cpu::USE_QTE_API, 1);
  for (const QteCase& qc : {QteCase{"qlinear-instancenorm", false, 3, true}, QteCase{"instancenorm-fix", false, 5, true},
                            QteCase{"qlinear-groupnorm", false, 4, true}, QteCase{"qlinear-groupnorm", true, 4, false},
                            QteCase{"instancenorm", false, 3, false},
                            QteCase{"qlinear-layernorm", false, 3, false}}) {
    SCOPED_TRACE(qc.type + (qc.float_path ? " float path" : ""));
    KernelGraph g;
    const NormOp n = build_case(g, qc);
    for (tarq::Op* t : {n.x, n.w, n.b}) set_fix_point(t, 2);
    set_words(n.x, codes(6 * qc.channels, -50, 50, 5));
    set_words(n.w, std::vector<int>(qc.channels, 4));
    set_words(n.b, std::vector<int>(qc.channels, 1));
    // 77 marks the output as untouched, so a later comparison shows whether the kernel wrote
    // anything.
    set_words(n.y, std::vector<int>(6 * qc.channels, 77));
    // The count is reset for each case, or calls from the previous one would be added to it.
    reset_model_invsqrt_calls();
    // Paths that do not call the plug-in must run even when it is not registered.
    if (model_invsqrt_registered() || !qc.calls) {
      run_op(n.y);
      EXPECT_EQ(model_invsqrt_calls(), qc.calls ? qc.channels : 0);
      if (qc.calls) {
        // This shows only that some output changed; the values themselves are not checked here.
        EXPECT_NE(words<int>(n.y), std::vector<int>(6 * qc.channels, 77));
      }
    } else {
      EXPECT_THROW(run_op(n.y), brelan::ai::UndefinedSymbolException);
      EXPECT_EQ(words<int>(n.y), std::vector<int>(6 * qc.channels, 77)) << "no output before the throw";
    }
  }
}

}  // namespace
