#include "platform/os/dynlib.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <cctype>
#include <string_view>

#include "platform/os/fork.h"
#include "platform/os/utf8_cut.h"

namespace platform::os {

namespace {
// The C library does not reset its lock of the module list (the one dl_iterate_phdr holds
// while it walks) in a forked child: a child forked while another thread walked the list
// waits for ever at its first walk, or load. The walks of this layer take a short lock the
// forking thread holds across a fork, so no thread is in one at a fork. Nothing under it
// takes another lock; the callback runs only code of this layer.
constinit std::mutex g_walk_mutex;
[[maybe_unused]] const bool g_walk_held_across_fork = (hold_across_fork(g_walk_mutex, INT_MAX - 1), true);

// Trivially destructible on purpose: a host may load from a destructor run at its
// thread's end, after the thread's C++ thread_locals with destructors are gone.
thread_local char t_last_error[kDynlibErrorRoom + 1] = {};

// The thread's error becomes `before`, `name` and `after` one after the other. When that
// is more than the room, the name gives way, cut and marked, so that the reason around
// it stays whole; only a reason longer than the room is cut at the room's end. Cuts fall
// on character boundaries.
void set_error(std::string_view before, std::string_view name, std::string_view after) {
  constexpr std::string_view kCutMark = "...";
  size_t used = 0;
  bool whole = true;
  const auto put = [&](std::string_view part, size_t room) {
    if (!whole) return;
    const size_t take = utf8_cut_length(part, room - used);
    if (take > 0) std::memcpy(t_last_error + used, part.data(), take);
    used += take;
    whole = take == part.size();
  };
  const size_t rest = before.size() + after.size();
  if (rest + name.size() > kDynlibErrorRoom && rest + kCutMark.size() < kDynlibErrorRoom) {
    put(before, kDynlibErrorRoom);
    put(name, kDynlibErrorRoom - after.size() - kCutMark.size());
    whole = true;
    put(kCutMark, kDynlibErrorRoom);
  } else {
    put(before, kDynlibErrorRoom);
    put(name, kDynlibErrorRoom);
  }
  put(after, kDynlibErrorRoom);
  t_last_error[used] = '\0';
}

void clear_error() { t_last_error[0] = '\0'; }

bool has_error() { return t_last_error[0] != '\0'; }

// The loader's text names `subject` (the library it was asked for first, the symbol
// last): that name is what a text too long for the room cuts.
void remember_error(std::string_view subject) {
  const char* raw = dlerror();
  const std::string_view text = raw != nullptr ? raw : "";
  if (!subject.empty() && text.substr(0, subject.size()) == subject) {
    set_error({}, subject, text.substr(subject.size()));
  } else if (!subject.empty() && text.size() >= subject.size() &&
             text.substr(text.size() - subject.size()) == subject) {
    set_error(text.substr(0, text.size() - subject.size()), subject, {});
  } else {
    set_error(text, {}, {});
  }
}
}  // namespace

DynLib DynLib::open(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    remember_error(name);
    return DynLib();
  }
  clear_error();
  return DynLib(handle);
}

namespace {
// True when `file` is `name` followed by a version: "libfoo.so.3" or "libfoo.so.3.0.0"
// for "libfoo.so".
bool is_versioned_file_of(std::string_view file, std::string_view name) {
  if (file.size() <= name.size() + 1 || file.substr(0, name.size()) != name || file[name.size()] != '.') return false;
  bool digit_before = false;
  for (const char c : file.substr(name.size() + 1)) {
    if (c == '.') {
      if (!digit_before) return false;
      digit_before = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit_before = true;
    } else {
      return false;
    }
  }
  return digit_before;
}

// Path of a loaded module whose file name is `name` or a versioned file of it, or "".
std::string loaded_versioned_module(const std::string& name) {
  struct Search {
    std::string_view name;
    std::string path;
  } search{name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        const std::string_view path = info->dlpi_name;
        const size_t slash = path.rfind('/');
        const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (file != s->name && !is_versioned_file_of(file, s->name)) return 0;
        s->path = path;
        return 1;
      },
      &search);
  return search.path;
}
}  // namespace

DynLib DynLib::open_loaded(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  // Libraries carry versioned file names and sonames (libfoo.so.3): the unversioned name
  // is found by the loader only where a development link happens to be on its search
  // path, and a file name only where the file is.
  if (!handle && name.find('/') == std::string::npos) {
    const std::string path = loaded_versioned_module(name);
    if (!path.empty()) handle = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  }
  if (!handle) {
    remember_error(name);
    if (!has_error()) set_error({}, name, ": not loaded");
    return DynLib();
  }
  clear_error();
  return DynLib(handle);
}

void* DynLib::symbol(const std::string& name) const {
  if (!handle_) {
    set_error("library not loaded", {}, {});
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  if (!address) {
    remember_error(name);
    if (!has_error()) set_error("symbol ", name, " is null");
  } else {
    clear_error();
  }
  return address;
}

void DynLib::close() {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

std::string last_dynlib_error() { return t_last_error; }

std::string library_file_name(const std::string& base_name) {
  constexpr std::string_view kWindowsSuffix = ".dll";
  if (base_name.size() > kWindowsSuffix.size() && base_name.find('/') == std::string::npos &&
      base_name.find('\\') == std::string::npos) {
    const std::string_view suffix = std::string_view(base_name).substr(base_name.size() - kWindowsSuffix.size());
    bool windows_name = true;
    for (size_t i = 0; i < suffix.size(); ++i) {
      windows_name = windows_name && std::tolower(static_cast<unsigned char>(suffix[i])) == kWindowsSuffix[i];
    }
    if (windows_name) return "lib" + base_name.substr(0, base_name.size() - kWindowsSuffix.size()) + ".so";
  }
  if (base_name.find('/') != std::string::npos || base_name.find('.') != std::string::npos) {
    return base_name;
  }
  return "lib" + base_name + ".so";
}

std::string module_path_of(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

bool pin_module_of(const void* address) {
  const std::string path = module_path_of(address);
  if (path.empty()) return false;
  // A reference that is never dropped, and no unload even if one were.
  return dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

std::uint64_t loaded_modules_generation() {
  struct Counts {
    bool known = false;
    std::uint64_t adds = 0;
    std::uint64_t subs = 0;
  } counts;
  const std::lock_guard<std::mutex> walking(g_walk_mutex);
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) -> int {
        auto* out = static_cast<Counts*>(data);
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
          out->known = true;
          out->adds = info->dlpi_adds;
          out->subs = info->dlpi_subs;
        }
        return 1;  // every entry carries the same counts
      },
      &counts);
  // Loads and unloads only ever add to the counts, so their sum changes with either.
  if (counts.known) return counts.adds + counts.subs;
  static std::atomic<std::uint64_t> unknown{std::uint64_t{1} << 63};
  return unknown.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace platform::os
