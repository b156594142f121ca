#pragma once

// Whether what a job builds and keeps for later jobs (weights packed for a fast kernel, an
// operand's transposed working copy) is whole. A process forked while another thread builds
// one holds it half-made, and the job that would finish it does not run in the child: there
// the mark is clear, so the child's next job builds it again. A kernel trusts what tells it
// that its copy is current (the buffer it was made from, its shape) only while the mark is
// set: it clears the mark before the build's first store and sets it after the last.
//
// What a fork copies is the memory as the processor holds it at that moment, not as a
// thread that synchronizes with the builder would see it: the ordering below is what the
// child can count on.

#include <atomic>

namespace wesk::cpu {

class WholeMark {
 public:
  bool whole() const { return whole_.load(std::memory_order_acquire); }
  // Before a build: an exchange, whose acquire keeps every store of the build after the
  // clear (a plain store would not: later stores may pass it), so a child never finds the
  // mark still set over a build under way.
  void clear() { whole_.exchange(false, std::memory_order_acquire); }
  // After the build's last store, on the thread that ran the build or joined its tasks.
  void set() { whole_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> whole_{false};
};

}  // namespace wesk::cpu
