#pragma once

// Element-wise work that a producer kernel can run for the kernels after it, range by range,
// while the producer's output range is still in the cache of the task that wrote it.
//
// A kernel that offers it computes output element i from element i of the inputs it reads
// "in step" (the producer's output and the outputs of the kernels before it in the chain)
// and from inputs that already hold their final values when the producer's calculate starts
// (constants, per-channel vectors, other maps), so any split of [0, count) into ranges gives
// the bits of its own calculate: run_range calls the element function its calculate calls.
// The producer binds the kernels, runs run_range of each over every range of its output and
// then marks their work done; a kernel's next read() and calculate() then leave its output
// as it is (read() still binds) and clear the mark.

#include <cstdint>
#include <utility>
#include <vector>

#include "alg/store_clamp.h"
#include "cpu_op_base.h"
#include "tarq/export.h"

namespace wesk::cpu {

// Where the values of a chain are in one run: the buffers whose value is held by another
// buffer instead (a value that only the next kernel reads, which stores its own output over
// it). Every other buffer holds its own value.
class RangePlaces {
 public:
  void move(const void* own, void* place) { moved_.emplace_back(own, place); }
  void clear() { moved_.clear(); }
  bool empty() const { return moved_.empty(); }

  // The buffer that holds the value of `own`'s buffer.
  template <typename T>
  T* at(T* own) const {
    for (const auto& [from, to] : moved_)
      if (from == own) return static_cast<T*>(to);
    return own;
  }
  // Each bound pointer at its value's place.
  template <typename... T>
  void place(T*&... pointers) const {
    ((pointers = at(pointers)), ...);
  }

 private:
  std::vector<std::pair<const void*, void*>> moved_;
};

class BRELAN_EXPORT RangeWork {
 public:
  virtual ~RangeWork() = default;

  // Binds the buffers read() binds, without touching the output.
  virtual void bind_range_work() = 0;
  // After bind_range_work: each bound pointer into a moved buffer points at its place.
  virtual void place_range_work(const RangePlaces& places) = 0;
  // Whether a bound input (any argument) is the buffer at `data`.
  virtual bool reads(const void* data) const = 0;
  // Whether run_range can store its output over the input it reads in step at `data`: each
  // element read before it is written, by no other element, and no other input bound there.
  virtual bool runs_in_place(const void* data) const = 0;
  // Whether an "input" of these dims, of as many elements as the output, is read at the
  // output's own index: the kernels of one such input always; the broadcast kernels when the
  // dims are the output's (leading dims of 1 aside).
  virtual bool reads_in_step(const std::vector<int>& dims) const {
    static_cast<void>(dims);
    return true;
  }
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
  // A run whose calculate never came (a failed job) leaves no mark behind.
  void clear_done() { done_ = false; }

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

// Whether two shapes name the same dims, leading dims of 1 aside.
BRELAN_EXPORT bool same_dims(const std::vector<int>& a, const std::vector<int>& b);

// The chain a producer runs: the kernels in the order they run, and the constants among them
// (each constant runs right before its consumer, after the producer), which are unpacked
// before the producer starts when the chain runs in its tasks.
struct RangeChain {
  std::vector<RangeWork*> work;
  std::vector<CPUOPBase*> constants;
};

// A producer kernel that runs its consumers' range work inside its own tasks. The runner
// hands it the element-wise kernels that directly follow it, each reading the output of the
// one before in step (and maybe the producer's output or an earlier kernel's too), whose
// outputs before the last nothing outside the chain reads. When a run can store every range
// final (the kernel's own rules, and no dump), each task runs their range work over each
// output range right after storing it, and the work is marked done; otherwise they run apart.
//
// A value that only the next kernel reads, and that the next kernel can rewrite in place,
// is held by the buffer the next kernel's output goes to: in a chain of such kernels the
// producer stores straight into the last one's output buffer and each kernel rewrites the
// range there, so a range never leaves the cache for a buffer of its own (a reshape then
// copies nothing). A value read twice (the input of a hard-swish's add and its mul) keeps its
// own buffer. When the first kernel is a clamp (a relu) that runs in place, the producer
// clamps each value as it stores it, and that kernel makes no pass at all. The buffers that
// are not written hold values nothing reads (the runner hands over only kernels whose values
// no one else reads, none read elsewhere, and no dump).
class BRELAN_EXPORT RangeWorkSource {
 public:
  virtual ~RangeWorkSource() = default;

  // Whether this kernel's calculate runs range work at all; set_range_work drops the chain
  // of one that does not. Another chain replaces the one before.
  virtual bool takes_range_work() const = 0;
  void set_range_work(const RangeChain& chain) {
    if (!takes_range_work()) return static_cast<void>(chain_ = RangeChain{});
    chain_ = chain;
  }
  const std::vector<RangeWork*>& range_work() const { return chain_.work; }

 protected:
  // One run of the producer's kernel: on (binding every consumer) when there is work and
  // `allowed`; finish() marks the work done; the run is off again when the scope ends.
  // `output` is the producer's output pointer: for the run it points at the buffer that
  // holds the producer's value (its own, or the next kernel's), and it is set back when the
  // scope ends. The producer applies store_clamp() to each value it stores.
  template <typename T>
  class Run {
   public:
    Run(RangeWorkSource& source, bool allowed, T*& output) : source_(source), output_(output), own_(output) {
      output_ = static_cast<T*>(source_.start(allowed, output));
    }
    ~Run() {
      source_.range_work_on_ = false;
      source_.store_clamp_ = StoreClamp::none;
      source_.first_work_ = 0;
      output_ = own_;
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    void finish() {
      if (source_.range_work_on_)
        for (RangeWork* work : source_.chain_.work) work->mark_done();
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
    for (size_t i = first_work_; i < chain_.work.size(); ++i) chain_.work[i]->run_range(begin, end);
  }

 private:
  // The start of a run (Run's constructor): the places of the chain's values and the
  // buffer the producer stores in.
  void* start(bool allowed, void* output);

  RangeChain chain_;
  // The buffers of the chain's values and their places in a run.
  std::vector<void*> own_;
  std::vector<void*> place_;
  RangePlaces places_;
  bool range_work_on_ = false;
  StoreClamp store_clamp_ = StoreClamp::none;
  // The first kernel whose run_range runs: 1 when the producer applies the first one's clamp.
  size_t first_work_ = 0;
};

}  // namespace wesk::cpu
