// The subgraph runner end to end on the CPU backend (the built-in op "add_bf16"): runs
// against a plain reference, the bytes constructor, the binding rules and texts, the slot
// pool under concurrent requests, per-request buffers, skipped ports and port bounds.

#include "runner/subgraph_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "add_bf16_model.h"
#include "add_bf16_runs.h"
#include "capi/buffer_handle.h"
#include "expect_error.h"
#include "log_capture.h"
#include "nimort/nimort.h"
#include "test_files.h"
#include "runner/session_slot_router.h"
#include "zav/loader.h"

namespace {

using namespace nimort;
using nimort::testing::AddModel;
using nimort::testing::add_archive;
using nimort::testing::add_bf16_reference;
using nimort::testing::LogCapture;

// Each EXPECT_NIMORT_ERROR below is given one of these paths beside the expected text, so a check
// moved to another runner source file needs its test changed even if the message stays the same.
constexpr const char* kBind = "runner/subgraph_runner_bind.cpp";
constexpr const char* kRunner = "runner/subgraph_runner.cpp";
constexpr const char* kExecute = "runner/subgraph_runner_execute.cpp";
constexpr const char* kPorts = "runner/subgraph_runner_ports.cpp";

using nimort::testing::cpu_config;
using nimort::testing::fresh_session;
using nimort::testing::host_tensor;
using nimort::testing::random_floats;

using Archive = nimort::testing::LoadedArchive;

// An archive view whose subgraphs answer "no transformation info" for one output port,
// as an archive written with a port record left out does; all else is the inner view's.
class SkippedOutputSubgraph final : public zav::ISubgraphView {
 public:
  // Takes over the inner view. The index is not checked against outputCount(): one past the end
  // matches no port, and the view then behaves exactly like the inner one.
  SkippedOutputSubgraph(std::unique_ptr<zav::ISubgraphView> inner, uint64_t skipped)
      : inner_(std::move(inner)), skipped_(skipped) {}
  std::string name() const override { return inner_->name(); }
  zav::SubgraphKind kind() const override { return inner_->kind(); }
  uint64_t inputCount() const override { return inner_->inputCount(); }
  std::unique_ptr<zav::ITensorTransformationInfoView> getInput(uint64_t i) const override { return inner_->getInput(i); }
  // Still the full count, hidden port included. The ports behind the hidden one keep their
  // indices, so a reader meets a null entry in the list and not a shorter list.
  uint64_t outputCount() const override { return inner_->outputCount(); }
  std::unique_ptr<zav::ITensorTransformationInfoView> getOutput(uint64_t i) const override {
    return i == skipped_ ? nullptr : inner_->getOutput(i);
  }
  bool hasLibName() const override { return inner_->hasLibName(); }
  std::string libName() const override { return inner_->libName(); }
  std::string kernelName() const override { return inner_->kernelName(); }
  uint64_t bufferInfoCount() const override { return inner_->bufferInfoCount(); }
  std::unique_ptr<zav::IBufferInfoView> getBufferInfo(uint64_t i) const override { return inner_->getBufferInfo(i); }
  int32_t intValue() const override { return inner_->intValue(); }
  std::optional<std::string> getAttribute(const std::string& key) const override { return inner_->getAttribute(key); }
  std::vector<zav::SubgraphProfileRecord> profileRecords() const override { return inner_->profileRecords(); }
  std::vector<zav::SubgraphTensorRecord> tensorMap() const override { return inner_->tensorMap(); }
  uint64_t subgraphInfoCount() const override { return inner_->subgraphInfoCount(); }
  std::unique_ptr<zav::ISubgraphInfoView> getSubgraphInfo(uint64_t i) const override {
    return inner_->getSubgraphInfo(i);
  }
  std::unique_ptr<zav::ISubgraphInfoView> findSubgraphInfo(const std::string& n) const override {
    return inner_->findSubgraphInfo(n);
  }
  bool isValid() const override { return inner_->isValid(); }

 private:
  std::unique_ptr<zav::ISubgraphView> inner_;
  uint64_t skipped_;
};

// Carries the hidden output port up to the archive level. Subgraphs reached by index or by name
// come back wrapped; graph() and the super subgraph lookups pass through, so anything reached by
// those paths still shows the port.
class SkippedOutputView final : public zav::IZAVView {
 public:
  SkippedOutputView(const zav::IZAVView& inner, uint64_t skipped) : inner_(inner), skipped_(skipped) {}
  std::string name() const override { return inner_.name(); }
  zav::VersionTriple version() const override { return inner_.version(); }
  uint32_t acv() const override { return inner_.acv(); }
  zav::ModelType modelType() const override { return inner_.modelType(); }
  std::unique_ptr<zav::IGraphView> graph() const override { return inner_.graph(); }
  uint64_t subgraphCount() const override { return inner_.subgraphCount(); }
  std::unique_ptr<zav::ISubgraphView> getSubgraph(uint64_t i) const override { return wrap(inner_.getSubgraph(i)); }
  std::unique_ptr<zav::ISubgraphView> findSubgraph(const std::string& n) const override {
    return wrap(inner_.findSubgraph(n));
  }
  uint64_t superSubgraphCount() const override { return inner_.superSubgraphCount(); }
  std::unique_ptr<zav::ISuperSubgraphView> getSuperSubgraph(uint64_t i) const override {
    return inner_.getSuperSubgraph(i);
  }
  std::unique_ptr<zav::ISuperSubgraphView> findSuperSubgraph(const std::string& n) const override {
    return inner_.findSuperSubgraph(n);
  }
  uint64_t bufferInfoCount() const override { return inner_.bufferInfoCount(); }
  std::unique_ptr<zav::IBufferInfoView> getBufferInfo(uint64_t i) const override { return inner_.getBufferInfo(i); }
  uint64_t dataInfoCount() const override { return inner_.dataInfoCount(); }
  std::unique_ptr<zav::IDataInfoView> findDataInfo(const std::string& t) const override {
    return inner_.findDataInfo(t);
  }
  std::optional<std::string> getAttribute(const std::string& key) const override { return inner_.getAttribute(key); }
  uint64_t attributeCount() const override { return inner_.attributeCount(); }
  zav::AttributePair getAttributeAt(uint64_t i) const override { return inner_.getAttributeAt(i); }
  bool isValid() const override { return inner_.isValid(); }

 private:
  // A lookup that found nothing has to stay null. Wrapped, it would look like a found subgraph,
  // and the first forwarded call would go through a null inner pointer.
  std::unique_ptr<zav::ISubgraphView> wrap(std::unique_ptr<zav::ISubgraphView> sg) const {
    if (!sg) return nullptr;
    return std::make_unique<SkippedOutputSubgraph>(std::move(sg), skipped_);
  }
  // Not owned: the archive view handed to the constructor must outlive this object and the runners
  // that read through it.
  const zav::IZAVView& inner_;
  uint64_t skipped_;
};

// Binds random inputs and an output on the runner, runs it and checks the reference.
void run_and_check(SubGraphRunner& runner, uint32_t n, uint32_t seed) {
  // The result is the index of the first wrong element, or -1 if all match. A failed ASSERT leaves
  // only this helper, so the calling test goes on to its next line.
  ASSERT_EQ(nimort::testing::first_wrong_element(runner, n, seed), -1) << "the first wrong element";
}

// ---------------------------------------------------------------- end to end

TEST(SubGraphRunnerCpu, RunsAddBf16AgainstThePlainReference) {
  for (uint32_t n : {1u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    Archive archive({AddModel("add", n)});
    SubGraphRunner runner(*archive.view, "add", cpu_config());
    runner.init();
    // Two runs on one runner with different seeds, for n = 64 the seeds 71 and 163. The second run
    // would show results or bindings left over from the first, and the run counter must then stand
    // at 2.
    run_and_check(runner, n, 7 + n);
    run_and_check(runner, n, 99 + n);
    EXPECT_EQ(runner.slot0().run_count, 2u);
    EXPECT_EQ(runner.slot0().name, "add");
  }
}

TEST(SubGraphRunnerCpu, ByIndexAndFromBytes) {
  // Declared outside both blocks, so the bytes outlive the view made over them as well as the
  // runner built straight from them.
  const std::vector<uint8_t> bytes = add_archive({AddModel("add", 64)});
  {
    auto view = zav::load_from_memory(bytes.data(), bytes.size());
    SubGraphRunner by_index(*view, 0, cpu_config());
    by_index.init();
    run_and_check(by_index, 64, 3);
  }
  {
    SubGraphRunner from_bytes(bytes.data(), bytes.size(), "add", nullptr, cpu_config());
    from_bytes.init();
    run_and_check(from_bytes, 64, 4);
  }
  // The archive's compatibility check refuses a version above the supported range with
  // its own message.
  const std::vector<uint8_t> newer = add_archive({AddModel("add", 64)}, 3);
  // The trailing 3 given to add_archive is what the message prints as zav.acv=3, one above the
  // upper end of [1, 2]. The constructor itself throws, so no init() is needed to see it.
  EXPECT_NIMORT_ERROR((SubGraphRunner(newer.data(), newer.size(), "add", nullptr, cpu_config())), kRunner,
                      "ZAV is not supported: NIMORT 0.1.0 (supported ACV range: [1, 2]), zav.acv=3. Artifact ACV "
                      "exceeds the runtime's maximum supported ACV. Upgrade NIMORT, or rebuild the artifact with an "
                      "older nimo_container.");
  // Sixty-four equal bytes do not load as an archive at all, so the expected text is the load
  // failure and not the version refusal above.
  const std::vector<uint8_t> junk(64, 0x5A);
  EXPECT_NIMORT_ERROR((SubGraphRunner(junk.data(), junk.size(), "add", nullptr, cpu_config())), kRunner,
                      "Failed to load ZAV model from memory buffer");
}

TEST(SubGraphRunnerCpu, InitFailures) {
  Archive archive({AddModel("add", 8)});
  // Constructing a runner for an unknown subgraph name succeeds; the name is reported only by
  // init(). Code that builds runners early must therefore be ready for the error at init().
  SubGraphRunner missing(*archive.view, "nope", cpu_config());
  EXPECT_NIMORT_ERROR(missing.init(), kRunner, "SubGraphRunner::init - failed to get subgraph");
  // A failed init leaves the runner refusing runs and bindings.
  EXPECT_NIMORT_ERROR(missing.run(), kExecute, "SubGraphRunner::execute - init() must be called before execute()");
  std::vector<float> a(8);
  Tensor ta = host_tensor(a);
  EXPECT_NIMORT_ERROR(missing.bind_input(0, ta), kBind,
                      "SubGraphRunner::bind_input - init() must be called before binding tensors");
  EXPECT_NIMORT_ERROR(missing.is_peer_fed_input(0), kBind,
                      "SubGraphRunner::is_peer_fed_input - init() must be called first");
  EXPECT_NIMORT_ERROR(missing.is_device_only_output(0), kBind,
                      "SubGraphRunner::is_device_only_output - init() must be called first");
}

// ---------------------------------------------------------------- bindings

TEST(SubGraphRunnerBinding, HostTensorChecks) {
  Archive archive({AddModel("add", 8)});
  SubGraphRunner runner(*archive.view, "add", cpu_config());
  runner.init();
  std::vector<float> a(8);
  Tensor ta = host_tensor(a);
  // Shape and dtype match the model, and only the data pointer is null. Used with index 0, which
  // is in range, it leaves the null check as the one thing that can refuse it.
  Tensor null_tensor{nullptr, {8}, "float32"};
  // The model has two inputs and one output, so 2 and 1 are the first bad indices. The text gives
  // the last valid index, not the count, which is why a single output reads "0 to 0".
  EXPECT_NIMORT_ERROR(runner.bind_input(2, ta), kBind,
                      "SubGraphRunner::bind_input - index 2 out of range. Expected 0 to 1");
  EXPECT_NIMORT_ERROR(runner.bind_input(0, null_tensor), kBind,
                      "SubGraphRunner::bind_input - tensor.data is null at index 0");
  EXPECT_NIMORT_ERROR(runner.bind_output(1, ta), kBind,
                      "SubGraphRunner::bind_output - index 1 out of range. Expected 0 to 0");
  EXPECT_NIMORT_ERROR(runner.bind_output(0, null_tensor), kBind,
                      "SubGraphRunner::bind_output - tensor.data is null at index 0");
  // In an archive with one ordinary subgraph both queries answer false. They throw only for a bad
  // index or before init(), so false can be read as a plain host port.
  EXPECT_FALSE(runner.is_peer_fed_input(1));
  EXPECT_FALSE(runner.is_device_only_output(0));
  EXPECT_NIMORT_ERROR(runner.is_peer_fed_input(2), kBind, "SubGraphRunner::is_peer_fed_input - index 2 out of range");
  EXPECT_NIMORT_ERROR(runner.is_device_only_output(1), kBind,
                      "SubGraphRunner::is_device_only_output - index 1 out of range");
  // An unbound input fails at its index, after the earlier ports were transformed.
  runner.bind_input(0, ta);
  EXPECT_NIMORT_ERROR(runner.run(), kExecute,
                      "Input tensor at index 1 not bound. Call bind_input() before execute()");
  // Shapes are not compared at bind time; the transform refuses the wrong size.
  std::vector<float> small(4);
  Tensor ts = host_tensor(small);
  // Input 0 is not bound again after the failed run above. The next error is about the four
  // elements of input 1, which shows that a run that throws keeps the bindings already made.
  runner.bind_input(1, ts);
  EXPECT_NE(nimort::testing::thrown_text([&] { runner.run(); }).find("element count (4) doesn't match expected (8)"),
            std::string::npos);
  // Both runs threw while preparing inputs, and neither was counted: the counter stands for
  // completed runs.
  EXPECT_EQ(runner.slot0().run_count, 0u);
}

TEST(SubGraphRunnerBinding, FailedBindGivesTheLeaseBack) {
  Archive archive({AddModel("add", 16)});
  SubGraphRunner runner(*archive.view, "add", cpu_config());
  runner.init();
  std::vector<float> a(16);
  Tensor ta = host_tensor(a);
  // On a one-slot pool a lease kept by a failed bind would block every other request.
  EXPECT_THROW(runner.bind_input(5, ta), std::runtime_error);
  EXPECT_THROW(runner.bind_output(3, ta), std::runtime_error);
  EXPECT_THROW(runner.bind_external_buffer(0, nullptr, 8), std::runtime_error);
  // The check needs a second thread, because that is a second request. The same request could
  // simply go on using its own lease, while another one would wait for the only slot and join()
  // would never return.
  std::thread other([&] { run_and_check(runner, 16, 11); });
  other.join();
  // A lease that ran stays with its request until the run completes it.
  run_and_check(runner, 16, 12);
}

TEST(SubGraphRunnerBinding, ExternalHostMemory) {
  Archive archive({AddModel("add", 8)});
  SubGraphRunner runner(*archive.view, "add", cpu_config());
  int32_t dummy = 0;
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(1, &dummy, 4), kBind,
                      "SubGraphRunner::bind_external_buffer - must be called after init() for kernel_arg_idx=1");
  runner.init();
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(1, nullptr, 16), kBind,
                      "SubGraphRunner::bind_external_buffer - host_ptr must be non-null for kernel_arg_idx=1");
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(1, &dummy, 0), kBind,
                      "SubGraphRunner::bind_external_buffer - size must be > 0 for kernel_arg_idx=1");
  // Pointer and size pass the earlier checks, so the unknown argument index is what gets refused.
  // The four-byte dummy is never used as a 16-byte region.
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(9, &dummy, 16), kBind,
                      "SubGraphRunner::bind_external_buffer - no buffer for kernel_arg_idx=9");
  std::vector<uint16_t> in1(8);
  // Eight bf16 values of two bytes make a 16-byte buffer, so 15 is the largest size that must be
  // refused. The bind below with exactly 16 is accepted.
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(1, in1.data(), 15), kBind,
                      "SubGraphRunner::bind_external_buffer - host region size (15) smaller than buffer size (16) for "
                      "kernel_arg_idx=1");
  runner.bind_external_buffer(1, in1.data(), 16);
  // Binding the same pointer again needs a region that still covers the buffer.
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(1, in1.data(), 8), kBind,
                      "SubGraphRunner::bind_external_buffer - host region size (8) smaller than buffer size (16) for "
                      "kernel_arg_idx=1");
  {
    LogCapture logs;
    // The same pointer with a region of 32 bytes covers the 16-byte buffer, so the bind is
    // accepted and takes the reuse path. That path is visible only in the trace log, and the inner
    // scope limits the capture to this one call.
    runner.bind_external_buffer(1, in1.data(), 32);
    EXPECT_EQ(logs.count(spdlog::level::trace, "Reusing bound external host_ptr (no re-import): arg_idx=1"), 1u);
  }
  // The bound bf16 memory feeds input 1 without its transform.
  std::vector<float> a = random_floats(8, 21), b = random_floats(8, 22), out(8);
  // The memory is filled after it was bound, and the run still has to see it. The reference below
  // takes the unrounded b, so this conversion must round as the reference does or sums would
  // differ in their last bit.
  for (size_t i = 0; i < 8; ++i) in1[i] = nimort::testing::bf16_nearest_even(b[i]);
  Tensor ta = host_tensor(a), to = host_tensor(out);
  runner.bind_input(0, ta);
  runner.bind_output(0, to);
  runner.run();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], add_bf16_reference(a[i], b[i]));
}

TEST(SubGraphRunnerBinding, ExternalRuntimeBuffers) {
  Archive archive({AddModel("add", 8)});
  NIMORuntimeConfig config = cpu_config();
  SubGraphRunner runner(*archive.view, "add", config);
  // The cast gives the null its handle type. The runner is not initialized yet and the texts are
  // still about the handle, so a null or empty handle is refused without needing init().
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(2, static_cast<nimort_buffer*>(nullptr)), kBind,
                      "SubGraphRunner::bind_external_buffer - buffer handle must be non-null for kernel_arg_idx=2");
  nimort_buffer empty;
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(2, &empty), kBind,
                      "SubGraphRunner::bind_external_buffer - handle does not wrap a valid buffer for kernel_arg_idx=2");
  // Reserving declares that argument 2 will be supplied from outside, and it has to happen before
  // init(). From then on a run is refused until a buffer is bound there, as the error below shows
  // with both the argument and the port it serves.
  runner.reserve_external_buffer(2);
  runner.init();
  EXPECT_NIMORT_ERROR(runner.reserve_external_buffer(2), kBind,
                      "SubGraphRunner::reserve_external_buffer - must be called before init() for kernel_arg_idx=2");
  std::vector<float> a = random_floats(8, 31), b = random_floats(8, 32);
  Tensor ta = host_tensor(a), tb = host_tensor(b);
  runner.bind_input(0, ta);
  runner.bind_input(1, tb);
  EXPECT_NIMORT_ERROR(runner.run(), kExecute,
                      "External pointer for kernel_arg_idx=2 (output 0) not supplied before run()");

  // The buffers come from the allocator of the runner's own backend, so the handles wrap memory of
  // the same kind the runner uses itself.
  std::shared_ptr<IAlloc> alloc = runner.slot0().backend->allocator();
  nimort_buffer small{alloc->allocate(8, BufferAccess::ReadWrite)};
  EXPECT_NIMORT_ERROR(runner.bind_external_buffer(2, &small), kBind,
                      "SubGraphRunner::bind_external_buffer - bo size (8) smaller than buffer size (16) for "
                      "kernel_arg_idx=2");
  nimort_buffer out{alloc->allocate(16, BufferAccess::ReadWrite)};
  // The 16 bytes match the eight bf16 sums exactly. Binding the same handle once more is not an
  // error: it is recognized and logged at trace level instead of being bound again.
  runner.bind_external_buffer(2, &out);
  {
    LogCapture logs;
    runner.bind_external_buffer(2, &out);
    EXPECT_EQ(logs.count(spdlog::level::trace, "Reusing already-bound external buffer (no re-bind): arg_idx=2"), 1u);
  }
  // The inputs bound before the refused run are still in place, so only the missing buffer had to
  // be added. Output 0 has no host tensor here; the raw bf16 sums are read from the external
  // buffer and widened for the comparison.
  runner.run();
  const auto* sums = static_cast<const uint16_t*>(out.buffer->data());
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(nimort::testing::widen_bf16(sums[i]), add_bf16_reference(a[i], b[i]));
}

// Two request threads bind one external buffer into two runners at once, again and again,
// alternating two buffers so that every bind replaces the argument's buffer: each
// bind writes the buffer's record (the two runners' records differ in tag and in the
// length of their list of ranges) under the buffer's record lock, so no write meets
// another (a thread sanitizer reports any; two unguarded writes of the longer list free one
// block twice), and both runners then run right on the buffer.
TEST(SubGraphRunnerBinding, OneExternalBufferBoundIntoTwoRunnersAtOnce) {
  constexpr uint32_t n = 16;
  // The third argument is the base of the buffer tags: argument 1 gets tag 11 in this model and 41
  // in the next one. The check after the joins uses this to tell whose record the buffer carries.
  AddModel plain("plain", n, 10);
  AddModel noted("noted", n, 40);
  // Ranges an uninitialized buffer's record carries along without reading them.
  for (int i = 0; i < 6; ++i) {
    // The strings are 48 to 53 characters long, more than common standard libraries store inside
    // the string object. Each one owns a heap block, so every copy of the record allocates and
    // frees, which makes overlapping writes far easier to notice.
    noted.buffers[1].data_ranges.push_back(zav::testing::CopyRangeDesc{
        std::string(48 + static_cast<size_t>(i), static_cast<char>('a' + i)), 0, 0, 0, "", 0});
  }
  Archive archive({plain, noted});
  SubGraphRunner first(*archive.view, "plain", cpu_config());
  SubGraphRunner second(*archive.view, "noted", cpu_config());
  first.init();
  second.init();
  std::shared_ptr<IAlloc> alloc = first.slot0().backend->allocator();
  nimort_buffer shared[2] = {{alloc->allocate(2 * n, BufferAccess::ReadWrite)},
                             {alloc->allocate(2 * n, BufferAccess::ReadWrite)}};
  constexpr int kRounds = 3000;
  std::atomic<int> started{0};
  auto binder = [&](SubGraphRunner& runner) {
    // Both threads start together.
    started.fetch_add(1);
    while (started.load() < 2) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) runner.bind_external_buffer(1, &shared[round % 2]);
    // The thread's request ends without a run: its slot goes back.
    drop_request(nullptr);
  };
  std::thread a([&] { binder(first); });
  std::thread b([&] { binder(second); });
  a.join();
  b.join();
  // Both end on the same buffer: its record is one runner's whole.
  const BufferInfo& record = shared[(kRounds - 1) % 2].buffer->info();
  EXPECT_TRUE(record.tag == 11 || record.tag == 41) << record.tag;
  // Tag and list length are compared as a pair: 41 goes with six ranges, 11 with none. A mix such
  // as tag 11 with six ranges would mean that two writes ran into each other.
  EXPECT_EQ(record.data_ranges.size(), record.tag == 41 ? 6u : 0u);
  for (SubGraphRunner* runner : {&first, &second}) {
    // The -1 fill makes an element the run never wrote stand out. Input 1 gets no host tensor: the
    // binding made on the other thread has to outlast that thread's request and still feed this
    // run.
    std::vector<float> x = random_floats(n, 71), y = random_floats(n, 72), out(n, -1.0f);
    auto* words = static_cast<uint16_t*>(shared[(kRounds - 1) % 2].buffer->data());
    for (uint32_t i = 0; i < n; ++i) words[i] = nimort::testing::bf16_nearest_even(y[i]);
    Tensor tx = host_tensor(x), to = host_tensor(out);
    runner->bind_input(0, tx);
    runner->bind_output(0, to);
    runner->run();
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], add_bf16_reference(x[i], y[i])) << "element " << i;
  }
}

// ---------------------------------------------------------------- slots

TEST(SubGraphRunnerSlots, FourSlotsUnderEightThreads) {
  Archive archive({AddModel("add", 64)});
  NIMORuntimeConfig config = cpu_config();
  config.num_runners = 4;
  SubGraphRunner runner(*archive.view, "add", config);
  runner.init();
  // Four runners are slot 0 plus three secondary slots, so with eight threads at least half of the
  // requests have to wait or find a slot just given back.
  ASSERT_EQ(runner.slot0().pool->secondary_slots.size(), 3u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> a = random_floats(64, 100 + t), b = random_floats(64, 200 + t), out(64);
      // Only the address matters: it serves as the request key. Each thread has its own variable,
      // so two threads running at once never share a key.
      int key_storage = 0;
      for (int i = 0; i < 125; ++i) {
        // Each pass is one request of its own.
        const RequestKey previous = exchange_current_request_key(&key_storage);
        Tensor ta = host_tensor(a), tb = host_tensor(b), to = host_tensor(out);
        try {
          runner.bind_input(0, ta);
          runner.bind_input(1, tb);
          runner.bind_output(0, to);
          runner.run();
        } catch (...) {
          // An exception leaving a thread function would end the whole program. Counting it here
          // keeps the other threads going and also lets the line below put the previous key back
          // after a failed pass.
          ++failures;
        }
        exchange_current_request_key(previous);
        for (size_t k = 0; k < 64; ++k) {
          if (out[k] != add_bf16_reference(a[k], b[k])) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Which slot serves which request depends on timing, so only the sum is checked: 8 threads times
  // 125 passes give 1000 runs over slot 0 and the secondary slots.
  uint64_t runs = runner.slot0().run_count;
  for (const auto& s : runner.slot0().pool->secondary_slots) runs += s->run_count;
  EXPECT_EQ(runs, 1000u);
}

TEST(SubGraphRunnerSlots, SlotCountsAndContextIds) {
  Archive archive({AddModel("add", 8)});
  // The asked number is brought into the range 1 to 64: 0 becomes 1 and 65 becomes 64. The
  // session's router must then offer as many free slots as the pool holds, because a lease for a
  // slot the pool lacks is refused.
  for (const auto& [asked, slots] : std::vector<std::pair<uint32_t, size_t>>{{0, 1}, {65, 64}}) {
    NIMORuntimeConfig config = cpu_config();
    config.num_runners = asked;
    SubGraphRunner runner(*archive.view, "add", config);
    runner.init();
    EXPECT_EQ(runner.slot0().pool->secondary_slots.size() + 1, slots);
    EXPECT_EQ(SessionSlotRouter::inspect(config.session_id)->free_slots.size(), slots);
  }
  NIMORuntimeConfig config = cpu_config();
  config.num_runners = 3;
  // Three slots read ids at indices 0 to 2, and only 0 and 1 exist. The exception is caught by
  // hand because both its type and its exact text are part of the check.
  config.slot_context_ids = {5, 6};
  SubGraphRunner runner(*archive.view, "add", config);
  try {
    runner.init();
    ADD_FAILURE() << "init with too few slot context ids succeeded";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  // The failed init must leave no secondary slot behind, not even those whose ids were present.
  // The runner is then a one-slot runner, which the next message confirms.
  EXPECT_TRUE(runner.slot0().pool->secondary_slots.empty());
  // A slot beyond the pool fails by its message.
  EXPECT_NIMORT_ERROR(runner.slot0().slot(2), kRunner,
                      "SubGraphRunner - slot 2 leased but this runner has only 1 slot(s); all runners of a session "
                      "must use the same num_runners");
}

TEST(SubGraphRunnerSlots, TvgKeepsOneRunner) {
  Archive archive({AddModel("add", 8)});
  NIMORuntimeConfig config = cpu_config();
  config.backend = static_cast<uint32_t>(BackendKind::TVG);
  config.num_runners = 4;
  // The capture has to exist before the runner, since the constructor already lowers the count and
  // logs the warning. No init() is needed for this check.
  LogCapture logs;
  SubGraphRunner runner(*archive.view, "add", config);
  EXPECT_EQ(runner.slot0().config.num_runners, 1u);
  EXPECT_EQ(logs.count_exact(spdlog::level::warn, "TVG backend does not support num_runners > 1 (got 4); using 1"), 1u);
}

// ---------------------------------------------------------------- buffers and ports

TEST(SubGraphRunnerBuffers, EagerDeallocMakesBuffersPerRequestAndKeepsMappedFiles) {
  // A fifth argument (ignored by the op) maps a file under root_dir.
  nimort::testing::TempDir work;
  work.write("w.bin", std::vector<uint8_t>(16, 0xAB));
  AddModel model("add", 32);
  // The fifth record sits at argument 4, and its 16 bytes match the length of w.bin. Its range is
  // named "w", which leads through the data entry tagged "w" to the file name, looked up under
  // root_dir; all of these must agree.
  zav::testing::BufferDesc mapped =
      nimort::testing::buffer_record(14, 4, 16, nimort::testing::kMmapSource, nimort::testing::kReadOnlyAccess);
  mapped.data_ranges = {zav::testing::CopyRangeDesc{"w", 16, 0, 0, "", 0}};
  model.buffers.push_back(mapped);
  zav::testing::DataDesc file;
  file.tag = "w";
  file.filename = "w.bin";
  const std::vector<uint8_t> bytes = add_archive({model}, 2, {file});
  auto view = zav::load_from_memory(bytes.data(), bytes.size());
  NIMORuntimeConfig config = cpu_config();
  config.eager_bo_dealloc = true;
  config.root_dir = work.path.string();
  SubGraphRunner runner(*view, "add", config);
  runner.init();
  // A reference to the slot's own list, not a copy, so the counts below follow what init() and
  // each run do to it.
  const std::vector<std::shared_ptr<IBuffer>>& buffers = runner.slot0().buffers;
  auto present = [&] {
    size_t n = 0;
    for (const auto& b : buffers) n += b != nullptr;
    return n;
  };
  ASSERT_EQ(buffers.size(), 5u);
  // Holding this pointer keeps the mapped buffer alive for the whole test. A new buffer could
  // therefore not appear at the same address and pass for the old one in the comparison after each
  // run.
  const std::shared_ptr<IBuffer> kept = buffers[4];
  ASSERT_NE(kept, nullptr);
  // After init() only the mapped buffer is there; the other four entries are null. A run creates
  // them and releases them again, so the count is back at 1 each time, and the second run shows
  // that they can be made anew.
  EXPECT_EQ(present(), 1u);
  for (uint32_t seed : {41u, 42u}) {
    run_and_check(runner, 32, seed);
    EXPECT_EQ(present(), 1u);
    EXPECT_EQ(buffers[4], kept);
  }
}

TEST(SubGraphRunnerBuffers, SkippedPortRunsAlsoWithEagerDealloc) {
  AddModel model("add", 16);
  // An output port without transformation info comes first and is skipped.
  model.outputs.insert(model.outputs.begin(), model.outputs[0]);
  Archive archive({model});
  // Both output records describe the same span, and the view hides the one at index 0. The
  // surviving port has archive index 1 but is the only one kept, so code mixing archive indices
  // with positions among the kept ports would fail here.
  SkippedOutputView skipping(*archive.view, 0);
  for (bool eager : {false, true}) {
    SCOPED_TRACE(eager);
    NIMORuntimeConfig config = cpu_config();
    config.eager_bo_dealloc = eager;
    LogCapture logs;
    SubGraphRunner runner(skipping, "add", config);
    runner.init();
    EXPECT_EQ(logs.count_exact(spdlog::level::warn,
                               "Subgraph add: skipped ports without valid transformation info (2/2 inputs, 1/2 "
                               "outputs kept)"),
              1u);
    run_and_check(runner, 16, 51);
    run_and_check(runner, 16, 52);
  }
}

TEST(SubGraphRunnerBuffers, PortBeyondItsBufferFailsInit) {
  struct Case {
    bool input;
    size_t port;
    zav::testing::SpanDesc span;
    std::string message;
  };
  // The needed size is the larger of span and tensor, counted from the offset. First case: the
  // span says 16 but the tensor takes 32, and 8 + 32 = 40 exceeds 32. Second case: the span's 48
  // outweighs the tensor's 32.
  const Case cases[] = {
      // The NPU tensor (bf16 [16], 32 bytes) at offset 8 of a 32-byte buffer.
      {true, 1, {1, 8, 16}, "Port input 1: NPU tensor at offset 8 needs 32 bytes but buffer kernel_arg_idx=1 holds 32"},
      // A span larger than the buffer.
      {false, 0, {2, 0, 48}, "Port output 0: NPU tensor at offset 0 needs 48 bytes but buffer kernel_arg_idx=2 holds 32"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the changed span of one case does not reach the next.
    AddModel model("add", 16);
    (c.input ? model.inputs : model.outputs)[c.port].npu_span = c.span;
    Archive archive({model});
    SubGraphRunner runner(*archive.view, "add", cpu_config());
    EXPECT_NIMORT_ERROR(runner.init(), kPorts, c.message);
  }
}

// ---------------------------------------------------------------- peer-fed inputs

using nimort::testing::PeerModels;
using nimort::testing::run_pair;

TEST(SubGraphRunnerPeer, FedByByteCopyAndByTransform) {
  for (const std::string tag : {"noop", "cast_pre"}) {
    SCOPED_TRACE(tag);
    PeerModels models(tag);
    Archive archive({models.producer, models.consumer});
    // One session id for both runners is what links them: the consumer looks up the producer's
    // buffer by tag within its session.
    const uint64_t session = fresh_session();
    SubGraphRunner producer(*archive.view, "producer", cpu_config(session));
    SubGraphRunner consumer(*archive.view, "consumer", cpu_config(session));
    producer.init();
    consumer.init();
    EXPECT_TRUE(producer.is_device_only_output(0));
    EXPECT_TRUE(consumer.is_peer_fed_input(0));
    EXPECT_FALSE(consumer.is_peer_fed_input(1));
    // A "noop" input is copied as bytes and has no transform object, while "cast_pre" has one.
    // Code that walks input_transforms must expect null entries.
    EXPECT_EQ(consumer.slot0().input_transforms[0] != nullptr, tag == "cast_pre");
    std::vector<float> a = random_floats(16, 61), b = random_floats(16, 62), c = random_floats(16, 63), out(16);
    Tensor to = host_tensor(out);
    EXPECT_NIMORT_ERROR(producer.bind_output(0, to), kBind,
                        "SubGraphRunner::bind_output - output 0 has no host tensor and cannot be bound");
    EXPECT_NIMORT_ERROR(consumer.bind_input(0, to), kBind,
                        "SubGraphRunner::bind_input - input 0 is fed by a peer subgraph's buffer and cannot be bound");
    run_pair(producer, consumer, a, b, c, out);
    // The reference is nested in the order of the runs: a + b is rounded to bf16 by the producer
    // before c is added. Rounding only once at the end could give other values.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], add_bf16_reference(add_bf16_reference(a[i], b[i]), c[i]));
  }
}

TEST(SubGraphRunnerPeer, UnpublishedTagAndInitChecks) {
  PeerModels models("noop");
  Archive archive({models.producer, models.consumer});
  const uint64_t session = fresh_session();
  SubGraphRunner consumer(*archive.view, "consumer", cpu_config(session));
  // The consumer initializes without its producer, because the source tag is looked up at run
  // time. Runners of one session can thus be initialized in either order, as long as the
  // producer's buffer is published before the consumer runs.
  consumer.init();
  std::vector<float> c(16), out(16);
  Tensor tc = host_tensor(c), to = host_tensor(out);
  consumer.bind_input(1, tc);
  consumer.bind_output(0, to);
  EXPECT_NIMORT_ERROR(consumer.run(), kBind,
                      "Peer-fed input 0: no buffer published for source tag 12 in session " + std::to_string(session));
  // Once the producer of the session exists the runs succeed.
  SubGraphRunner producer(*archive.view, "producer", cpu_config(session));
  producer.init();
  // The bindings made before the refused run still hold. The producer has been initialized but has
  // not run, so its buffer has no meaningful sums yet; only the success of the run counts here,
  // not its output.
  consumer.run();

  PeerModels sizes("noop");
  // Sixteen bf16 values fill a source span of 32 bytes. Halving the NPU span makes an unchanged
  // byte copy impossible, and init() can tell from the consumer's own records, with no producer
  // present.
  sizes.consumer.inputs[0].npu_span->size = 16;
  Archive sizes_archive({sizes.producer, sizes.consumer});
  SubGraphRunner mismatched(*sizes_archive.view, "consumer", cpu_config());
  EXPECT_NIMORT_ERROR(mismatched.init(), kBind,
                      "Peer-fed input 0: tag 'noop' copies bytes unchanged, but the source span is 32 bytes and the "
                      "NPU span is 16");
  PeerModels types("copy");
  // The spans keep their equal sizes and only the dtype differs, so the size check passes and the
  // dtype check has to catch it.
  types.consumer.inputs[0].source_tensor->type = nimort::testing::kFloat32Code;
  Archive types_archive({types.producer, types.consumer});
  SubGraphRunner retyped(*types_archive.view, "consumer", cpu_config());
  EXPECT_NIMORT_ERROR(retyped.init(), kBind,
                      "Peer-fed input 0: tag 'copy' copies bytes unchanged, but source_tensor and npu_tensor differ in "
                      "dtype or element count");
}

TEST(SubGraphRunnerPeer, SharedBufferOverlap) {
  // The consumer's input 0 buffer is the producer's output buffer (tag 12): the source
  // span is its first 16 bytes, the NPU span 16 bytes from byte 8.
  for (const std::string tag : {"noop", "cast_pre"}) {
    SCOPED_TRACE(tag);
    PeerModels models(tag, 16, 8);
    // Giving the consumer's buffer the producer's output tag makes both runners of the session
    // resolve to one buffer, which the address comparison below confirms. Source bytes 0 to 15 and
    // target bytes 8 to 23 then overlap in 8 to 15.
    models.consumer.buffers[0].buffer_tag = 12;
    Archive archive({models.producer, models.consumer});
    const uint64_t session = fresh_session();
    SubGraphRunner producer(*archive.view, "producer", cpu_config(session));
    SubGraphRunner consumer(*archive.view, "consumer", cpu_config(session));
    producer.init();
    consumer.init();
    std::vector<float> a = random_floats(16, 71), b = random_floats(16, 72), c = random_floats(16, 73), out(16);
    Tensor ta = host_tensor(a), tb = host_tensor(b), tc = host_tensor(c), to = host_tensor(out);
    producer.bind_input(0, ta);
    producer.bind_input(1, tb);
    producer.run();
    const IBuffer& shared = *consumer.slot0().buffers[0];
    ASSERT_EQ(&shared, producer.slot0().buffers[2].get());
    const auto* bytes = static_cast<const uint8_t*>(shared.data());
    // The copy has to be taken between the two runs: after the producer wrote its sums and before
    // the consumer moves bytes inside the same buffer.
    const std::vector<uint8_t> before(bytes, bytes + 32);
    consumer.bind_input(1, tc);
    consumer.bind_output(0, to);
    if (tag == "cast_pre") {
      // The overlap is refused by run(), after init() has succeeded. A transform writing its
      // target while still reading its source could read bytes it had already replaced.
      EXPECT_NIMORT_ERROR(consumer.run(), kBind,
                          "Peer-fed input 0: its transform would read and write overlapping bytes of the shared buffer "
                          "for tag 12");
      continue;
    }
    // A byte copy between overlapping spans moves the bytes as memmove does.
    consumer.run();
    std::vector<uint8_t> expected = before;
    // Bytes 8 to 23 become the old bytes 0 to 15, and 0 to 7 and 24 to 31 stay as they were. A
    // plain forward loop within the buffer would instead repeat bytes 0 to 7 at 16 to 23.
    std::memmove(expected.data() + 8, before.data(), 16);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 32), expected);
  }
}

}  // namespace
