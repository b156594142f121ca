#pragma once

// What a thread leaves behind must be cleaned when it ends, even when the work that left
// it ran while the thread was ending: in a host's C++ thread_local destructor (destroyed
// in reverse order of construction, so possibly after ours) or in a host's pthread key
// destructor (run after every C++ thread_local). A C++ thread_local of ours cannot do
// that cleaning, so state kept for a thread hangs on trivially destructible thread_locals
// and is cleaned by a pthread key destructor: a cleanup pass that runs after the thread's
// C++ thread_locals and, in each round of key destructors, after every other key's
// destructor, so that what a round kept is cleaned in that round.

#include <cstdint>

namespace nimort::thread_end {

using Cleanup = void (*)() noexcept;

// Has `cleanup` run on the calling thread in the next cleanup pass of its end (once,
// however often it is armed before that pass). Returns false, arming nothing, when no
// later pass is sure to come: the thread is past its last one (a destructor of a key run
// after the cleanup key in the thread's last round, possible only when another key took
// the last key number first), or the thread library refused the key. The caller must
// then keep nothing for the thread.
bool arm(Cleanup cleanup) noexcept;

}  // namespace nimort::thread_end

namespace nimort::testing {

// The key of the cleanup passes (made on first use), so that a test can tell where a key
// of its own runs in the order the thread library runs them.
uint64_t thread_end_key();

}  // namespace nimort::testing
