#include "utils/fork_locks.h"

#include <string>

#include "utils/errors.h"

namespace nimort {

std::unique_lock<platform::os::TurnLock> take_turn(platform::os::TurnLock& turn, const char* what) {
  try {
    return std::unique_lock<platform::os::TurnLock>(turn);
  } catch (const platform::os::TurnWaitError& e) {
    NIMORT_THROW(std::string(what) + ": " + e.what());
  }
}

void let_go_unjoined(std::thread& thread) { static_cast<void>(new std::thread(std::move(thread))); }

}  // namespace nimort
