#include "platform/os/dynlib.h"

#include <dlfcn.h>

#include <cctype>
#include <string_view>

namespace platform::os {

namespace {
thread_local std::string t_last_error;

void remember_error() {
  const char* text = dlerror();
  t_last_error = text ? text : "";
}
}  // namespace

DynLib DynLib::open(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    remember_error();
    return DynLib();
  }
  t_last_error.clear();
  return DynLib(handle);
}

DynLib DynLib::open_loaded(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (!handle) {
    remember_error();
    if (t_last_error.empty()) t_last_error = name + ": not loaded";
    return DynLib();
  }
  t_last_error.clear();
  return DynLib(handle);
}

void* DynLib::symbol(const std::string& name) const {
  if (!handle_) {
    t_last_error = "library not loaded";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  if (!address) {
    remember_error();
    if (t_last_error.empty()) t_last_error = "symbol " + name + " is null";
  } else {
    t_last_error.clear();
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

}  // namespace platform::os
