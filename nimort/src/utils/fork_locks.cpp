#include "utils/fork_locks.h"

#include <string>

#include "utils/errors.h"

namespace nimort {

platform::os::ForkHeldLocks& object_locks() {
  // Never destroyed: objects may lock while statics go. Made at load (below), or by an
  // initializer of another file that locks first.
  static platform::os::ForkHeldLocks* locks = new platform::os::ForkHeldLocks(kObjectForkOrder);
  return *locks;
}

std::unique_lock<platform::os::TurnLock> take_turn(platform::os::TurnLock& turn, const char* what) {
  try {
    return std::unique_lock<platform::os::TurnLock>(turn);
  } catch (const platform::os::TurnWaitError& e) {
    NIMORT_THROW(std::string(what) + ": " + e.what());
  }
}

void let_go_unjoined(std::thread& thread) { static_cast<void>(new std::thread(std::move(thread))); }

namespace {

[[maybe_unused]] const bool g_object_locks_made = (object_locks(), true);

}  // namespace

}  // namespace nimort
