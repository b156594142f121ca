// Runner creation: a subgraph's "runner" attribute names the library of each mode; the
// library's factory is found in the static plug-in table.
#include <glog/logging.h>

#include <map>
#include <memory>

#include "runner/internal.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/static_plugin.h"

namespace wesk {

using internal::DEBUG_RUNNER;

namespace {

using CreateRunner = Runner* (*)(const tarq::Subgraph*);
using CreateRunnerWithAttrs = Runner* (*)(const tarq::Subgraph*, tarq::Attrs*);
using CreateRunnerIntercepted = Runner* (*)(CreateRunnerWithAttrs, const tarq::Subgraph*, tarq::Attrs*);
using LibraryMap = std::map<std::string, std::string>;

// Deleter that hands the string from static_plugin_open back to static_plugin_close. Closing frees
// just the key string; the factories stay in the static table, so a function pointer found through
// a handle remains usable after the handle is gone.
struct HandleCloser {
  void operator()(std::string* handle) const { brelan::ai::static_plugin_close(handle); }
};
using Handle = std::unique_ptr<std::string, HandleCloser>;

// The table is not consulted here: an unregistered name still yields a handle, and the failure
// shows up as a null result of find_symbol.
Handle open_library(const std::string& lib) { return Handle(brelan::ai::static_plugin_open(static_lib_name(lib), 0)); }

// Dereferences the handle, so callers test it for null first. Null comes back both for an unknown
// library and for a known one without the symbol.
void* find_symbol(const Handle& handle, const std::string& symbol) {
  return brelan::ai::find_static_symbol(*handle, symbol);
}

// Both tests end the process on failure. The null test comes first because the second one already
// calls into the subgraph.
void check_subgraph(const tarq::Subgraph* subgraph) {
  CHECK(subgraph != nullptr) << "Invalid subgraph!";
  CHECK(subgraph->has_attr("runner"))
      << "Cannot find runner attr, this subgraph may not be compiled! subgraph name: " << subgraph->get_name();
}

// The library that the subgraph's "runner" attribute names for `mode`.
std::string library_of_mode(const tarq::Subgraph* subgraph, const std::string& mode) {
  // A mode missing from the map ends the process; no other mode is tried. The name is returned by
  // value, since the map is a local copy.
  const LibraryMap libs = subgraph->get_attr<LibraryMap>("runner");
  auto iter_lib = libs.find(mode);
  CHECK(iter_lib != libs.end()) << "Cannot find runner for mode " << mode
                                << "! subgraph name: " << subgraph->get_name();
  return iter_lib->second;
}

}  // namespace

std::unique_ptr<Runner> Runner::create_runner(const tarq::Subgraph* subgraph, const std::string& mode) {
  check_subgraph(subgraph);
  const std::string lib = library_of_mode(subgraph, mode);
  Handle handle = open_library(lib);
  CHECK(handle != 0) << "cannot open library!" << " lib=" << lib << ", error=" << brelan::ai::static_plugin_error(handle.get());
  void* init_fun = find_symbol(handle, "create_runner");
  CHECK(init_fun != 0) << "cannot load symbol 'create_runner'!" << " lib=" << lib
                       << ", error=" << brelan::ai::static_plugin_error(handle.get());
  // The table stores plain void pointers, so a factory registered as "create_runner" must have
  // exactly the signature of CreateRunner; nothing checks it here.
  return std::unique_ptr<Runner>(reinterpret_cast<CreateRunner>(init_fun)(subgraph));
}

std::unique_ptr<Runner> Runner::create_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  check_subgraph(subgraph);
  std::string mode = "run";
  if (attrs != nullptr && attrs->has_attr("mode")) mode = attrs->get_attr<std::string>("mode");
  // Looked up even when attrs replaces the library below, so the "runner" attribute must hold the
  // mode in both cases.
  std::string lib = library_of_mode(subgraph, mode);
  if (attrs != nullptr && attrs->has_attr("lib")) {
    const LibraryMap lib_map = attrs->get_attr<LibraryMap>("lib");
    // The "lib" attribute maps device names to libraries. The subgraph's "device" is read just for
    // this override, and a device absent from the map keeps the default library.
    const std::string device = subgraph->get_attr<std::string>("device");
    auto it = lib_map.find(device);
    if (it != lib_map.end()) {
      if (DEBUG_RUNNER) LOG(INFO) << "override default runner " << lib << " with new runner " << it->second;
      lib = it->second;
    } else if (DEBUG_RUNNER) {
      LOG(INFO) << "cannot find lib[" << device << "] in attrs, use default lib in the subgraph, i.e. " << lib;
    }
  }
  Handle handle = open_library(lib);
  CHECK(handle != 0) << "cannot open library!" << " lib=" << lib << ", error=" << brelan::ai::static_plugin_error(handle.get());
  void* init_fun = find_symbol(handle, "create_runner_with_attrs");
  CHECK(init_fun != 0) << " lib=" << lib << ", error=" << brelan::ai::static_plugin_error(handle.get());
  auto factory = reinterpret_cast<CreateRunnerWithAttrs>(init_fun);

  Runner* runner = nullptr;
  // The interceptor's factory has the same symbol name but takes three parameters. It receives the
  // regular factory first, so it can wrap or replace the runner which that factory would make.
  if (attrs != nullptr && attrs->has_attr("interception")) {
    const std::string name = attrs->get_attr<std::string>("interception");
    Handle interception_handle = open_library(name);
    CHECK(interception_handle != 0) << "cannot open library!" << " lib=" << name
                                    << ", error=" << brelan::ai::static_plugin_error(interception_handle.get());
    // A library without the factory must not leave a null function to call.
    void* interception_fun = find_symbol(interception_handle, "create_runner_with_attrs");
    CHECK(interception_fun != 0) << " lib=" << name
                                 << ", error=" << brelan::ai::static_plugin_error(interception_handle.get());
    if (DEBUG_RUNNER) LOG(INFO) << "create runner via interception lib " << name;
    runner = reinterpret_cast<CreateRunnerIntercepted>(interception_fun)(factory, subgraph, attrs);
  } else {
    if (DEBUG_RUNNER) LOG(INFO) << "create runner via " << lib;
    runner = factory(subgraph, attrs);
  }
  return std::unique_ptr<Runner>(runner);
}

std::unique_ptr<RunnerExt> RunnerExt::create_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  // Ownership leaves the unique_ptr because the result has another static type. A null runner ends
  // in the same CHECK as one of the wrong type, since dynamic_cast of null gives null.
  Runner* runner = Runner::create_runner_with_attrs(subgraph, attrs).release();
  auto* runner_ext = dynamic_cast<RunnerExt*>(runner);
  if (runner_ext == nullptr) delete runner;
  CHECK(runner_ext != nullptr) << "cannot create wesk::RunnerExt !";
  return std::unique_ptr<RunnerExt>(runner_ext);
}

}  // namespace wesk
