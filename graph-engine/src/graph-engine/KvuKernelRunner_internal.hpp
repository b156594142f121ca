#pragma once

// What the KvuKernelRunner sources share; not part of the library's interface.

#include <glog/logging.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/settings.hpp"
#include "tarq/tensor/tensor.h"
#include "wesk/trace/tracelogging.h"

// The runner's errors: "KvuKernelRunner.hpp: <line>] <message>" (no opening bracket, no
// folder), a std::runtime_error.
#define KVU_THROW(message)                                                     \
  do {                                                                         \
    std::ostringstream kvu_throw_text_;                                        \
    kvu_throw_text_ << "KvuKernelRunner.hpp: " << __LINE__ << "] " << message; \
    throw std::runtime_error(kvu_throw_text_.str());                           \
  } while (0)

// Errors that carry the runner header's path: "[<header path>:<line>] <message>".
#define KVU_THROW_LOCATED(Error, message)                                                               \
  do {                                                                                                  \
    std::ostringstream kvu_throw_text_;                                                                 \
    kvu_throw_text_ << message;                                                                         \
    ::GraphEngine::internal::throw_located<Error>(::GraphEngine::internal::kvu_runner_header, __LINE__, \
                                                  kvu_throw_text_.str());                               \
  } while (0)

// INFO lines written only when DEBUG_GRAPH_RUNNER is on.
#define KVU_LOG                             \
  if (!::GraphEngine::DEBUG_GRAPH_RUNNER) { \
  } else                                    \
    LOG(INFO)

namespace GraphEngine::internal {

// "Check failed: <condition> (<lhs> vs. <rhs>) <message>": a fit of `lhs` bytes into
// `rhs` that does not hold.
[[noreturn]] inline void throw_fit(const char* condition, std::int64_t lhs, std::int64_t rhs,
                                   const std::string& message) {
  std::ostringstream text;
  text << "Check failed: " << condition << " (" << lhs << " vs. " << rhs << ") " << message;
  throw std::runtime_error(text.str());
}

// A tensor's "ddr_addr" is an offset into its buffer object: a negative one gets a text of
// its own, since the fit of ddr_addr + size may well hold for it.
inline void check_ddr_addr(const std::string& tensor_name, std::int64_t ddr_addr) {
  if (ddr_addr < 0) throw_fit("ddr_addr >= 0", ddr_addr, 0, "tensor " + tensor_name + " has a negative ddr_addr");
}

// The tensor's 32-bit integer attribute; the runner's error naming the tensor and the
// attribute when it is missing (a plain read would stop the process).
inline std::int32_t tensor_int(const tarq::Tensor* tensor, const std::string& name) {
  if (!tensor->has_attr(name)) KVU_THROW("Tensor " << tensor->get_name() << " has no attribute " << name);
  return tensor->get_attr<std::int32_t>(name);
}

inline std::vector<std::int32_t> tensor_strides(const tarq::Tensor* tensor) {
  return tensor->get_attr<std::vector<std::int32_t>>("stride");
}

// Bytes per element: the data type's bit width / 8.
inline std::int64_t bytes_per_element(const tarq::Tensor* tensor) { return tensor->get_bit_width() / 8; }

// The subgraph's attribute; the runner's error naming it when it is missing.
template <typename T>
T required_subgraph_attr(const tarq::Subgraph* subgraph, const std::string& name) {
  if (!subgraph->has_attr(name)) KVU_THROW("Subgraph " << subgraph->get_name() << " has no attribute " << name);
  return subgraph->get_attr<T>(name);
}

}  // namespace GraphEngine::internal
