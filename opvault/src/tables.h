#pragma once

#include <cstdint>
#include <string>

namespace opvault {

// A plain accessor function: inflates its entry on the first call, then returns it.
using EntryFn = const std::string& (*)();

// One table as the generator lays it out: `count` keys and accessor functions in table
// order (each array ends with an extra nullptr). Constant data, ready before any code
// of the library runs.
struct TableData {
  std::int32_t count;
  const char* const* keys;
  const EntryFn* accessors;
};

extern const TableData kTxnTable;
extern const TableData kElfTable;

}  // namespace opvault
