#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph-engine/kernel_runner.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"

using KernelRunnerCreator =
    std::function<std::unique_ptr<KernelRunner>(Engine*, const tarq::Subgraph*, tarq::Attrs*)>;

// The process-wide map from kernel-runner name to creator.
class BRELAN_EXPORT KernelRunnerFactory {
 public:
  // Registers the built-in creators once per process ("CpuKernelRunner",
  // "KvuKernelRunner", "PadKernelRunner", "TestKernelRunner"); safe from several threads
  // at once. Every caller of create calls it first.
  static void register_builtin_creators();
  // Stores or replaces the creator of that name.
  static void register_creator(const std::string& name, KernelRunnerCreator creator);
  // The runner the named creator makes; a name without a creator throws
  // std::runtime_error "... Error: KernelFactory could not find a creator function for
  // kernelName: <name>". Errors of the creator pass through unchanged.
  static std::unique_ptr<KernelRunner> create(const std::string& name, Engine* engine,
                                              const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
  // The registered names in map order.
  static std::vector<std::string> registered_names();
};
