/*
 * Turns a file, a mapping or a memory buffer into a root view. The load paths run the same steps:
 * obtain the bytes, check them with check_archive_buffer, keep bytes and root together in an
 * ArchiveStorage, and pass that to open_root for the version and variant checks. Failure has two
 * forms: null when the bytes cannot be read or verified, and LoaderException when a verified
 * archive is incompatible or inconsistent.
 */
#include "zav/loader.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "utils/buffer_limits.h"
#include "utils/logger.h"
#include "zav/fb_views.h"

namespace zav {

namespace fs = std::filesystem;

namespace internal {

namespace {
// The verifier cannot take buffers this large; say so, since the load gives no reason.
bool refuse_oversize(uint64_t size) {
  // A size equal to the limit is still accepted.
  if (size <= kMaxArchiveBytes) return false;
  NIMORT_LOG_ERROR("zav::check_archive_buffer", "{}",
                   "ZAV archive of " + std::to_string(size) + " bytes exceeds the verifier limit of " +
                       std::to_string(kMaxArchiveBytes) + " bytes; refused");
  return true;
}
}  // namespace

const fb::Main* check_archive_buffer(const uint8_t* data, uint64_t size) {
  // This test also keeps size - 1 below from wrapping around.
  if (data == nullptr || size < 12) return nullptr;
  if (refuse_oversize(size)) return nullptr;
  const uint32_t root_offset = flatbuffers::ReadScalar<uint32_t>(data);
  // The root must start inside the buffer: with size 12, offset 11 passes here and 12 does not.
  // Passing says nothing yet about the table, which the verifier checks next.
  if (root_offset == 0 || root_offset > 0x7FFFFFFFu || root_offset > size - 1) return nullptr;
  // The depth and table limits bound the work a deeply nested or heavily shared archive can cause;
  // exceeding either fails verification.
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = nimort::kMaxArchiveTables;
  options.check_alignment = true;
  options.check_nested_flatbuffers = true;
  flatbuffers::Verifier verifier(data, static_cast<size_t>(size), options);
  if (!fb::VerifyMainBuffer(verifier)) return nullptr;
  // Returns a pointer into data, not a copy, so the result lives only as long as the buffer.
  return fb::GetMain(data);
}

// Returns an empty string for a refused path.
std::string normalize_mapped_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return "";
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(fs::path(path), ec);
  // If the file system lookup fails, the path is cleaned as text only: "a/../b" becomes "b", but
  // "a/../../b" becomes "../b" and is refused below.
  if (ec || normal.empty()) normal = fs::path(path).lexically_normal();
  for (const fs::path& element : normal) {
    if (element == "..") return "";
  }
  return normal.string();
}

namespace {

// Version and super-subgraph checks of a verified archive; the view takes the storage.
std::unique_ptr<IZAVView> open_root(std::unique_ptr<ArchiveStorage> storage) {
  if (!storage || !storage->root) return nullptr;
  const fb::Main* main = storage->root;
  const uint32_t acv = main->acv();
  // Version 0 gets the extra legacy note in the message, version 1 does not; 2 and above pass.
  if (acv < 2) {
    throw LoaderException("Incompatible ZAV: artifact ACV " + std::to_string(acv) +
                          (acv == 0 ? " (legacy artifact without an ACV field)" : "") +
                          " is older than the minimum supported ACV 2 for this nimo_container build (current "
                          "ACV 2). Regenerate the artifact with a compatible nimo_container.");
  }
  if (main->super_subgraphs()) {
    for (const fb::SuperSubGraph* super : *main->super_subgraphs()) {
      if (!super->members()) continue;
      const std::string variant = detail::str(super->name());
      for (const uint32_t member : *super->members()) {
        // With three subgraphs, member 2 is valid and 3 throws. The test must precede Get, which
        // does no range check of its own in release builds.
        if (!main->subgraphs() || member >= main->subgraphs()->size()) {
          throw LoaderException("Corrupt ZAV: SuperSubGraph variant '" + variant + "' references subgraph index " +
                                std::to_string(member) + " which is out of range of Main.subgraphs.");
        }
        const fb::Subgraph* subgraph = main->subgraphs()->Get(member);
        // An empty variant name skips the first lookup, since it would match an info stored
        // without a name; only "Default" can then satisfy the member.
        const bool satisfied = subgraph->subgraph_infos() &&
                               ((!variant.empty() && detail::find_variant(subgraph, variant)) ||
                                detail::find_variant(subgraph, "Default"));
        if (!satisfied) {
          const std::string member_name = subgraph->name() ? subgraph->name()->str() : "<unnamed>";
          throw LoaderException("Incompatible ZAV: SuperSubGraph variant '" + variant + "' has member '" +
                                member_name + "' with no matching SubgraphInfo variant and no \"Default\".");
        }
      }
    }
  }
  return std::make_unique<FBZAVView>(std::move(storage));
}

}  // namespace

// Covers structure only. An archive can pass here and still make a load throw over its version or
// its variants.
bool FlatBuffersDeserializerBackend::verify(const uint8_t* data, uint64_t size) const {
  return check_archive_buffer(data, size) != nullptr;
}

std::unique_ptr<IZAVView> FlatBuffersDeserializerBackend::load(const std::string& path) const {
  // A folder or a device would "open" with no meaningful size.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return nullptr;
  // The file was opened at its end, so the position is its size. The limit is applied before the
  // memory is allocated.
  const std::streamoff end = in.tellg();
  if (end < 0 || refuse_oversize(static_cast<uint64_t>(end))) return nullptr;
  in.seekg(0, std::ios::beg);
  auto storage = std::make_unique<ArchiveStorage>();
  storage->bytes.resize(static_cast<size_t>(end));
  in.read(reinterpret_cast<char*>(storage->bytes.data()), static_cast<std::streamsize>(storage->bytes.size()));
  // A file that shrank after it was measured gives a short read, which sets the fail bit.
  if (in.fail() || in.bad()) return nullptr;
  storage->root = check_archive_buffer(storage->bytes.data(), storage->bytes.size());
  if (!storage->root) return nullptr;
  return open_root(std::move(storage));
}

std::unique_ptr<IZAVView> FlatBuffersDeserializerBackend::load_mapped(const std::string& path) const {
  const std::string normal = normalize_mapped_path(path);
  if (normal.empty()) return nullptr;
  MappedFile mapped(platform::os::FileMap::open_read_only(normal));
  if (!mapped.is_open()) return nullptr;
  const fb::Main* root = check_archive_buffer(mapped.view(), mapped.size());
  if (!root) return nullptr;
  auto storage = std::make_unique<ArchiveStorage>();
  // The root was computed before this move, so moving a MappedFile must keep the view at the same
  // address.
  storage->mapping = std::move(mapped);
  storage->root = root;
  return open_root(std::move(storage));
}

std::unique_ptr<IZAVView> FlatBuffersDeserializerBackend::load_buffer(const uint8_t* data, uint64_t size) const {
  if (data == nullptr || size == 0) return nullptr;
  const fb::Main* root = check_archive_buffer(data, size);
  if (!root) return nullptr;
  auto storage = std::make_unique<ArchiveStorage>();
  // The bytes are borrowed, not copied: the caller must keep them alive and unchanged while the
  // view or its children are in use, as they are verified only once.
  storage->borrowed_data = data;
  storage->borrowed_size = size;
  storage->root = root;
  return open_root(std::move(storage));
}

std::unique_ptr<IZAVView> FlatBuffersDeserializerBackend::load(std::vector<uint8_t> bytes) const {
  if (bytes.empty()) return nullptr;
  auto storage = std::make_unique<ArchiveStorage>();
  // Moved before the check, so that the root points into the vector the storage keeps.
  storage->bytes = std::move(bytes);
  storage->root = check_archive_buffer(storage->bytes.data(), storage->bytes.size());
  if (!storage->root) return nullptr;
  return open_root(std::move(storage));
}

}  // namespace internal

// The backend may be a local, because the view owns the storage and keeps no link to the backend.
std::unique_ptr<IZAVView> load_mapped(const std::string& path) {
  internal::FlatBuffersDeserializerBackend backend;
  return backend.load_mapped(path);
}

std::unique_ptr<IZAVView> load_from_memory(const uint8_t* data, uint64_t size) {
  internal::FlatBuffersDeserializerBackend backend;
  return backend.load_buffer(data, size);
}

}  // namespace zav
