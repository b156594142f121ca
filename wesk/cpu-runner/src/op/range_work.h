#pragma once

// Element-wise work that a producer kernel can run for its consumer, range by range, while
// the producer's output range is still in the cache of the task that wrote it.
//
// A consumer that offers it computes output element i from input elements i only (its
// inputs already hold their final values when the producer's calculate starts), so any
// split of [0, count) into ranges gives the bits of its own calculate. The producer binds
// the consumer, runs run_range over every range of its output and then marks the
// consumer's work done; the consumer's next read() and calculate() then leave its output
// as it is (read() still binds) and clear the mark.

#include <cstdint>

#include "tarq/export.h"

namespace wesk::cpu {

class BRELAN_EXPORT RangeWork {
 public:
  virtual ~RangeWork() = default;

  // Binds the buffers read() binds, without touching the output.
  virtual void bind_range_work() = 0;
  // The output elements [begin, end), as calculate() computes them.
  virtual void run_range(std::int64_t begin, std::int64_t end) = 0;
  // Elements of the output.
  virtual std::int64_t range_count() const = 0;

  void mark_done() { done_ = true; }
  bool done() const { return done_; }

 protected:
  // Whether the producer computed the output of this run; calculate() clears it.
  bool take_done() {
    const bool was = done_;
    done_ = false;
    return was;
  }

 private:
  bool done_ = false;
};

}  // namespace wesk::cpu
