#pragma once

// The kernel binary vault: two read-only tables of precompiled NPU kernel binaries,
// served by name. A host reads a table's count, key array and accessor array, finds
// the key it wants and calls the accessor of the same index. The first call inflates
// the entry; the returned string stays valid and unchanged until the library is
// unloaded, and later calls return the same string.
//
// Only these six functions are exported; everything else in the library is hidden.

#include <cstdint>
#include <functional>
#include <string>

#include "opvault/export.h"

namespace opvault {
// One accessor: inflates its entry on the first call, then returns the same string.
using Accessor = std::function<const std::string&()>;
}  // namespace opvault

extern "C" {

// Transaction table: device transaction streams and their companion records.
OPVAULT_EXPORT std::int32_t get_large_txn_ops_count();
OPVAULT_EXPORT const char* const* get_large_txn_ops_keys();
OPVAULT_EXPORT const opvault::Accessor* get_large_txn_ops_funcs();

// ELF table: control-code ELF files and their companion records.
OPVAULT_EXPORT std::int32_t get_large_elf_ops_count();
OPVAULT_EXPORT const char* const* get_large_elf_ops_keys();
OPVAULT_EXPORT const opvault::Accessor* get_large_elf_ops_funcs();

}  // extern "C"
