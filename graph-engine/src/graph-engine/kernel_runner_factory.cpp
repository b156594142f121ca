/*
 * Maps runner names to functions that construct the matching kernel runner, all behind one
 * registry that the static methods share. The create_* functions give each concrete class the
 * common creator signature, and register_builtin_creators puts them in the registry under their
 * names. create then looks a name up and calls what it finds, so the built-ins must be registered
 * before a built-in name can be resolved.
 */
#include "graph-engine/kernel_runner_factory.hpp"

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/creator_registry.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/kernel_runners/CpuKernelRunner.hpp"
#include "graph-engine/kernel_runners/FakeKvuKernelRunner.hpp"
#include "graph-engine/kernel_runners/PadKernelRunner.hpp"
#include "graph-engine/kernel_runners/TestKernelRunner.hpp"

namespace {

GraphEngine::internal::CreatorRegistry<KernelRunnerCreator>& registry() {
  // Allocated with new and never deleted, so the registry stays usable while other static objects
  // are being destroyed at process exit.
  static auto& r = *new GraphEngine::internal::CreatorRegistry<KernelRunnerCreator>();
  return r;
}

// Made while the library loads (see CreatorRegistry).
[[maybe_unused]] const bool g_registry_made = (registry(), true);

std::unique_ptr<KernelRunner> create_cpu(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  return std::make_unique<CpuKernelRunner>(engine, subgraph, attrs);
}

std::unique_ptr<KernelRunner> create_kvu(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  return std::make_unique<KvuKernelRunner>(engine, subgraph, attrs);
}

std::unique_ptr<KernelRunner> create_fake_kvu(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  return std::make_unique<FakeKvuKernelRunner>(engine, subgraph, attrs);
}

std::unique_ptr<KernelRunner> create_pad(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  return std::make_unique<PadKernelRunner>(engine, subgraph, attrs);
}

// The attrs parameter is there only to fit KernelRunnerCreator; TestKernelRunner takes none.
std::unique_ptr<KernelRunner> create_test(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs*) {
  return std::make_unique<TestKernelRunner>(engine, subgraph);
}

}  // namespace

void KernelRunnerFactory::register_builtin_creators() {
  // Because the body runs once, a creator that later replaces a built-in name survives further
  // calls. One stored under a built-in name before the first call is overwritten here.
  registry().register_once([] {
    register_creator("CpuKernelRunner", &create_cpu);
    register_creator("KvuKernelRunner", &create_kvu);
    register_creator("FakeKvuKernelRunner", &create_fake_kvu);
    register_creator("PadKernelRunner", &create_pad);
    register_creator("TestKernelRunner", &create_test);
  });
}

void KernelRunnerFactory::register_creator(const std::string& name, KernelRunnerCreator creator) {
  registry().put(name, std::move(creator));
}

std::unique_ptr<KernelRunner> KernelRunnerFactory::create(const std::string& name, Engine* engine,
                                                          const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  // An unknown name yields an empty std::function, which tests false; calling it unchecked would
  // throw std::bad_function_call without naming the kernel.
  const KernelRunnerCreator creator = registry().find(name);
  if (!creator)
    GE_THROW(std::runtime_error, "Error: KernelFactory could not find a creator function for kernelName: " << name);
  return creator(engine, subgraph, attrs);
}

KernelRunnerCreator KernelRunnerFactory::find_creator(const std::string& name) { return registry().find(name); }

std::vector<std::string> KernelRunnerFactory::registered_names() { return registry().names(); }
