// How a runner slot sets up its backend context: the options each backend kind receives
// (checked by exact value type on a recording context), the kernel ELF sources and their
// trace lines, the ELF fast path and its checksum check, the simulator library taken out
// of the archive, the test-vector settings from temporary folders, data loading by tag,
// the kernel-argument layout queries, and the transaction flow on the emulated device.

#include "runner/subgraph_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "backend/context_manager.h"
#include "backend/dorv/dorv_context.h"
#include "backend/dorv/vorp_txn_backend.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "runner/subgraph_kernel_layout.h"
#include "runner/tvg_init_config.h"
#include "support/backend_fakes.h"
#include "support/fake_meta_io.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "utils/archive_path.h"
#include "utils/formatter_lib.h"
#include "utils/hash.h"
#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace nimort;
using nimort::testing::FakeMetaIO;
using nimort::testing::LogCapture;
using nimort::testing::ScopedEnv;
using nimort::testing::TempDir;
using nimort::testing::thrown_message;
using zav::testing::DataDesc;
using zav::testing::PortDesc;
using zav::testing::SpanDesc;

constexpr auto kTrace = spdlog::level::trace;
constexpr auto kDebug = spdlog::level::debug;
constexpr auto kInfo = spdlog::level::info;
using Bytes = std::vector<uint8_t>;

// The value type every key must carry.
const std::map<std::string, std::type_index>& key_types() {
  // The map is filled once, on the first call. std::type_index has no default constructor, so
  // lookups must go through find() and not operator[]. An exact match is needed because std::any
  // does not convert: an index stored as int64_t instead of int32_t would come back as a null
  // pointer from any_cast.
  static const std::map<std::string, std::type_index> types = {
      {"kernel_name", typeid(std::string)},
      {"qtesim_sim_path", typeid(std::string)},
      {"qtesim_ofm_arg_idx", typeid(int32_t)},
      {"qtesim_ifm_arg_idxs", typeid(std::vector<int32_t>)},
      {"x86sim_lib_path", typeid(std::string)},
      {"x86sim_wts_path", typeid(std::string)},
      {"x86sim_wts_data", typeid(const uint8_t*)},
      {"x86sim_wts_size", typeid(size_t)},
      {"x86sim_ofm_arg_idxs", typeid(std::vector<int32_t>)},
      {"x86sim_ifm_arg_idxs", typeid(std::vector<int32_t>)},
      {"x86sim_lib_handle", typeid(platform::os::FileHandle)},
      {"kernel_checksum", typeid(std::vector<uint8_t>)},
      {"kernel_data", typeid(const uint8_t*)},
      {"kernel_data_size", typeid(size_t)},
      {"kernel_path", typeid(std::string)},
      {"tvg_ir_path", typeid(std::string)},
      {"tvg_output_dir", typeid(std::string)},
      {"tvg_python_path", typeid(std::string)},
      {"tvg_python_options", typeid(std::string)},
      {"tvg_device_batch_size", typeid(size_t)},
      {"tvg_ofm_arg_idxs", typeid(std::vector<int32_t>)},
      {"tvg_ifm_arg_idxs", typeid(std::vector<int32_t>)},
      {"tvg_input_hw_formats", typeid(std::vector<std::string>)},
      {"tvg_input_cpu_formats", typeid(std::vector<std::string>)},
      {"tvg_output_hw_formats", typeid(std::vector<std::string>)},
      {"tvg_output_cpu_formats", typeid(std::vector<std::string>)},
  };
  return types;
}

// Records the options of every init with a copy of the bytes pointers lead to (they are
// valid only during init), checks every value's type, and takes over a library handle as
// the simulator context does.
class RecordingContext final : public IContext {
 public:
  DeviceKind device_kind() const override { return DeviceKind::NPU; }
  // The options are stored in config first because get() and pointed_bytes() read from there. A
  // second init on the same object replaces config, kernel_bytes and wts_bytes, but leaves
  // lib_mode and lib_bytes as they were unless a valid library handle arrives again.
  void init(const ContextConfig& options) override {
    ++inits;
    config = options;
    for (const auto& [key, value] : options) {
      const auto it = key_types().find(key);
      if (it == key_types().end()) {
        // ADD_FAILURE does not stop the function, so one run reports the unknown and mistyped keys
        // together and the recording below still takes place.
        ADD_FAILURE() << "unexpected key " << key;
      } else if (std::type_index(value.type()) != it->second) {
        ADD_FAILURE() << "key " << key << " has type " << value.type().name();
      }
    }
    kernel_bytes = pointed_bytes("kernel_data", "kernel_data_size");
    wts_bytes = pointed_bytes("x86sim_wts_data", "x86sim_wts_size");
    // A handle holding kInvalidFileHandle means that a path was passed without an open file, so
    // there is nothing to inspect or close. With a valid handle the options must also carry
    // "x86sim_lib_path", since it is dereferenced without a check.
    if (const auto* handle = get<platform::os::FileHandle>("x86sim_lib_handle")) {
      if (*handle != platform::os::kInvalidFileHandle) {
        struct stat st {};
        const std::string path = *get<std::string>("x86sim_lib_path");
        // Three outcomes stay apart: -2 (the initial value) when no valid handle arrived, -1 when
        // the path could not be examined, and otherwise the nine permission bits, such as 0600.
        lib_mode = ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
        std::ifstream in(path, std::ios::binary);
        lib_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Closing comes last because this ends the life of an extracted file: LibraryPathSources
        // expects the path to be gone after init. The mode and content must therefore be read
        // before this line.
        platform::os::close_file_handle(*handle);
      }
    }
  }
  void* device_handle() const override { return nullptr; }
  std::shared_ptr<IDevice> device() const override { return nullptr; }
  dorv::hw_context* hw_context() const override { return nullptr; }
  // Tests fill held by hand to play a device that already has certain ELFs. Nothing here adds to
  // it, so init() does not make a checksum count as registered, unlike the real context used in
  // DeclaredChecksumOfOtherBytesStillLoadsOnTheDevice.
  bool has_registered_elf(const std::vector<uint8_t>& checksum) const override { return held.count(checksum) != 0; }
  void mark_kernel_registered(const std::string& kernel_name) override { registered.push_back(kernel_name); }
  bool is_external() const override { return false; }
  void update_qos(const QosMap&) override {}

  // Returns null both for an absent key and for a value of another type. Tests that write
  // *context->get<T>(...) thus rely on the key being there; where a key may be missing, the
  // pointer is tested first. The pointer leads into config and is valid until the next init.
  template <typename T>
  const T* get(const std::string& key) const {
    const auto it = config.find(key);
    return it == config.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  std::set<std::string> keys() const {
    std::set<std::string> out;
    for (const auto& entry : config) out.insert(entry.first);
    return out;
  }

  int inits = 0;
  ContextConfig config;
  std::optional<Bytes> kernel_bytes;
  std::optional<Bytes> wts_bytes;
  int lib_mode = -2;
  std::vector<char> lib_bytes;
  std::set<std::vector<uint8_t>> held;
  std::vector<std::string> registered;

 private:
  // Yields nullopt unless both the pointer and the size were given, so "not passed" differs from
  // "passed with zero bytes". It has to run during init, while the memory behind the pointer is
  // still alive.
  std::optional<Bytes> pointed_bytes(const std::string& data_key, const std::string& size_key) const {
    const auto* data = get<const uint8_t*>(data_key);
    const auto* size = get<size_t>(size_key);
    if (data == nullptr || size == nullptr) return std::nullopt;
    return Bytes(*data, *data + *size);
  }
};

// Builds a port whose buffer span is set, which is what the kernel-argument queries need. Tests
// that want a port without a valid span use a default-constructed PortDesc instead.
PortDesc port(int32_t arg, uint32_t offset = 0) {
  PortDesc p;
  p.npu_span = SpanDesc{arg, offset, 64};
  return p;
}

// The defaults describe the smallest valid subgraph: one input at kernel argument 0 and one output
// at argument 1. Tests that leave the shape alone rely on those numbers, for example
// LibraryPathSources, which expects inputs {0} and outputs {1}. The setters return a reference to
// the same object, so a chain that starts from a temporary must be copied or used within the same
// expression.
struct SubgraphShape {
  std::string name = "sg";
  std::optional<std::string> lib_name;
  std::vector<PortDesc> inputs = {port(0)};
  std::vector<PortDesc> outputs = {port(1)};
  std::vector<zav::testing::AttributeDesc> attributes;

  SubgraphShape& with_name(std::string v) {
    name = std::move(v);
    return *this;
  }
  SubgraphShape& with_lib_name(std::string v) {
    lib_name = std::move(v);
    return *this;
  }
  SubgraphShape& with_inputs(std::vector<PortDesc> v) {
    inputs = std::move(v);
    return *this;
  }
  SubgraphShape& with_outputs(std::vector<PortDesc> v) {
    outputs = std::move(v);
    return *this;
  }
  SubgraphShape& with_attributes(std::vector<zav::testing::AttributeDesc> v) {
    attributes = std::move(v);
    return *this;
  }
};

// An archive of one subgraph (kernel "k") and data records, loaded, with a slot over it.
struct Slot {
  // Members are destroyed in reverse order, so the subgraph view goes first, then the archive
  // view, then the bytes they were loaded from. Keep this order: the view is opened on this
  // memory.
  Bytes bytes;
  std::unique_ptr<zav::IZAVView> view;
  std::unique_ptr<zav::ISubgraphView> subgraph;
  NIMORuntimeConfig config;
  MetaIOAPI* io = nullptr;
  KernelElfStore elfs;
  HostReaderStore readers;

  // Builds the archive, loads it back and looks the subgraph up by name, so tests run on views
  // made by the real loader. The variant's kernel is "k", the same name that init() passes. Fields
  // such as root_dir and io are set afterwards by the test.
  Slot(const SubgraphShape& shape, std::vector<DataDesc> data, BackendKind kind = BackendKind::DORV) {
    zav::testing::ArchiveDesc desc;
    zav::testing::SubgraphDesc sg;
    sg.name = shape.name;
    sg.inputs = shape.inputs;
    sg.outputs = shape.outputs;
    sg.attributes = shape.attributes;
    zav::testing::VariantDesc variant;
    variant.name = "Default";
    variant.lib_name = shape.lib_name;
    variant.kernel_name = "k";
    sg.variants = std::vector<zav::testing::VariantDesc>{variant};
    desc.subgraphs = std::vector<zav::testing::SubgraphDesc>{sg};
    desc.data_infos = std::move(data);
    bytes = zav::testing::build_archive(desc);
    view = zav::load_from_memory(bytes.data(), bytes.size());
    // An exception is used because googletest's fatal ASSERT macros cannot be used in a
    // constructor.
    if (!view) throw std::runtime_error("test archive does not load");
    subgraph = view->findSubgraph(shape.name);
    config.backend = static_cast<uint32_t>(kind);
  }
  // Made anew on each call from the current members, so a test can change config or io between two
  // calls, as LoadDataByTag does when it swaps the host I/O. The stores are shared by those calls,
  // which lets a test look into readers after init.
  SlotSetup setup() { return SlotSetup{config, *view, io, elfs, readers}; }
  // Passing with_view = false hands over a null subgraph view, which is how the "missing subgraph
  // view" errors are reached. The kernel name is fixed to "k"; a test that needs another name
  // calls init_context directly.
  void init(const std::shared_ptr<IContext>& context, const std::string& lib_name, bool with_view = true) {
    init_context(setup(), context, "k", lib_name, with_view ? subgraph.get() : nullptr);
  }
  std::string init_error(const std::shared_ptr<IContext>& context, const std::string& lib_name, bool with_view = true) {
    return thrown_message([&] { init(context, lib_name, with_view); });
  }
};

DataDesc inline_data(const std::string& tag, Bytes bytes, Bytes checksum = {}) {
  DataDesc d;
  d.tag = tag;
  d.inline_data = std::move(bytes);
  d.checksum = std::move(checksum);
  return d;
}

// The record holds the packed bytes, while source_size gives the length after decoding. Both
// numbers appear in the trace lines as "encoded" and "decoded".
DataDesc zlib_data(const std::string& tag, const Bytes& bytes) {
  DataDesc d = inline_data(tag, zav::testing::zlib_compress(bytes));
  d.compression = "zlib";
  d.source_size = static_cast<int64_t>(bytes.size());
  return d;
}

// With an empty file name this gives a record that has neither inline data nor a file, the input
// for the "no data or filename" and "neither" errors.
DataDesc file_data(const std::string& tag, const std::string& file, std::optional<std::string> compression = {},
                   Bytes checksum = {}) {
  DataDesc d;
  d.tag = tag;
  d.filename = file;
  d.compression = std::move(compression);
  d.checksum = std::move(checksum);
  return d;
}

// The kernel name is the only input, so the same name gives the same bytes and checksum, and two
// names serve as two different ELFs.
Bytes control_elf(const std::string& kernel) {
  const std::vector<char> bytes = dorv::format::write_control_elf({{kernel}, {}});
  return Bytes(bytes.begin(), bytes.end());
}

// Expected paths go through the same canonical_form as the code's own paths, so they agree even
// when the temporary folder is reached through a symbolic link. Messages that quote root_dir
// itself use the configured text and are compared without this step.
std::string canon(const fs::path& path) { return canonical_form(path).string(); }

std::vector<std::string> files_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // rfind(prefix, 0) can match only at position 0, which makes it a "starts with" test that does
    // not scan the whole name.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path().string());
  }
  return out;
}

// ---------------------------------------------------------------- DORV kernel ELF

TEST(SubgraphContext, DorvKernelElfSources) {
  const Bytes elf = control_elf("k");
  const Bytes packed = zav::testing::zlib_compress(elf);
  const std::string n = std::to_string(elf.size());
  const std::string e = std::to_string(packed.size());
  // None leaves slot.io null, so a file has to come from disk. Mapping and NoMapping both supply a
  // host, the second one forcing the plain file to be read sequentially instead of mapped.
  enum class Io { None, Mapping, NoMapping };
  struct Case {
    const char* what;
    DataDesc data;
    Io io;
    bool on_disk;  // the file lies under root_dir as "elf.bin"
    std::string trace;
    bool by_path;
  };
  TempDir root;
  // The path is computed before "elf.bin" exists, so canonical_form has to accept a file that is
  // not there yet.
  const std::string resolved = canon(root.path / "elf.bin");
  const std::vector<Case> cases = {
      {"inline stored", inline_data("lib", elf), Io::None, false,
       "[ELF LOAD] inline data (heap copy), kernel: k, lib: lib, size: " + n + " bytes", false},
      {"inline zlib", zlib_data("lib", elf), Io::None, false,
       "[ELF LOAD] inline data (decompressed zlib), kernel: k, lib: lib, encoded: " + e + " bytes, decoded: " + n +
           " bytes",
       false},
      {"compressed file, host read", file_data("lib", "elf.bin", "zlib"), Io::NoMapping, false,
       "[ELF LOAD] file ref (decompressed zlib), kernel: k, file: elf.bin, encoded: " + e + " bytes, decoded: " + n +
           " bytes",
       false},
      {"compressed file, disk", file_data("lib", "elf.bin", "zlib"), Io::None, true,
       "[ELF LOAD] file ref (decompressed zlib), kernel: k, file: elf.bin, encoded: " + e + " bytes, decoded: " + n +
           " bytes",
       false},
      {"plain file, host mapping", file_data("lib", "elf.bin"), Io::Mapping, false,
       "[ELF LOAD] IO API mmap, kernel: k, file: elf.bin, size: " + n + " bytes", false},
      {"plain file, host read", file_data("lib", "elf.bin"), Io::NoMapping, false,
       "[ELF LOAD] IO API sequential_read, kernel: k, file: elf.bin, size: " + n + " bytes", false},
      {"plain file, path", file_data("lib", "elf.bin"), Io::None, true,
       "[ELF LOAD] file path, kernel: k, path: " + resolved, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This says whether the file's content must be packed. The inline zlib case is left out
    // because its packed bytes already sit in the archive and no file is read.
    const bool compressed = c.data.compression.has_value() && !c.data.inline_data;
    Slot slot(SubgraphShape().with_lib_name("lib"), {c.data});
    slot.config.root_dir = root.path.string();
    FakeMetaIO io(c.io == Io::Mapping ? FakeMetaIO::Mode::Mapping : FakeMetaIO::Mode::NoMapping);
    io.add("elf.bin", compressed ? packed : elf);
    if (c.io != Io::None) slot.io = &io;
    // The file of an earlier case must go first. Otherwise a host I/O case that wrongly fell back
    // to disk would still find "elf.bin" and pass. Removing a file that does not exist is no
    // error.
    fs::remove(root.path / "elf.bin");
    if (c.on_disk) root.write("elf.bin", compressed ? packed : elf);
    auto context = std::make_shared<RecordingContext>();
    LogCapture logs;
    slot.init(context, "lib");
    EXPECT_EQ(context->inits, 1);
    EXPECT_TRUE(logs.has(kTrace, c.trace)) << logs.dump();
    // The two forms exclude each other: a plain file on disk is passed on by path and the context
    // reads it, while every other source in the table arrives as a pointer and a size. Comparing
    // the full key set catches a case where both would be passed.
    if (c.by_path) {
      EXPECT_EQ(context->keys(), (std::set<std::string>{"kernel_name", "kernel_path"}));
      EXPECT_EQ(*context->get<std::string>("kernel_path"), resolved);
    } else {
      EXPECT_EQ(context->keys(), (std::set<std::string>{"kernel_name", "kernel_data", "kernel_data_size"}));
      EXPECT_EQ(context->kernel_bytes, elf);
    }
    EXPECT_EQ(*context->get<std::string>("kernel_name"), "k");
    // The mapping stays valid through init because its reader is kept.
    EXPECT_EQ(slot.readers.count("lib"), c.io == Io::Mapping && !compressed ? 1u : 0u);
  }
}

TEST(SubgraphContext, DorvKernelElfFailures) {
  TempDir root;
  const Bytes elf = control_elf("k");
  const std::string missing = canon(root.path / "gone.bin");
  struct Case {
    const char* what;
    std::vector<DataDesc> data;
    std::string message;
  };
  // Five bytes that are not a zlib stream, used once inline and once as the file "junk.z", so both
  // decoding error texts are produced from the same input.
  Bytes junk = {1, 2, 3, 4, 5};
  DataDesc bad_inline = inline_data("lib", junk);
  bad_inline.compression = "zlib";
  root.write("junk.z", junk);
  // The two "outside root" rows use a relative climb and an absolute path. "../outside.bin" is not
  // created by this test, yet the expected message speaks of the location and not of a missing
  // file, so the boundary check has to come before the lookup.
  const std::vector<Case> cases = {
      {"no entry", {inline_data("other", elf)}, "SubGraphRunner::init_context - failed to get data info for: lib"},
      {"no data, no file", {file_data("lib", "")}, "[ELF LOAD] no data or filename for: lib"},
      {"missing compressed file",
       {file_data("lib", "gone.bin", "zlib")},
       "[ELF LOAD] compressed file not found: " + missing},
      {"missing plain file",
       {file_data("lib", "gone.bin")},
       "[ELF LOAD] file not found and no IO API, path: " + missing},
      {"plain file outside root",
       {file_data("lib", "../outside.bin")},
       "archive file '../outside.bin' resolves outside root_dir '" + root.path.string() + "'"},
      {"compressed file outside root",
       {file_data("lib", "/etc/hostname", "zlib")},
       "archive file '/etc/hostname' resolves outside root_dir '" + root.path.string() + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slot slot(SubgraphShape().with_lib_name("lib"), c.data);
    slot.config.root_dir = root.path.string();
    auto context = std::make_shared<RecordingContext>();
    EXPECT_EQ(slot.init_error(context, "lib"), c.message);
    // No failure may reach the context: a half-filled set of options must not be handed over.
    EXPECT_EQ(context->inits, 0);
  }
  // Decoding errors name the lib, the file and the mechanism.
  {
    Slot slot(SubgraphShape().with_lib_name("lib"), {bad_inline});
    auto context = std::make_shared<RecordingContext>();
    // Only the beginning is compared, because the text after the final colon comes from the
    // decoder and is not fixed here.
    EXPECT_EQ(slot.init_error(context, "lib")
                  .rfind("[ELF LOAD] failed to decompress kernel ELF for lib 'lib' with "
                         "mechanism 'zlib': ",
                         0),
              0u);
  }
  {
    Slot slot(SubgraphShape().with_lib_name("lib"), {file_data("lib", "junk.z", "zlib")});
    slot.config.root_dir = root.path.string();
    auto context = std::make_shared<RecordingContext>();
    EXPECT_EQ(
        slot.init_error(context, "lib")
            .rfind(
                "[ELF LOAD] failed to decompress kernel ELF for lib 'lib' from file 'junk.z' with mechanism 'zlib': ",
                0),
        0u);
  }
}

// ---------------------------------------------------------------- ELF fast path

TEST(SubgraphContext, ElfFastPathNeedsTheChecksumOfTheElfBytes) {
  const Bytes elf = control_elf("k");
  const Bytes good = content_checksum(elf.data(), elf.size());
  // A well-formed checksum that belongs to other content. It stands both for "the device holds
  // something else" and for a record that declares the wrong checksum.
  const Bytes other = content_checksum("x", 1);
  TempDir root;
  root.write("elf.bin", elf);
  struct Case {
    const char* what;
    DataDesc data;
    Bytes held;
    bool fast;
    std::optional<Bytes> passed_checksum;  // nullopt: no "kernel_checksum"
  };
  // The outcome depends on three things: the checksum matches the bytes, it is not all zero, and
  // the context holds it. When all three are true, init is skipped. When it matches but is not
  // held, init runs and receives it. A zero or mismatched checksum is left out of the options,
  // even if the context holds that value, and the ELF is loaded as if none had been declared.
  const std::vector<Case> cases = {
      {"verified and held", inline_data("lib", elf, good), good, true, std::nullopt},
      {"verified and held, plain path", file_data("lib", "elf.bin", std::nullopt, good), good, true, std::nullopt},
      {"verified, not held", inline_data("lib", elf, good), other, false, good},
      {"all zero", inline_data("lib", elf, Bytes(16, 0)), Bytes(16, 0), false, std::nullopt},
      {"declared for other bytes, held", inline_data("lib", elf, other), other, false, std::nullopt},
      {"declared for other bytes, plain path", file_data("lib", "elf.bin", std::nullopt, other), other, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slot slot(SubgraphShape().with_lib_name("lib"), {c.data});
    slot.config.root_dir = root.path.string();
    auto context = std::make_shared<RecordingContext>();
    context->held = {c.held};
    LogCapture logs;
    slot.init(context, "lib");
    if (c.fast) {
      // On the fast path no ELF is handed over. The context is merely told through
      // mark_kernel_registered that "k" is available, so init must not run at all.
      EXPECT_EQ(context->inits, 0);
      EXPECT_EQ(context->registered, std::vector<std::string>{"k"});
      EXPECT_TRUE(logs.has(kTrace, "[ELF FAST HIT] checksum present and registered, kernel: k, lib: lib"));
      continue;
    }
    EXPECT_EQ(context->inits, 1);
    EXPECT_TRUE(context->registered.empty());
    const auto* passed = context->get<std::vector<uint8_t>>("kernel_checksum");
    EXPECT_EQ(passed != nullptr, c.passed_checksum.has_value());
    if (passed && c.passed_checksum) {
      EXPECT_EQ(*passed, *c.passed_checksum);
    }
    // The slow path still has to deliver the ELF, as bytes for the inline rows or as a path for
    // the plain-file row. Dropping a checksum must not drop the kernel with it.
    EXPECT_TRUE(context->get<const uint8_t*>("kernel_data") || context->get<std::string>("kernel_path"));
  }
}

TEST(SubgraphContext, TryRegisterKernelViaElfCache) {
  auto context = std::make_shared<RecordingContext>();
  // The zero checksum is put into held on purpose: the refusal below then comes from the rule
  // about zero values and not from a failed lookup. The value {8} covers the ordinary miss.
  context->held = {Bytes(16, 0), Bytes{7}};
  EXPECT_FALSE(try_register_kernel_via_elf_cache(*context, "k", "lib", {}));
  EXPECT_FALSE(try_register_kernel_via_elf_cache(*context, "k", "lib", Bytes(16, 0)));
  EXPECT_FALSE(try_register_kernel_via_elf_cache(*context, "k", "lib", Bytes{8}));
  EXPECT_TRUE(context->registered.empty());
  // The helper receives no ELF bytes, so it cannot tell whether the checksum fits them; that
  // comparison has to happen before the call. The name registered is the caller's, here "k2",
  // whatever name the ELF was first loaded under.
  EXPECT_TRUE(try_register_kernel_via_elf_cache(*context, "k2", "lib", Bytes{7}));
  EXPECT_EQ(context->registered, std::vector<std::string>{"k2"});
}

// On the emulated device: a second subgraph that declares the first one's checksum for
// other ELF bytes still gets its own kernel.
TEST(SubgraphContext, DeclaredChecksumOfOtherBytesStillLoadsOnTheDevice) {
  // The emulated device keeps state across tests, so it is cleared before and after. The inner
  // block makes the context and both slots go away before the final reset.
  dorv::testing::reset();
  {
    auto context = std::make_shared<DORVContext>("lib", QosMap{}, nullptr);
    const Bytes first = control_elf("k");
    const Bytes declared = content_checksum(first.data(), first.size());
    Slot a(SubgraphShape().with_lib_name("lib"), {inline_data("lib", first, declared)});
    a.init(context, "lib");
    // This is the precondition of the second half: the real context now knows the declared
    // checksum, so a lookup by checksum alone would succeed for the second subgraph too.
    EXPECT_TRUE(context->has_registered_elf(declared));

    const Bytes second = control_elf("k2");
    Slot b(SubgraphShape().with_lib_name("lib"), {inline_data("lib", second, declared)});
    // Called directly because Slot::init passes "k". If the declared checksum were believed, "k2"
    // would be marked as registered without its ELF being loaded, and the name list below would
    // lack it.
    init_context(b.setup(), context, "k2", "lib", b.subgraph.get());
    EXPECT_EQ(dorv::testing::kernel_names(*context->hw_context()), (std::vector<std::string>{"k", "k2"}));
  }
  dorv::testing::reset();
}

// ---------------------------------------------------------------- CPU and QTESIM

TEST(SubgraphContext, CpuContextOptions) {
  // Two leading zeros and a nonzero last byte: the value must still count as a checksum, so the
  // zero test has to look at all bytes and not just the first ones.
  const Bytes checksum = {0, 0, 9};
  struct Case {
    const char* what;
    std::string lib_name;
    std::vector<DataDesc> data;
    std::set<std::string> keys;
  };
  // A lib name matters here just for the checksum; the data itself is not passed, as the key sets
  // show. An all-zero checksum is treated like none, the same rule as for the kernel ELF.
  const std::vector<Case> cases = {
      {"no lib name", "", {}, {"kernel_name"}},
      {"lib name, checksum", "lib", {inline_data("lib", {1, 2}, checksum)}, {"kernel_name", "kernel_checksum"}},
      {"lib name, zero checksum", "lib", {inline_data("lib", {1, 2}, Bytes(4, 0))}, {"kernel_name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slot slot({}, c.data, BackendKind::CPU);
    auto context = std::make_shared<RecordingContext>();
    slot.init(context, c.lib_name);
    EXPECT_EQ(context->inits, 1);
    EXPECT_EQ(context->keys(), c.keys);
    if (c.keys.count("kernel_checksum")) {
      EXPECT_EQ(*context->get<std::vector<uint8_t>>("kernel_checksum"), checksum);
    }
  }
  // A lib name without a data record is an error even for this backend, although it would not have
  // used the bytes.
  Slot slot({}, {}, BackendKind::CPU);
  EXPECT_EQ(slot.init_error(std::make_shared<RecordingContext>(), "lib"),
            "SubGraphRunner::init_context - failed to get data info for: lib");
}

TEST(SubgraphContext, QtesimContextOptions) {
  {
    // Inputs at arguments 3 and 1 are declared out of numeric order. The expected list {3, 1}
    // shows that the order of declaration is kept, so position i in the list belongs to input i.
    Slot slot(SubgraphShape()
                  .with_inputs(std::vector<PortDesc>{port(3), port(1)})
                  .with_outputs(std::vector<PortDesc>{port(2)}),
              {}, BackendKind::QTESIM);
    slot.config.qtesim_sim_path = "/opt/qtesim";
    auto context = std::make_shared<RecordingContext>();
    LogCapture logs;
    slot.init(context, "");
    EXPECT_EQ(context->keys(),
              (std::set<std::string>{"kernel_name", "qtesim_sim_path", "qtesim_ofm_arg_idx", "qtesim_ifm_arg_idxs"}));
    EXPECT_EQ(*context->get<std::string>("qtesim_sim_path"), "/opt/qtesim");
    EXPECT_EQ(*context->get<int32_t>("qtesim_ofm_arg_idx"), 2);
    EXPECT_EQ(*context->get<std::vector<int32_t>>("qtesim_ifm_arg_idxs"), (std::vector<int32_t>{3, 1}));
    EXPECT_TRUE(logs.has(kDebug, "QTESIM init_context: resolved qtesim_ofm_arg_idx=2"));
  }
  struct Case {
    SubgraphShape shape;
    bool with_view;
    std::string message;
  };
  // One row for each way the argument roles can stay unresolved: no view, no output, two outputs,
  // no input. The two-output text carries the query function's name because the query itself
  // throws; the others report an empty result with the backend's prefix.
  const std::vector<Case> cases = {
      {{}, false, "QTESIM init_context: missing subgraph view, cannot resolve kernel-arg roles"},
      {SubgraphShape().with_outputs({}), true,
       "QTESIM init_context: failed to resolve the subgraph's declared output kernel_arg_idx"},
      {SubgraphShape().with_outputs(std::vector<PortDesc>{port(1), port(2)}), true,
       "query_subgraph_ofm_arg: multi-output subgraphs are not yet supported"},
      {SubgraphShape().with_inputs({}), true,
       "QTESIM init_context: failed to resolve the subgraph's declared input kernel_arg_idxs"},
  };
  for (const Case& c : cases) {
    Slot slot(c.shape, {}, BackendKind::QTESIM);
    auto context = std::make_shared<RecordingContext>();
    EXPECT_EQ(slot.init_error(context, "", c.with_view), c.message);
    EXPECT_EQ(context->inits, 0);
  }
}

// ---------------------------------------------------------------- X86SIM

class X86simSetup : public ::testing::Test {
 protected:
  TempDir dir;  // root_dir, library folders and the temp folder
  fs::path tmp = dir.path / "tmp";
  // This is optional because TMPDIR may point to the folder only once SetUp has created it. Being
  // declared after dir, it is also destroyed before the folder. Sending temporary files here lets
  // the tests check for leftovers in a place no other program uses.
  std::optional<ScopedEnv> tmpdir;
  // Clears the variable so that a setting in the developer's shell cannot decide which library is
  // picked. The opt-in variable below is cleared for the same reason.
  ScopedEnv no_env{"NIMORT_X86SIM_LIB_PATH", std::nullopt};
  ScopedEnv no_opt_in{kAllowArchiveNativeCodeVar, std::nullopt};
  // Seven bytes, the number that the "(7 bytes)" log line reports. The content need not be
  // loadable, because the recording context reads the file and does not open it as a library.
  const Bytes library = {0x7f, 'E', 'L', 'F', 1, 2, 3};

  void SetUp() override {
    fs::create_directories(tmp);
    tmpdir.emplace("TMPDIR", tmp.string());
  }

  std::unique_ptr<Slot> slot(std::vector<DataDesc> data, SubgraphShape shape = {}) {
    auto s = std::make_unique<Slot>(shape, std::move(data), BackendKind::X86SIM);
    s->config.root_dir = dir.path.string();
    return s;
  }
};

TEST_F(X86simSetup, LibraryPathSources) {
  const std::string configured = (dir.path / "configured" / "libsim.so").string();
  const std::string from_env = (dir.path / "env" / "libsim.so").string();
  const DataDesc embedded = inline_data("sg/0/libx86_sim.so", library);
  dir.write("libroot.so", library);
  struct Case {
    const char* what;
    std::vector<DataDesc> data;
    std::string configured;
    std::optional<std::string> env;
    std::string lib_name;
    std::string expected;  // "<extracted>": a file in the temp folder
  };
  // From strongest to weakest: the configured path, the environment variable, the embedded
  // library, the lib name under root_dir, and last an empty path. The configured and environment
  // files are not created, so those paths must be passed on as given without a check that they
  // exist.
  const std::vector<Case> cases = {
      {"configured path beats embedded", {embedded}, configured, from_env, "libroot.so", configured},
      {"environment beats embedded", {embedded}, "", from_env, "libroot.so", from_env},
      {"embedded beats lib name", {embedded}, "", std::nullopt, "libroot.so", "<extracted>"},
      {"lib name under root_dir", {}, "", std::nullopt, "libroot.so", canon(dir.path / "libroot.so")},
      {"nothing", {}, "", std::nullopt, "", ""},
  };
  // Set for the whole loop because the embedded and lib name rows take code from the archive,
  // which is refused otherwise.
  ScopedEnv opt_in(kAllowArchiveNativeCodeVar, "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = slot(c.data);
    s->config.x86sim_lib_path = c.configured;
    ScopedEnv env("NIMORT_X86SIM_LIB_PATH", c.env);
    auto context = std::make_shared<RecordingContext>();
    LogCapture logs;
    s->init(context, c.lib_name);
    ASSERT_EQ(context->inits, 1);
    const std::string path = *context->get<std::string>("x86sim_lib_path");
    const platform::os::FileHandle handle = *context->get<platform::os::FileHandle>("x86sim_lib_handle");
    if (c.expected == "<extracted>") {
      EXPECT_EQ(fs::path(path).parent_path(), tmp);
      EXPECT_EQ(fs::path(path).filename().string().rfind("x86", 0), 0u);
      EXPECT_NE(handle, platform::os::kInvalidFileHandle);
      // The mode and bytes were recorded inside init, since the file can no longer be read at this
      // point. 0600 gives access to the owner alone, so other users cannot change the library
      // between extraction and loading.
      EXPECT_EQ(context->lib_mode, 0600);
      EXPECT_EQ(context->lib_bytes, std::vector<char>(library.begin(), library.end()));
      EXPECT_TRUE(logs.has(kDebug, "X86SIM init_context: loaded libx86_sim.so from zav embed (7 bytes)"));
      EXPECT_FALSE(fs::exists(path));  // the handle was closed by the context
    } else {
      EXPECT_EQ(path, c.expected);
      // The key is passed even when no file was extracted. Its value then has all bits set, and
      // the context can tell from it that it owns no handle.
      EXPECT_EQ(static_cast<uintptr_t>(handle), UINTPTR_MAX);
    }
    EXPECT_EQ(*context->get<std::vector<int32_t>>("x86sim_ofm_arg_idxs"), std::vector<int32_t>{1});
    EXPECT_EQ(*context->get<std::vector<int32_t>>("x86sim_ifm_arg_idxs"), std::vector<int32_t>{0});
    EXPECT_TRUE(files_with_prefix(tmp, "x86").empty());
  }
}

TEST_F(X86simSetup, ArchiveLibrariesNeedTheOptIn) {
  const std::string text =
      "X86SIM init_context: a simulator library from the archive needs "
      "NIMORT_ALLOW_ARCHIVE_NATIVE_CODE=1";
  dir.write("libroot.so", library);
  // An empty value, "0" and "yes" must all refuse. The variable does not act as a mere "is set"
  // switch; the tests that succeed use exactly "1".
  for (const char* value : {"", "0", "yes"}) {
    ScopedEnv opt_in(kAllowArchiveNativeCodeVar, std::string(value));
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(std::string(value) + (form == 0 ? " embedded" : " lib name"));
      auto s = form == 0 ? slot({inline_data("sg/0/libx86_sim.so", library)}) : slot({});
      auto context = std::make_shared<RecordingContext>();
      EXPECT_EQ(s->init_error(context, form == 0 ? "" : "libroot.so"), text);
      EXPECT_EQ(context->inits, 0);
      // A refusal must leave no extracted file behind, whichever of the two forms named the
      // library.
      EXPECT_TRUE(files_with_prefix(tmp, "x86").empty());
    }
  }
  // Paths the host configured need none.
  auto s = slot({inline_data("sg/0/libx86_sim.so", library)});
  // The archive still holds an embedded library and a lib name is passed as well, with the opt-in
  // unset. Since the configured path wins, neither archive source is used and no refusal is
  // raised.
  s->config.x86sim_lib_path = "/host/libsim.so";
  auto context = std::make_shared<RecordingContext>();
  s->init(context, "libroot.so");
  EXPECT_EQ(*context->get<std::string>("x86sim_lib_path"), "/host/libsim.so");
}

TEST_F(X86simSetup, ExtractedFileGoesWhenInitFailsBeforeTheContext) {
  ScopedEnv opt_in(kAllowArchiveNativeCodeVar, "1");
  // The shape without outputs makes init_context throw while the opt-in permits extraction. No
  // context has taken over the file handle by then, so init_context has to clean up by itself.
  auto s = slot({inline_data("sg/0/libx86_sim.so", library)}, SubgraphShape().with_outputs({}));
  auto context = std::make_shared<RecordingContext>();
  EXPECT_EQ(s->init_error(context, ""),
            "X86SIM init_context: failed to resolve the subgraph's declared output kernel_arg_idx");
  EXPECT_EQ(context->inits, 0);
  EXPECT_TRUE(files_with_prefix(tmp, "x86").empty());
}

TEST_F(X86simSetup, WeightsSources) {
  // The library's folder is a/b/c. Going up from it gives a/b, then a, then the temporary folder,
  // where "wts32.bin" lies: three steps. The expected path has no ".." parts, so the result must
  // be normalized before it is passed on.
  const fs::path deep = dir.path / "a" / "b" / "c";
  fs::create_directories(deep);
  dir.write("wts32.bin", Bytes{1});
  const Bytes weights = {5, 6, 7, 8};
  struct Case {
    const char* what;
    std::string lib_path;
    std::string configured_wts;
    bool beside;
    std::vector<DataDesc> data;
    std::string expected_path;  // empty: none
    bool inline_weights;
  };
  // The order of preference is the configured path, a file beside the library, the file three
  // levels up, and then the archive's "const" record. The configured "/w/any.bin" does not exist
  // and is still used. The "/nowhere" rows keep the disk search empty so that the archive record,
  // or nothing at all, is the result.
  const std::vector<Case> cases = {
      {"three levels up, without dot-dot",
       (deep / "lib.so").string(),
       "",
       false,
       {},
       (dir.path / "wts32.bin").string(),
       false},
      {"beside the library wins", (deep / "lib.so").string(), "", true, {}, (deep / "wts32.bin").string(), false},
      {"configured wins", (deep / "lib.so").string(), "/w/any.bin", true, {}, "/w/any.bin", false},
      {"inline const", "/nowhere/lib.so", "", false, {inline_data("sg/0/const", weights)}, "", true},
      {"none", "/nowhere/lib.so", "", false, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the row before may have written. A file left beside the library would win over
    // the one three levels up.
    fs::remove(deep / "wts32.bin");
    if (c.beside) std::ofstream(deep / "wts32.bin") << "w";
    auto s = slot(c.data);
    s->config.x86sim_lib_path = c.lib_path;
    s->config.x86sim_wts_path = c.configured_wts;
    auto context = std::make_shared<RecordingContext>();
    LogCapture logs;
    s->init(context, "");
    const auto* path = context->get<std::string>("x86sim_wts_path");
    // An absent key and an empty path are treated alike here; the test does not fix which of the
    // two stands for "no weights file".
    EXPECT_EQ(path ? *path : "", c.expected_path);
    EXPECT_EQ(context->wts_bytes.has_value(), c.inline_weights);
    if (c.inline_weights) {
      // The compared bytes are the copy taken during init. The pointer itself must not be followed
      // now, as it need not be valid any more.
      EXPECT_EQ(*context->wts_bytes, weights);
      EXPECT_TRUE(logs.has(kDebug, "X86SIM init_context: loaded wts32 from zav embed (4 bytes)"));
    }
  }
}

TEST_F(X86simSetup, KernelArgumentFailures) {
  struct Case {
    SubgraphShape shape;
    bool with_view;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, false, "X86SIM init_context: missing subgraph view, cannot resolve kernel-arg roles"},
      {SubgraphShape().with_outputs(std::vector<PortDesc>{port(1), port(2)}), true,
       "query_subgraph_ofm_arg: multi-output subgraphs are not yet supported"},
      {SubgraphShape().with_inputs({}), true,
       "X86SIM init_context: failed to resolve the subgraph's declared input kernel_arg_idxs"},
  };
  for (const Case& c : cases) {
    auto s = slot({}, c.shape);
    auto context = std::make_shared<RecordingContext>();
    EXPECT_EQ(s->init_error(context, "", c.with_view), c.message);
  }
}

// ---------------------------------------------------------------- TVG

class TvgSetup : public ::testing::Test {
 protected:
  TempDir dir;
  // root_dir is a subfolder and not the temporary folder itself, so "../sg" can name a real folder
  // outside it that still belongs to the test.
  fs::path root = dir.path / "model";
  fs::path env_root = dir.path / "venv";
  // Both variables are cleared because the tests may themselves run inside an active Python
  // environment, which would otherwise be found first.
  ScopedEnv venv{"VIRTUAL_ENV", std::nullopt};
  ScopedEnv conda{"CONDA_PREFIX", std::nullopt};

  void SetUp() override {
    fs::create_directories(root / "sg" / "0");
    std::ofstream(root / "sg" / "0" / "par.subgraph.dse.mlir") << "module {}";
    fs::create_directories(env_root);
  }
  // Opening the stream truncates the file, so each call replaces the former content and a loop can
  // run one text after another.
  void partition(const std::string& text) { std::ofstream(root / "sg" / "partition-info.json") << text; }
  // The folder is resolved first and the file name appended, the same form that the messages show.
  // The file need not exist.
  std::string partition_path() const { return (canon(root / "sg") + "/partition-info.json"); }

  std::unique_ptr<Slot> slot(SubgraphShape shape = {}) {
    auto s = std::make_unique<Slot>(shape, std::vector<DataDesc>{}, BackendKind::TVG);
    s->config.root_dir = root.string();
    return s;
  }
};

TEST_F(TvgSetup, FullConfiguration) {
  ScopedEnv env("VIRTUAL_ENV", env_root.string());
  partition(R"({"dp_size": 4})");
  auto s = slot(SubgraphShape()
                    .with_inputs(std::vector<PortDesc>{port(2), port(0)})
                    .with_outputs(std::vector<PortDesc>{port(1)}));
  auto context = std::make_shared<RecordingContext>();
  LogCapture logs;
  s->init(context, "");
  const std::string folder = canon(root / "sg") + "/0";
  EXPECT_EQ(*context->get<std::string>("tvg_ir_path"), folder + "/par.subgraph.dse.mlir");
  // The option ends in "batch_" without a number: it is a prefix, and the device batch size is
  // passed separately.
  EXPECT_EQ(*context->get<std::string>("tvg_output_dir"), folder + "/tvg_output.dir.mlir.batch_");
  // The environment folder is empty, without site-packages, so the root of the environment is
  // passed as it is.
  EXPECT_EQ(*context->get<std::string>("tvg_python_path"), env_root.string());
  EXPECT_EQ(*context->get<std::string>("tvg_python_options"), "{}");
  EXPECT_EQ(*context->get<size_t>("tvg_device_batch_size"), 4u);
  EXPECT_EQ(*context->get<std::vector<int32_t>>("tvg_ifm_arg_idxs"), (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(*context->get<std::vector<int32_t>>("tvg_ofm_arg_idxs"), std::vector<int32_t>{1});
  // One format per port: two inputs give two entries and one output gives one. The lists must stay
  // as long as the argument index lists, as entry i of both describes the same tensor.
  EXPECT_EQ(*context->get<std::vector<std::string>>("tvg_input_hw_formats"),
            (std::vector<std::string>{"NCHW", "NCHW"}));
  EXPECT_EQ(*context->get<std::vector<std::string>>("tvg_input_cpu_formats"),
            (std::vector<std::string>{"NCHW", "NCHW"}));
  EXPECT_EQ(*context->get<std::vector<std::string>>("tvg_output_hw_formats"), std::vector<std::string>{"NCHW"});
  EXPECT_EQ(*context->get<std::vector<std::string>>("tvg_output_cpu_formats"), std::vector<std::string>{"NCHW"});
  // Eleven "tvg_" keys plus "kernel_name". Together with the type check in the recording context,
  // the count would reveal an option added without being tested here.
  EXPECT_EQ(context->keys().size(), 12u);
  EXPECT_TRUE(logs.has(kDebug, "TVG init_context: ifm_count=2 ofm_count=1"));

  s->config.tvg_python_options = R"({"seed": 1})";
  // The second init replaces the recorded options, so the configured text is what is read now; the
  // earlier "{}" stands in when nothing is configured.
  s->init(context, "");
  EXPECT_EQ(*context->get<std::string>("tvg_python_options"), R"({"seed": 1})");
}

TEST_F(TvgSetup, MissingPiecesAndEscapes) {
  ScopedEnv env("VIRTUAL_ENV", env_root.string());
  auto context = std::make_shared<RecordingContext>();
  EXPECT_EQ(slot()->init_error(context, "", false), "TVG init_context: missing subgraph view, cannot resolve IR path");
  // From here on the fixture's IR file is missing. The following slot is otherwise complete, so
  // the message can come from the file check alone.
  fs::remove(root / "sg" / "0" / "par.subgraph.dse.mlir");
  EXPECT_EQ(slot()->init_error(context, ""), "TVG init_context: IR file not found at " + canon(root / "sg") +
                                                 "/0/par.subgraph.dse.mlir. Ensure the subgraph has been compiled "
                                                 "with TVG support.");
  // The folder is created so that the refusal cannot be explained by a missing directory: the
  // subgraph name itself must not lead out of root_dir.
  fs::create_directories(dir.path / "sg");  // what "../sg" names beside root_dir
  EXPECT_EQ(slot(SubgraphShape().with_name("../sg"))->init_error(context, ""),
            "archive file '../sg' resolves outside root_dir '" + root.string() + "'");
  EXPECT_EQ(context->inits, 0);
}

TEST_F(TvgSetup, PythonEnvironment) {
  EXPECT_EQ(thrown_message([] { resolve_tvg_python_path(); }),
            "TVG init_context: Python environment required. Activate a Python virtual environment (venv) or Conda "
            "environment before running.");
  const fs::path conda_root = dir.path / "conda";
  {
    // The nested settings build up step by step. With CONDA_PREFIX alone the Conda folder is used;
    // VIRTUAL_ENV then takes precedence; an empty VIRTUAL_ENV counts as unset and gives way to
    // Conda again. The Conda folder is not created, so the returned path is not checked for
    // existence.
    ScopedEnv c("CONDA_PREFIX", conda_root.string());
    EXPECT_EQ(resolve_tvg_python_path(), conda_root.string());
    ScopedEnv v("VIRTUAL_ENV", env_root.string());
    EXPECT_EQ(resolve_tvg_python_path(), env_root.string());
    ScopedEnv empty("VIRTUAL_ENV", "");
    EXPECT_EQ(resolve_tvg_python_path(), conda_root.string());
  }
  ScopedEnv v("VIRTUAL_ENV", env_root.string());
  // Entries that do not count: a file, "python2.7", "python3." without site-packages.
  fs::create_directories(env_root / "lib" / "python2.7" / "site-packages");
  fs::create_directories(env_root / "lib" / "python3.9");
  std::ofstream(env_root / "lib" / "python3.1x") << "file";
  LogCapture logs;
  EXPECT_EQ(resolve_tvg_python_path(), env_root.string());
  EXPECT_TRUE(logs.has(kDebug, "TVG init_context: site-packages not found, using env root: " + env_root.string() +
                                   " (gen_ifms_and_ofms module must be in sys.path)"));
  const fs::path site = env_root / "lib" / "python3.11" / "site-packages";
  fs::create_directories(site);
  // The folder for 3.11 is the only entry that is a "python3." directory with site-packages
  // inside, so it is chosen although the three unfit entries are still there.
  EXPECT_EQ(resolve_tvg_python_path(), site.string());
  EXPECT_TRUE(logs.has(kDebug, "TVG init_context: using site-packages path: " + site.string()));
}

TEST_F(TvgSetup, DeviceBatchSize) {
  const std::string path = partition_path();
  LogCapture logs;
  // No partition file has been written yet. That is not an error: the batch size falls back to 1
  // and a debug line says so.
  EXPECT_EQ(read_tvg_dp_size(path), 1);
  EXPECT_TRUE(
      logs.has(kDebug, "TVG init_context: partition-info.json not found at " + path + ", using default dp_size=1"));
  struct Case {
    std::string text;
    int64_t value;    // 0: fails
    std::string got;  // the failure's compact JSON
  };
  // The number 18446744073709551615 is 2^64 - 1 and does not fit int64_t, where a plain conversion
  // would turn it into -1, so the range must be checked first and the message must show the
  // original. 2.0 is refused although it is whole, because it is a floating-point value in JSON.
  // "[1, 2]" is reported as "[1,2]", which is the compact form.
  const std::vector<Case> cases = {
      {R"({"other": 3})", 1, ""},
      {R"({"dp_size": 2})", 2, ""},
      {R"({"dp_size": 18446744073709551615})", 0, "18446744073709551615"},
      {R"({"dp_size": 0})", 0, "0"},
      {R"({"dp_size": -1})", 0, "-1"},
      {R"({"dp_size": 2.0})", 0, "2.0"},
      {R"({"dp_size": "2"})", 0, "\"2\""},
      {R"({"dp_size": [1, 2]})", 0, "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    partition(c.text);
    if (c.value > 0) {
      EXPECT_EQ(read_tvg_dp_size(path), c.value);
    } else {
      EXPECT_EQ(thrown_message([&] { read_tvg_dp_size(path); }),
                "TVG init_context: dp_size in " + path + " must be a positive integer, got " + c.got);
    }
  }
  EXPECT_TRUE(logs.has(kDebug, "TVG init_context: no dp_size in " + path + ", using default dp_size=1"));
  EXPECT_TRUE(logs.has(kDebug, "TVG init_context: read dp_size=2 from " + path));
  // The last two texts are valid JSON but not objects, so no key can be looked up in them. They
  // get the same message as broken syntax, not the default of 1.
  for (const char* text : {"{not json", "[1, 2]", "3"}) {
    partition(text);
    EXPECT_EQ(thrown_message([&] { read_tvg_dp_size(path); }), "TVG init_context: failed to parse " + path) << text;
  }
}

TEST_F(TvgSetup, PortChecksInOrder) {
  // The environment must be present, or its absence could be reported in place of the port errors.
  ScopedEnv env("VIRTUAL_ENV", env_root.string());
  PortDesc no_span;
  struct Case {
    SubgraphShape shape;
    std::string message;
  };
  // A port's span is checked before its argument index is compared, since without a span there is
  // no index. In the row with argument 4 on both sides the output is blamed, because inputs are
  // visited first. Unless replaced, the output sits at argument 1 and causes no clash.
  const std::vector<Case> cases = {
      {SubgraphShape().with_inputs(std::vector<PortDesc>{port(0), no_span}),
       "TVG init_context: declared input 1 has no valid NpuBufferSpan"},
      {SubgraphShape().with_inputs(std::vector<PortDesc>{port(0)}).with_outputs(std::vector<PortDesc>{no_span}),
       "TVG init_context: declared output 0 has no valid NpuBufferSpan"},
      {SubgraphShape().with_inputs(std::vector<PortDesc>{port(0), port(0)}),
       "TVG init_context: input 1 shares kernel_arg_idx=0 with another input/output; TVG backend requires one buffer "
       "per tensor"},
      {SubgraphShape().with_inputs(std::vector<PortDesc>{port(4)}).with_outputs(std::vector<PortDesc>{port(4)}),
       "TVG init_context: output 0 shares kernel_arg_idx=4 with another input/output; TVG backend requires one "
       "buffer per tensor"},
      {SubgraphShape().with_inputs(std::vector<PortDesc>{port(0), port(3, 4096)}),
       "TVG init_context: input 1 is at offset 4096 in kernel_arg_idx=3; TVG backend does not support coalesced "
       "buffers"},
      {SubgraphShape().with_outputs({}),
       "TVG init_context: failed to resolve the subgraph's declared output kernel_arg_idxs"},
      {SubgraphShape().with_inputs({}),
       "TVG init_context: failed to resolve the subgraph's declared input kernel_arg_idxs"},
  };
  for (const Case& c : cases) {
    auto context = std::make_shared<RecordingContext>();
    EXPECT_EQ(slot(c.shape)->init_error(context, ""), c.message);
  }
  // The port checks come after the partition file and before the argument queries.
  partition("[]");
  EXPECT_EQ(slot(SubgraphShape().with_inputs(std::vector<PortDesc>{port(0), port(0)}))
                ->init_error(std::make_shared<RecordingContext>(), ""),
            "TVG init_context: failed to parse " + partition_path());
  fs::remove(root / "sg" / "partition-info.json");
  EXPECT_EQ(slot(SubgraphShape().with_inputs(std::vector<PortDesc>{port(0, 8)}).with_outputs({}))
                ->init_error(std::make_shared<RecordingContext>(), ""),
            "TVG init_context: input 0 is at offset 8 in kernel_arg_idx=0; TVG backend does not support coalesced "
            "buffers");
}

// ---------------------------------------------------------------- data by tag

TEST(SubgraphData, LoadDataByTag) {
  TempDir root;
  const Bytes content = {10, 20, 30, 40};
  root.write("blob.bin", content);
  root.write("blob.z", zav::testing::zlib_compress(content));
  TempDir other;
  // The file exists and is readable, and its stored name is an absolute path. The refusal must
  // therefore come from its place outside root_dir.
  const std::string outside = other.write("blob.bin", content).string();
  // Carries inline data and a file name together. "never.bin" does not exist, so the load succeeds
  // only if inline data is preferred.
  DataDesc both = inline_data("both", content);
  both.filename = "never.bin";
  Slot slot({},
            {both, file_data("neither", ""), file_data("file", "sub/blob.bin"), file_data("zfile", "blob.z", "zlib"),
             file_data("gone", "gone.bin"), file_data("outside", outside), zlib_data("zinline", content)});
  slot.config.root_dir = root.path.string();
  LogCapture logs;
  // The last argument is just a label that ends up in messages and traces; it does not affect the
  // search.
  const auto load = [&](const std::string& tag) { return load_data_by_tag(slot.setup(), tag, "kupabin"); };

  EXPECT_EQ(load("both"), content);
  EXPECT_EQ(load("zinline"), content);
  EXPECT_EQ(load("zfile"), content);
  // The size in this line is that of the file as stored, still compressed, and not the four bytes
  // that the caller receives.
  EXPECT_TRUE(logs.has(kTrace, "[DATA LOAD] file path, kupabin: zfile, path: " + canon(root.path / "blob.z") +
                                   ", size: " + std::to_string(zav::testing::zlib_compress(content).size())));
  // "sub/blob.bin" is found on disk by its bare name under root_dir.
  EXPECT_EQ(load("file"), content);
  EXPECT_EQ(thrown_message([&] { load("missing"); }), "SubGraphRunner - kupabin 'missing' is not present in the ZAV");
  EXPECT_EQ(thrown_message([&] { load("neither"); }),
            "SubGraphRunner - kupabin 'neither' has neither inline data nor a file reference");
  EXPECT_EQ(thrown_message([&] { load("gone"); }),
            "SubGraphRunner - kupabin 'gone' file not found: " + canon(root.path / "gone.bin"));
  EXPECT_EQ(thrown_message([&] { load("outside"); }),
            "archive file '" + outside + "' resolves outside root_dir '" + root.path.string() + "'");

  // Host I/O: the stored path first, then the bare name; an empty reader ends the search
  // and the file comes from disk.
  FakeMetaIO io(FakeMetaIO::Mode::NoMapping);
  // The content differs from the file on disk, so the returned bytes show which source was used.
  // Only the bare name is known to the host, so the request for "sub/blob.bin" has to miss before
  // "blob.bin" hits.
  io.add("blob.bin", {7, 7});
  slot.io = &io;
  EXPECT_EQ(load("both"), content);
  // Inline data must be served without asking the host for anything.
  EXPECT_TRUE(io.requested.empty());
  EXPECT_EQ(load("file"), (Bytes{7, 7}));
  EXPECT_EQ(io.requested, (std::vector<std::string>{"sub/blob.bin", "blob.bin"}));
  EXPECT_TRUE(logs.has(kTrace, "[DATA LOAD] io_api, kupabin: file, file: blob.bin, size: 2"));
  // Here the host knows both names but its reader delivers nothing. The single recorded request
  // shows that an empty reader is not the same as a miss: the bare name is not tried at the host,
  // and the disk copy is used.
  FakeMetaIO empty(FakeMetaIO::Mode::EmptyReader);
  empty.add("sub/blob.bin", {1});
  empty.add("blob.bin", {1});
  slot.io = &empty;
  EXPECT_EQ(load("file"), content);
  EXPECT_EQ(empty.requested, std::vector<std::string>{"sub/blob.bin"});
}

// ---------------------------------------------------------------- layout queries

TEST(SubgraphLayout, PortQueries) {
  PortDesc no_span;
  {
    Slot slot(SubgraphShape().with_inputs(std::vector<PortDesc>{port(3), port(1)}).with_outputs({}), {});
    // Both outputs start with stale values, 7 and {9}, to show that a query without a result
    // resets them to -1 and an empty list. A caller that overlooks the false return does not go on
    // with an old index.
    int32_t ofm = 7;
    std::vector<int32_t> args = {9};
    EXPECT_FALSE(query_subgraph_ofm_arg(*slot.subgraph, ofm));
    EXPECT_EQ(ofm, -1);
    EXPECT_FALSE(query_subgraph_ofm_args(*slot.subgraph, args));
    EXPECT_TRUE(args.empty());
    EXPECT_TRUE(query_subgraph_ifm_args(*slot.subgraph, args));
    EXPECT_EQ(args, (std::vector<int32_t>{3, 1}));
  }
  {
    Slot slot(SubgraphShape()
                  .with_inputs(std::vector<PortDesc>{port(2), port(2)})
                  .with_outputs(std::vector<PortDesc>{port(5), port(6)}),
              {});
    // With two outputs the single-value query throws rather than picking one, while the list query
    // returns both. The same list is then reused for the inputs: {5, 6} becomes {2, 2}, so results
    // replace the old content and repeated indexes are kept, one per input.
    int32_t ofm = 0;
    std::vector<int32_t> args;
    EXPECT_EQ(thrown_message([&] { query_subgraph_ofm_arg(*slot.subgraph, ofm); }),
              "query_subgraph_ofm_arg: multi-output subgraphs are not yet supported");
    EXPECT_TRUE(query_subgraph_ofm_args(*slot.subgraph, args));
    EXPECT_EQ(args, (std::vector<int32_t>{5, 6}));
    LogCapture logs;
    EXPECT_TRUE(query_subgraph_ifm_args(*slot.subgraph, args));
    EXPECT_EQ(args, (std::vector<int32_t>{2, 2}));
    EXPECT_TRUE(logs.has(kTrace, "query_subgraph_ifm_args: input 1 -> kernel_arg_idx=2"));
  }
  {
    Slot slot(SubgraphShape()
                  .with_inputs(std::vector<PortDesc>{port(0), no_span})
                  .with_outputs(std::vector<PortDesc>{port(1), no_span}),
              {});
    int32_t ofm = 0;
    std::vector<int32_t> args;
    // There are two outputs here as well, but the error is about the missing span, so spans are
    // checked before the number of outputs. The valid first port does not make the query succeed
    // in part.
    EXPECT_EQ(thrown_message([&] { query_subgraph_ofm_arg(*slot.subgraph, ofm); }),
              "query_subgraph_ofm_arg: declared output 1 has no valid NpuBufferSpan -- cannot resolve its "
              "kernel_arg_idx");
    EXPECT_EQ(thrown_message([&] { query_subgraph_ofm_args(*slot.subgraph, args); }),
              "query_subgraph_ofm_args: declared output 1 has no valid NpuBufferSpan -- cannot resolve its "
              "kernel_arg_idx");
    EXPECT_EQ(thrown_message([&] { query_subgraph_ifm_args(*slot.subgraph, args); }),
              "query_subgraph_ifm_args: declared input 1 has no valid NpuBufferSpan -- cannot resolve its "
              "kernel_arg_idx");
  }
}

TEST(SubgraphLayout, WeightsPathAndBufferLookup) {
  // A configured path is returned even without a library path to search from. When nothing is
  // found the result is an empty string, not an exception.
  EXPECT_EQ(resolve_x86sim_weights_path("", "/w.bin"), "/w.bin");
  EXPECT_EQ(resolve_x86sim_weights_path("", ""), "");
  EXPECT_EQ(resolve_x86sim_weights_path("/nowhere/lib.so", ""), "");

  auto first = std::make_shared<nimort::testing::HostBuffer>(4);
  first->set_info(nimort::testing::record_at(3));
  auto second = std::make_shared<nimort::testing::HostBuffer>(4);
  second->set_info(nimort::testing::record_at(3));
  // Null entries must be skipped, not followed. Two buffers claim argument 3, and the earlier one
  // in the list wins.
  std::vector<std::shared_ptr<IBuffer>> buffers = {nullptr, first, second};
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(buffers, 3), first);
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(buffers, 4), nullptr);
  buffers = {nullptr, nullptr};
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(buffers, 3), nullptr);
}

// ---------------------------------------------------------------- transaction flow

class TxnFlow : public ::testing::Test {
 protected:
  void SetUp() override { dorv::testing::reset(); }
  // googletest runs TearDown after the test body has returned, so contexts and backends held in
  // local variables are gone before the device state is cleared.
  void TearDown() override { dorv::testing::reset(); }
};

TEST_F(TxnFlow, KupabinContextIsRegisteredFirst) {
  const std::vector<char> image = dorv::format::write_kupabin({{}, {{"k", 3}}, {}});
  Slot slot(SubgraphShape().with_lib_name("kb").with_attributes(
                std::vector<zav::testing::AttributeDesc>{{"vorp.flow", "txn"}}),
            {inline_data("kb", Bytes(image.begin(), image.end()))});
  slot.config.context_id = 0x4242;
  {
    // The block releases the context before the two error checks that follow, which call
    // acquire_context again on the same slot.
    std::shared_ptr<IContext> context = acquire_context(slot.setup(), "kb", true);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->hw_context(), nullptr);
    std::vector<std::string> order;
    for (const auto& call : dorv::testing::calls()) {
      const std::string what = call.type + "." + call.method;
      // Other device calls are left out, so the test fixes just the order of these two. The
      // hardware context is created from a registered kupabin, so creating it first would leave it
      // without the kernel "k". The comparison also demands that each happens exactly once.
      if (what == "device.register_kupabin" || what == "hw_context.create") order.push_back(what);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"device.register_kupabin", "hw_context.create"}));
    EXPECT_EQ(dorv::testing::kernel_names(*context->hw_context()), std::vector<std::string>{"k"});
  }
  EXPECT_EQ(thrown_message([&] { acquire_context(slot.setup(), "", true); }),
            "SubGraphRunner - vorp.flow=txn subgraph has no lib name naming its kupabin");
  EXPECT_EQ(thrown_message([&] { acquire_context(slot.setup(), "absent", true); }),
            "SubGraphRunner - kupabin 'absent' is not present in the ZAV");
}

TEST_F(TxnFlow, MakeBackendLoadsThePatchBlobAndRefusesElfWithoutTag) {
  // One context serves all the transaction cases, because the outcome depends on the attributes
  // and data records of each slot.
  auto context = std::make_shared<DORVContext>("kb", QosMap{}, nullptr);
  // A "VPAT" blob of version 1 with one record: offset 0, addend 0, argument 3, width 6.
  const Bytes blob = {'V', 'P', 'A', 'T', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 6, 0};
  {
    Slot slot(SubgraphShape().with_attributes(
                  std::vector<zav::testing::AttributeDesc>{{"vorp.flow", "txn"}, {"vorp.ctrl_patch_tag", "patch"}}),
              {inline_data("patch", blob)});
    LogCapture logs;
    std::shared_ptr<Backend> backend = make_backend(slot.setup(), *slot.subgraph, context, true);
    auto* txn = dynamic_cast<VorpTxnBackend*>(backend.get());
    ASSERT_NE(txn, nullptr);
    // The patch list is keyed by kernel argument, so the single record is found under 3. Reaching
    // it through the backend shows that the blob was parsed and handed over, and not merely
    // loaded.
    EXPECT_EQ(txn->patches().patch_count, 1u);
    EXPECT_EQ(txn->patches().patches.count(3), 1u);
    EXPECT_TRUE(logs.has(kInfo, "SubGraphRunner using VorpTxnBackend for k"));
  }
  {
    // Two things are wrong here: the patch blob is absent and "vorp.elf_tag" is not set. The patch
    // error is the one expected, so the blob is loaded before the ELF settings are examined.
    Slot slot(SubgraphShape().with_attributes(std::vector<zav::testing::AttributeDesc>{
                  {"vorp.flow", "txn"}, {"vorp.use_elf", "1"}, {"vorp.ctrl_patch_tag", "absent"}}),
              {});
    EXPECT_EQ(thrown_message([&] { make_backend(slot.setup(), *slot.subgraph, context, true); }),
              "SubGraphRunner - control-packet patch blob 'absent' is not present in the ZAV");
  }
  {
    Slot slot(SubgraphShape().with_attributes(
                  std::vector<zav::testing::AttributeDesc>{{"vorp.flow", "txn"}, {"vorp.use_elf", "1"}}),
              {});
    LogCapture logs;
    EXPECT_EQ(thrown_message([&] { make_backend(slot.setup(), *slot.subgraph, context, true); }),
              "SubGraphRunner - vorp.use_elf set but vorp.elf_tag missing");
    // The refusal has to come before the backend is initialized; a silent switch to running
    // without the ELF would leave this line in the log.
    EXPECT_FALSE(logs.contains("VorpTxnBackend initialized"));
  }
  {
    const Bytes elf = control_elf("k");
    // The ELF is stored compressed, so the tag lookup has to decode it before the backend gets it,
    // just as it does for a kupabin.
    Slot slot(SubgraphShape().with_attributes(std::vector<zav::testing::AttributeDesc>{
                  {"vorp.flow", "txn"}, {"vorp.use_elf", "1"}, {"vorp.elf_tag", "code"}}),
              {zlib_data("code", elf)});
    std::shared_ptr<Backend> backend = make_backend(slot.setup(), *slot.subgraph, context, true);
    EXPECT_NE(dynamic_cast<VorpTxnBackend*>(backend.get()), nullptr);
  }
  // Without the transaction flow the configured kind's backend is made.
  Slot cpu({}, {}, BackendKind::CPU);
  // The last argument of make_backend selects the transaction flow. With false, the kind comes
  // from the slot's config and the context must be of that same kind, which is why a CPU context
  // is requested here instead of the shared one.
  std::shared_ptr<Backend> backend =
      make_backend(cpu.setup(), *cpu.subgraph, getContextForBackend(BackendKind::CPU, "", 77, {}, 0), false);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->kind(), BackendKind::CPU);
}

}  // namespace
