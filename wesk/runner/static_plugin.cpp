/*
 * Stands in for dynamic loading with a table in memory: library key, then symbol name, then
 * address. StaticPluginRegistration objects fill it from their constructors, and
 * find_static_symbol reads it. A handle is merely a heap copy of the key, so opening does not test
 * whether the library exists.
 */
#include "wesk/runner/static_plugin.h"

#include <iostream>

namespace brelan::ai {

// Built on first use, so registrations made during static initialization work whatever the order
// of the source files.
StaticPluginTable& static_plugin_table() {
  static StaticPluginTable table;
  return table;
}

// Registering the same key and symbol again replaces the earlier address.
void register_static_lib_symbol(const std::string& key, const std::string& symbol, void* address) {
  static_plugin_table()[key][symbol] = address;
}

void register_static_symbol(const char* library, const char* symbol, void* address) {
  register_static_lib_symbol(std::string(library) + ".dll", symbol, address);
}

void* find_static_symbol(const std::string& key, const std::string& symbol) {
  // Searched with find, as operator[] would add an empty entry for each unknown name.
  const StaticPluginTable& table = static_plugin_table();
  auto lib = table.find(key);
  if (lib == table.end()) {
    std::cerr << "cannot find lib:" << key << std::endl << "valid libs are: " << std::endl;
    for (const auto& entry : table) std::cerr << "  libs=" << entry.first;
    return nullptr;
  }
  auto sym = lib->second.find(symbol);
  if (sym == lib->second.end()) {
    std::cerr << "cannot find symbol " << symbol << " in " << key << std::endl << "valid symbols are: " << std::endl;
    for (const auto& entry : lib->second) std::cerr << "  symbols=" << entry.first;
    return nullptr;
  }
  return sym->second;
}

std::string* static_plugin_open(const std::string& name, int) { return new std::string(name); }

std::string static_plugin_error(const std::string*) { return "N/A"; }

void static_plugin_close(std::string* handle) { delete handle; }

StaticPluginRegistration::StaticPluginRegistration(const char* library, const char* symbol, void* address) {
  register_static_symbol(library, symbol, address);
}

}  // namespace brelan::ai

namespace wesk {

// Gives the key form used at registration: "libfoo.so" becomes "foo.dll", and "foo" also becomes
// "foo.dll". The length tests keep a bare "lib" or ".so" from being erased to nothing.
std::string static_lib_name(const std::string& name) {
  std::string key = name;
  if (key.size() >= 4 && key.compare(0, 3, "lib") == 0) key.erase(0, 3);
  if (key.size() > 3 && key.compare(key.size() - 3, 3, ".so") == 0) key.erase(key.size() - 3);
  return key + ".dll";
}

}  // namespace wesk
