// The runtime's key of the cleanup at a thread's end, made while libnimort.so loads, as a
// host that opens the library itself sees it (this program does not link it); and, when
// the host holds every key number then, made once it lets some go. The key is made once
// per process, so every case runs in a child process of its own that opens the library:
// while it runs its one thread, or while another thread of it runs. What a child finds
// reaches the test as its exit status, and as its messages on stderr.
// ThreadSanitizer starts a thread of its own in a forked process: under it every child
// opens the library beside a thread.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "nimort/nimort.h"
#include "thread_end_hooks.h"

namespace {

namespace t = nimort::testing;

// How long a child may run: the hang guard, after which its signal ends the child; or as
// long as it takes, for a child that forks many of its own, which are guarded each.
enum class Guard { Hang, LeftToItsChildren };

// Runs `body` in a child process; gives its exit status, -1 when it did not exit.
int in_child(Guard guard, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (guard == Guard::Hang) ::alarm(brelan_test::kHangGuard.count());
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int in_child(const std::function<int()>& body) { return in_child(Guard::Hang, body); }

// The runtime's C functions, from the library opened in the calling process.
struct Runtime {
  decltype(&nimort_last_error) last_error = nullptr;
  decltype(&nimort_super_subgraph_runner_create_from_path) create_from_path = nullptr;
  const nimort_api_v1* api = nullptr;
  nimort_runtime_config_handle config = nullptr;

  // Not valid() when the library cannot be opened.
  static Runtime open() {
    Runtime runtime;
    void* library = dlopen(NIMORT_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return runtime;
    }
    const auto get_api = reinterpret_cast<decltype(&nimort_get_api)>(dlsym(library, "nimort_get_api"));
    const nimort_api_v1* api = get_api != nullptr ? get_api(1) : nullptr;
    if (api == nullptr || api->runtime_config_create(&runtime.config) != 0) return runtime;
    runtime.api = api;
    runtime.last_error = api->last_error;
    runtime.create_from_path = api->super_subgraph_runner_create_from_path;
    return runtime;
  }
  bool valid() const { return api != nullptr; }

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

// Whether a text is fail_long's whole (with `fill`), not cut to 511 bytes.
bool whole(const std::string& text, char fill) { return text.find(std::string(600, fill)) != std::string::npos; }

// A super subgraph runner over the copy archive of the C fixture library (128 bytes copied
// from its input to its output), made and initialized. Binding keeps something for the
// calling thread until its cleanup.
class CopyRunner {
 public:
  // Not valid() when a step fails (the text on stderr). Opens the fixture library, which
  // keeps no key.
  explicit CopyRunner(const Runtime& runtime) : api_(runtime.api) {
    void* fixture = dlopen(NIMORT_TEST_CAPI_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    const auto copy_archive =
        fixture != nullptr
            ? reinterpret_cast<int32_t (*)(const uint8_t**, uint64_t*)>(dlsym(fixture, "nimort_test_copy_archive"))
            : nullptr;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    const uint32_t state[] = {3};
    const int64_t shape[] = {1, 128};
    if (copy_archive == nullptr || copy_archive(&bytes, &size) != 0) {
      std::fprintf(stderr, "no copy archive: %s\n", fixture == nullptr ? dlerror() : "");
      return;
    }
    if (api_->super_subgraph_runner_create_from_buffer(bytes, size, runtime.config, &runner_) != 0 ||
        api_->super_subgraph_runner_init(runner_) != 0 ||
        api_->super_subgraph_runner_initialize_state_table(runner_, state, 1) != 0 ||
        api_->tensor_create(in_.data(), shape, 2, "uint8", &in_tensor_) != 0 ||
        api_->tensor_create(out_.data(), shape, 2, "uint8", &out_tensor_) != 0) {
      std::fprintf(stderr, "no copy runner: %s\n", api_->last_error());
      return;
    }
    valid_ = true;
  }
  ~CopyRunner() {
    if (api_ == nullptr) return;
    api_->super_subgraph_runner_destroy(runner_);
    api_->tensor_destroy(in_tensor_);
    api_->tensor_destroy(out_tensor_);
  }
  CopyRunner(const CopyRunner&) = delete;
  CopyRunner& operator=(const CopyRunner&) = delete;
  bool valid() const { return valid_; }

  // Binds an input: "bound", or the text of the refusal.
  std::string bind() const {
    return api_->super_subgraph_runner_bind_input(runner_, 0, in_tensor_) == 0 ? "bound" : api_->last_error();
  }
  // Binds the input and output and runs: "copied" when the output is the input, else the
  // text of the call that failed.
  std::string bind_and_run() {
    for (size_t i = 0; i < in_.size(); ++i) in_[i] = static_cast<uint8_t>(i * 7 + ++seed_);
    std::fill(out_.begin(), out_.end(), 0);
    if (const std::string bound = bind(); bound != "bound") return bound;
    if (api_->super_subgraph_runner_bind_output(runner_, 0, out_tensor_) != 0 ||
        api_->super_subgraph_runner_run(runner_) != 0)
      return api_->last_error();
    return out_ == in_ ? "copied" : "wrong output";
  }

 private:
  const nimort_api_v1* api_;
  nimort_super_subgraph_runner_handle runner_ = nullptr;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(128), out_ = std::vector<uint8_t>(128);
  nimort_tensor_handle in_tensor_ = nullptr, out_tensor_ = nullptr;
  uint8_t seed_ = 0;
  bool valid_ = false;
};

// The text of a bind refused because the runtime has no key.
constexpr const char* kBindWithoutKey =
    "] [ERROR] SuperSubgraphRunner - no cleanup at the calling thread's end can be set up (every pthread key is taken)";

// The numbers free now, ascending: each taken and let go.
std::vector<pthread_key_t> free_key_numbers() {
  std::vector<pthread_key_t> taken;
  pthread_key_t key;
  while (pthread_key_create(&key, nullptr) == 0) taken.push_back(key);
  for (const pthread_key_t number : taken) pthread_key_delete(number);
  std::sort(taken.begin(), taken.end());
  return taken;
}

// Holds every key number free when made, as a host that has used them all up does.
class EveryKeyNumber {
 public:
  EveryKeyNumber() {
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) held_.push_back(key);
    std::sort(held_.begin(), held_.end());
  }
  size_t held() const { return held_.size(); }
  // Lets `count` of them go, from the middle (the host keeps higher and lower ones);
  // gives them, ascending.
  std::vector<pthread_key_t> let_go(size_t count) {
    const auto from = held_.begin() + static_cast<std::ptrdiff_t>((held_.size() - count) / 2);
    const auto to = from + static_cast<std::ptrdiff_t>(count);
    std::vector<pthread_key_t> freed(from, to);
    held_.erase(from, to);
    for (const pthread_key_t number : freed) pthread_key_delete(number);
    return freed;
  }

 private:
  std::vector<pthread_key_t> held_;
};

// Counts the checks of a child that fail, naming each on stderr.
struct Checks {
  const char* name;
  int failed = 0;
  void expect(bool holds, const std::string& what) {
    if (holds) return;
    ++failed;
    std::fprintf(stderr, "%s: %s\n", name, what.c_str());
  }
  int status() const { return failed == 0 ? 0 : 1; }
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
  const int status = in_child(Guard::LeftToItsChildren, [] {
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
      const std::vector<pthread_key_t> free_now = free_key_numbers();
      const bool last_free = !free_now.empty() && free_now.back() + 1 == PTHREAD_KEYS_MAX;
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

// The numbers of `freed` that are no longer free.
std::vector<pthread_key_t> taken_since(const std::vector<pthread_key_t>& freed) {
  const std::vector<pthread_key_t> free_now = free_key_numbers();
  std::vector<pthread_key_t> taken;
  std::set_difference(freed.begin(), freed.end(), free_now.begin(), free_now.end(), std::back_inserter(taken));
  return taken;
}

std::string numbers_text(const std::vector<pthread_key_t>& numbers) {
  std::string text;
  for (const pthread_key_t number : numbers) text += (text.empty() ? "" : " ") + std::to_string(number);
  return "{" + text + "}";
}

// How many numbers the host lets go; the key takes one of them.
constexpr size_t kLetGo = 8;

// A host that holds every key number when it opens the library, then lets some go. While
// none is free, long texts come cut to 511 bytes and binds are refused with a text that
// says why, and everything else works; once numbers are free, the first call that keeps
// something for a thread makes the key, with the highest of them when the process runs
// one thread then, else the lowest, and from then on texts are whole and binds taken.
enum class FirstCall { Alone, BesideAThread, InAHostKeysDestructor };
struct HeldCase {
  const char* name;
  FirstCall first;
  bool takes_the_highest;
};
constexpr HeldCase kHeldCases[] = {
    {"first call alone", FirstCall::Alone, true},
    {"first call beside a thread", FirstCall::BesideAThread, false},
    // The thread that ends is a second one.
    {"first call in a host key's destructor at a thread's end", FirstCall::InAHostKeysDestructor, false},
};

TEST(ThreadEndLoad, WithEveryKeyNumberHeldAtLoadTheKeyIsMadeOnceTheHostLetsSomeGo) {
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    if (c.first == FirstCall::Alone && t::kThreadSanitizer) continue;
    const int status = in_child([&c] {
      Checks checks{c.name};
      const pthread_key_t host_key = t::make_work_key();  // taken before the others
      EveryKeyNumber numbers;
      if (numbers.held() < 2 * kLetGo) return 3;
      const Runtime runtime = Runtime::open();
      if (!runtime.valid()) return 2;
      CopyRunner runner(runtime);
      if (!runner.valid()) return 2;
      // A failed try to make the key leaves the next call to try again.
      for (int call = 0; call < 2; ++call) {
        const std::string text = runtime.fail_long('x');
        checks.expect(text.size() == 511,
                      "a long text while no number is free: " + std::to_string(text.size()) + " bytes, expected 511");
        const std::string bound = runner.bind();
        checks.expect(bound.find(kBindWithoutKey) != std::string::npos, "a bind while no number is free: " + bound);
      }
      const std::vector<pthread_key_t> freed = numbers.let_go(kLetGo);
      WaitingThread beside(c.first == FirstCall::BesideAThread);
      std::string first;
      if (c.first == FirstCall::InAHostKeysDestructor) {
        std::function<void()> work = [&] { first = runtime.fail_long('y'); };
        std::thread([&] { pthread_setspecific(host_key, &work); }).join();
      } else {
        first = runtime.fail_long('y');
      }
      checks.expect(whole(first, 'y'),
                    "the first long text once numbers are free: " + std::to_string(first.size()) + " bytes");
      checks.expect(whole(runtime.fail_long('z'), 'z'), "a later long text is cut");
      const std::string ran = runner.bind_and_run();
      checks.expect(ran == "copied", "a bind and run once numbers are free: " + ran);
      const std::vector<pthread_key_t> taken = taken_since(freed);
      const pthread_key_t expected = c.takes_the_highest ? freed.back() : freed.front();
      checks.expect(taken == std::vector<pthread_key_t>{expected},
                    "the numbers let go " + numbers_text(freed) + " that the runtime took: " + numbers_text(taken) +
                        ", expected " + std::to_string(expected));
      return checks.status();
    });
    EXPECT_EQ(status, 0) << "1: checks failed (on stderr), 2: no library or runner, 3: too few key numbers";
  }
}

// Many threads call while no number is free and go on when the host lets some go: every
// call after that gives its text whole, and the runtime takes one number for its key.
TEST(ThreadEndLoad, ThreadsThatCallAtOnceWhenNumbersComeFreeMakeOneKey) {
  constexpr int kProcesses = 20;
  constexpr int kThreads = 8;
  for (int process = 0; process < kProcesses; ++process) {
    const int status = in_child([] {
      Checks checks{"threads at once"};
      EveryKeyNumber numbers;
      const Runtime runtime = Runtime::open();
      if (!runtime.valid()) return 2;
      std::atomic<int> calling{0};
      std::atomic<bool> freed{false};
      std::atomic<int> cut{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
          runtime.fail_long('x');
          calling.fetch_add(1);
          while (!freed.load()) runtime.fail_long('x');
          if (!whole(runtime.fail_long('y'), 'y')) cut.fetch_add(1);
        });
      while (calling.load() < kThreads) std::this_thread::yield();
      const std::vector<pthread_key_t> freed_numbers = numbers.let_go(kLetGo);
      freed = true;
      for (std::thread& thread : threads) thread.join();
      checks.expect(cut.load() == 0, std::to_string(cut.load()) + " threads got their text cut");
      const std::vector<pthread_key_t> taken = taken_since(freed_numbers);
      checks.expect(taken.size() == 1, "the runtime took " + numbers_text(taken));
      return checks.status();
    });
    ASSERT_EQ(status, 0) << "process " << process << " (1: checks failed, on stderr; 2: no library)";
  }
}

// Children forked while threads of the parent try to make the key (no number free, their
// binds refused) make it themselves once a number is free: none waits for a thread it does
// not have.
TEST(ThreadEndLoad, AChildForkedWhileAParentThreadTriesToMakeTheKeyMakesItItself) {
  constexpr int kChildren = 300;
  const int status = in_child(Guard::LeftToItsChildren, [] {
    EveryKeyNumber numbers;
    const Runtime runtime = Runtime::open();
    if (!runtime.valid()) return 2;
    CopyRunner runner(runtime);
    if (!runner.valid()) return 2;
    // What a failure and a bind set up on first use is set up before the threads run.
    runtime.fail_long('x');
    runner.bind();
    std::atomic<bool> stop{false};
    std::vector<std::thread> binding;
    for (int i = 0; i < 4; ++i)
      binding.emplace_back([&] {
        while (!stop.load()) runner.bind();
      });
    int failed = 0;
    for (int child = 0; child < kChildren && failed == 0; ++child) {
      const int made = in_child([&] {
        numbers.let_go(1);
        return whole(runtime.fail_long('y'), 'y') ? 0 : 1;
      });
      if (made != 0) {
        std::fprintf(stderr, "child %d: %s\n", child, made == 1 ? "its text cut" : "hung or crashed");
        ++failed;
      }
    }
    stop = true;
    for (std::thread& thread : binding) thread.join();
    return failed == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: a child did not make the key (on stderr), 2: no library or runner";
}

}  // namespace
