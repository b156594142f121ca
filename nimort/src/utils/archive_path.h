#pragma once

#include <filesystem>
#include <string>

namespace nimort {

// The absolute form of a path with symbolic links resolved as far as the path exists,
// normalised, without a trailing separator.
std::filesystem::path canonical_form(const std::filesystem::path& path);

// True when `path`, in canonical form, lies inside the canonical root directory (the
// working directory when `root_dir` is empty).
bool lies_under_root(const std::string& path, const std::string& root_dir);

// Where to read a data or library file that an archive names: resolve_path_under_root of
// the stored path, confined to `root_dir` (the working directory when empty). Absolute
// paths, ".." and links that lead elsewhere fail with "archive file '<path>' resolves
// outside root_dir '<root>'". The result is the canonical path that was checked. Host
// I/O callbacks are given the stored path instead.
std::string resolve_archive_file(const std::string& path, const std::string& root_dir);

}  // namespace nimort
