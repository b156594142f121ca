#pragma once

// One vault entry: where its compressed stream lies and the slot its string is built in.
//
// A slot is built once, on the first call, and then only read. Concurrent first callers
// wait while one of them inflates; an exception (out of memory, damaged stream) leaves
// the slot empty, and the next caller tries again. Different slots build independently.
// In a forked child a slot another thread of the parent was building is empty, and the
// child's first caller builds it; one the forking thread was building it goes on with.
// Built strings are destroyed when the library unloads, in reverse order of building.
// This is what a function-local static per entry would do, with the machinery written
// once here instead of once per accessor, which keeps 41,000 accessors cheap to compile.

#include <atomic>
#include <cstdint>
#include <string>

namespace opvault {

// Where an entry's stream lies in the vault's data: one chunk, or two (chunks = 2) when
// the stream is longer than 4,194,304 bytes.
struct EntryData {
  std::uint32_t size;  // inflated
  std::uint32_t chunks;
  std::uint32_t offset[2];
  std::uint32_t length[2];
};

struct EntrySlot {
  std::atomic<int> state{0};  // kEmpty, kBuilding or kBuilt
  EntrySlot* next_built = nullptr;
  alignas(std::string) unsigned char storage[sizeof(std::string)]{};
};

// The entry's string, built from the stream at `base` + offsets on the first call.
const std::string& entry_string(EntrySlot& slot, const EntryData& data, const unsigned char* base);

// Destroys every built string, last built first, and empties the slots.
void destroy_built_entries() noexcept;

}  // namespace opvault
