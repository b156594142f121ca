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
#include <utility>
#include <vector>

#include "alg/store_clamp.h"
#include "tarq/export.h"

namespace wesk::cpu {

class BRELAN_EXPORT RangeWork {
 public:
  virtual ~RangeWork() = default;

  // Binds the buffers read() binds, without touching the output. With `through`, the
  // producer's output it reads and its own output are both that buffer instead.
  virtual void bind_range_work(void* through) = 0;
  // Whether run_range can read the producer's output at `producer_output` and store its own
  // output over it: each element read before it is written, by no other element.
  virtual bool runs_in_place(const void* producer_output) const = 0;
  // Its own output buffer's data.
  virtual void* range_output() const = 0;
  // The output elements [begin, end), as calculate() computes them.
  virtual void run_range(std::int64_t begin, std::int64_t end) = 0;
  // Elements of the output.
  virtual std::int64_t range_count() const = 0;
  // The clamp run_range makes of each element, when that is all it does.
  virtual StoreClamp store_clamp() const { return StoreClamp::none; }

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

// A producer kernel that runs its consumers' range work inside its own tasks. The runner
// hands it the element-wise kernels that directly follow it and read only its output (their
// other inputs computed before it), the first reading this output, each next the output of
// the one before; when a run can store every range final (the kernel's own rules, and no
// dump), each task runs their range work over each output range right after storing it,
// and the work is marked done; otherwise they run apart.
//
// When every kernel of the list can run in place, the run goes through the last one's
// output buffer: the producer stores there and each kernel rewrites it, so a range never
// leaves the cache for a buffer of its own. The producer then also takes over the first
// kernel when that is a clamp (a relu): it clamps each value as it stores it, and that
// kernel makes no pass at all. The buffers of the producer and of the kernels
// before the last are then not written: nothing reads them (the runner hands over only
// kernels whose producer's output it reads alone, none read elsewhere, and no dump).
class BRELAN_EXPORT RangeWorkSource {
 public:
  virtual ~RangeWorkSource() = default;

  // Whether this kernel's calculate runs range work at all; set_range_work drops the list
  // of one that does not. Another list replaces the one before.
  virtual bool takes_range_work() const = 0;
  void set_range_work(const std::vector<RangeWork*>& work) {
    if (!takes_range_work()) return range_work_.clear();
    range_work_ = work;
  }
  const std::vector<RangeWork*>& range_work() const { return range_work_; }

 protected:
  // One run of the producer's kernel: on (binding every consumer) when there is work and
  // `allowed`; finish() marks the work done; the run is off again when the scope ends.
  // `output` is the producer's output pointer: for the run it points at the buffer the
  // producer must store in (the last kernel's, when all run in place), and it is set back
  // when the scope ends. The producer applies store_clamp() to each value it stores.
  template <typename T>
  class Run {
   public:
    Run(RangeWorkSource& source, bool allowed, T*& output)
        : source_(source), output_(output), own_(output) {
      source_.range_work_on_ = allowed && !source_.range_work_.empty();
      source_.store_clamp_ = StoreClamp::none;
      if (!source_.range_work_on_) return;
      const void* read = output;
      bool in_place = true;
      for (const RangeWork* work : source_.range_work_) {
        in_place = in_place && work->runs_in_place(read);
        read = work->range_output();
      }
      void* through = in_place ? source_.range_work_.back()->range_output() : nullptr;
      for (RangeWork* work : source_.range_work_) work->bind_range_work(through);
      if (through != nullptr) output_ = static_cast<T*>(through);
      if (through != nullptr) source_.store_clamp_ = source_.range_work_.front()->store_clamp();
    }
    ~Run() {
      source_.range_work_on_ = false;
      source_.store_clamp_ = StoreClamp::none;
      output_ = own_;
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    void finish() {
      if (source_.range_work_on_)
        for (RangeWork* work : source_.range_work_) work->mark_done();
    }

   private:
    RangeWorkSource& source_;
    T*& output_;
    T* const own_;
  };

  bool range_work_on() const { return range_work_on_; }
  // The clamp the producer applies as it stores in this run: none, or the first kernel's.
  StoreClamp store_clamp() const { return store_clamp_; }
  // The range work of the output elements [begin, end), stored final a moment ago.
  void run_range_work(std::int64_t begin, std::int64_t end) {
    const size_t first = store_clamp_ != StoreClamp::none ? 1 : 0;
    for (size_t i = first; i < range_work_.size(); ++i) range_work_[i]->run_range(begin, end);
  }

 private:
  std::vector<RangeWork*> range_work_;
  bool range_work_on_ = false;
  StoreClamp store_clamp_ = StoreClamp::none;
};

}  // namespace wesk::cpu
