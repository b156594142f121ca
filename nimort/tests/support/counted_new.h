#pragma once

// The global operator new and delete of a test program that links
// support/counted_new.cpp: they count the blocks they hold, and fail on a thread that asks
// them to.

#include <gtest/gtest.h>

#include <functional>

namespace nimort::testing {

// Allocation fails on a thread that sets this (std::bad_alloc, or null from the no-throw
// form), so that storing something can be made to fail.
inline thread_local bool t_refuse_allocation = false;

// Blocks taken by operator new and not yet given back.
long live_blocks();

// Whether these are the program's operator new and delete: valgrind brings its own, and
// then neither counts nor fails (its leak check finds what is kept).
bool allocation_counted();

#define SKIP_UNLESS_ALLOCATION_CAN_FAIL()    \
  if (!::nimort::testing::allocation_counted()) \
  GTEST_SKIP() << "the program's operator new is not in use (valgrind's is): allocation cannot be made to fail"

// Runs `run` twice (the first time makes what the process makes once) and says how many
// blocks the second run left held (0 where allocation is not counted).
inline long blocks_kept_by(const std::function<void()>& run) {
  run();
  const long before = live_blocks();
  run();
  return live_blocks() - before;
}

}  // namespace nimort::testing
