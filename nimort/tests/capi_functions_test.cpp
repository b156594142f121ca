// The archive, buffer, context, tensor and runner functions of the C interface, through
// libnimort.so as a host calls them: check order and texts, cleared out values, neutral
// values of null handles, and runs on the CPU backend and the emulated device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "add_bf16_model.h"
#include "dorv/dorv.h"
#include "dorv/testing.h"
#include "nimort/nimort.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"

namespace {

namespace t = nimort::testing;

// The exact text that set_sentinel_error provokes. It doubles as the marker for "nobody has
// written an error since", so it must stay equal to the message of the runtime; the last assertion
// of that helper notices when it does not.
constexpr const char* kSentinel = "nimort_runtime_config_set_num_runners: value is out of range";

// Leaves a known text behind, so a check sees whether a call replaced it.
void set_sentinel_error() {
  // The text comes from a real refusal, 0 runners on a throwaway configuration, since the tests
  // have no call that sets the text directly. The destroy that follows must not disturb it, which
  // the final comparison confirms. A fatal assertion in here returns from this helper and not from
  // the test that called it.
  nimort_runtime_config_handle config = nullptr;
  ASSERT_EQ(nimort_runtime_config_create(&config), 0);
  ASSERT_EQ(nimort_runtime_config_set_num_runners(config, 0), -1);
  nimort_runtime_config_destroy(config);
  ASSERT_STREQ(nimort_last_error(), kSentinel);
}

struct ConfigPtr {
  // Public so that tests can pass the raw handle and also give it up early: a test that destroys
  // the handle itself sets this to null, which the destructor then hands to a destroy function
  // that accepts null.
  nimort_runtime_config_handle h = nullptr;
  // The checks are EXPECT and not ASSERT because a fatal assertion returns from the enclosing
  // function, which googletest does not support in a constructor.
  explicit ConfigPtr(int32_t backend) {
    EXPECT_EQ(nimort_runtime_config_create(&h), 0);
    EXPECT_EQ(nimort_runtime_config_set_backend(h, backend), 0);
  }
  ~ConfigPtr() { nimort_runtime_config_destroy(h); }
};

// Page-aligned host memory.
struct PageMemory {
  void* p = nullptr;
  // The alignment of 4096 is what nimort_bind_dorv_bo demands of a host pointer. The size should
  // be a multiple of the alignment as well, which std::aligned_alloc may insist on; the tests ask
  // for 8192, two pages.
  explicit PageMemory(size_t bytes) { p = std::aligned_alloc(4096, bytes); }
  ~PageMemory() { std::free(p); }
};

// The add_bf16 archive of one subgraph "add" over n floats; input 0's host tensor is named
// "a" and output 0's host tensor "sum" of shape [1, n].
std::vector<uint8_t> named_add_archive(uint32_t n) {
  // The names and shapes differ on purpose. Input 0 reports rank 1 and output 0 reports rank 2,
  // [1, n], so a query that returns the wrong port is visible in both name and rank. Input 1 keeps
  // the model's default name, which the port query later reads as an empty string.
  t::AddModel model("add", n);
  model.inputs[0].host_tensor->name = "a";
  model.outputs[0].host_tensor->name = "sum";
  model.outputs[0].host_tensor->shape = std::vector<uint32_t>{1, n};
  return t::add_archive({model});
}

// Gives a test an archive loaded from memory and a handle to its subgraph "add". Googletest builds
// a new fixture object for each test, so handles and their caches are not shared between tests.
class CapiFunctions : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body but still call TearDown. That works
  // because both handles start as null and the destroy functions accept null.
  void SetUp() override {
    // Eight elements; the runs in the tests below bind tensors of the same length to match.
    bytes_ = named_add_archive(8);
    ASSERT_EQ(nimort_zav_load_buffer(bytes_.data(), bytes_.size(), &view_), 0) << nimort_last_error();
    ASSERT_EQ(nimort_zav_view_find_subgraph(view_, "add", &subgraph_), 0) << nimort_last_error();
  }
  void TearDown() override {
    // Released in the reverse order of creation: the subgraph handle was obtained from the view.
    nimort_zav_subgraph_destroy(subgraph_);
    nimort_zav_view_destroy(view_);
  }

  // Kept for the tests that create further views and runners from raw bytes. They copy it before
  // they overwrite anything, so the fixture's own bytes stay intact.
  std::vector<uint8_t> bytes_;
  nimort_zav_view_handle view_ = nullptr;
  nimort_zav_subgraph_handle subgraph_ = nullptr;
};

// One argument check: the call, its exact text and whether it left its out value cleared.
struct CheckCase {
  const char* label;
  // A closure over the variables of the test, so the cases must run while those are alive. Many
  // calls first put a junk value into the out variable, right before the function under test gets
  // its address.
  std::function<int32_t()> call;
  std::string text;  // empty: any text of the runtime's own
  // The default accepts everything, for cases that have no out value or do not look at it.
  std::function<bool()> cleared = [] { return true; };
};

// Runs the cases from top to bottom with non-fatal checks, so one failing case does not hide the
// rest. The order matters where cases share an out variable: one that does not refill it sees what
// the previous case left there.
void run_cases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Renewed for each case. Otherwise a call that returned -1 without setting a text could be
    // credited with the text of the case before it, as with the two size cases of 4095 and 4097,
    // which expect the same words.
    set_sentinel_error();
    EXPECT_EQ(c.call(), -1);
    if (c.text.empty()) {
      // A failure inside the runtime: its own text replaced the previous one.
      EXPECT_STRNE(nimort_last_error(), kSentinel);
      // Together with the check above, this asks that the old text was replaced by another one and
      // not just erased.
      EXPECT_STRNE(nimort_last_error(), "");
    } else {
      EXPECT_EQ(std::string(nimort_last_error()), c.text);
    }
    // Evaluated after the call, so the predicate sees the out variable as the function left it.
    EXPECT_TRUE(c.cleared());
  }
}

// A non-null start value for out handles: if it is null after a failed call, the function must
// have written it. It does not point at an object and must not be followed. Cases that pass it as
// a native context are refused because of another argument. It is const rather than constexpr
// because reinterpret_cast is not allowed in a constant expression.
void* const kJunk = reinterpret_cast<void*>(uintptr_t{0x5A5A5A5A5A5A5A5A});

TEST_F(CapiFunctions, ArgumentChecksOfTheArchiveBufferAndContextFamilies) {
  auto* junk_view = static_cast<nimort_zav_view_handle>(kJunk);
  auto* junk_subgraph = static_cast<nimort_zav_subgraph_handle>(kJunk);
  auto* junk_buffer = static_cast<nimort_buffer_handle>(kJunk);
  auto* junk_context = static_cast<nimort_context_handle>(kJunk);
  // The out variables start out non-null or nonzero, so the first case that checks one can tell a
  // cleared value from one that was left alone.
  nimort_zav_view_handle out_view = junk_view;
  nimort_zav_subgraph_handle out_subgraph = junk_subgraph;
  nimort_buffer_handle out_buffer = junk_buffer;
  nimort_context_handle out_context = junk_context;
  uint64_t out_count = 77;
  int32_t out_arg = 77;
  // Each field is filled, with a shape pointer that is a mere non-null number, so that the first
  // check of a cleared record shows all four fields being reset. The failing queries must not read
  // through it.
  nimort_zav_tensor_info info{"x", "y", reinterpret_cast<const int64_t*>(8), 3};
  nimort_zav_kernel_arg karg{5, 9};
  nimort_zav_view_handle no_view = nullptr;
  // Two pages, so that the range starting at offset 8 with 4096 bytes ends at 4104, still inside
  // the memory. The misaligned start is then the one thing wrong with that call, and the 4097-byte
  // case also stays within bounds.
  PageMemory page(8192);
  auto* base = static_cast<uint8_t*>(page.p);

  // All four fields have to be reset; a stale name or shape next to a rank of 0 would count as a
  // failure.
  auto info_zeroed = [&] { return info.name == nullptr && info.dtype == nullptr && info.shape == nullptr && info.rank == 0; };
  // Where several arguments are wrong at once, the expected text shows which check comes first.
  // With a null out, a null pointer and size 0, bind_dorv_bo complains about out; given an out
  // value, it goes on to the null pointer, the alignment and the size. Size 0 has a text of its
  // own because 0 is a multiple of 4096 and would pass the last check. An unset kernel argument is
  // reported as -1 and not 0, since 0 is itself an argument index.
  run_cases({
      {"bind_dorv_bo out", [&] { return nimort_bind_dorv_bo(nullptr, 0, nullptr); },
       "nimort_bind_dorv_bo: out_bo must not be null"},
      {"bind_dorv_bo ptr", [&] { return nimort_bind_dorv_bo(nullptr, 4096, &out_buffer); },
       "nimort_bind_dorv_bo: host_ptr must not be null", [&] { return out_buffer == nullptr; }},
      {"bind_dorv_bo offset 8", [&] { out_buffer = junk_buffer; return nimort_bind_dorv_bo(base + 8, 4096, &out_buffer); },
       "nimort_bind_dorv_bo: host_ptr must be 4096-byte (4K) aligned", [&] { return out_buffer == nullptr; }},
      {"bind_dorv_bo zero", [&] { return nimort_bind_dorv_bo(base, 0, &out_buffer); },
       "nimort_bind_dorv_bo: size_bytes must not be zero"},
      {"bind_dorv_bo 4095", [&] { return nimort_bind_dorv_bo(base, 4095, &out_buffer); },
       "nimort_bind_dorv_bo: size_bytes must be a multiple of 4096 (4K)"},
      {"bind_dorv_bo 4097", [&] { return nimort_bind_dorv_bo(base, 4097, &out_buffer); },
       "nimort_bind_dorv_bo: size_bytes must be a multiple of 4096 (4K)"},
      {"sync_to_device", [&] { return nimort_buffer_sync_to_device(nullptr); },
       "nimort_buffer_sync_to_device: null buffer handle"},
      {"sync_from_device", [&] { return nimort_buffer_sync_from_device(nullptr); },
       "nimort_buffer_sync_from_device: null buffer handle"},
      {"zav_load out", [&] { return nimort_zav_load("x", nullptr); }, "nimort_zav_load: out is required"},
      {"zav_load path", [&] { out_view = junk_view; return nimort_zav_load(nullptr, &out_view); },
       "nimort_zav_load: path is required", [&] { return out_view == nullptr; }},
      {"zav_load_mapped out", [&] { return nimort_zav_load_mapped("x", nullptr); },
       "nimort_zav_load_mapped: out is required"},
      {"zav_load_mapped path", [&] { out_view = junk_view; return nimort_zav_load_mapped(nullptr, &out_view); },
       "nimort_zav_load_mapped: path is required", [&] { return out_view == nullptr; }},
      {"zav_load_buffer out", [&] { return nimort_zav_load_buffer(nullptr, 0, nullptr); },
       "nimort_zav_load_buffer: out is required"},
      {"zav_load_buffer data", [&] { out_view = junk_view; return nimort_zav_load_buffer(nullptr, 4, &out_view); },
       "nimort_zav_load_buffer: data is required when size > 0", [&] { return out_view == nullptr; }},
      {"subgraph_count out", [&] { return nimort_zav_view_subgraph_count(view_, nullptr); },
       "nimort_zav_view_subgraph_count: out is required"},
      {"subgraph_count view", [&] { return nimort_zav_view_subgraph_count(no_view, &out_count); },
       "nimort_zav_view_subgraph_count: view is required", [&] { return out_count == 0; }},
      {"find_subgraph out", [&] { return nimort_zav_view_find_subgraph(view_, "add", nullptr); },
       "nimort_zav_view_find_subgraph: out is required"},
      {"find_subgraph name", [&] { out_subgraph = junk_subgraph; return nimort_zav_view_find_subgraph(view_, nullptr, &out_subgraph); },
       "nimort_zav_view_find_subgraph: view and name are required", [&] { return out_subgraph == nullptr; }},
      {"find_subgraph view", [&] { return nimort_zav_view_find_subgraph(nullptr, "add", &out_subgraph); },
       "nimort_zav_view_find_subgraph: view and name are required"},
      {"find_subgraph missing", [&] { out_subgraph = junk_subgraph; return nimort_zav_view_find_subgraph(view_, "nope", &out_subgraph); },
       "nimort_zav_view_find_subgraph: subgraph not found", [&] { return out_subgraph == nullptr; }},
      {"get_subgraph out", [&] { return nimort_zav_view_get_subgraph(view_, 0, nullptr); },
       "nimort_zav_view_get_subgraph: out is required"},
      {"get_subgraph view", [&] { out_subgraph = junk_subgraph; return nimort_zav_view_get_subgraph(no_view, 0, &out_subgraph); },
       "nimort_zav_view_get_subgraph: view is required", [&] { return out_subgraph == nullptr; }},
      {"input_count out", [&] { return nimort_zav_subgraph_input_count(subgraph_, nullptr); },
       "nimort_zav_subgraph_input_count: out is required"},
      {"input_count subgraph", [&] { out_count = 5; return nimort_zav_subgraph_input_count(nullptr, &out_count); },
       "nimort_zav_subgraph_input_count: subgraph is required", [&] { return out_count == 0; }},
      {"output_count out", [&] { return nimort_zav_subgraph_output_count(subgraph_, nullptr); },
       "nimort_zav_subgraph_output_count: out is required"},
      {"output_count subgraph", [&] { out_count = 5; return nimort_zav_subgraph_output_count(nullptr, &out_count); },
       "nimort_zav_subgraph_output_count: subgraph is required", [&] { return out_count == 0; }},
      {"host_tensor out", [&] { return nimort_zav_subgraph_host_tensor(subgraph_, 0, 0, nullptr); },
       "nimort_zav_subgraph_host_tensor: out is required"},
      {"host_tensor subgraph", [&] { return nimort_zav_subgraph_host_tensor(nullptr, 0, 0, &info); },
       "nimort_zav_subgraph_host_tensor: subgraph is required", info_zeroed},
      {"host_tensor past the end", [&] { info = {"x", "y", nullptr, 3}; return nimort_zav_subgraph_host_tensor(subgraph_, 0, 2, &info); },
       "nimort_zav_subgraph_host_tensor: index 2 is out of range (input count = 2)", info_zeroed},
      {"port_tensor out", [&] { return nimort_zav_subgraph_port_tensor(subgraph_, 0, 0, nullptr); },
       "nimort_zav_subgraph_port_tensor: out is required"},
      {"port_tensor subgraph", [&] { info = {"x", "y", nullptr, 3}; return nimort_zav_subgraph_port_tensor(nullptr, 1, 0, &info); },
       "nimort_zav_subgraph_port_tensor: subgraph is required", info_zeroed},
      {"port_tensor past the end", [&] { info = {"x", "y", nullptr, 3}; return nimort_zav_subgraph_port_tensor(subgraph_, 0, 2, &info); },
       "nimort_zav_subgraph_port_tensor: index 2 is out of range (input count = 2)", info_zeroed},
      {"tensor_kernel_arg out", [&] { return nimort_zav_subgraph_host_tensor_kernel_arg(subgraph_, 0, 0, nullptr); },
       "nimort_zav_subgraph_host_tensor_kernel_arg: out is required"},
      {"tensor_kernel_arg subgraph", [&] { out_arg = 4; return nimort_zav_subgraph_host_tensor_kernel_arg(nullptr, 0, 0, &out_arg); },
       "nimort_zav_subgraph_host_tensor_kernel_arg: subgraph is required", [&] { return out_arg == -1; }},
      {"kernel_arg_count out", [&] { return nimort_zav_subgraph_kernel_arg_count(subgraph_, nullptr); },
       "nimort_zav_subgraph_kernel_arg_count: out is required"},
      {"kernel_arg_count subgraph", [&] { out_count = 5; return nimort_zav_subgraph_kernel_arg_count(nullptr, &out_count); },
       "nimort_zav_subgraph_kernel_arg_count: subgraph is required", [&] { return out_count == 0; }},
      {"kernel_arg out", [&] { return nimort_zav_subgraph_kernel_arg(subgraph_, 0, nullptr); },
       "nimort_zav_subgraph_kernel_arg: out is required"},
      {"kernel_arg subgraph", [&] { return nimort_zav_subgraph_kernel_arg(nullptr, 0, &karg); },
       "nimort_zav_subgraph_kernel_arg: subgraph is required", [&] { return karg.kernel_arg_idx == 0 && karg.size == 0; }},
      {"wrap out", [&] { return nimort_wrap_external_context(0, kJunk, nullptr); },
       "nimort_wrap_external_context: out is required"},
      {"wrap kind 7", [&] { return nimort_wrap_external_context(7, kJunk, &out_context); }, "backend_kind is invalid",
       [&] { return out_context == nullptr; }},
      {"wrap kind 1", [&] { out_context = junk_context; return nimort_wrap_external_context(1, kJunk, &out_context); },
       "WrapExternalContext: CPU backend does not support external context wrapping",
       [&] { return out_context == nullptr; }},
      {"wrap null native", [&] { return nimort_wrap_external_context(0, nullptr, &out_context); },
       "WrapExternalContext: handle must not be null (backend=DORV)"},
      {"context qos handle", [&] { return nimort_context_update_qos(nullptr, nullptr, 0); },
       "nimort_context_update_qos: ctx is required"},
  });
}

TEST_F(CapiFunctions, NullHandlesGiveNeutralValuesWithoutAnErrorText) {
  // These getters return their value directly and have no status to report a failure with. The
  // marker text lets the test see that a null handle is treated as an ordinary question and not as
  // an error.
  set_sentinel_error();
  EXPECT_EQ(nimort_buffer_data(nullptr), nullptr);
  EXPECT_EQ(nimort_buffer_size(nullptr), 0u);
  EXPECT_EQ(nimort_zav_view_native(nullptr), nullptr);
  // The name functions give an empty string instead of null, so a host can print or compare the
  // result without a check of its own.
  EXPECT_STREQ(nimort_zav_view_name(nullptr), "");
  EXPECT_STREQ(nimort_zav_subgraph_name(nullptr), "");
  EXPECT_STREQ(nimort_last_error(), kSentinel);

  // Every destroy and free function accepts null.
  nimort_buffer_free(nullptr);
  nimort_zav_view_destroy(nullptr);
  nimort_zav_subgraph_destroy(nullptr);
  nimort_context_destroy(nullptr);
  nimort_tensor_destroy(nullptr);
  nimort_subgraph_runner_destroy(nullptr);
  nimort_super_subgraph_runner_destroy(nullptr);
  // Checked again after the destroy functions: releasing nothing must not overwrite the text of an
  // earlier failure that the host has yet to read.
  EXPECT_STREQ(nimort_last_error(), kSentinel);
}

TEST_F(CapiFunctions, BuffersOverHostPages) {
  PageMemory page(8192);
  // Fills both pages before the bind, so the pattern read through the buffer handle below was put
  // there through the host pointer.
  std::memset(page.p, 0x3C, 8192);
  nimort_buffer_handle buffer = nullptr;
  // Binds the first of the two pages. The reported size must be the 4096 asked for, not the 8192
  // that were allocated.
  ASSERT_EQ(nimort_bind_dorv_bo(page.p, 4096, &buffer), 0) << nimort_last_error();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(nimort_buffer_size(buffer), 4096u);
  auto* data = static_cast<uint8_t*>(nimort_buffer_data(buffer));
  ASSERT_NE(data, nullptr);
  // Index 4095 is the last byte of the bound range, so the contents are reachable right up to its
  // end.
  EXPECT_EQ(data[4095], 0x3C);
  EXPECT_EQ(nimort_buffer_sync_to_device(buffer), 0) << nimort_last_error();
  EXPECT_EQ(nimort_buffer_sync_from_device(buffer), 0) << nimort_last_error();
  // Frees the handle; the pages remain the property of PageMemory, which is why the same address
  // can be bound again with the full 8192 bytes.
  nimort_buffer_free(buffer);

  ASSERT_EQ(nimort_bind_dorv_bo(page.p, 8192, &buffer), 0) << nimort_last_error();
  EXPECT_EQ(nimort_buffer_size(buffer), 8192u);
  nimort_buffer_free(buffer);
}

TEST_F(CapiFunctions, LoadsKeepOutNullOnFailure) {
  // Size 0 passes the argument check, which wants data only when size > 0, so the null pointer
  // gets as far as the archive reader. The failure then arises inside the runtime, and the out
  // value must be null in that case too.
  nimort_zav_view_handle out = static_cast<nimort_zav_view_handle>(kJunk);
  // The reader refuses an empty buffer inside the guard.
  EXPECT_EQ(nimort_zav_load_buffer(nullptr, 0, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_STRNE(nimort_last_error(), "");

  // Set to junk again before the next call, because the previous failure has already left null
  // here.
  out = static_cast<nimort_zav_view_handle>(kJunk);
  EXPECT_EQ(nimort_zav_load("/nonexistent/model.zav", &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_STRNE(nimort_last_error(), "");

  // Non-empty data with a valid pointer, so the argument checks pass and the refusal has to come
  // from reading the contents.
  std::vector<uint8_t> garbage(64, 0xEE);
  out = static_cast<nimort_zav_view_handle>(kJunk);
  EXPECT_EQ(nimort_zav_load_buffer(garbage.data(), garbage.size(), &out), -1);
  EXPECT_EQ(out, nullptr);
}

TEST_F(CapiFunctions, LoadsFromAFileAndAMapping) {
  const std::string path = ::testing::TempDir() + "capi_functions_archive.zav";
  t::write_bytes(path, bytes_);
  // A local guard, because a failing ASSERT leaves the test early and the file has to be removed
  // then as well.
  struct Remove {
    std::string p;
    ~Remove() { std::remove(p.c_str()); }
  } remove_file{path};
  // Both functions have the same signature, so one loop holds them to the same results.
  for (auto load : {&nimort_zav_load, &nimort_zav_load_mapped}) {
    nimort_zav_view_handle view = nullptr;
    ASSERT_EQ(load(path.c_str(), &view), 0) << nimort_last_error();
    uint64_t count = 0;
    EXPECT_EQ(nimort_zav_view_subgraph_count(view, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(nimort_zav_view_native(view), nullptr);
    // Destroyed inside the loop, so the view, mapped or not, is gone before the guard removes the
    // file.
    nimort_zav_view_destroy(view);
  }
}

TEST_F(CapiFunctions, LoadFromMemoryCopiesTheBytes) {
  // A separate copy that the test may destroy; the fixture's own bytes remain usable.
  std::vector<uint8_t> copy = bytes_;
  nimort_zav_view_handle view = nullptr;
  ASSERT_EQ(nimort_zav_load_buffer(copy.data(), copy.size(), &view), 0);
  // Zeroed before it is released, because shrink_to_fit is a request that the library may decline.
  // If the storage stayed, a view still reading from it would find zeros and fail to find the
  // subgraph.
  std::fill(copy.begin(), copy.end(), 0);
  copy.clear();
  copy.shrink_to_fit();
  nimort_zav_subgraph_handle sg = nullptr;
  ASSERT_EQ(nimort_zav_view_find_subgraph(view, "add", &sg), 0) << nimort_last_error();
  EXPECT_STREQ(nimort_zav_subgraph_name(sg), "add");
  nimort_zav_subgraph_destroy(sg);
  nimort_zav_view_destroy(view);
}

TEST_F(CapiFunctions, BrowsesSubgraphsPortsAndKernelArguments) {
  uint64_t count = 0;
  ASSERT_EQ(nimort_zav_view_subgraph_count(view_, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(nimort_zav_subgraph_name(subgraph_), "add");
  uint64_t inputs = 0, outputs = 0, args = 0;
  EXPECT_EQ(nimort_zav_subgraph_input_count(subgraph_, &inputs), 0);
  EXPECT_EQ(nimort_zav_subgraph_output_count(subgraph_, &outputs), 0);
  EXPECT_EQ(nimort_zav_subgraph_kernel_arg_count(subgraph_, &args), 0);
  // Two inputs and one output make three tensors, while the kernel takes four arguments; the
  // counts of ports and of kernel arguments are therefore separate numbers.
  EXPECT_EQ(inputs, 2u);
  EXPECT_EQ(outputs, 1u);
  EXPECT_EQ(args, 4u);

  nimort_zav_kernel_arg karg{};
  ASSERT_EQ(nimort_zav_subgraph_kernel_arg(subgraph_, 3, &karg), 0);
  EXPECT_EQ(karg.kernel_arg_idx, 3);
  EXPECT_EQ(karg.size, 4u);
  ASSERT_EQ(nimort_zav_subgraph_kernel_arg(subgraph_, 1, &karg), 0);
  EXPECT_EQ(karg.kernel_arg_idx, 1);
  // Sixteen bytes are 8 elements of 2 bytes: the size describes the bfloat16 data on the device
  // side, not the 32 bytes that the host's float32 tensor takes.
  EXPECT_EQ(karg.size, 16u);

  int32_t arg = 0;
  // The arguments are the output flag and then the index within that direction. Output 0 maps to
  // kernel argument 2 and input 1 to argument 1, so inputs and outputs share one numbering of
  // kernel arguments.
  EXPECT_EQ(nimort_zav_subgraph_host_tensor_kernel_arg(subgraph_, 1, 0, &arg), 0);
  EXPECT_EQ(arg, 2);
  EXPECT_EQ(nimort_zav_subgraph_host_tensor_kernel_arg(subgraph_, 0, 1, &arg), 0);
  EXPECT_EQ(arg, 1);

  nimort_zav_subgraph_handle first = nullptr;
  // Yields a handle of its own, separate from the fixture's, which has to be destroyed separately.
  ASSERT_EQ(nimort_zav_view_get_subgraph(view_, 0, &first), 0);
  EXPECT_STREQ(nimort_zav_subgraph_name(first), "add");
  nimort_zav_subgraph_destroy(first);

  const char* name = nimort_zav_view_name(view_);
  // Compares the pointers, not the characters. The caller gets a borrowed string and does not free
  // it.
  EXPECT_EQ(name, nimort_zav_view_name(view_));  // the same cache
}

// The archive views read as empty past their counts; the C functions refuse such an index
// instead of handing out an empty element as found.
TEST_F(CapiFunctions, IndexesAtOrPastTheCountAreRefusedWithIndexAndCount) {
  // The largest index there is. A range check written as index + 1 <= count would wrap to 0 here
  // and let it through.
  constexpr uint64_t kMax = UINT64_MAX;
  nimort_zav_subgraph_handle out_subgraph = nullptr;
  nimort_zav_kernel_arg karg{};
  nimort_zav_tensor_info info{};
  int32_t arg = 0;
  // Predicates for the cleared state of each out variable, shared by the table below and matched
  // with helpers that fill the variable first.
  auto subgraph_cleared = [&] { return out_subgraph == nullptr; };
  auto karg_zeroed = [&] { return karg.kernel_arg_idx == 0 && karg.size == 0; };
  auto info_zeroed = [&] { return info.name == nullptr && info.dtype == nullptr && info.shape == nullptr && info.rank == 0; };
  auto arg_cleared = [&] { return arg == -1; };
  // Puts a non-null handle in place before the call, so the null expected after a refusal is the
  // function's doing. The helpers below do the same for their own out values.
  auto get_subgraph = [&](uint64_t i) {
    out_subgraph = static_cast<nimort_zav_subgraph_handle>(kJunk);
    return nimort_zav_view_get_subgraph(view_, i, &out_subgraph);
  };
  auto kernel_arg = [&](uint64_t i) {
    karg = {7, 7};
    return nimort_zav_subgraph_kernel_arg(subgraph_, i, &karg);
  };
  // The flag is read as zero or nonzero: a case below passes 5 and is answered with the output
  // count.
  auto tensor_arg = [&](int32_t is_output, uint64_t i) {
    arg = 9;
    return nimort_zav_subgraph_host_tensor_kernel_arg(subgraph_, is_output, i, &arg);
  };
  auto host_tensor = [&](int32_t is_output, uint64_t i) {
    info = {"x", "y", nullptr, 3};
    return nimort_zav_subgraph_host_tensor(subgraph_, is_output, i, &info);
  };
  auto port_tensor = [&](int32_t is_output, uint64_t i) {
    info = {"x", "y", nullptr, 3};
    return nimort_zav_subgraph_port_tensor(subgraph_, is_output, i, &info);
  };
  // One subgraph; two inputs, one output, four kernel arguments.
  run_cases({
      {"get_subgraph 1", [&] { return get_subgraph(1); },
       "nimort_zav_view_get_subgraph: index 1 is out of range (subgraph count = 1)", subgraph_cleared},
      {"get_subgraph 2", [&] { return get_subgraph(2); },
       "nimort_zav_view_get_subgraph: index 2 is out of range (subgraph count = 1)", subgraph_cleared},
      {"get_subgraph max", [&] { return get_subgraph(kMax); },
       "nimort_zav_view_get_subgraph: index 18446744073709551615 is out of range (subgraph count = 1)",
       subgraph_cleared},
      {"kernel_arg 4", [&] { return kernel_arg(4); },
       "nimort_zav_subgraph_kernel_arg: index 4 is out of range (kernel arg count = 4)", karg_zeroed},
      {"kernel_arg 5", [&] { return kernel_arg(5); },
       "nimort_zav_subgraph_kernel_arg: index 5 is out of range (kernel arg count = 4)", karg_zeroed},
      {"kernel_arg max", [&] { return kernel_arg(kMax); },
       "nimort_zav_subgraph_kernel_arg: index 18446744073709551615 is out of range (kernel arg count = 4)",
       karg_zeroed},
      {"tensor_kernel_arg input 2", [&] { return tensor_arg(0, 2); },
       "nimort_zav_subgraph_host_tensor_kernel_arg: index 2 is out of range (input count = 2)", arg_cleared},
      {"tensor_kernel_arg output 1", [&] { return tensor_arg(1, 1); },
       "nimort_zav_subgraph_host_tensor_kernel_arg: index 1 is out of range (output count = 1)", arg_cleared},
      {"tensor_kernel_arg output max", [&] { return tensor_arg(5, kMax); },
       "nimort_zav_subgraph_host_tensor_kernel_arg: index 18446744073709551615 is out of range (output count = 1)",
       arg_cleared},
      {"host_tensor output 1", [&] { return host_tensor(1, 1); },
       "nimort_zav_subgraph_host_tensor: index 1 is out of range (output count = 1)", info_zeroed},
      {"host_tensor input max", [&] { return host_tensor(0, kMax); },
       "nimort_zav_subgraph_host_tensor: index 18446744073709551615 is out of range (input count = 2)", info_zeroed},
      {"port_tensor output 2", [&] { return port_tensor(1, 2); },
       "nimort_zav_subgraph_port_tensor: index 2 is out of range (output count = 1)", info_zeroed},
  });
  // The last index in range still answers.
  ASSERT_EQ(get_subgraph(0), 0) << nimort_last_error();
  // The calls after the table use the highest valid index, one less than the count: 0 of 1
  // subgraph, 3 of 4 arguments, output 0 of 1, input 1 of 2. With the refusals at the count
  // itself, this pins the limit from both sides.
  EXPECT_STREQ(nimort_zav_subgraph_name(out_subgraph), "add");
  nimort_zav_subgraph_destroy(out_subgraph);
  ASSERT_EQ(kernel_arg(3), 0) << nimort_last_error();
  EXPECT_EQ(karg.kernel_arg_idx, 3);
  ASSERT_EQ(tensor_arg(1, 0), 0) << nimort_last_error();
  // The helper stored 9 before the call, so 2 is what the query wrote.
  EXPECT_EQ(arg, 2);
  ASSERT_EQ(host_tensor(0, 1), 0) << nimort_last_error();
  ASSERT_EQ(port_tensor(1, 0), 0) << nimort_last_error();
  EXPECT_STREQ(info.name, "sum");
}

TEST_F(CapiFunctions, TensorQueriesShareTheHandlesCaches) {
  // Keeps the record of the first query while a second one is made on the same subgraph handle, to
  // show what becomes of its pointers.
  nimort_zav_tensor_info first{};
  ASSERT_EQ(nimort_zav_subgraph_host_tensor(subgraph_, 0, 0, &first), 0) << nimort_last_error();
  EXPECT_STREQ(first.name, "a");
  EXPECT_STREQ(first.dtype, "float32");
  ASSERT_EQ(first.rank, 1u);
  // The extent is the n = 8 that the archive was built with.
  EXPECT_EQ(first.shape[0], 8);

  nimort_zav_tensor_info second{};
  ASSERT_EQ(nimort_zav_subgraph_host_tensor(subgraph_, 1, 0, &second), 0);
  EXPECT_STREQ(second.name, "sum");
  ASSERT_EQ(second.rank, 2u);
  EXPECT_EQ(second.shape[0], 1);
  EXPECT_EQ(second.shape[1], 8);
  // The first record points into the same caches: it now reads the second tensor.
  EXPECT_EQ(first.name, second.name);
  // So a caller must copy the name, type and shape before the next tensor query on the same
  // handle. The record's rank is stored by value: first.rank remains 1 while first.name now reads
  // "sum".
  EXPECT_STREQ(first.name, "sum");

  // The port tensor is the host tensor when there is one.
  nimort_zav_tensor_info port{};
  // Input 1 was given no name by the fixture's model, and the query reports an empty string rather
  // than null.
  ASSERT_EQ(nimort_zav_subgraph_port_tensor(subgraph_, 0, 1, &port), 0);
  EXPECT_STREQ(port.dtype, "float32");
  EXPECT_STREQ(port.name, "");
}

TEST(CapiPortTensor, FallsBackToTheDeviceSideTensor) {
  t::AddModel model("dev", 4);
  // With the host tensor removed, the output has just its device-side description. The test builds
  // its own archive because the fixture's output has both.
  model.outputs[0].host_tensor.reset();
  model.outputs[0].npu_tensor->name = "npu_out";
  const std::vector<uint8_t> bytes = t::add_archive({model});
  nimort_zav_view_handle view = nullptr;
  ASSERT_EQ(nimort_zav_load_buffer(bytes.data(), bytes.size(), &view), 0) << nimort_last_error();
  nimort_zav_subgraph_handle sg = nullptr;
  ASSERT_EQ(nimort_zav_view_find_subgraph(view, "dev", &sg), 0);
  nimort_zav_tensor_info info{};
  // The host query does not fall back: it fails although the index is valid, and its text differs
  // from the one for a bad index.
  EXPECT_EQ(nimort_zav_subgraph_host_tensor(sg, 1, 0, &info), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_zav_subgraph_host_tensor: host tensor not found");
  ASSERT_EQ(nimort_zav_subgraph_port_tensor(sg, 1, 0, &info), 0) << nimort_last_error();
  EXPECT_STREQ(info.name, "npu_out");
  // The type confirms which tensor answered: bfloat16 belongs to the device side, whereas the host
  // tensors in these archives are float32.
  EXPECT_STREQ(info.dtype, "bfloat16");
  nimort_zav_subgraph_destroy(sg);
  nimort_zav_view_destroy(view);
}

TEST(CapiContexts, WrapsAHostContextOnceAndUpdatesQos) {
  // Owned by the test. The wrapped handles are destroyed at the end of the body and this object
  // afterwards, when the scope closes, so the native context outlives the handles over it.
  dorv::hw_context host(dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared);
  nimort_context_handle a = nullptr, b = nullptr;
  ASSERT_EQ(nimort_wrap_external_context(NIMORT_BACKEND_DORV, &host, &a), 0) << nimort_last_error();
  ASSERT_EQ(nimort_wrap_external_context(NIMORT_BACKEND_DORV, &host, &b), 0) << nimort_last_error();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);  // two handles over one shared context

  const nimort_qos_entry qos[] = {{"latency", 2}};
  EXPECT_EQ(nimort_context_update_qos(a, qos, 1), 0) << nimort_last_error();
  // A null array is refused because the count says that there are two entries; it is the
  // combination that is wrong.
  EXPECT_EQ(nimort_context_update_qos(a, nullptr, 2), -1);
  EXPECT_STREQ(nimort_last_error(), "qos is required when qos_count > 0");
  const nimort_qos_entry bad[] = {{nullptr, 1}};
  // Here the key is a null pointer inside a valid array. It draws the same text that an empty key
  // string does in the configuration's set_qos.
  EXPECT_EQ(nimort_context_update_qos(b, bad, 1), -1);
  EXPECT_STREQ(nimort_last_error(), "qos key is required");
  nimort_context_destroy(a);
  nimort_context_destroy(b);
}

// A tensor handle over host floats.
struct TensorPtr {
  nimort_tensor_handle h = nullptr;
  // The shape vector ends with this constructor while the handle is used later, so the tensor has
  // to hold its own copy of the extents. The data is different: the handle refers to the caller's
  // memory, which must stay alive for as long as a runner may use it.
  TensorPtr(void* data, std::vector<int64_t> shape, const char* dtype = "float32") {
    EXPECT_EQ(nimort_tensor_create(data, shape.data(), shape.size(), dtype, &h), 0);
  }
  ~TensorPtr() { nimort_tensor_destroy(h); }
};

TEST_F(CapiFunctions, ArgumentChecksOfTheSubgraphRunnerFamily) {
  ConfigPtr config(NIMORT_BACKEND_CPU);
  auto* junk_runner = static_cast<nimort_subgraph_runner_handle>(kJunk);
  nimort_subgraph_runner_handle out = junk_runner;
  nimort_zav_view_handle out_view = static_cast<nimort_zav_view_handle>(kJunk);
  nimort_context_handle out_context = static_cast<nimort_context_handle>(kJunk);
  nimort_tensor_handle out_tensor = static_cast<nimort_tensor_handle>(kJunk);
  uint64_t count = 5;
  int32_t flag = 5;
  float data[8] = {};
  TensorPtr tensor(data, {8});
  nimort_tensor_handle no_data = nullptr;
  // Creating a tensor without data, shape or type succeeds at rank 0. The missing data is refused
  // later, when the tensor is bound, and this handle serves to reach that check.
  ASSERT_EQ(nimort_tensor_create(nullptr, nullptr, 0, nullptr, &no_data), 0);
  // Owns the handle through the C destroy function, so it is released when a fatal assertion ends
  // the test early.
  std::unique_ptr<nimort_tensor, void (*)(nimort_tensor_handle)> no_data_owner(no_data, &nimort_tensor_destroy);
  // Every callback but close.
  NimortIoCallbacks io{};
  // Lambdas without captures convert to the plain function pointers of the record. The close
  // member is left null by the value initialization, and that is what the creation call has to
  // object to.
  io.open_read = [](void*, const char*) -> void* { return nullptr; };
  io.size = [](void*) -> uint64_t { return 0; };
  io.rewind = [](void*) {};
  io.sequential_read = [](void*, void*, uint64_t) -> int32_t { return 0; };
  const std::vector<uint8_t> garbage(64, 0xEE);
  // Used together with reset_out: a case fills the variable with junk, calls, and then asks for
  // null.
  auto out_null = [&] { return out == nullptr; };
  auto reset_out = [&] { out = junk_runner; };

  // A null out is reported before the other arguments. View, name and config share one text,
  // whichever of them is missing. The variant with a context reports under the name of the plain
  // create function. An index is refused in two ways: -1 as negative, and 1 or 2147483647 as past
  // the count of 1. The archive of 64 garbage bytes passes the argument checks, so its failure has
  // a text of the runtime and is checked just for having replaced the marker.
  run_cases({
      {"create out", [&] { return nimort_subgraph_runner_create(view_, "add", config.h, nullptr); },
       "nimort_subgraph_runner_create: out is required"},
      {"create view", [&] { reset_out(); return nimort_subgraph_runner_create(nullptr, "add", config.h, &out); },
       "nimort_subgraph_runner_create: view, subgraph_name, and config are required", out_null},
      {"create name", [&] { return nimort_subgraph_runner_create(view_, nullptr, config.h, &out); },
       "nimort_subgraph_runner_create: view, subgraph_name, and config are required"},
      {"create config", [&] { return nimort_subgraph_runner_create(view_, "add", nullptr, &out); },
       "nimort_subgraph_runner_create: view, subgraph_name, and config are required"},
      {"with_context out", [&] { return nimort_subgraph_runner_create_with_context(view_, "add", config.h, nullptr, nullptr); },
       "nimort_subgraph_runner_create: out is required"},
      {"with_context view", [&] { reset_out(); return nimort_subgraph_runner_create_with_context(nullptr, "add", config.h, nullptr, &out); },
       "nimort_subgraph_runner_create: view, subgraph_name, and config are required", out_null},
      {"by_index out", [&] { return nimort_subgraph_runner_create_by_index(view_, 0, config.h, nullptr, nullptr); },
       "nimort_subgraph_runner_create_by_index: out is required"},
      {"by_index config", [&] { reset_out(); return nimort_subgraph_runner_create_by_index(view_, 0, nullptr, nullptr, &out); },
       "nimort_subgraph_runner_create_by_index: view and config are required", out_null},
      {"by_index -1", [&] { reset_out(); return nimort_subgraph_runner_create_by_index(view_, -1, config.h, nullptr, &out); },
       "nimort_subgraph_runner_create_by_index: subgraph_index must be >= 0", out_null},
      // One subgraph: index 1 names none (it used to give a runner of an empty subgraph).
      {"by_index 1", [&] { reset_out(); return nimort_subgraph_runner_create_by_index(view_, 1, config.h, nullptr, &out); },
       "nimort_subgraph_runner_create_by_index: index 1 is out of range (subgraph count = 1)", out_null},
      {"by_index max", [&] { reset_out(); return nimort_subgraph_runner_create_by_index(view_, INT32_MAX, config.h, nullptr, &out); },
       "nimort_subgraph_runner_create_by_index: index 2147483647 is out of range (subgraph count = 1)", out_null},
      {"from_buffer out", [&] { return nimort_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), "add", nullptr, config.h, nullptr, nullptr); },
       "nimort_subgraph_runner_create_from_buffer: out is required"},
      {"from_buffer size", [&] { reset_out(); return nimort_subgraph_runner_create_from_buffer(bytes_.data(), 0, "add", nullptr, config.h, nullptr, &out); },
       "nimort_subgraph_runner_create_from_buffer: data, size, subgraph_name, and config are required", out_null},
      {"from_buffer io without close", [&] { reset_out(); return nimort_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), "add", &io, config.h, nullptr, &out); },
       "nimort_subgraph_runner_create_from_buffer: io requires open_read, size, rewind, sequential_read, and close",
       out_null},
      {"from_buffer not an archive", [&] { reset_out(); return nimort_subgraph_runner_create_from_buffer(garbage.data(), garbage.size(), "add", nullptr, config.h, nullptr, &out); },
       "", out_null},
      {"init", [&] { return nimort_subgraph_runner_init(nullptr); }, "nimort_subgraph_runner_init: runner is required"},
      {"run", [&] { return nimort_subgraph_runner_run(nullptr); }, "nimort_subgraph_runner_run: runner is required"},
      {"bind_input", [&] { return nimort_subgraph_runner_bind_input(nullptr, 0, tensor.h); },
       "nimort_subgraph_runner_bind_input: runner and tensor are required"},
      {"bind_output", [&] { return nimort_subgraph_runner_bind_output(nullptr, 0, tensor.h); },
       "nimort_subgraph_runner_bind_output: runner and tensor are required"},
      {"input_count out", [&] { return nimort_subgraph_runner_get_input_count(nullptr, nullptr); },
       "nimort_subgraph_runner_get_input_count: out is required"},
      {"input_count runner", [&] { return nimort_subgraph_runner_get_input_count(nullptr, &count); },
       "nimort_subgraph_runner_get_input_count: runner is required", [&] { return count == 0; }},
      {"output_count runner", [&] { count = 5; return nimort_subgraph_runner_get_output_count(nullptr, &count); },
       "nimort_subgraph_runner_get_output_count: runner is required", [&] { return count == 0; }},
      {"output_count out", [&] { return nimort_subgraph_runner_get_output_count(nullptr, nullptr); },
       "nimort_subgraph_runner_get_output_count: out is required"},
      {"get_model out", [&] { return nimort_subgraph_runner_get_model(nullptr, nullptr); },
       "nimort_subgraph_runner_get_model: out is required"},
      {"get_model runner", [&] { return nimort_subgraph_runner_get_model(nullptr, &out_view); },
       "nimort_subgraph_runner_get_model: runner is required", [&] { return out_view == nullptr; }},
      {"get_context out", [&] { return nimort_subgraph_runner_get_context(nullptr, nullptr); },
       "nimort_subgraph_runner_get_context: out is required"},
      {"get_context runner", [&] { return nimort_subgraph_runner_get_context(nullptr, &out_context); },
       "nimort_subgraph_runner_get_context: runner is required", [&] { return out_context == nullptr; }},
      {"update_qos", [&] { return nimort_subgraph_runner_update_qos(nullptr, nullptr, 0); },
       "nimort_subgraph_runner_update_qos: runner is required"},
      {"reserve", [&] { return nimort_subgraph_runner_reserve_external_buffer(nullptr, 0); },
       "nimort_subgraph_runner_reserve_external_buffer: runner is required"},
      {"bind_external_buffer", [&] { return nimort_subgraph_runner_bind_external_buffer(nullptr, 0, nullptr); },
       "nimort_subgraph_runner_bind_external_buffer: runner is required"},
      {"bind_external_host", [&] { return nimort_subgraph_runner_bind_external_host(nullptr, 0, data, 4); },
       "nimort_subgraph_runner_bind_external_host: runner is required"},
      {"is_peer_fed_input", [&] { return nimort_subgraph_runner_is_peer_fed_input(nullptr, 0, &flag); },
       "nimort_subgraph_runner_is_peer_fed_input: runner and out are required"},
      {"is_device_only_output", [&] { return nimort_subgraph_runner_is_device_only_output(nullptr, 0, &flag); },
       "nimort_subgraph_runner_is_device_only_output: runner and out are required"},
      {"tensor out", [&] { return nimort_tensor_create(data, nullptr, 0, "float32", nullptr); },
       "nimort_tensor_create: out is required"},
      {"tensor shape", [&] { return nimort_tensor_create(data, nullptr, 2, "float32", &out_tensor); },
       "nimort_tensor_create: shape is required when rank > 0", [&] { return out_tensor == nullptr; }},
  });

  // A runner for the checks that need one.
  nimort_subgraph_runner_handle runner = nullptr;
  // Created but deliberately not initialized: the argument checks below must answer before the
  // state of the runner matters, and the last check of the test needs the missing init().
  ASSERT_EQ(nimort_subgraph_runner_create(view_, "add", config.h, &runner), 0) << nimort_last_error();
  std::unique_ptr<nimort_subgraph_runner, void (*)(nimort_subgraph_runner_handle)> owner(
      runner, &nimort_subgraph_runner_destroy);
  // With a valid runner, the next argument in line is the one reported: a missing tensor, a tensor
  // without data, a missing buffer or host pointer, a missing out.
  run_cases({
      {"bind_input no tensor", [&] { return nimort_subgraph_runner_bind_input(runner, 0, nullptr); },
       "nimort_subgraph_runner_bind_input: runner and tensor are required"},
      {"bind_input no data", [&] { return nimort_subgraph_runner_bind_input(runner, 0, no_data); },
       "nimort_subgraph_runner_bind_input: tensor.data is required"},
      {"bind_output no data", [&] { return nimort_subgraph_runner_bind_output(runner, 0, no_data); },
       "nimort_subgraph_runner_bind_output: tensor.data is required"},
      {"bind_external_buffer buffer", [&] { return nimort_subgraph_runner_bind_external_buffer(runner, 0, nullptr); },
       "nimort_subgraph_runner_bind_external_buffer: buffer is required"},
      {"bind_external_host ptr", [&] { return nimort_subgraph_runner_bind_external_host(runner, 0, nullptr, 4); },
       "nimort_subgraph_runner_bind_external_host: host_ptr is required"},
      {"is_peer_fed_input out", [&] { return nimort_subgraph_runner_is_peer_fed_input(runner, 0, nullptr); },
       "nimort_subgraph_runner_is_peer_fed_input: runner and out are required"},
      {"update_qos malformed", [&] { return nimort_subgraph_runner_update_qos(runner, nullptr, 1); },
       "qos is required when qos_count > 0"},
  });
  // The runner's own checks come through the guard with their texts.
  EXPECT_EQ(nimort_subgraph_runner_is_peer_fed_input(runner, 0, &flag), -1);
  // Searched for as a part of the text, so wording around it may vary. The message comes from the
  // runner class, which shows that an exception thrown inside is turned into -1 and a readable
  // text.
  EXPECT_NE(std::string(nimort_last_error()).find("SubGraphRunner::is_peer_fed_input - init() must be called first"),
            std::string::npos)
      << nimort_last_error();
}

// Runs the add_bf16 subgraph on the CPU backend through the C functions and checks the
// sums against the plain reference.
void run_add(nimort_subgraph_runner_handle runner, uint32_t n) {
  // The sums start at -1, a value that the inputs do not produce: the exact results are 1.75 * i -
  // 2.9, thus -2.9, -1.15, 0.6 and rising. An element that the run skipped would therefore not
  // match the reference.
  std::vector<float> a(n), b(n), sum(n, -1.0f);
  for (uint32_t i = 0; i < n; ++i) {
    a[i] = 0.5f * static_cast<float>(i) - 3.0f;
    // The 0.1 has no exact binary form, so these inputs lose digits on the way to bfloat16. A
    // plain float addition would not be a fit reference for the result.
    b[i] = 1.25f * static_cast<float>(i) + 0.1f;
  }
  // These handles and the vectors behind them end with this function while the runner lives on. A
  // caller that wants another run must bind again first, as the next call of run_add does. The
  // length n has to agree with the archive, which has 8 elements here.
  TensorPtr ta(a.data(), {n}), tb(b.data(), {n}), tsum(sum.data(), {n});
  ASSERT_EQ(nimort_subgraph_runner_bind_input(runner, 0, ta.h), 0) << nimort_last_error();
  ASSERT_EQ(nimort_subgraph_runner_bind_input(runner, 1, tb.h), 0) << nimort_last_error();
  ASSERT_EQ(nimort_subgraph_runner_bind_output(runner, 0, tsum.h), 0) << nimort_last_error();
  ASSERT_EQ(nimort_subgraph_runner_run(runner), 0) << nimort_last_error();
  // Exact equality: the reference has to reproduce the rounding of the kernel, not just come near
  // it. The index is printed with a mismatch.
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(sum[i], t::add_bf16_reference(a[i], b[i])) << i;
}

TEST_F(CapiFunctions, SubgraphRunnerOnTheCpuBackend) {
  ConfigPtr config(NIMORT_BACKEND_CPU);
  nimort_subgraph_runner_handle runner = nullptr;
  ASSERT_EQ(nimort_subgraph_runner_create(view_, "add", config.h, &runner), 0) << nimort_last_error();
  nimort_runtime_config_destroy(config.h);  // the runner keeps its own copy
  // Keeps the destructor of ConfigPtr from destroying the same handle a second time.
  config.h = nullptr;
  // Must come before the port queries below, because is_peer_fed_input refuses a runner that has
  // not been initialized.
  ASSERT_EQ(nimort_subgraph_runner_init(runner), 0) << nimort_last_error();
  uint64_t inputs = 0, outputs = 0;
  EXPECT_EQ(nimort_subgraph_runner_get_input_count(runner, &inputs), 0);
  EXPECT_EQ(nimort_subgraph_runner_get_output_count(runner, &outputs), 0);
  EXPECT_EQ(inputs, 2u);
  EXPECT_EQ(outputs, 1u);
  // Starts at 7 so that the 0 read afterwards is an answer the function wrote.
  int32_t flag = 7;
  EXPECT_EQ(nimort_subgraph_runner_is_peer_fed_input(runner, 0, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(nimort_subgraph_runner_is_device_only_output(runner, 0, &flag), 0);
  EXPECT_EQ(flag, 0);
  // The inputs are 0 and 1, so 2 is the first index past the end. The failure leaves the runner
  // usable, as the runs further down show.
  EXPECT_EQ(nimort_subgraph_runner_is_peer_fed_input(runner, 2, &flag), -1);
  EXPECT_NE(std::string(nimort_last_error()).find("SubGraphRunner::is_peer_fed_input - index 2 out of range"),
            std::string::npos)
      << nimort_last_error();

  // The model handle borrows the runner's view.
  nimort_zav_view_handle model = nullptr;
  ASSERT_EQ(nimort_subgraph_runner_get_model(runner, &model), 0) << nimort_last_error();
  uint64_t count = 0;
  EXPECT_EQ(nimort_zav_view_subgraph_count(model, &count), 0);
  EXPECT_EQ(count, 1u);
  // Both handles lead to the same native view, so creating the runner did not load the archive
  // again. The model handle itself is separate, and destroying it must not take the view away from
  // the runner, which still has runs to do.
  EXPECT_EQ(nimort_zav_view_native(model), nimort_zav_view_native(view_));
  nimort_zav_view_destroy(model);

  // Starts as junk because a successful call has to store something. The test does not ask whether
  // the CPU backend has a context to give; the value goes to the destroy function, which takes a
  // real handle or null but could not take the junk.
  nimort_context_handle context = static_cast<nimort_context_handle>(kJunk);
  ASSERT_EQ(nimort_subgraph_runner_get_context(runner, &context), 0) << nimort_last_error();
  const nimort_qos_entry qos[] = {{"latency", 1}};
  EXPECT_EQ(nimort_subgraph_runner_update_qos(runner, qos, 1), 0) << nimort_last_error();
  nimort_context_destroy(context);

  run_add(runner, 8);
  // The second call binds new tensors to a runner that has already run, which shows that bindings
  // can be replaced without another init.
  run_add(runner, 8);

  // A C extent is taken bit for bit: -1 is a huge extent that the runner refuses.
  std::vector<float> data(8);
  // Passed as the 64-bit pattern of -1, which reads as 18446744073709551615 when taken as
  // unsigned. Creating the tensor works; the refusal is the runner's task.
  TensorPtr negative(data.data(), {-1});
  const int32_t bound = nimort_subgraph_runner_bind_input(runner, 0, negative.h);
  // The refusal may come at the bind or not until the run; the test accepts both. The run is
  // attempted only if the bind went through, and otherwise the result is set to -1 directly.
  const int32_t ran = bound == 0 ? nimort_subgraph_runner_run(runner) : -1;
  EXPECT_EQ(ran, -1);
  EXPECT_STRNE(nimort_last_error(), "");
  // Binds proper tensors over the refused one, so the bad extent must not have left the runner in
  // a broken state.
  run_add(runner, 8);  // still usable
  nimort_subgraph_runner_destroy(runner);
}

TEST_F(CapiFunctions, SubgraphRunnersByIndexAndFromBytes) {
  ConfigPtr config(NIMORT_BACKEND_CPU);
  nimort_subgraph_runner_handle by_index = nullptr;
  // The null argument means that no context is supplied; a runner made this way must initialize
  // and run like one created by name.
  ASSERT_EQ(nimort_subgraph_runner_create_by_index(view_, 0, config.h, nullptr, &by_index), 0) << nimort_last_error();
  ASSERT_EQ(nimort_subgraph_runner_init(by_index), 0) << nimort_last_error();
  run_add(by_index, 8);
  nimort_subgraph_runner_destroy(by_index);

  // Callbacks without aux are accepted; the record need not outlive the call.
  struct Calls {
    int opened = 0;
  } calls;
  // Allocated on the heap so that it can be destroyed right after the creation call. The runner
  // must have copied the function pointers by then, although the user_data they receive has to
  // stay valid.
  auto io = std::make_unique<NimortIoCallbacks>();
  io->user_data = &calls;
  io->open_read = [](void* user, const char*) -> void* {
    ++static_cast<Calls*>(user)->opened;
    // The host offers no file at all; init and the run below have to succeed without one.
    return nullptr;
  };
  io->size = [](void*) -> uint64_t { return 0; };
  io->rewind = [](void*) {};
  io->sequential_read = [](void*, void*, uint64_t) -> int32_t { return 0; };
  io->close = [](void*) {};
  std::vector<uint8_t> copy = bytes_;
  nimort_subgraph_runner_handle from_bytes = nullptr;
  ASSERT_EQ(nimort_subgraph_runner_create_from_buffer(copy.data(), copy.size(), "add", io.get(), config.h, nullptr,
                                                      &from_bytes),
            0)
      << nimort_last_error();
  // Released before init, so a runner that kept a pointer to the record would be reading freed
  // memory from here on.
  io.reset();
  std::fill(copy.begin(), copy.end(), 0);  // the handle holds its own bytes
  ASSERT_EQ(nimort_subgraph_runner_init(from_bytes), 0) << nimort_last_error();
  run_add(from_bytes, 8);
  nimort_subgraph_runner_destroy(from_bytes);

  nimort_subgraph_runner_handle plain = nullptr;
  ASSERT_EQ(nimort_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), "add", nullptr, config.h, nullptr,
                                                      &plain),
            0)
      << nimort_last_error();
  // Destroyed without ever being initialized, which must be possible. It was created without
  // callbacks: a null record is accepted, while an incomplete one is refused.
  nimort_subgraph_runner_destroy(plain);
}

TEST(CapiTensors, RankZeroAndCopiedShapes) {
  nimort_tensor_handle scalar = nullptr;
  // With rank 0 there are no extents to read, so the null shape passes. Null data and a null type
  // are accepted at creation as well.
  EXPECT_EQ(nimort_tensor_create(nullptr, nullptr, 0, nullptr, &scalar), 0);
  EXPECT_NE(scalar, nullptr);
  nimort_tensor_destroy(scalar);
}

class CapiSuperRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before the runner is made, so the copy kernel that the archive calls for is known to
    // the emulated device by the time a test initializes and runs.
    t::register_copy_kernel();
    bytes_ = t::build_super_archive(t::copy_archive());
    // The runner is created but not initialized. The argument checks rely on that state being
    // enough for them, and the test that runs something calls init itself.
    ASSERT_EQ(nimort_super_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), config_.h, &runner_), 0)
        << nimort_last_error();
  }
  // Comes before the members are destroyed, so the runner is released while the configuration
  // still exists. If the setup failed, the handle is still null and this does nothing.
  void TearDown() override { nimort_super_subgraph_runner_destroy(runner_); }

  // Initialized together with the fixture object, hence ready before SetUp passes its handle to
  // the create function.
  ConfigPtr config_{NIMORT_BACKEND_DORV};
  std::vector<uint8_t> bytes_;
  nimort_super_subgraph_runner_handle runner_ = nullptr;
};

TEST_F(CapiSuperRunner, ArgumentChecks) {
  using R = nimort_super_subgraph_runner_handle;
  auto* junk = static_cast<R>(kJunk);
  R out = junk;
  uint8_t data[16] = {};
  TensorPtr tensor(data, {16}, "uint8");
  nimort_tensor_handle no_data = nullptr;
  ASSERT_EQ(nimort_tensor_create(nullptr, nullptr, 0, "uint8", &no_data), 0);
  std::unique_ptr<nimort_tensor, void (*)(nimort_tensor_handle)> no_data_owner(no_data, &nimort_tensor_destroy);
  int32_t ready = 5;
  // The first element is valid and the second is null, so the refusal shows that the elements are
  // examined beyond the first one.
  const nimort_tensor_handle two[] = {tensor.h, nullptr};
  // A valid array that holds a null element. It separates "the array is missing" from "an element
  // is missing", which have different texts.
  void* const null_bo[] = {nullptr};
  const uint64_t idx[] = {0};
  // Builds the expected text from the function's name. Several of the calls below have a null
  // state, tensor or array besides the null runner, so the same text across them shows that the
  // handle is the first thing checked.
  auto runner_text = [](const char* name) { return std::string(name) + ": runner is required"; };

  // Every runner function names itself when the handle is missing.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> missing = {
      {"nimort_super_subgraph_runner_init", [] { return nimort_super_subgraph_runner_init(nullptr); }},
      {"nimort_super_subgraph_runner_run", [] { return nimort_super_subgraph_runner_run(nullptr); }},
      {"nimort_super_subgraph_runner_bind_input", [&] { return nimort_super_subgraph_runner_bind_input(nullptr, 0, nullptr); }},
      {"nimort_super_subgraph_runner_bind_output", [&] { return nimort_super_subgraph_runner_bind_output(nullptr, 0, nullptr); }},
      {"nimort_super_subgraph_runner_set_shared_memory_enabled", [] { return nimort_super_subgraph_runner_set_shared_memory_enabled(nullptr, 1); }},
      {"nimort_super_subgraph_runner_set_jit_load_const_bo_enabled", [] { return nimort_super_subgraph_runner_set_jit_load_const_bo_enabled(nullptr, 1); }},
      {"nimort_super_subgraph_runner_initialize_state_table", [] { return nimort_super_subgraph_runner_initialize_state_table(nullptr, nullptr, 1); }},
      {"nimort_super_subgraph_runner_setup_external_tensors", [] { return nimort_super_subgraph_runner_setup_external_tensors(nullptr, nullptr, 1, 0); }},
      {"nimort_super_subgraph_runner_setup_external_bos", [] { return nimort_super_subgraph_runner_setup_external_bos(nullptr, nullptr, 1, 0); }},
      {"nimort_super_subgraph_runner_clear_external_bos", [] { return nimort_super_subgraph_runner_clear_external_bos(nullptr); }},
      {"nimort_super_subgraph_runner_sync_external_tensor_for_host", [] { return nimort_super_subgraph_runner_sync_external_tensor_for_host(nullptr, 0); }},
      {"nimort_super_subgraph_runner_sync_external_tensor_for_device", [] { return nimort_super_subgraph_runner_sync_external_tensor_for_device(nullptr, 0); }},
      {"nimort_super_subgraph_runner_update_page_external_tensors", [] { return nimort_super_subgraph_runner_update_page_external_tensors(nullptr, nullptr, 1, nullptr, 1); }},
      {"nimort_super_subgraph_runner_update_page_external_bos", [] { return nimort_super_subgraph_runner_update_page_external_bos(nullptr, nullptr, nullptr, 1, nullptr, 1); }},
      {"nimort_super_subgraph_runner_increase_external_bo_page_cnt", [] { return nimort_super_subgraph_runner_increase_external_bo_page_cnt(nullptr); }},
      {"nimort_super_subgraph_runner_enable_multi_page", [] { return nimort_super_subgraph_runner_enable_multi_page(nullptr, 1); }},
      {"nimort_super_subgraph_runner_sync_paged_external_tensor_for_host", [] { return nimort_super_subgraph_runner_sync_paged_external_tensor_for_host(nullptr, 0, 0); }},
      {"nimort_super_subgraph_runner_sync_paged_external_tensor_for_device", [] { return nimort_super_subgraph_runner_sync_paged_external_tensor_for_device(nullptr, 0, 0); }},
      {"nimort_super_subgraph_runner_reset_page_external_bos", [] { return nimort_super_subgraph_runner_reset_page_external_bos(nullptr); }},
      {"nimort_super_subgraph_runner_setup_page_runlist", [] { return nimort_super_subgraph_runner_setup_page_runlist(nullptr, 1); }},
      {"nimort_super_subgraph_runner_update_runlist", [] { return nimort_super_subgraph_runner_update_runlist(nullptr); }},
      {"nimort_super_subgraph_runner_update_dorv_runlist", [] { return nimort_super_subgraph_runner_update_dorv_runlist(nullptr, 1, 0); }},
      {"nimort_super_subgraph_runner_is_standby_ready", [&] { return nimort_super_subgraph_runner_is_standby_ready(nullptr, &ready); }},
      {"nimort_super_subgraph_runner_swap_runlist", [] { return nimort_super_subgraph_runner_swap_runlist(nullptr, nullptr, 1); }},
  };
  std::vector<CheckCase> cases;
  // The name is a string literal, so the label pointer stays valid after the pair is gone. The
  // default predicate applies, as these cases look at the text alone.
  for (const auto& [name, call] : missing) cases.push_back({name, call, runner_text(name)});
  // The cases that need a runner use the uninitialized one of the fixture. A null tensor and a
  // tensor without data get the same text. When is_standby_ready gets neither a runner nor an out
  // pointer, it names out, so the out check precedes the runner check there. An empty expected
  // text stands for failures whose wording is left to the runtime, such as the file that does not
  // exist.
  const std::vector<CheckCase> more = {
      {"create_from_path out", [&] { return nimort_super_subgraph_runner_create_from_path("x", config_.h, nullptr); },
       "nimort_super_subgraph_runner_create_from_path: out is required"},
      {"create_from_path path", [&] { out = junk; return nimort_super_subgraph_runner_create_from_path(nullptr, config_.h, &out); },
       "nimort_super_subgraph_runner_create_from_path: path and config are required", [&] { return out == nullptr; }},
      {"create_from_path missing file", [&] { out = junk; return nimort_super_subgraph_runner_create_from_path("/nonexistent/m.zav", config_.h, &out); },
       "", [&] { return out == nullptr; }},
      {"create_from_buffer out", [&] { return nimort_super_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), config_.h, nullptr); },
       "nimort_super_subgraph_runner_create_from_buffer: out is required"},
      {"create_from_buffer size 0", [&] { out = junk; return nimort_super_subgraph_runner_create_from_buffer(bytes_.data(), 0, config_.h, &out); },
       "nimort_super_subgraph_runner_create_from_buffer: data, size, and config are required", [&] { return out == nullptr; }},
      {"create_from_buffer config", [&] { return nimort_super_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), nullptr, &out); },
       "nimort_super_subgraph_runner_create_from_buffer: data, size, and config are required"},
      {"is_standby_ready null runner and out", [] { return nimort_super_subgraph_runner_is_standby_ready(nullptr, nullptr); },
       "nimort_super_subgraph_runner_is_standby_ready: out is required"},
      {"is_standby_ready clears out", [&] { ready = 9; return nimort_super_subgraph_runner_is_standby_ready(nullptr, &ready); },
       "nimort_super_subgraph_runner_is_standby_ready: runner is required", [&] { return ready == 0; }},
      {"bind_input tensor", [&] { return nimort_super_subgraph_runner_bind_input(runner_, 0, nullptr); },
       "nimort_super_subgraph_runner_bind_input: tensor.data is required"},
      {"bind_input data", [&] { return nimort_super_subgraph_runner_bind_input(runner_, 0, no_data); },
       "nimort_super_subgraph_runner_bind_input: tensor.data is required"},
      {"bind_output data", [&] { return nimort_super_subgraph_runner_bind_output(runner_, 0, no_data); },
       "nimort_super_subgraph_runner_bind_output: tensor.data is required"},
      {"state table", [&] { return nimort_super_subgraph_runner_initialize_state_table(runner_, nullptr, 1); },
       "nimort_super_subgraph_runner_initialize_state_table: state is required"},
      {"swap state", [&] { return nimort_super_subgraph_runner_swap_runlist(runner_, nullptr, 1); },
       "nimort_super_subgraph_runner_swap_runlist: state is required"},
      {"external tensors array", [&] { return nimort_super_subgraph_runner_setup_external_tensors(runner_, nullptr, 2, 0); },
       "tensors is required when count > 0"},
      {"external tensors second null", [&] { return nimort_super_subgraph_runner_setup_external_tensors(runner_, two, 2, 0); },
       "tensor is required"},
      {"external bos array", [&] { return nimort_super_subgraph_runner_setup_external_bos(runner_, nullptr, 1, 0); },
       "buffers is required when count > 0"},
      {"external bos element", [&] { return nimort_super_subgraph_runner_setup_external_bos(runner_, null_bo, 1, 0); },
       "buffer pointer is required"},
      {"page tensors idxs", [&] { return nimort_super_subgraph_runner_update_page_external_tensors(runner_, nullptr, 0, nullptr, 1); },
       "tensor_idxs is required"},
      {"page tensors array", [&] { return nimort_super_subgraph_runner_update_page_external_tensors(runner_, nullptr, 1, nullptr, 1); },
       "tensors is required when count > 0"},
      // The ladder: buffer objects, then offsets, then tensor indexes.
      {"page bos: bos first", [&] { return nimort_super_subgraph_runner_update_page_external_bos(runner_, nullptr, nullptr, 1, nullptr, 1); },
       "buffers is required when count > 0"},
      {"page bos: element", [&] { return nimort_super_subgraph_runner_update_page_external_bos(runner_, null_bo, nullptr, 1, nullptr, 1); },
       "buffer pointer is required"},
      {"page bos: idxs with count 0", [&] { return nimort_super_subgraph_runner_update_page_external_bos(runner_, nullptr, nullptr, 0, nullptr, 1); },
       "tensor_idxs is required"},
      {"page bos: idxs given", [&] { return nimort_super_subgraph_runner_update_page_external_bos(runner_, nullptr, nullptr, 0, idx, 1); },
       ""},
  };
  // Appended so that a single pass treats both groups alike; the missing-runner cases come first.
  cases.insert(cases.end(), more.begin(), more.end());
  run_cases(cases);
}

TEST_F(CapiSuperRunner, InitBindAndRunOnTheEmulator) {
  // The three switches are set before init, while the runner has not yet been prepared. They are
  // turned off here, and the test asks only that the calls succeed.
  EXPECT_EQ(nimort_super_subgraph_runner_set_shared_memory_enabled(runner_, 0), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_set_jit_load_const_bo_enabled(runner_, 0), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_enable_multi_page(runner_, 0), 0);
  // The order is the one a host follows: init, the state table, the bindings, then the run.
  ASSERT_EQ(nimort_super_subgraph_runner_init(runner_), 0) << nimort_last_error();
  const uint32_t state[] = {3};
  ASSERT_EQ(nimort_super_subgraph_runner_initialize_state_table(runner_, state, 1), 0) << nimort_last_error();
  // The output starts as zeros and the input as a pattern, so the equality at the end depends on
  // the run having written the output.
  std::vector<uint8_t> in = t::pattern_bytes(128, 5), out(128, 0);
  // One-dimensional shapes with 128 elements in total. Both vectors must outlive the run, because
  // the handles refer to their memory.
  TensorPtr tin(in.data(), {128}, "uint8"), tout(out.data(), {128}, "uint8");
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin.h), 0) << nimort_last_error();
  ASSERT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, tout.h), 0) << nimort_last_error();
  ASSERT_EQ(nimort_super_subgraph_runner_run(runner_), 0) << nimort_last_error();
  EXPECT_EQ(out, in);
  // Starts at 7 so that a written 0 can be recognized. No standby run list was prepared in this
  // test, and the query reports that as a successful call with the value 0.
  int32_t ready = 7;
  EXPECT_EQ(nimort_super_subgraph_runner_is_standby_ready(runner_, &ready), 0);
  EXPECT_EQ(ready, 0);
  // No external buffers were set up before this, so clearing them has nothing to release and still
  // succeeds.
  EXPECT_EQ(nimort_super_subgraph_runner_clear_external_bos(runner_), 0) << nimort_last_error();
}

}  // namespace
