#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::os {

// A loaded shared library. The target platform's LoadLibrary/GetProcAddress/FreeLibrary
// map to dlopen/dlsym/dlclose here. Handles are plain values: copying one does not load
// the library again, and nothing is unloaded unless close() is called.
class DynLib {
 public:
  DynLib() = default;

  // Loads `name` as the loader's search rules resolve it (a name with a slash is a path).
  // Returns an empty handle on failure; last_error() then tells why.
  static DynLib open(const std::string& name);

  // The library `name` when the process has loaded it already; never loads it. The
  // handle holds a reference of its own: the library stays loaded until close().
  // Names match as the loader matches them (the file name it was loaded by, its
  // soname, its path, or its file name wherever it was loaded from); a name without a
  // version also finds a loaded versioned file of it ("libfoo.so" finds "libfoo.so.3").
  // Empty when it is not loaded.
  static DynLib open_loaded(const std::string& name);

  bool valid() const { return handle_ != nullptr; }
  void* native_handle() const { return handle_; }

  // Address of an exported symbol, or nullptr when it is missing (last_error() tells why).
  void* symbol(const std::string& name) const;

  template <typename Fn>
  Fn function(const std::string& name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  // Unloads the library; the handle becomes empty.
  void close();

 private:
  explicit DynLib(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The most bytes a loader failure's text keeps. A longer one keeps the reason whole and
// cuts the library or symbol name it gives, marked by "..." after the part kept; only a
// reason longer than the room is cut at the room's end. Cuts fall on character
// boundaries.
inline constexpr std::size_t kDynlibErrorRoom = 1023;

// Text of the last loader failure of the calling thread, or "" when there was none. The
// functions above keep it, and this gives it, at any point of the thread's life, its end
// included (a destructor of a thread_local or of a pthread key).
std::string last_dynlib_error();

// The platform's file name for a library base name: "foo" gives "libfoo.so". The file
// name of a library on the target platform, "foo.dll" (any case of ".dll"), gives
// "libfoo.so" too. Other names that already name a file (they contain a dot or a slash)
// are returned unchanged.
std::string library_file_name(const std::string& base_name);

// A number that changes whenever the process loads or unloads a module, so a caller can
// skip repeating a look-up whose answer depends only on which modules are loaded. Where
// the loader keeps no such count, every call returns a new number.
std::uint64_t loaded_modules_generation();

// Path of the loaded module (shared library or program) whose code or data holds
// `address`, as the loader knows it; "" when no module holds it.
std::string module_path_of(const void* address);

// Keeps the loaded library whose code or data holds `address` in memory until the process
// ends: unloading it later leaves it mapped, and its static destructors then run at process
// exit. For a library whose threads outlive any unload. False when no loaded library holds
// `address` or it cannot be pinned (the program itself is never unloaded anyway).
bool pin_module_of(const void* address);

}  // namespace platform::os
