#pragma once

// How a runner slot ties itself to an execution backend: the context it runs on, the
// options that set the context up (the kernel's control-code ELF, the simulator paths and
// kernel-argument roles, the test-vector settings), the backend over the context, and the
// whole bytes of data entries the archive names by tag.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/interfaces.h"
#include "nimort/runtime_config.h"
#include "platform/os/temp_file.h"
#include "utils/meta_io.h"
#include "zav/views.h"

namespace nimort {

// Kernel ELF bytes copied, decoded or read while a context is set up, by lib name.
using KernelElfStore = std::unordered_map<std::string, std::vector<uint8_t>>;
// Host readers whose mappings a context set-up points into, by lib name.
using HostReaderStore = std::unordered_map<std::string, std::unique_ptr<MetaIOReader>>;

// What a slot supplies: its configuration, archive view, optional host I/O and the two
// stores, which live only through the context's init (the slot clears them after it).
struct SlotSetup {
  const NIMORuntimeConfig& config;
  const zav::IZAVView& view;
  MetaIOAPI* io = nullptr;
  KernelElfStore& kernel_elfs;
  HostReaderStore& host_readers;
};

// A simulator library taken out of the archive into a temp file: the file lives while
// the handle is open, and goes when the record closes a handle it still holds.
class ExtractedLibraryFile {
 public:
  ExtractedLibraryFile() = default;
  ExtractedLibraryFile(std::string path, platform::os::FileHandle handle);
  ~ExtractedLibraryFile();
  ExtractedLibraryFile(ExtractedLibraryFile&& other) noexcept;
  ExtractedLibraryFile& operator=(ExtractedLibraryFile&& other) noexcept;
  ExtractedLibraryFile(const ExtractedLibraryFile&) = delete;
  ExtractedLibraryFile& operator=(const ExtractedLibraryFile&) = delete;

  const std::string& path() const { return path_; }
  platform::os::FileHandle handle() const { return handle_; }
  // Gives the handle away (the invalid handle when none is held).
  platform::os::FileHandle release();

 private:
  std::string path_;
  platform::os::FileHandle handle_ = platform::os::kInvalidFileHandle;
};

// The whole content of the data entry `tag`: inline bytes, else its file through the host
// I/O (the stored path, then the bare name), else from disk inside root_dir; decoded.
std::vector<uint8_t> load_data_by_tag(const SlotSetup& slot, const std::string& tag, const std::string& what);

// The context of the configured kind from the context manager, or for a transaction-flow
// subgraph the context registered from its kupabin. Null when the manager has none.
std::shared_ptr<IContext> acquire_context(const SlotSetup& slot, const std::string& lib_name, bool is_txn);

// Builds the context's options for the configured kind and initialises it, unless the
// context already holds the kernel's ELF.
void init_context(const SlotSetup& slot, const std::shared_ptr<IContext>& context, const std::string& kernel_name,
                  const std::string& lib_name, const zav::ISubgraphView* subgraph);

// True when the context holds an ELF with the checksum and now serves the kernel name too.
bool try_register_kernel_via_elf_cache(IContext& context, const std::string& kernel_name, const std::string& lib_name,
                                       const std::vector<uint8_t>& checksum);

// Writes the bytes to a new private temp file ("x86" prefix) held by a delete-on-close
// handle.
ExtractedLibraryFile extract_x86sim_library(const uint8_t* data, uint64_t size);

// The backend of the slot: the transaction-flow backend with its patch blob and ELF, or
// the configured kind's backend.
std::shared_ptr<Backend> make_backend(const SlotSetup& slot, const zav::ISubgraphView& subgraph,
                                      std::shared_ptr<IContext> context, bool is_txn);

}  // namespace nimort
