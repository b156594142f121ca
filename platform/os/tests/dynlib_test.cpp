#include <gtest/gtest.h>

#include "platform/os/dynlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/thread_end_work.h"
#include "platform/os/utf8_cut.h"

namespace {

using platform::os::DynLib;

TEST(DynLib, OpensASystemLibraryAndFindsASymbol) {
  DynLib lib = DynLib::open("libz.so.1");
  ASSERT_TRUE(lib.valid()) << platform::os::last_dynlib_error();
  using VersionFn = const char* (*)();
  auto zlib_version = lib.function<VersionFn>("zlibVersion");
  ASSERT_NE(zlib_version, nullptr);
  EXPECT_NE(std::string(zlib_version()), "");
  EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
  EXPECT_NE(platform::os::last_dynlib_error(), "");
  lib.close();
  EXPECT_FALSE(lib.valid());
}

TEST(DynLib, MissingLibraryGivesEmptyHandleAndReason) {
  DynLib lib = DynLib::open("libdoes-not-exist-anywhere.so");
  EXPECT_FALSE(lib.valid());
  EXPECT_NE(platform::os::last_dynlib_error().find("libdoes-not-exist-anywhere.so"), std::string::npos);
  EXPECT_EQ(lib.symbol("x"), nullptr);
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The loader's own text for a failure, as dlerror gives it.
std::string loader_text_of_open(const std::string& name, int flags) {
  dlerror();
  if (void* handle = dlopen(name.c_str(), flags)) dlclose(handle);
  const char* text = dlerror();
  return text != nullptr ? text : "";
}

// A failure's text longer than the room keeps the loader's reason whole and cuts the
// name it gives, on a character boundary, marked by "...".
TEST(DynLib, ALongFailureTextKeepsTheReasonAndCutsTheName) {
  const size_t room = platform::os::kDynlibErrorRoom;
  struct Case {
    const char* what;
    std::string name;
    std::function<bool()> fail;  // true when it failed
    std::string full;            // the loader's whole text
    std::string before;          // what comes before the name in it
  };
  const std::string ascii(3000, 'x');
  const std::string accents = repeated("\xc3\xa9", 512);  // 1,024 bytes
  const std::string symbol = repeated("\xe2\x82\xac", 400);
  DynLib zlib = DynLib::open("libz.so.1");
  ASSERT_TRUE(zlib.valid()) << platform::os::last_dynlib_error();
  dlerror();
  dlsym(zlib.native_handle(), symbol.c_str());
  const std::string symbol_text = dlerror();
  ASSERT_GE(symbol_text.size(), symbol.size());
  const Case cases[] = {
      {"a long name not loaded", ascii, [&] { return !DynLib::open_loaded(ascii).valid(); },
       loader_text_of_open(ascii, RTLD_NOLOAD | RTLD_LAZY), ""},
      {"a name of 1,024 bytes of two-byte characters", accents, [&] { return !DynLib::open(accents).valid(); },
       loader_text_of_open(accents, RTLD_NOW | RTLD_LOCAL), ""},
      {"a long symbol name", symbol, [&] { return zlib.symbol(symbol) == nullptr; }, symbol_text,
       symbol_text.substr(0, symbol_text.size() - symbol.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.full.substr(c.before.size(), c.name.size()), c.name) << c.full;
    const std::string reason = c.full.substr(c.before.size() + c.name.size());
    ASSERT_TRUE(c.fail());
    const std::string kept = platform::os::last_dynlib_error();
    ASSERT_LE(kept.size(), room);
    ASSERT_GT(kept.size(), c.before.size() + reason.size() + 3);
    EXPECT_EQ(kept.substr(0, c.before.size()), c.before);
    EXPECT_EQ(kept.substr(kept.size() - reason.size() - 3), "..." + reason);
    // The name's first bytes, as many whole characters as the room has.
    const std::string name_kept = kept.substr(c.before.size(), kept.size() - c.before.size() - reason.size() - 3);
    EXPECT_EQ(name_kept, c.name.substr(0, name_kept.size()));
    EXPECT_EQ(name_kept.size(), platform::os::utf8_cut_length(c.name, room - c.before.size() - reason.size() - 3));
    EXPECT_GT(name_kept.size() + 3, room - c.before.size() - reason.size() - 3);
  }
  EXPECT_FALSE(DynLib::open("libdoes-not-exist-anywhere.so").valid());
  EXPECT_EQ(platform::os::last_dynlib_error(),
            loader_text_of_open("libdoes-not-exist-anywhere.so", RTLD_NOW | RTLD_LOCAL));
  zlib.close();
}

// Texts of the layer's own, made of several parts, come whole: a symbol the loader finds
// with a null address, and a library that exists and is not loaded.
TEST(DynLib, ATextOfSeveralPartsComesWhole) {
  const std::string path = BRELAN_OS_VERSIONED_LIBRARY;
  ASSERT_FALSE(DynLib::open_loaded(path).valid());
  EXPECT_EQ(platform::os::last_dynlib_error(), path + ": not loaded");
  DynLib lib = DynLib::open(path);
  ASSERT_TRUE(lib.valid()) << platform::os::last_dynlib_error();
  EXPECT_EQ(lib.symbol("brelan_os_versioned_null"), nullptr);
  EXPECT_EQ(platform::os::last_dynlib_error(), "symbol brelan_os_versioned_null is null");
  lib.close();
  EXPECT_EQ(DynLib().symbol("x"), nullptr);
  EXPECT_EQ(platform::os::last_dynlib_error(), "library not loaded");
}

using brelan_test::t_at_end;
const pthread_key_t g_work_key = brelan_test::make_work_key();

// Failures kept and read while the thread ends: from the destructor of a host
// thread_local made before the thread's first load (so destroyed after the layer's own
// thread_locals), and from a pthread key destructor, with a long text kept before.
TEST(DynLib, FailuresAtTheThreadsEndAreKeptAndRead) {
  struct Case {
    const char* name;
    bool key;
    bool failed_before;
  };
  const Case cases[] = {
      {"thread_local made before the first load", false, true},
      {"thread_local, first load at the end", false, false},
      {"key destructor", true, true},
      {"key destructor, first load at the end", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string at_end = "the work never ran";
    std::string before;
    std::function<void()> work = [&] {
      DynLib lib = DynLib::open("libdoes-not-exist-at-the-end.so");
      at_end = lib.valid() ? "loaded" : platform::os::last_dynlib_error();
      DynLib zlib = DynLib::open("libz.so.1");
      EXPECT_EQ(zlib.symbol("no_such_symbol_at_the_end"), nullptr);
      at_end += "|" + platform::os::last_dynlib_error();
      zlib.close();
    };
    std::thread([&] {
      if (c.key) {
        pthread_setspecific(g_work_key, &work);
      } else {
        t_at_end.work = work;
      }
      if (c.failed_before) {
        // Longer than any short-string room: kept on the heap if kept in a string.
        EXPECT_FALSE(DynLib::open("libdoes-not-exist-" + std::string(200, 'y') + ".so").valid());
        before = platform::os::last_dynlib_error();
      }
    }).join();
    if (c.failed_before) {
      EXPECT_NE(before.find(std::string(200, 'y')), std::string::npos) << before;
    }
    EXPECT_NE(at_end.find("libdoes-not-exist-at-the-end.so"), std::string::npos) << at_end;
    EXPECT_NE(at_end.find("|"), std::string::npos) << at_end;
    EXPECT_NE(at_end.substr(at_end.find('|')).find("no_such_symbol_at_the_end"), std::string::npos) << at_end;
  }
}

TEST(DynLib, LibraryFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo", "libfoo.so"},
      {"libfoo.so.1", "libfoo.so.1"},
      {"./foo", "./foo"},
      {"onnxruntime_brelanai_ep.dll", "libonnxruntime_brelanai_ep.so"},
      {"Provider.DLL", "libProvider.so"},
      {"dir/foo.dll", "dir/foo.dll"},
      {"dir\\foo.dll", "dir\\foo.dll"},
      {".dll", ".dll"},
      {"foo.dll.bak", "foo.dll.bak"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(platform::os::library_file_name(name), file) << name;
}

TEST(DynLib, OpenLoadedFindsOnlyWhatIsLoaded) {
  const std::string name = "libz.so.1";
  if (DynLib::open_loaded(name).valid()) GTEST_SKIP() << "skipped: " << name << " is loaded by this program already";
  EXPECT_NE(platform::os::last_dynlib_error(), "");
  // Looking did not load it.
  EXPECT_FALSE(DynLib::open_loaded(name).valid());

  DynLib loaded = DynLib::open(name);
  ASSERT_TRUE(loaded.valid()) << platform::os::last_dynlib_error();
  DynLib found = DynLib::open_loaded(name);
  ASSERT_TRUE(found.valid()) << platform::os::last_dynlib_error();
  EXPECT_EQ(found.native_handle(), loaded.native_handle());
  EXPECT_NE(found.symbol("zlibVersion"), nullptr);
  // Each handle holds its own reference: closing the first keeps the library loaded.
  loaded.close();
  EXPECT_TRUE(DynLib::open_loaded(name).valid());
  found.close();
}

TEST(DynLib, OpenLoadedFindsAVersionedLibraryByItsUnversionedName) {
  // Found by none of these names before it is loaded.
  for (const char* name : {"libbrelan_os_versioned.so", "libbrelan_os_versioned.so.7"}) {
    EXPECT_FALSE(DynLib::open_loaded(name).valid()) << name;
  }
  DynLib loaded = DynLib::open(BRELAN_OS_VERSIONED_LIBRARY);
  ASSERT_TRUE(loaded.valid()) << platform::os::last_dynlib_error();
  for (const char* name : {"libbrelan_os_versioned.so", "libbrelan_os_versioned.so.7", "libbrelan_os_versioned.so.7.1.0",
                           BRELAN_OS_VERSIONED_LIBRARY}) {
    DynLib found = DynLib::open_loaded(name);
    ASSERT_TRUE(found.valid()) << name << ": " << platform::os::last_dynlib_error();
    EXPECT_EQ(found.native_handle(), loaded.native_handle()) << name;
    using AnswerFn = int (*)();
    EXPECT_EQ(found.function<AnswerFn>("brelan_os_versioned_answer")(), 7) << name;
    found.close();
  }
  // Only a version follows the name: other names that start alike are different libraries.
  for (const char* name : {"libbrelan_os_versioned", "libbrelan_os_versioned.s",
                           "libbrelan_os_versioned.so.7.", "libbrelan_os_versioned.so.7.1.0.0", "versioned.so"}) {
    EXPECT_FALSE(DynLib::open_loaded(name).valid()) << name;
  }
  loaded.close();
}

struct SystemLibrary {
  std::string name;
  std::string symbol;  // a function it exports
};

// A system library this program has not loaded and that goes away when closed; an empty
// name when there is none.
SystemLibrary unloadable_system_library() {
  for (const SystemLibrary& candidate : {SystemLibrary{"libbz2.so.1.0", "BZ2_bzlibVersion"},
                                         SystemLibrary{"libz.so.1", "zlibVersion"},
                                         SystemLibrary{"liblzma.so.5", "lzma_version_string"},
                                         SystemLibrary{"libzstd.so.1", "ZSTD_versionNumber"}}) {
    if (DynLib::open_loaded(candidate.name).valid()) continue;
    DynLib probe = DynLib::open(candidate.name);
    if (!probe.valid()) continue;
    probe.close();
    if (!DynLib::open_loaded(candidate.name).valid()) return candidate;
  }
  return {};
}

TEST(DynLib, LoadedModulesGenerationMovesWithLoadsAndUnloads) {
  const std::string name = unloadable_system_library().name;
  if (name.empty()) GTEST_SKIP() << "skipped: no system library that this program has not loaded and can unload";
  const auto before = platform::os::loaded_modules_generation();
  EXPECT_EQ(platform::os::loaded_modules_generation(), before);  // nothing loaded in between
  DynLib lib = DynLib::open(name);
  ASSERT_TRUE(lib.valid()) << platform::os::last_dynlib_error();
  const auto loaded = platform::os::loaded_modules_generation();
  EXPECT_NE(loaded, before);
  lib.close();
  EXPECT_NE(platform::os::loaded_modules_generation(), loaded);
}

TEST(DynLib, ModulePathOfAnAddress) {
  DynLib lib = DynLib::open("libz.so.1");
  ASSERT_TRUE(lib.valid());
  const std::string zlib_path = platform::os::module_path_of(lib.symbol("zlibVersion"));
  EXPECT_NE(zlib_path.find("libz.so"), std::string::npos) << zlib_path;
  // Code of the program itself: the path it was started by.
  static const int in_program = 0;
  EXPECT_EQ(platform::os::module_path_of(&in_program), std::string(program_invocation_name));
  EXPECT_EQ(platform::os::module_path_of(nullptr), "");
  lib.close();
}

// A pinned library stays loaded when its last handle is closed. In a child process, so
// that this program keeps nothing pinned.
TEST(DynLibDeathTest, APinnedLibraryStaysLoadedAfterClose) {
  const SystemLibrary system = unloadable_system_library();
  if (system.name.empty()) GTEST_SKIP() << "skipped: no system library that this program has not loaded and can unload";
  EXPECT_EXIT(
      {
        DynLib lib = DynLib::open(system.name);
        if (!lib.valid() || !platform::os::pin_module_of(lib.symbol(system.symbol))) std::_Exit(2);
        lib.close();
        std::_Exit(DynLib::open_loaded(system.name).valid() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  static const int in_program = 0;
  EXPECT_FALSE(platform::os::pin_module_of(nullptr));
  EXPECT_FALSE(platform::os::pin_module_of(&in_program));
}

}  // namespace

// Children forked while other threads keep asking for the generation (a walk of the
// loader's module list each): every child walks the list itself and loads a library, and
// none waits for a walk of a thread that is not there.
TEST(DynLib, ChildrenForkedWhileThreadsAskForTheGeneration) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t)
    askers.emplace_back([&stop] {
      while (!stop.load()) static_cast<void>(platform::os::loaded_modules_generation());
    });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < 200; ++i) {
    children.fork([] {
      static_cast<void>(platform::os::loaded_modules_generation());
      return DynLib::open("libz.so.1").valid() ? 0 : 1;
    });
  }
  children.wait_all();
  stop = true;
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}
