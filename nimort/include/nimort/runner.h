#pragma once

#include <cstdint>

#include "nimort/export.h"
#include "nimort/tensor.h"

namespace nimort {

// The runtime's runner: initialised once, bound to host tensors, run once per request.
// Every operation reports failure by throwing.
class NIMORT_EXPORT INIMORunner {
 public:
  virtual ~INIMORunner();

  // Prepares the runner; must precede everything but the external-buffer reservations.
  virtual void init() = 0;
  // Runs one request on the bound tensors.
  virtual void run() = 0;
  // Binds a host tensor to an input or output port. The descriptor is copied; the memory
  // it points to must stay valid until the runs that use it have finished.
  virtual void bind_input(uint64_t index, const Tensor& tensor) = 0;
  virtual void bind_output(uint64_t index, Tensor& tensor) = 0;

 protected:
  INIMORunner();
  INIMORunner(const INIMORunner&) = default;
  INIMORunner& operator=(const INIMORunner&) = default;
};

}  // namespace nimort
