#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "cpu_tensor_buffer.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

class CPUOPBase;

using CPUInputs = std::map<std::string, std::vector<CPUTensorBuffer*>>;

// One pass of the runner over its kernels.
class BRELAN_EXPORT CPUOPVisitor {
 public:
  virtual ~CPUOPVisitor();
  virtual void visit(CPUOPBase* op) = 0;
};

// Base of every CPU op kernel: binds one op of a subgraph to the buffers of its inputs
// (by argument name) and of its output, and knows the value range and round mode of the
// output. The runner's visitors call read before every calculate, and get_workload
// before read.
class BRELAN_EXPORT CPUOPBase {
 public:
  CPUOPBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  virtual ~CPUOPBase();
  CPUOPBase(const CPUOPBase&) = delete;
  CPUOPBase& operator=(const CPUOPBase&) = delete;

  virtual void accept(CPUOPVisitor* visitor);
  virtual void calculate() = 0;
  virtual void print_param();
  virtual void check_param();
  virtual void read();
  // Dumps the output buffer when the settings' dump flag is set.
  virtual void write();
  // Stores the op's operation count in workload_ and returns it.
  virtual std::int64_t get_workload();

  // Kernels are built on zero-filled storage. Members should still carry initialisers
  // of their own: the compiler may treat a member no constructor set as indeterminate.
  static void* operator new(std::size_t size);
  static void operator delete(void* pointer);

  const tarq::Op* get_op() const { return tarq_op_; }

 protected:
  const tarq::Subgraph* subgraph_;
  const tarq::Op* tarq_op_;
  const tarq::Tensor* output_tensor_;
  CPUInputs inputs_;
  CPUTensorBuffer* output_;
  tarq::DataType data_type_;
  bool is_signed_ = false;
  // Range of the output type: integers for integer kinds, the bit patterns of the
  // lowest / highest finite float for FLOAT 32, FLOAT 16 (in the upper half) and BFLOAT 16,
  // the 32-bit range for FLOAT 64.
  std::int32_t data_min_ = 0;
  std::int32_t data_max_ = 0;
  std::string round_mode_;
  std::int64_t workload_ = 0;
  // Per-run scratch blocks: read() takes them by slot, so the next read returns the
  // previous ones, and the kernel's destruction returns the rest.
  ScratchBlocks scratch_;
};

// The process-wide total of the workloads the runner's passes added.
BRELAN_EXPORT void add_total_workload(std::int64_t workload);
// Returns the total and resets it to 0 in one step.
BRELAN_EXPORT std::int64_t take_total_workload();

}  // namespace wesk::cpu
