// Every call shape the graph engine and nimort make on the device runtime, written the
// way they write them. The file compiling is the main check; the test also runs the
// calls once against a small fixture.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"

namespace {

// Handles: default-constructible, copyable, derived handles carry no state of their own
// (they are stored as their base).
template <typename T>
constexpr bool is_handle = std::is_default_constructible_v<T> && std::is_copy_constructible_v<T> &&
                           std::is_copy_assignable_v<T> && std::is_move_constructible_v<T>;
// Empty handles matter below: kupabins_[7], kernels_[{0, kvu_name}] and bos_["missing"] each
// insert a default-constructed handle through operator[], so a type that lost its default
// constructor would break those lines.
static_assert(is_handle<dorv::device> && is_handle<dorv::kupabin> && is_handle<dorv::hw_context> &&
              is_handle<dorv::elf> && is_handle<dorv::module> && is_handle<dorv::kernel> && is_handle<dorv::bo> &&
              is_handle<dorv::run> && is_handle<dorv::runlist> && is_handle<dorv::ext::kernel> &&
              is_handle<dorv::ext::bo> && is_handle<dorv::uuid>);
// Assigning an ext::kernel to a dorv::kernel slices it. A data member added to the derived class
// would be lost on that copy, which the equal sizes guard against.
static_assert(std::is_base_of_v<dorv::kernel, dorv::ext::kernel> && sizeof(dorv::ext::kernel) == sizeof(dorv::kernel));
static_assert(std::is_base_of_v<dorv::bo, dorv::ext::bo> && sizeof(dorv::ext::bo) == sizeof(dorv::bo));
static_assert(std::is_base_of_v<std::runtime_error, dorv::error>);
static_assert(std::is_same_v<dorv::qos_type, std::map<std::string, std::uint32_t>>);
// Callers spell the map with std::uint32_t or with unsigned; both must name one type, or half of
// the calls below would need a conversion.
static_assert(std::is_same_v<dorv::qos_type, std::map<std::string, unsigned>>);
// The numeric values are part of the contract, because callers cast plain integers:
// kupaBOSyncDirection(1) has to mean device_to_host, and ext::bo::access_mode(2) write_only.
static_assert(dorv::host_to_device == 0 && dorv::device_to_host == 1);
static_assert(dorv::kupaBOSyncDirection::device_to_host == 1);
static_assert(dorv::hw_context::access_mode::shared == 1);
static_assert(dorv::ext::bo::read_only == 1 && dorv::ext::bo::write_only == 2 && dorv::ext::bo::read_write == 3);
// Callers pass these flags as bare literals, so renumbering them would still compile there but
// change what is asked for.
static_assert(dorv::bo::host_only == 0x20000000 && dorv::bo::cacheable == 0x1000000);

// Byte images that both call sequences start from. Each sequence turns them into the form its
// caller holds: a string stream, a vector of unsigned bytes, or a pointer with a size.
struct fixture {
  std::vector<char> kupabin_bytes;
  std::vector<char> elf_bytes;      // kernel "KVU"
  std::vector<char> mc_code_bytes;  // control code for the kupabin kernel
  std::vector<char> nimort_elf;     // kernel "nimort_kernel"
};

fixture make_fixture() {
  fixture f;
  f.kupabin_bytes = dorv::format::write_kupabin(
      {{}, {{"KVU_1x4_kernel", 8}, {"KVU_PDI_0", 8}, {"txn", 8}}, {0x08000205007CB202ull}});
  f.elf_bytes = dorv::format::write_control_elf({{"KVU"}, {}});
  // This image names no kernel and carries four words, so kernels built on it take their name from
  // the container registered with the context, such as "txn".
  f.mc_code_bytes = dorv::format::write_control_elf({{}, {1, 2, 3, 4}});
  f.nimort_elf = dorv::format::write_control_elf({{"nimort_kernel"}, {}});
  return f;
}

// Graph engine: registry, kupabin flow, full-ELF flow, KVU runner buffers and runs.
void graph_engine_calls(const fixture& f) {
  using namespace std::chrono_literals;
  // Locals are destroyed in reverse order, so the runs, buffers, kernels and contexts declared
  // below let go before this device handle does.
  dorv::device device_(0);
  std::unordered_map<std::uint32_t, dorv::kupabin> kupabins_;
  std::unordered_map<std::uint32_t, std::shared_ptr<dorv::hw_context>> hw_contexts_;
  std::map<std::pair<int, std::string>, dorv::kernel> kernels_;
  kupabins_[0] = dorv::kupabin(f.kupabin_bytes);  // "kupabin_raw_data"
  (void)kupabins_[7];                             // empty entry of a look-up
  // The reference stays valid if the map grows, since unordered_map never moves its elements on a
  // rehash.
  dorv::kupabin& kb = kupabins_[0];
  device_.register_kupabin(kb);

  std::string kvu_name;
  for (const auto& k : kb.get_kernels()) {
    // Two fixture names contain "KVU", and the empty() test keeps the first one listed. Both
    // declare 8 arguments, so the count checked below holds for either.
    if (kvu_name.empty() && k.get_name().find("KVU") != std::string::npos) kvu_name = k.get_name();
    (void)k.get_num_args();
  }
  bool match = false;
  // The fingerprint is the literal given to make_fixture; the two must change together.
  for (const auto& p : kb.get_qte_partitions()) match = match || p.get_inference_fingerprint() == 0x08000205007CB202ull;
  EXPECT_TRUE(match);
  const std::uint32_t num_args_ = kb.get_kernel(kvu_name).get_num_args();
  EXPECT_EQ(num_args_, 8u);

  hw_contexts_[0] = std::make_shared<dorv::hw_context>(device_, kb.get_uuid(), dorv::hw_context::access_mode::shared);
  std::map<std::string, std::uint32_t> cfg{{"gops", 10}, {"latency", 2}, {"is_preemptible", 1}, {"perf_pref", 0}};
  hw_contexts_[1] = std::make_shared<dorv::hw_context>(device_, kb.get_uuid(), cfg);
  dorv::hw_context* hw = hw_contexts_[0].get();
  hw->update_qos(cfg);
  // A bare {} compiles only while overload resolution has a single best match; another overload
  // that can be built from empty braces could make this call ambiguous.
  hw->update_qos({});
  // The key pairs a context number with a kernel name, so contexts 0 and 1 can hold kernels of the
  // same name without clashing.
  kernels_[{0, kvu_name}] = dorv::kernel(*hw, kvu_name);
  kernels_[{0, "KVU_PDI_0"}] = dorv::kernel(*hw, "KVU_PDI_0");
  dorv::kernel copy = kernels_[{0, kvu_name}];

  // Full-ELF flow: container-less context, ELF from a stream, kernel stored as its base.
  std::shared_ptr<dorv::hw_context> full =
      std::make_shared<dorv::hw_context>(device_, std::map<std::string, std::uint32_t>{}, dorv::hw_context::shared);
  std::istringstream elf_stream(std::string(f.elf_bytes.begin(), f.elf_bytes.end()));
  dorv::elf full_elf(elf_stream);
  // This context was made without a container, so the ELF has to be added before the kernel "KVU"
  // is looked up by name on the next line.
  full->add_config(full_elf);
  kernels_[{1, "KVU"}] = dorv::ext::kernel(*full, "KVU");

  // ELF flow of the KVU runner: module per superlayer, kernel of module.
  std::map<std::string, dorv::module> modules_;
  std::unordered_map<std::string, dorv::module> dbg_modules;
  std::istringstream mc_stream(std::string(f.mc_code_bytes.begin(), f.mc_code_bytes.end()));
  dorv::elf mc_elf(mc_stream);
  // operator[] default-constructs a module and then assigns to it, while the emplace below
  // constructs the entry in place from a temporary; both maps draw on the same ELF handle.
  modules_["superlayer-0"] = dorv::module(mc_elf);
  dbg_modules.emplace("superlayer-0", dorv::module(mc_elf));
  std::vector<dorv::kernel> pdi_kernels_;
  pdi_kernels_.push_back(dorv::ext::kernel(*hw, modules_["superlayer-0"], kvu_name));

  // Buffers.
  const dorv::kernel& k0 = kernels_[{0, kvu_name}];
  // One index serves twice: group_id(index) picks the memory group when the buffer is allocated,
  // and set_arg_at_index(index) binds it later. Using different numbers would bind a buffer
  // allocated for another argument's group.
  const int input_arg = 1, parameters_arg = 2, output_arg = 3, intermediate_arg = 4, instructions_arg = 5;
  dorv::bo input_ = dorv::bo(*hw, 4096, 0x20000000, k0.group_id(input_arg));
  dorv::bo parameter_(*hw, 4, 0x20000000, k0.group_id(parameters_arg));
  dorv::bo output_;
  output_ = dorv::ext::bo(*hw, 8192, dorv::ext::bo::access_mode(2));
  dorv::bo placeholder = dorv::ext::bo(*hw, 4, dorv::ext::bo::access_mode(1));
  dorv::bo staging = dorv::ext::bo(*hw, 64);
  dorv::bo full_elf_input = dorv::ext::bo(device_, 4096);
  std::vector<dorv::bo> intermediate_{dorv::bo(*hw, 32768, 0x20000000, k0.group_id(intermediate_arg))};
  dorv::bo instruction_bo_(*hw, 32768, 0x1000000, k0.group_id(instructions_arg));
  // Static storage outlives the buffer handle that wraps this memory, and the 4096-byte alignment
  // and length keep it to one whole block.
  alignas(4096) static std::uint8_t user_input[4096];
  std::vector<void*> pointers{user_input};
  std::vector<std::size_t> sizes{sizeof user_input};
  dorv::bo user_input_bo_ = dorv::bo(*hw, pointers[0], sizes[0], 0x20000000, k0.group_id(input_arg));
  dorv::bo* parent = &output_;
  // Size comes before offset: this covers bytes 4096 to 5120 of the 8192 in output_. Swapped
  // values would compile and fit just as well, so the order needs care.
  dorv::bo sub = dorv::bo(*parent, 1024, 4096);
  dorv::bo instruction_slice(instruction_bo_, 32768, 0);
  dorv::bo dummy(device_, 4096, 0x20000000, 0);  // device handle through operator void*

  const std::uint32_t words[4] = {1, 2, 3, 4};
  instruction_bo_.write(words, sizeof words, 0);
  // The sync follows the write so that it carries the new words. It covers all 32768 bytes
  // although only the first 16 were written.
  instruction_bo_.sync(dorv::host_to_device, instruction_bo_.size(), 0);
  input_.sync(dorv::kupaBOSyncDirection::host_to_device, input_.size(), 0);
  output_.sync(static_cast<dorv::kupaBOSyncDirection>(1), output_.size(), 0);
  auto* mapped = output_.map<std::uint32_t*>();
  void* raw = sub.map();
  const std::uint64_t base = input_.address() + 0x80000000ull;
  EXPECT_NE(mapped, nullptr);
  EXPECT_NE(raw, nullptr);
  // Holds exactly when the buffer's address is not zero, as the same constant was added to it
  // above.
  EXPECT_GT(base, 0x80000000ull);
  EXPECT_EQ(placeholder.size(), 4u);
  EXPECT_EQ(staging.size() + full_elf_input.size() + user_input_bo_.size() + dummy.size(), 64u + 4096 * 3);

  // Runs: fixed argument layout, start and wait2(0).
  dorv::run run(copy);
  const std::uint64_t opcode = 1;
  // Scalars go in by address and byte count, so the variable's type sets the width: 8 bytes here,
  // 4 for instruction_words in slot 6.
  run.set_arg_at_index(0, &opcode, sizeof opcode);
  run.set_arg_at_index(input_arg, input_);
  run.set_arg_at_index(parameters_arg, parameter_);
  run.set_arg_at_index(output_arg, output_);
  run.set_arg_at_index(intermediate_arg, intermediate_[0]);
  run.set_arg_at_index(instructions_arg, instruction_bo_);
  const std::uint32_t instruction_words = 4;
  run.set_arg_at_index(6, &instruction_words, sizeof instruction_words);
  // Slot 7 completes the layout: slots 0 to 7 are the 8 arguments the kernel declares.
  run.set_arg_at_index(7, sub);
  run.start();
  run.wait2(std::chrono::milliseconds(0));

  // Runlists of PDI runs.
  dorv::runlist list(*hw);
  std::vector<dorv::run> fast_pm_runs_;
  for (const auto& k : pdi_kernels_) {
    fast_pm_runs_.emplace_back(k);
    const std::uint32_t three = 3;
    // `three` dies at the end of each pass, before the list executes, so this pattern relies on
    // the value being taken during the call.
    fast_pm_runs_.back().set_arg_at_index(0, &three, sizeof three);
    list.add(fast_pm_runs_.back());
  }
  list.execute();
  list.wait(0ms);

  // Profiling id of the hardware context.
  EXPECT_NE(hw->native_handle(), nullptr);
  // The library probe.
  EXPECT_NE(dlsym(RTLD_DEFAULT, "dorvVersionFeature"), nullptr);
}

// nimort: contexts, backends, allocator, transaction flow, super subgraph runner.
void nimort_calls(const fixture& f) {
  using namespace std::chrono_literals;
  // Process-wide device holder and DORVDevice.
  static std::mutex holder_mutex;
  // Declared before the device holder, so the lock is released only after the device and all later
  // locals are gone.
  std::lock_guard holder_lock(holder_mutex);
  auto holder = std::make_unique<dorv::device>(0u);
  dorv::device& device = *holder;
  void* native_device = &device;  // IContext::device_handle()
  // The cast back from void* must name exactly the type whose address was stored; nothing checks
  // it at compile time.
  dorv::device& back = *static_cast<dorv::device*>(native_device);

  // DORVContext constructors.
  dorv::qos_type qos;
  dorv::hw_context ctx1(back, qos, dorv::hw_context::access_mode(1));
  std::vector<std::uint8_t> image(f.kupabin_bytes.begin(), f.kupabin_bytes.end());
  dorv::kupabin container(image);
  dorv::uuid id = device.register_kupabin(container);
  dorv::hw_context ctx2(device, id, qos);
  dorv::hw_context external = ctx1;  // WrapExternalContext keeps a copy
  dorv::device from_external = external.get_device();
  void* hw_handle = &ctx1;  // IContext::hw_context()
  dorv::hw_context& hw = *static_cast<dorv::hw_context*>(hw_handle);
  EXPECT_TRUE(static_cast<bool>(from_external));

  // init: ELF from memory or a path, then add_config; the duplicate text is relied on.
  dorv::elf from_memory(f.nimort_elf.data(), f.nimort_elf.size());
  hw.add_config(from_memory);
  try {
    // A second ELF object made from the same bytes: the clash has to be found by kernel name, not
    // by handle identity.
    hw.add_config(dorv::elf(static_cast<const void*>(f.nimort_elf.data()), f.nimort_elf.size()));
    ADD_FAILURE() << "duplicate add_config accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("kernel already exists"), std::string::npos);
  }
  // update_qos with the retry on a refused "perf_pref".
  dorv::testing::reject_qos_key("perf_pref");
  dorv::qos_type current_qos{{"gops", 15}, {"perf_pref", 1}};
  try {
    hw.update_qos(current_qos);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("perf_pref"), std::string::npos);
    current_qos.erase("perf_pref");
    // The retry carries only {"gops", 15}. A second refusal would leave the handler and fail the
    // test through EXPECT_NO_THROW.
    hw.update_qos(current_qos);
  }
  std::vector<std::uint8_t> dump = hw.get_qte_coredump();
  EXPECT_TRUE(dump.empty());

  // Allocator: own, with access modes, over caller memory, over a mapping, sub-buffers.
  std::vector<dorv::bo> bos;
  // Later code picks these buffers by position: 0 is the plain one, 1 read-only, 2 write-only, 3
  // and 4 lie over `caller`, 5 is the sub-buffer. Append new ones at the end.
  bos.push_back(dorv::ext::bo(device, 4096));
  bos.push_back(dorv::ext::bo(device, 4096, dorv::ext::bo::access_mode(1)));
  bos.push_back(dorv::ext::bo(device, 4096, dorv::ext::bo::access_mode(2)));
  alignas(4096) static std::uint8_t caller[8192];
  bos.push_back(dorv::ext::bo(device, caller, sizeof caller, dorv::ext::bo::access_mode(3)));
  bos.push_back(dorv::ext::bo(device, static_cast<void*>(caller), 8192));  // mmap wrap, padded size
  void* parent_handle = &bos[0];                                           // IBuffer::native_handle()
  // This refers to an element of `bos`, which a growing push_back may move. The sub-buffer below
  // is fully built before push_back runs, and the reference is not used after that.
  const dorv::bo& parent_bo = *static_cast<dorv::bo*>(parent_handle);
  bos.push_back(dorv::bo(parent_bo, 1024, 2048));
  for (dorv::bo& b : bos) {
    void* mapped = b.map();
    EXPECT_NE(mapped, nullptr);
    b.sync(dorv::host_to_device, b.size(), 0);
    b.sync(dorv::device_to_host, b.size(), 0);
  }

  // DORVBackend: ext::kernel by name, run, bind by arg_idx, start + wait2(0).
  dorv::kernel kernel = dorv::ext::kernel(hw, "nimort_kernel");
  dorv::run run;
  run = dorv::run(kernel);
  run.set_arg_at_index(3, bos[0]);
  // Arguments are bound out of order and with gaps, and slot 0 takes a buffer here rather than an
  // opcode. bos[5] lies inside bos[0], so the two arguments share memory.
  run.set_arg_at_index(0, bos[5]);
  run.start();
  auto status = run.wait2(std::chrono::milliseconds(0));
  (void)status;

  // VorpTxnBackend: raw flow and ELF flow.
  dorv::kernel raw_kernel = dorv::kernel(ctx2, "txn");
  dorv::run raw(raw_kernel);
  const std::uint64_t opcode = 2;
  raw.set_arg_at_index(0, opcode);
  raw.set_arg_at_index(1, bos[0]);
  // The size is passed in 32-bit words, 4096 / 4 = 1024, and the braces fix the argument's type at
  // 64 bits.
  raw.set_arg_at_index(2, std::uint64_t{bos[0].size() / 4});
  // Slots 3 to 7 take a device address as a number here; the ELF flow below binds the buffer
  // handle itself to the same slots.
  for (int i = 3; i <= 7; ++i) raw.set_arg_at_index(i, std::uint64_t{0x80000000ull + bos[1].address()});
  raw.start();
  raw.wait2(0ms);
  std::string blob(f.mc_code_bytes.begin(), f.mc_code_bytes.end());
  std::istringstream stream(blob);
  auto elf = std::make_shared<dorv::elf>(stream);
  auto mod = std::make_shared<dorv::module>(*elf);
  dorv::kernel elf_kernel = dorv::ext::kernel(ctx2, *mod, "txn");
  dorv::run elf_run(elf_kernel);
  elf_run.set_arg_at_index(0, std::uint64_t{3});
  // Slot 1 gets zero where the raw flow passes a buffer, and slot 2 stays unset: in this flow the
  // control code comes with the module.
  elf_run.set_arg_at_index(1, std::uint64_t{0});
  for (int i = 3; i <= 7; ++i) elf_run.set_arg_at_index(i, bos[2]);
  elf_run.start();
  elf_run.wait2(0ms);

  // Super subgraph runner: pool context, shared runs, runlists, sub-bo per argument.
  std::unique_ptr<dorv::hw_context> pool_ctx =
      std::make_unique<dorv::hw_context>(device, std::map<std::string, unsigned>{}, dorv::hw_context::access_mode(1));
  const auto pool_elf = dorv::format::write_control_elf({{"op_kernel"}, {}});
  pool_ctx->add_config(dorv::elf(pool_elf.data(), pool_elf.size()));
  dorv::ext::kernel op_kernel(*pool_ctx, "op_kernel");
  std::map<std::string, dorv::bo> bos_;
  bos_["input"] = dorv::ext::bo(device, 16384);
  dorv::bo dummy_bo_;
  dummy_bo_ = dorv::bo(static_cast<void*>(device), 4096, 0x20000000, 0u);
  // Growing this vector moves the pointers, not the runs, so each run keeps its address while both
  // runlists refer to it.
  std::vector<std::shared_ptr<dorv::run>> runs;
  std::vector<dorv::runlist> slots[2];
  slots[0].emplace_back(*pool_ctx);
  slots[1].emplace_back(*pool_ctx);
  for (int op = 0; op < 3; ++op) {
    runs.push_back(std::make_shared<dorv::run>(op_kernel));
    // Views lie end to end: op 0 starts at 0, op 1 at 832, op 2 at 1664, ending at 2496 of 16384.
    // The handle goes out of scope before the list executes.
    dorv::bo view(bos_["input"], 832, 832 * static_cast<std::size_t>(op));
    runs.back()->set_arg_at_index(3, view);
    runs.back()->set_arg_at_index(5, dummy_bo_);
    // Gives 1, 129 and 257 for the three runs; the literal 8 below is this variable's size.
    const std::uint64_t value = 128 * op + 1;
    runs.back()->set_arg_at_index(4, &value, 8);
    slots[0][0].add(*runs.back());
    slots[1][0].add(*runs.back());  // shared between slots
  }
  bos_["input"].sync(dorv::host_to_device, 832, 0);
  for (auto& list : slots[0]) {
    list.execute();
    list.wait(std::chrono::milliseconds(0));
  }
  // Size, then offset: bytes 832 to 1664, the view of op 1, whereas the sync before the run
  // covered the view of op 0.
  bos_["input"].sync(dorv::device_to_host, 832, 832);
  // The look-up inserts an empty handle, which must answer size and address with 0 rather than
  // throw.
  EXPECT_EQ(bos_["missing"].size(), 0u);
  EXPECT_EQ(bos_["missing"].address(), 0u);
}

TEST(RuntimeCalls, GraphEngineCallsCompileAndRun) {
  dorv::testing::reset();
  EXPECT_NO_THROW(graph_engine_calls(make_fixture()));
  // EXPECT_NO_THROW catches what the calls throw, so this reset runs even after a failure, once
  // the locals of the calls are destroyed.
  dorv::testing::reset();
}

TEST(RuntimeCalls, NimortCallsCompileAndRun) {
  // The key refused in nimort_calls, "perf_pref", is also in the configuration graph_engine_calls
  // passes, so the resets around each body keep the tests independent of their order.
  dorv::testing::reset();
  EXPECT_NO_THROW(nimort_calls(make_fixture()));
  dorv::testing::reset();
}

}  // namespace
