// The runtime's key of the cleanup at a thread's end, made while libnimort.so loads, as a
// host that opens the library itself sees it (this program does not link it). The key is
// made once per process, so every case runs in a child process of its own that opens the
// library: while it runs its one thread, or while another thread of it runs. What a child
// finds reaches the test as its exit status, and as its messages on stderr.
// ThreadSanitizer starts a thread of its own in a forked process: under it every child
// opens the library beside a thread.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nimort/nimort.h"
#include "thread_end_hooks.h"

namespace {

namespace t = nimort::testing;

// Runs `body` in a child process; gives its exit status, -1 when it did not exit.
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The runtime's C functions, from the library opened in the calling process.
struct Runtime {
  decltype(&nimort_last_error) last_error = nullptr;
  decltype(&nimort_super_subgraph_runner_create_from_path) create_from_path = nullptr;
  nimort_runtime_config_handle config = nullptr;

  // Not valid() when the library cannot be opened.
  static Runtime open() {
    Runtime runtime;
    void* library = dlopen(NIMORT_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return runtime;
    }
    const auto config_create =
        reinterpret_cast<decltype(&nimort_runtime_config_create)>(dlsym(library, "nimort_runtime_config_create"));
    if (config_create == nullptr || config_create(&runtime.config) != 0) return runtime;
    runtime.last_error = reinterpret_cast<decltype(&nimort_last_error)>(dlsym(library, "nimort_last_error"));
    runtime.create_from_path = reinterpret_cast<decltype(&nimort_super_subgraph_runner_create_from_path)>(
        dlsym(library, "nimort_super_subgraph_runner_create_from_path"));
    return runtime;
  }
  bool valid() const { return last_error != nullptr && create_from_path != nullptr; }

  // A failing call whose text is longer than the 511 bytes the runtime keeps in place:
  // it keeps the text on the heap for the calling thread until its cleanup. Gives the text.
  std::string fail_long(char fill) const { return fail("/nonexistent/" + std::string(600, fill)); }
  // The same failure with a text that fits in place: nothing is kept for the thread.
  std::string fail_short() const { return fail("/nonexistent/short"); }

 private:
  std::string fail(const std::string& path) const {
    nimort_super_subgraph_runner_handle runner = nullptr;
    create_from_path(path.c_str(), config, &runner);
    return last_error();
  }
};

// Makes and deletes keys on a thread of its own until stopped, as a library's lazy
// per-thread set-up does, and counts the makes the thread library refuses.
class KeyChurn {
 public:
  KeyChurn()
      : thread_([this] {
          while (!stop_.load()) {
            pthread_key_t key;
            if (pthread_key_create(&key, nullptr) == 0)
              pthread_key_delete(key);
            else
              refused_.fetch_add(1);
            attempts_.fetch_add(1);
          }
        }) {}
  // Returns once the thread has made `count` more attempts: it runs.
  void wait_for(uint64_t count) const {
    const uint64_t from = attempts_.load();
    while (attempts_.load() < from + count) std::this_thread::yield();
  }
  // Stops the thread; gives the refusals.
  int stop() {
    stop_ = true;
    thread_.join();
    return refused_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> attempts_{0};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// Runs `calls` while a host thread makes and deletes keys: 0, 1 when one of the host's
// keys was refused, 2 when `calls` found no library.
int beside_key_churn(const std::function<bool()>& calls) {
  KeyChurn churn;
  churn.wait_for(100);
  const bool done = calls();
  churn.wait_for(100);
  const int refused = churn.stop();
  return !done ? 2 : refused == 0 ? 0 : 1;
}

// The library opened while a host thread makes and deletes keys, then its first call that
// keeps something for a thread: no key of the host is refused. Taking the last key number
// while the host's thread runs would fill the key table for a moment, so that one of its
// makes fails now and then.
TEST(ThreadEndLoad, KeysTheHostMakesWhileTheLibraryLoadsAreNeverRefused) {
  constexpr int kProcesses = 200;
  for (int process = 0; process < kProcesses; ++process) {
    const int status = in_child([] {
      return beside_key_churn([] {
        const Runtime runtime = Runtime::open();
        if (!runtime.valid()) return false;
        runtime.fail_long('x');
        return true;
      });
    });
    ASSERT_EQ(status, 0) << "process " << process << " (1: a key of the host refused, 2: no library)";
  }
}

// The library opened while the process runs one thread, then, in each of many processes
// forked from it, the first call that keeps something for a thread while a host thread
// makes and deletes keys: no key of the host is refused (the key was made at the load).
TEST(ThreadEndLoad, KeysTheHostMakesWhileTheFirstCallKeepsSomethingAreNeverRefused) {
  constexpr int kProcesses = 1000;
  const int status = in_child([] {
    const Runtime runtime = Runtime::open();
    if (!runtime.valid()) return 2;
    // What a failure sets up on first use is set up once, not in every process below.
    runtime.fail_short();
    for (int process = 0; process < kProcesses; ++process) {
      const int arm = in_child([&] {
        return beside_key_churn([&] {
          runtime.fail_long('x');
          return true;
        });
      });
      if (arm != 0) {
        std::fprintf(stderr, "process %d: %d\n", process, arm);
        return 1;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: a key of the host refused, 2: no library";
}

// How a child opens the library: while it runs one thread, or while another thread of it
// waits.
enum class Load { Alone, BesideAThread };

// Runs a thread beside the calling one until the object goes.
class WaitingThread {
 public:
  explicit WaitingThread(bool start) {
    if (start) thread_ = std::thread([done = done_.get_future()] { done.wait(); });
  }
  ~WaitingThread() {
    done_.set_value();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

// Loaded while the process runs one thread, the runtime's key takes the last key number;
// loaded beside another thread, it leaves that number free (and the first call that keeps
// something for a thread takes none either).
TEST(ThreadEndLoad, TheKeyTakesTheLastNumberOnlyWhenTheLibraryLoadsWithOneThread) {
  for (const Load load : {Load::Alone, Load::BesideAThread}) {
    SCOPED_TRACE(load == Load::Alone ? "loaded alone" : "loaded beside a thread");
    if (load == Load::Alone && t::kThreadSanitizer) continue;
    const int status = in_child([load] {
      WaitingThread beside(load == Load::BesideAThread);
      const Runtime runtime = Runtime::open();
      if (!runtime.valid()) return 2;
      runtime.fail_long('x');
      // Every number still free, taken and let go.
      std::vector<pthread_key_t> taken;
      pthread_key_t key;
      while (pthread_key_create(&key, nullptr) == 0) taken.push_back(key);
      bool last_free = false;
      for (const pthread_key_t number : taken) {
        last_free = last_free || number + 1 == PTHREAD_KEYS_MAX;
        pthread_key_delete(number);
      }
      return last_free == (load == Load::BesideAThread) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: the last key number " << (load == Load::Alone ? "free" : "taken");
  }
}

// Where a host key's destructor runs beside the runtime's cleanup, seen through the C
// interface's error text, in every round of key destructors: the destructor reads the
// thread's text, fails with a long one (a new letter each round) and reads that. A long
// text is read whole until the runtime's cleanup, cut to 511 bytes after it; one set after
// the cleanup of the last round is kept cut at once, when the runtime kept something for
// the thread before its key destructors began (here a long text in its body).
struct OrderCase {
  const char* name;
  Load load;
  bool key_made_before_load;
  bool called_before;
  bool cleanup_after_the_key;  // what the headers promise for this key
};
constexpr OrderCase kOrderCases[] = {
    {"loaded alone, key made after, text in the body", Load::Alone, false, true, true},
    {"loaded alone, key made after, first text at the end", Load::Alone, false, false, true},
    {"loaded alone, key made before, text in the body", Load::Alone, true, true, true},
    {"loaded alone, key made before, first text at the end", Load::Alone, true, false, true},
    {"loaded beside a thread, key made before, text in the body", Load::BesideAThread, true, true, true},
    {"loaded beside a thread, key made before, first text at the end", Load::BesideAThread, true, false, true},
    // The key has a higher number than the runtime's.
    {"loaded beside a thread, key made after, text in the body", Load::BesideAThread, false, true, false},
    {"loaded beside a thread, key made after, first text at the end", Load::BesideAThread, false, false, false},
};

TEST(ThreadEndLoad, AHostKeysDestructorRunsBeforeOrAfterTheCleanupAsTheHeadersSay) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    const int status = in_child([&c] {
      WaitingThread beside(c.load == Load::BesideAThread);
      const pthread_key_t made_before = c.key_made_before_load ? t::make_work_key() : 0;
      const Runtime runtime = Runtime::open();
      if (!runtime.valid()) return 2;
      const pthread_key_t key = c.key_made_before_load ? made_before : t::make_work_key();
      std::vector<std::string> before;
      const std::vector<std::string> after = t::in_every_round(
          key, [&] { if (c.called_before) runtime.fail_long('z'); },
          [&](size_t round) {
            before.push_back(runtime.last_error());
            return runtime.fail_long(static_cast<char>('a' + round));
          });
      if (after.size() != t::kRounds) return 3;
      // The same calls on this thread give the whole texts.
      const auto whole = [&](char fill) { return runtime.fail_long(fill); };
      const auto cut = [&](char fill) { return whole(fill).substr(0, 511); };
      int mismatches = 0;
      const auto expect = [&](const std::string& read, const std::string& expected, const char* what, size_t round) {
        if (read == expected) return;
        ++mismatches;
        std::fprintf(stderr, "%s, %s of round %zu: %zu bytes, expected %zu\n", c.name, what, round, read.size(),
                     expected.size());
      };
      for (size_t round = 0; round < t::kRounds; ++round) {
        const char fill = static_cast<char>('a' + round);
        const bool last = round + 1 == t::kRounds;
        std::string read_first;
        if (round > 0)
          read_first = cut(static_cast<char>(fill - 1));
        else if (c.called_before)
          read_first = c.cleanup_after_the_key ? whole('z') : cut('z');
        expect(before[round], read_first, "the text read first", round);
        expect(after[round], last && c.called_before && !c.cleanup_after_the_key ? cut(fill) : whole(fill),
               "the text set", round);
      }
      return mismatches == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: texts other than expected (on stderr), 2: no library, 3: rounds missing";
  }
}

}  // namespace
