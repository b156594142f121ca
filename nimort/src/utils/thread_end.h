#pragma once

// What a thread leaves behind must be cleaned when it ends, even when the work that left
// it ran while the thread was ending: in a host's C++ thread_local destructor (destroyed
// in reverse order of construction, so possibly after ours) or in a host's pthread key
// destructor (run after every C++ thread_local). A C++ thread_local of ours cannot do
// that cleaning, so state kept for a thread hangs on trivially destructible thread_locals
// and is cleaned by a pthread key destructor: a cleanup pass that runs after the thread's
// C++ thread_locals and, in each round of key destructors, where its key's number puts it
// (the thread library runs them in the order of the numbers).
//
// The key is made while the library loads; when every key number is taken then, by the
// first arm after a number is free (until then every arm is refused). When the process
// runs one thread at that point (as a host that links the library does at load), it takes
// the highest free number: the pass runs after every other key's destructor of each round,
// so that what a round kept is cleaned in that round, but for keys that held higher
// numbers already (the last number taken before the key was made), and keys made later
// take numbers below it. Taking that number holds every free number for a moment, which
// would make a key made on another thread fail; so while other threads run (the library
// opened by a running host), or when the thread count cannot be read, the key takes the
// lowest free number instead, and the destructors of keys with higher numbers, as most
// keys made later get, run after the pass: what they keep in a round is cleaned in the
// next (see arm for the last one).

#include <cstdint>

namespace nimort::thread_end {

using Cleanup = void (*)() noexcept;

// Makes the key of the cleanup passes: called while the library loads (utils/init.cpp);
// an arm that comes first (from another object's initializer) makes it.
void make_key_at_load() noexcept;

enum class Armed {
  yes,
  // The thread is past its last pass (a destructor of a key run after the cleanup key in
  // the thread's last round).
  past_the_last_pass,
  // No key: every key number is taken, or the thread library had no room for the
  // thread's value under it. A later arm tries again.
  no_key,
};

// Has `cleanup` run on the calling thread in the next cleanup pass of its end (once,
// however often it is armed before that pass). Any answer but yes arms nothing: no later
// pass is sure to come, and the caller must keep nothing for the thread. The passes know
// the last round when the thread armed before its key destructors began; when its first
// arm came from a key destructor they count short, and an arm from a key run after the
// cleanup key in the last round is taken (yes) with no pass to follow.
Armed arm(Cleanup cleanup) noexcept;

}  // namespace nimort::thread_end

namespace nimort::testing {

// The key of the cleanup passes (made when the library loads, else now), so that a test
// can tell where a key of its own runs in the order the thread library runs them.
uint64_t thread_end_key();

}  // namespace nimort::testing
