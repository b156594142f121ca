#include <vector>

#include "entry.h"
#include "opvault/opvault.h"
#include "tables.h"

namespace opvault {
namespace {

// The accessor array a host indexes: one function wrapper per entry, built in table
// order when the library loads and destroyed when it unloads.
std::vector<Accessor> build_accessors(const TableData& table) {
  std::vector<Accessor> accessors;
  accessors.reserve(static_cast<std::size_t>(table.count));
  for (std::int32_t i = 0; i < table.count; ++i) accessors.emplace_back(table.accessors[i]);
  return accessors;
}

const std::vector<Accessor> g_txn_accessors = build_accessors(kTxnTable);
const std::vector<Accessor> g_elf_accessors = build_accessors(kElfTable);

// Defined after the accessor arrays, so it is destroyed before them: at unload the
// built entry strings go first, then the arrays.
struct BuiltEntries {
  ~BuiltEntries() { destroy_built_entries(); }
} g_built_entries;

}  // namespace
}  // namespace opvault

extern "C" {

std::int32_t get_large_txn_ops_count() { return opvault::kTxnTable.count; }
const char* const* get_large_txn_ops_keys() { return opvault::kTxnTable.keys; }
const opvault::Accessor* get_large_txn_ops_funcs() { return opvault::g_txn_accessors.data(); }

std::int32_t get_large_elf_ops_count() { return opvault::kElfTable.count; }
const char* const* get_large_elf_ops_keys() { return opvault::kElfTable.keys; }
const opvault::Accessor* get_large_elf_ops_funcs() { return opvault::g_elf_accessors.data(); }

}  // extern "C"
