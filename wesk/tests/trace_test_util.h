#pragma once

// Helpers of the trace and profiling tests: private temp folders, whole-file reads and a
// child process running the trace helper program with a chosen environment.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/temp_dir.h"

extern char** environ;

namespace wesk_test {

// A fresh folder under the system temp folder, removed with its content at the end.
class TempDir : public brelan_test::TempDir {
 public:
  TempDir() : brelan_test::TempDir("wesk-trace") {}
};

inline bool file_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ChildResult {
  bool exited = false;
  int exit_code = -1;
  int pid = 0;
  std::string out;
  std::string err;
};

// Runs the trace helper program with `args`. The child gets this process's environment
// without the variables the trace and profiling modules read, plus `env`, and SIGINT and
// SIGTERM at their default, unblocked, whatever this process inherited. `before_start`
// runs in this process once the child's pid is known and before the program starts.
inline ChildResult run_trace_child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                   const std::function<void(int pid)>& before_start = {}) {
  static const char* const managed[] = {"BRN_TRACE_ENABLE", "BRN_TRACE_RBUF_MB", "BRN_TRACE_DIR", "DEBUG_BRNTRACE",
                                        "ONNXRT_PROFILING", "HALDEN_PROFILING", "BRNPROFILING_DUMP_PATH",
                                        "BRNPROFILING_DETAILS", "WESK_TL_ENABLE", "PROFILING_BACKEND_ETL"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string key = text.substr(0, text.find('='));
    bool drop = env.count(key) > 0;
    for (const char* name : managed) drop = drop || key == name;
    if (!drop) environment.push_back(text);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<std::string> argv_text = {WESK_TRACE_CHILD};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  ChildResult result;
  int out_pipe[2], err_pipe[2], go_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0 || ::pipe(go_pipe) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(go_pipe[1]);
    // The helper relies on what SIGINT and SIGTERM do by default. An ignored or blocked
    // signal survives execve, and a shell starts its background jobs with SIGINT ignored:
    // give the child the dispositions of a program started by hand.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigset_t relied_on;
    ::sigemptyset(&relied_on);
    for (const int signal_number : {SIGINT, SIGTERM}) {
      ::sigaction(signal_number, &default_action, nullptr);
      ::sigaddset(&relied_on, signal_number);
    }
    ::sigprocmask(SIG_UNBLOCK, &relied_on, nullptr);
    char go = 0;
    if (::read(go_pipe[0], &go, 1) != 1) ::_exit(126);
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  result.pid = pid;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(go_pipe[0]);
  if (before_start) before_start(pid);
  const char go = 1;
  if (::write(go_pipe[1], &go, 1) != 1) return result;
  ::close(go_pipe[1]);
  auto drain = [](int fd, std::string* text) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<size_t>(got));
    ::close(fd);
  };
  std::thread err_reader(drain, err_pipe[0], &result.err);
  drain(out_pipe[0], &result.out);
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace wesk_test
