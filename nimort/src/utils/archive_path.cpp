/*
 * Resolves archive paths and tests whether they lie within a root directory. File and root pass
 * through the same canonical form first, so the comparison sees resolved links and no leftover
 * "dir/.." detours.
 */
#include "utils/archive_path.h"

#include <system_error>

#include "utils/env.h"
#include "utils/errors.h"

namespace nimort {

namespace fs = std::filesystem;

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // Links are resolved in the part that exists; the rest is only normalized, so a missing file
  // still gets a form.
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec || canonical.empty()) canonical = absolute;
  canonical = canonical.lexically_normal();
  // "dir/" has an empty last element; drop it so that prefixes compare element-wise.
  if (!canonical.has_filename() && canonical != canonical.root_path()) canonical = canonical.parent_path();
  return canonical;
}

namespace {

fs::path root_of(const std::string& root_dir) {
  std::error_code ec;
  return canonical_form(root_dir.empty() ? fs::current_path(ec) : fs::path(root_dir));
}

bool inside(const fs::path& file, const fs::path& root) {
  const fs::path relative = file.lexically_relative(root);
  // For root /a/b, /a/bc gives "../bc" and is refused, which a plain string prefix would accept;
  // the root itself gives "." and passes.
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool lies_under_root(const std::string& path, const std::string& root_dir) {
  return inside(canonical_form(fs::path(path)), root_of(root_dir));
}

std::string resolve_archive_file(const std::string& path, const std::string& root_dir) {
  const fs::path root = root_of(root_dir);
  const fs::path file = canonical_form(fs::path(resolve_path_under_root(path, root_dir)));
  if (!inside(file, root)) {
    NIMORT_THROW("archive file '" + path + "' resolves outside root_dir '" +
                 (root_dir.empty() ? root.string() : root_dir) + "'");
  }
  return file.string();
}

}  // namespace nimort
