#pragma once

#include <string>
#include <unordered_map>

#include "tarq/export.h"

// The process-wide table of runner factories and op plug-ins that the library's own
// modules register while it loads. "Opening" a library only names a key of this table:
// nothing is loaded from disk. The table is written during static initialisation only
// and read without a lock afterwards.
namespace brelan::ai {

using StaticPluginSymbols = std::unordered_map<std::string, void*>;
using StaticPluginTable = std::unordered_map<std::string, StaticPluginSymbols>;

BRELAN_EXPORT StaticPluginTable& static_plugin_table();

// Registers table[library + ".dll"][symbol] = address; a later registration of the same
// pair replaces the address.
BRELAN_EXPORT void register_static_symbol(const char* library, const char* symbol, void* address);
// The same with the key taken as given.
BRELAN_EXPORT void register_static_lib_symbol(const std::string& key, const std::string& symbol, void* address);
// The registered address, or null after listing the valid libraries or symbols on stderr.
BRELAN_EXPORT void* find_static_symbol(const std::string& key, const std::string& symbol);

// Library handles over the table: a heap copy of the key.
BRELAN_EXPORT std::string* static_plugin_open(const std::string& name, int flags);
BRELAN_EXPORT std::string static_plugin_error(const std::string* handle);
BRELAN_EXPORT void static_plugin_close(std::string* handle);

// A static object of this class registers one symbol at load.
class BRELAN_EXPORT StaticPluginRegistration {
 public:
  StaticPluginRegistration(const char* library, const char* symbol, void* address);
};

}  // namespace brelan::ai

namespace wesk {

// The table key for a library name: a leading "lib" and a trailing ".so" are dropped and
// ".dll" is appended ("libgraph-engine.so" gives "graph-engine.dll").
BRELAN_EXPORT std::string static_lib_name(const std::string& name);

}  // namespace wesk
