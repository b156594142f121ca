#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_tensor_buffer.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"

namespace wesk::cpu {

// Factory of the kernel of one op type.
using RegFunc = std::function<CPUOPBase*(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                         CPUTensorBuffer* output)>;

// Op type to kernel factory; filled while the library loads, only read afterwards.
class BRELAN_EXPORT CPUOPRegistry {
 public:
  static CPUOPRegistry& instance();

  // Fatal when the type is registered already.
  CPUOPRegistry& register_op(const std::string& op_type, RegFunc func);
  // Fatal when the type is not registered.
  RegFunc get_op_func(const std::string& op_type) const;
  bool has_op(const std::string& op_type) const;

 private:
  CPUOPRegistry() = default;
  std::map<std::string, RegFunc> regfunc_;
};

// Keeps one kernel per op for as long as the op lives: when an op is destroyed its kernel
// goes with it, so a new op at the same address gets a kernel of its own.
class BRELAN_EXPORT OpInstanceCache {
 public:
  static OpInstanceCache& instance();
  ~OpInstanceCache();

  // The kernel kept for `op`, or null.
  CPUOPBase* find(const tarq::Op* op) const;
  // Keeps `kernel` for `op` unless the op has one already (then `kernel` is destroyed);
  // returns the kept kernel.
  CPUOPBase* keep(const tarq::Op* op, std::unique_ptr<CPUOPBase> kernel);
  // Destroys the kernel kept for `op`, if any.
  void forget(const tarq::Op* op);
  size_t size() const;

 private:
  OpInstanceCache();
  std::unordered_map<const tarq::Op*, std::unique_ptr<CPUOPBase>> kernels_;
};

// Builds a T for the op and returns the kernel the cache keeps for it: the first one ever
// built. T's constructor (and its checks) runs on every call.
template <typename T>
CPUOPBase* get_or_create_op(OpInstanceCache& cache, const tarq::Subgraph* subgraph, const tarq::Op* op,
                            CPUInputs inputs, CPUTensorBuffer* output) {
  std::unique_ptr<CPUOPBase> kernel(new T(subgraph, op, inputs, output));
  return cache.keep(op, std::move(kernel));
}

// One buffer per op output, shared by every runner of the process, for as long as the
// op lives.
class BRELAN_EXPORT CPUTensorBufferPool {
 public:
  static CPUTensorBufferPool& instance();
  ~CPUTensorBufferPool();

  // The op's buffer, created on first request for the op's output tensor.
  CPUTensorBuffer* get_or_create(const tarq::Op* op);
  // Null when the op has no buffer.
  CPUTensorBuffer* find(const tarq::Op* op);
  // The buffer of an op's output tensor; std::out_of_range when there is none.
  CPUTensorBuffer* at(const tarq::Tensor* tensor);
  // Destroys the op's buffer, if any.
  void forget(const tarq::Op* op);

 private:
  CPUTensorBufferPool();
  CPUTensorBuffer* find_locked(const tarq::Op* op) const;
  std::unordered_map<const tarq::Op*, std::unique_ptr<CPUTensorBuffer>> by_op_;
  std::unordered_map<const tarq::Tensor*, CPUTensorBuffer*> by_tensor_;
};

}  // namespace wesk::cpu
