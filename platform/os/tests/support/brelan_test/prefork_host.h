#pragma once

// The pieces of a pre-fork host program (a parent that serves requests on threads and
// forks workers while it serves) and of the test that starts it: the serving threads, the
// forks at random moments, the workers' statuses, and the report file to which every
// process that ended right adds one line "ok <workers it forked>". Header-only, without
// gtest: the host programs include it too (cmake/Testing.cmake adds this folder to test
// programs; a host program adds it itself).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brelan_test {

// Threads serving requests until told to stop, or `requests` each (0: until told). Make
// it on the heap where a worker may be forked meanwhile: the worker leaves it behind, its
// threads not being there.
class RequestThreads {
 public:
  // Serves one request; whether its result was right.
  using Serve = std::function<bool(std::mt19937& rng)>;

  RequestThreads(int count, long requests, unsigned seed, Serve serve) : serve_(std::move(serve)) {
    running_ = count;
    for (int t = 0; t < count; ++t)
      threads_.emplace_back([this, requests, seed, t] {
        std::mt19937 rng(seed * 31 + static_cast<unsigned>(t));
        for (long i = 0; (requests == 0 || i < requests) && !stop_.load(); ++i) {
          if (!serve_(rng)) ++wrong_;
          ++served_;
        }
        --running_;
      });
  }
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Whether every request was right.
  bool finish() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return wrong_.load() == 0;
  }

  // Waits until a few more requests were served (or the threads are done), so that the
  // next fork comes while threads are at it.
  void await_some() const {
    const long seen = served_.load();
    while (running_.load() > 0 && served_.load() < seen + 2) std::this_thread::yield();
  }

 private:
  Serve serve_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  std::atomic<int> wrong_{0};
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// Forks `count` workers at random moments (up to 1.5 ms apart, after some requests each)
// while `servers` serve; a worker runs `worker(seed)`, with an alarm that ends it where it
// hangs. Returns -1 in the parent when all forks were made (1 where a fork failed); in a
// worker, after `worker` returned, its status.
template <typename Worker>
int fork_workers(int count, std::mt19937& rng, const RequestThreads& servers, std::vector<pid_t>& workers,
                 Worker worker) {
  for (int i = 0; i < count; ++i) {
    servers.await_some();
    ::usleep(rng() % 1500);
    std::fflush(stdout);
    std::fflush(stderr);
    const unsigned child_seed = static_cast<unsigned>(rng());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      return worker(child_seed);
    }
    if (pid < 0) return 1;
    workers.push_back(pid);
  }
  return -1;
}

// Whether every worker ended with 0 (each that did not is named on stderr).
inline bool reap_workers(const std::vector<pid_t>& workers) {
  bool right = true;
  for (const pid_t worker : workers) {
    int status = 0;
    if (::waitpid(worker, &status, 0) != worker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "prefork host %d: worker %d ended with status %d\n", static_cast<int>(::getpid()),
                   static_cast<int>(worker), status);
      right = false;
    }
  }
  return right;
}

// Adds this process's line to the report; whether it got there whole (a full disk shows as
// a failing status).
inline bool add_report_line(const std::string& report, int forked) {
  const int fd = ::open(report.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = "ok " + std::to_string(forked) + "\n";
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && whole;
}

// What is wrong with a report (empty where nothing is): every line "ok <n>", some workers
// forked, and one line for the first process and for each worker.
inline std::string check_report(const std::string& report) {
  std::ifstream in(report);
  std::ostringstream text;
  text << in.rdbuf();
  std::istringstream lines(text.str());
  int processes = 0, forked = 0;
  for (std::string word; lines >> word;) {
    int count = -1;
    lines >> count;
    if (word != "ok" || count < 0) return "a line reads \"" + word + " " + std::to_string(count) + "\"";
    ++processes;
    forked += count;
  }
  if (forked == 0) return "no worker was forked";
  if (processes != 1 + forked)
    return std::to_string(processes) + " processes reported, not " + std::to_string(1 + forked);
  return "";
}

}  // namespace brelan_test
