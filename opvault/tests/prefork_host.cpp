// A pre-fork server over the vault, as a host would write one: the process loads the
// library, serves entry requests on several threads and keeps serving while it forks
// workers at random moments; each worker serves requests on threads of its own (entries the
// parent had built, was building or had not touched), may fork workers of its own, may
// unload the inherited library and load it again, and ends by std::exit() or by returning
// from main. Every request's bytes are compared with the entry's file.
//
//   opvault_prefork_host <library> <manifest> <report file> <seed>
//
// Each process appends one line "ok <workers it forked>" to the report file at its end
// when every request it served, and every worker it forked, ended right; the status is 0
// then (4 where the line could not be written). The test (VaultPreFork) counts the lines.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/prefork_host.h"
#include "opvault/opvault.h"

namespace {

struct Expected {
  int table = 0;  // 0: transaction table, 1: ELF table
  int index = 0;
  std::string bytes;
};

struct Settings {
  std::string library;
  std::string report;
  std::vector<Expected> entries;
};

Settings g_settings;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "table<TAB>key<TAB>file" lines, files relative to the manifest's folder.
bool read_manifest(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  std::ifstream in(path);
  int counts[2] = {0, 0};
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    const int table = line.compare(0, a, "txn") == 0 ? 0 : 1;
    g_settings.entries.push_back({table, counts[table]++, read_file(folder + line.substr(b + 1))});
  }
  return !g_settings.entries.empty();
}

// The loaded library's accessor arrays.
struct Vault {
  void* handle = nullptr;
  const opvault::Accessor* funcs[2] = {nullptr, nullptr};

  bool load() {
    handle = ::dlopen(g_settings.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    const char* names[2] = {"get_large_txn_ops_funcs", "get_large_elf_ops_funcs"};
    for (int t = 0; t < 2; ++t) {
      auto get = reinterpret_cast<const opvault::Accessor* (*)()>(::dlsym(handle, names[t]));
      if (get == nullptr) return false;
      funcs[t] = get();
    }
    return true;
  }
  void unload() {
    ::dlclose(handle);
    handle = nullptr;
  }
};

Vault g_vault;

// Serves one request of a random entry; whether its bytes were right.
bool serve_one(std::mt19937& rng) {
  const Expected& e = g_settings.entries[rng() % g_settings.entries.size()];
  const std::string& got = g_vault.funcs[e.table][e.index]();
  return got == e.bytes;
}

using brelan_test::RequestThreads;

bool report(int forked) { return brelan_test::add_report_line(g_settings.report, forked); }

int worker_main(int depth, unsigned seed);

// A worker: serves on threads of its own, forks workers of its own while the first level
// deep, and ends by std::exit() or by returning its status to main.
int worker_main(int depth, unsigned seed) {
  std::mt19937 rng(seed);
  bool right = true;
  // Some workers first serve on the library their parent loaded, then unload it (the
  // entries built so far are destroyed) and load it again: their own, with nothing built.
  const bool reload = rng() % 3 == 0;
  auto* servers = new RequestThreads(2, 25, seed, serve_one);
  std::vector<pid_t> workers;
  const int forks = depth == 1 ? static_cast<int>(rng() % 3) : 0;
  const int status = brelan_test::fork_workers(forks, rng, *servers, workers,
                                               [depth](unsigned child) { return worker_main(depth + 1, child); });
  if (status >= 0) return status;
  right = servers->finish() && right;
  delete servers;
  if (reload) {
    g_vault.unload();
    if (!g_vault.load()) right = false;
    RequestThreads again(2, 10, seed + 1, serve_one);
    right = again.finish() && right;
  }
  right = brelan_test::reap_workers(workers) && right;
  const int end = !right ? 3 : report(forks) ? 0 : 4;
  if (rng() % 2 == 0) std::exit(end);
  return end;
}

// The first process: rounds of serving from a freshly loaded library (first builds
// included) while workers are forked, then the library is unloaded.
int serve(unsigned seed) {
  std::mt19937 rng(seed);
  constexpr int kRounds = 5, kWorkersPerRound = 6;
  bool right = true;
  std::vector<pid_t> workers;
  int forked = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!g_vault.load()) return 2;
    auto* servers = new RequestThreads(3, 0, seed + static_cast<unsigned>(round), serve_one);
    const int status = brelan_test::fork_workers(kWorkersPerRound, rng, *servers, workers,
                                                 [](unsigned child) { return worker_main(1, child); });
    if (status >= 0) return status;  // a worker that returned
    forked += kWorkersPerRound;
    right = servers->finish() && right;
    delete servers;
    g_vault.unload();
  }
  right = brelan_test::reap_workers(workers) && right;
  return !right ? 3 : report(forked) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <library> <manifest> <report file> <seed>\n", argv[0]);
    return 64;
  }
  g_settings.library = argv[1];
  g_settings.report = argv[3];
  if (!read_manifest(argv[2])) {
    std::fprintf(stderr, "cannot read the manifest %s\n", argv[2]);
    return 65;
  }
  return serve(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
}
