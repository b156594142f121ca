#pragma once

// The link to the external layer-dump debugger Vexscope. The debugger listens on a TCP
// port of 127.0.0.1; the client connects from a thread of its own (started at
// construction) and serves its requests: each 520-byte request names a file, an offset
// and a size, and the client writes that slice of the runner's spill buffer into the file
// and answers "Client received data"; the request "TERMINATE_CONNECTION" with offset and
// size 0 ends the link ("Client received termination command").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dorv/dorv.h"

namespace nimort::ml_debug {

// Where and how long the client tries to reach the debugger.
struct ClientSettings {
  int32_t port = 9000;
  int32_t attempts = 75;
  std::chrono::milliseconds retry_sleep{4000};
};

// The settings clients are made with: the defaults above unless a ScopedClientSettings
// is alive.
ClientSettings client_settings();

// Installs settings for the scope's life and restores the previous ones.
class ScopedClientSettings {
 public:
  explicit ScopedClientSettings(const ClientSettings& settings);
  ~ScopedClientSettings();
  ScopedClientSettings(const ScopedClientSettings&) = delete;
  ScopedClientSettings& operator=(const ScopedClientSettings&) = delete;

 private:
  std::optional<ClientSettings> saved_;
};

// Wire format of a request.
inline constexpr size_t kRequestBytes = 520;
inline constexpr size_t kRequestNameBytes = 512;
inline constexpr const char* kTerminateName = "TERMINATE_CONNECTION";
inline constexpr const char* kDataReply = "Client received data";
inline constexpr const char* kTerminateReply = "Client received termination command";

// True for a spill file name the client writes: a relative path whose components are
// neither empty, nor "." nor "..".
bool is_acceptable_spill_name(const std::string& name);

class MLDebugClient {
 public:
  // Starts the client thread at once with client_settings(). An absent spill buffer still
  // gives a client; its requests are then skipped.
  explicit MLDebugClient(std::optional<dorv::bo> spill_bo);
  MLDebugClient(std::optional<dorv::bo> spill_bo, const ClientSettings& settings);
  // Waits until the client thread has ended.
  ~MLDebugClient();
  MLDebugClient(const MLDebugClient&) = delete;
  MLDebugClient& operator=(const MLDebugClient&) = delete;

  // Waits until the client thread has ended (the debugger finished or never came).
  void wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort::ml_debug
