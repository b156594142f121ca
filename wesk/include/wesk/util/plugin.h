#pragma once

#include <exception>
#include <string>
#include <vector>

#include "tarq/export.h"

namespace brelan::ai {

// How a plug-in is opened, searched and closed.
struct PluginPolicy {
  void* (*open)(const std::string& library, int flags);
  void* (*symbol)(void* handle, const std::string& name);
  void (*close)(void* handle);
};

// Resolves plug-ins in the static plug-in table under their library key.
BRELAN_EXPORT extern const PluginPolicy static_plugin_policy;

class BRELAN_EXPORT UndefinedSymbolException : public std::exception {
 public:
  UndefinedSymbolException() = default;
  explicit UndefinedSymbolException(std::string message) : message_(std::move(message)) {}
  UndefinedSymbolException(const UndefinedSymbolException& other) = default;
  UndefinedSymbolException(UndefinedSymbolException&& other) noexcept = default;
  ~UndefinedSymbolException() override;
  const char* what() const noexcept override;

 private:
  std::string message_;
};

// One op plug-in, named by its short name; its library name is the name followed by ".dll".
struct BRELAN_EXPORT Plugin {
  // Throws UndefinedSymbolException when the policy cannot open the plug-in.
  Plugin(const char* name, const PluginPolicy* policy);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The symbol's address, or null when it is missing.
  void* get_symbol(void* handle, const char* name) const;

  std::string name_;
  std::string so_name_;
  const PluginPolicy* policy_;
  void* handle_;
};

// The plug-in of that name, opened with `policy` on first use and kept until the process
// ends. Never null.
BRELAN_EXPORT Plugin* open_plugin(const std::string& name, const PluginPolicy* policy);

// Steps the index like an odometer over the shape, the last dimension fastest. Returns
// the dimension that moved without wrapping, or -1 once the index wrapped to zeros.
BRELAN_EXPORT int advance_index(std::vector<int>& index, const std::vector<int>& shape);

}  // namespace brelan::ai
