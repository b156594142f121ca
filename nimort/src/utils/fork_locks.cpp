#include "utils/fork_locks.h"

namespace nimort {

platform::os::ForkHeldLocks& object_locks() {
  // Never destroyed: objects may lock while statics go. Made at load (below), or by an
  // initializer of another file that locks first.
  static platform::os::ForkHeldLocks* locks = new platform::os::ForkHeldLocks(kObjectForkOrder);
  return *locks;
}

namespace {

[[maybe_unused]] const bool g_object_locks_made = (object_locks(), true);

}  // namespace

}  // namespace nimort
