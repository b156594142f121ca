// A float "matmul" whose B is a constant taken transposed, kept in its buffer by the runner:
// its panels are laid out once for the path the processor takes under the cap, and again when
// a run finds another path in force (another panel width, or none). Every path's sums have the
// same bits, so on a processor that has every path the old layout would still give the plain
// loop's values, through the old path's vector code; on one without that code it would not
// run at all. So each run is checked against the plain loop, and the layouts are counted: one
// more exactly where the path changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <ostream>
#include <vector>

#include "brelan_test/forked_children.h"
#include "kernel_harness.h"
#include "op/matmul.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using platform::os::CpuCap;
using wesk::cpu::Matmul;

namespace {

bool processor_has(CpuCap cap) {
  const std::vector<CpuCap> caps = platform::os::available_cpu_caps();
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The float product's path under `cap`.
std::string path_under(CpuCap cap) {
  platform::os::ScopedCpuCap scoped(cap);
  return wesk::cpu::matmul_float_path();
}

std::vector<float> uniform(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& e : v) e = d(rng);
  return v;
}

// The cap of the first runs and the cap of the runs after them.
struct CapPair {
  CpuCap first, second;
  friend void PrintTo(const CapPair& p, std::ostream* os) {
    *os << platform::os::cpu_cap_name(p.first) << " then " << platform::os::cpu_cap_name(p.second);
  }
};

class MatmulKeptPanelsAcrossCaps : public ::testing::TestWithParam<CapPair> {};

}  // namespace

// x [13, 20] times the constant w [40, 20] transposed, plus the constant bias [40]: more rows
// than a register block, a panel and a part of one on either width. Two runs under the first
// cap, then two under the second, each in run modes 0 and 3.
TEST_P(MatmulKeptPanelsAcrossCaps, PanelsFollowThePathInForce) {
  const auto [first, second] = GetParam();
  for (CpuCap cap : {first, second})
    if (!processor_has(cap))
      GTEST_SKIP() << "skipped: the processor lacks " << platform::os::cpu_cap_name(cap)
                   << ", so that path cannot run";
  if (path_under(first) == path_under(second))
    GTEST_SKIP() << "skipped: both caps lead to the " << path_under(first) << " path";
  constexpr int kM = 13, kN = 40, kK = 20;
  std::mt19937 rng(23);
  const std::vector<float> wv = uniform(kN * kK, rng), bv = uniform(kN, rng);
  KernelGraph g;
  tarq::Op* x = g.data("x", {kM, kK});
  tarq::Op* w = g.constant<float>("w", {kN, kK}, "FLOAT32", wv);
  tarq::Op* bias = g.constant<float>("bias", {kN}, "FLOAT32", bv);
  tarq::Op* y = g.op("matmul", "y")
                    .input(x)
                    .input(w)
                    .input("bias", bias)
                    .attr("transpose_a", false)
                    .attr("transpose_b", true)
                    .build();
  ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{kM, kN}));
  // The constants are read by the product alone: the runner keeps their values.
  RunnerRun run(g, {w, bias, y});
  auto* kernel = kernel_as<Matmul<float, float, float>>(y);
  ASSERT_NE(kernel, nullptr);

  std::int64_t layouts = 0;
  std::string last_path;
  for (CpuCap cap : {first, second}) {
    platform::os::ScopedCpuCap scoped(cap);
    const std::string path = wesk::cpu::matmul_float_path();
    for (int mode : {0, 3})
      for (int turn = 0; turn < 2; ++turn) {
        const std::string at = std::string("cap ") + platform::os::cpu_cap_name(cap) + " (" + path +
                               "), run mode " + std::to_string(mode) + ", turn " + std::to_string(turn);
        ScopedRunMode run_mode(mode);
        const std::vector<float> xv = uniform(kM * kK, rng);
        // y[i][j] = bias[j] + the sum of w[j][p] * x[i][p] in p order.
        std::vector<float> want(kM * kN);
        for (int i = 0; i < kM; ++i)
          for (int j = 0; j < kN; ++j) {
            float acc = 0.0f;
            for (int p = 0; p < kK; ++p)
              acc = wv[static_cast<size_t>(j * kK + p)] * xv[static_cast<size_t>(i * kK + p)] + acc;
            want[static_cast<size_t>(i * kN + j)] = bv[static_cast<size_t>(j)] + acc;
          }
        run.set_input(0, xv);
        ASSERT_EQ(run.run(), 0) << at;
        EXPECT_TRUE(same_bits(run.output<float>(0), want)) << at;
        if (path != last_path) ++layouts;
        last_path = path;
        EXPECT_EQ(kernel->working_copies(), layouts) << "layouts of the constant's panels, " << at;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CapPairs, MatmulKeptPanelsAcrossCaps,
    ::testing::Values(CapPair{CpuCap::avx512, CpuCap::avx2}, CapPair{CpuCap::avx2, CpuCap::avx512},
                      CapPair{CpuCap::avx512, CpuCap::none}, CapPair{CpuCap::none, CpuCap::avx512},
                      CapPair{CpuCap::avx2, CpuCap::none}, CapPair{CpuCap::none, CpuCap::avx2}),
    [](const ::testing::TestParamInfo<CapPair>& info) {
      return std::string(platform::os::cpu_cap_name(info.param.first)) + "_then_" +
             platform::os::cpu_cap_name(info.param.second);
    });

// Children forked while a parent thread's job lays the constant's panels out again, for the
// path of another cap: the child holds them half laid out, and the job that would finish
// them does not run there. Every later job of the child, on the parent's runner and on a
// runner built in the child, under the cap of the fork, computes the plain loop's sums.
TEST(MatmulKeptPanels, ChildrenForkedWhileAJobLaysThemOutComputeRight) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const CpuCap caps[] = {CpuCap::avx512, CpuCap::avx2};
  for (CpuCap cap : caps)
    if (!processor_has(cap)) GTEST_SKIP() << "skipped: the processor lacks " << platform::os::cpu_cap_name(cap);
  if (path_under(caps[0]) == path_under(caps[1])) GTEST_SKIP() << "skipped: both caps lead to one path";
  // A B of 1024 x 1024: the layout is a good part of the job. Both panel widths divide N, so
  // both layouts take one size: a half-made one holds the other's in the rest.
  constexpr int kM = 4, kN = 1024, kK = 1024;
  constexpr int kForks = 40;
  std::mt19937 rng(31);
  const std::vector<float> wv = uniform(size_t{kN} * kK, rng), xv = uniform(kM * kK, rng),
                           child_xv = uniform(kM * kK, rng);
  std::vector<float> want(kM * kN);
  for (int i = 0; i < kM; ++i)
    for (int j = 0; j < kN; ++j) {
      float acc = 0.0f;
      for (int p = 0; p < kK; ++p)
        acc = wv[static_cast<size_t>(j) * kK + static_cast<size_t>(p)] * child_xv[static_cast<size_t>(i * kK + p)] + acc;
      want[static_cast<size_t>(i * kN + j)] = acc;
    }
  KernelGraph g;
  tarq::Op* w = g.constant<float>("w", {kN, kK}, "FLOAT32", wv);
  tarq::Op* y = g.op("matmul", "y")
                    .input(g.data("x", {kM, kK}))
                    .input(w)
                    .attr("transpose_a", false)
                    .attr("transpose_b", true)
                    .build();
  RunnerRun parent(g, {w, y});
  parent.set_input(0, xv);
  // Each job lays the panels out: its cap is not the last job's. The forks are spread by
  // how long such a job takes here.
  std::chrono::nanoseconds job_time{0};
  for (CpuCap cap : caps) {
    platform::os::ScopedCpuCap scoped(cap);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(parent.run(), 0);
    job_time = std::max<std::chrono::nanoseconds>(job_time, std::chrono::steady_clock::now() - start);
  }
  int wrong = 0;
  for (int i = 0; i < kForks; ++i) {
    platform::os::ScopedCpuCap scoped(caps[i % 2]);
    if (!forked_child_jobs_right(g, parent, {w, y}, spread_pause(i, kForks, job_time), child_xv, want)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "children of " << kForks << " wrong";
}
