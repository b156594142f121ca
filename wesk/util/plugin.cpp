#include "wesk/util/plugin.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/os/fork.h"
#include "wesk/runner/static_plugin.h"

namespace brelan::ai {

namespace {

void* static_open(const std::string& library, int) { return new std::string(library); }

void* static_symbol(void* handle, const std::string& name) {
  return find_static_symbol(*static_cast<std::string*>(handle), name);
}

void static_close(void* handle) { delete static_cast<std::string*>(handle); }

// Plug-ins once opened live until the process ends. The caches are made at load and
// destroyed at exit.
struct PluginCaches {
  std::unordered_map<std::string, std::shared_ptr<Plugin>> pinned;
  std::unordered_map<std::string, std::weak_ptr<Plugin>> registry;
};

PluginCaches& caches() {
  static PluginCaches instance;
  return instance;
}

// Serialises first uses from several threads. Held for a look-up, or for the policy's
// open of a new plug-in, and by the forking thread across a fork, so a child finds the
// caches whole and the lock free. Taken after the runners' locks, and before the locks
// under which nothing is taken (a policy's open may take those).
constinit std::mutex g_caches_mutex;
constexpr platform::os::ForkLockOrder kPluginForkLockOrder = 900'000;
[[maybe_unused]] const bool g_caches_made =
    (caches(), platform::os::hold_across_fork(g_caches_mutex, kPluginForkLockOrder), true);

}  // namespace

const PluginPolicy static_plugin_policy = {&static_open, &static_symbol, &static_close};

UndefinedSymbolException::~UndefinedSymbolException() = default;

const char* UndefinedSymbolException::what() const noexcept { return message_.c_str(); }

Plugin::Plugin(const char* name, const PluginPolicy* policy)
    : name_(name), so_name_(name_ + ".dll"), policy_(policy), handle_(policy->open(so_name_, 0)) {
  if (handle_ == nullptr)
    throw UndefinedSymbolException("cannot open plugin name_ " + name_ + "; so_name_" + so_name_ + " ");
}

Plugin::~Plugin() { policy_->close(handle_); }

void* Plugin::get_symbol(void* handle, const char* name) const { return policy_->symbol(handle, name); }

Plugin* open_plugin(const std::string& name, const PluginPolicy* policy) {
  PluginCaches& c = caches();
  std::lock_guard<std::mutex> guard(g_caches_mutex);
  auto pinned = c.pinned.find(name);
  if (pinned != c.pinned.end()) return pinned->second.get();
  std::shared_ptr<Plugin> plugin = c.registry[name].lock();
  if (!plugin) {
    plugin = std::make_shared<Plugin>(name.c_str(), policy);
    c.registry[name] = plugin;
  }
  c.pinned[name] = plugin;
  return plugin.get();
}

int advance_index(std::vector<int>& index, const std::vector<int>& shape) {
  if (shape.size() < index.size()) throw std::invalid_argument("advance_index: the shape has fewer dimensions than the index");
  for (int d = static_cast<int>(index.size()) - 1; d >= 0; --d) {
    if (++index[d] != shape[d]) return d;
    index[d] = 0;
  }
  return -1;
}

}  // namespace brelan::ai
