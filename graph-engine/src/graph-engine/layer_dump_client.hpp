#pragma once

// The client of the layer-dump debugger link: while a failed KVU run keeps the process
// alive, a debugger on 127.0.0.1 sends 520-byte requests (a 512-byte path, a 32-bit
// offset and size, little-endian) for slices of the runner's first intermediate buffer;
// each slice is written into the named file after an 8-byte size header. Paths are
// confined to the debugger dump root (GraphEngine::debugger_dump_root).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "dorv/dorv.h"
#include "tarq/export.h"

class BRELAN_EXPORT LayerDumpClient {
 public:
  static constexpr std::size_t kRequestSize = 520;

  // Starts the client thread; std::system_error when it cannot be made.
  LayerDumpClient(dorv::bo* bo, int port);
  // Stops the client (waits for its thread) and prints "Socket client stopped.".
  ~LayerDumpClient();
  LayerDumpClient(const LayerDumpClient&) = delete;
  LayerDumpClient& operator=(const LayerDumpClient&) = delete;

  // Waits until the client thread has ended; std::system_error (resource deadlock) from
  // the client thread itself.
  void join();

  // Serves one dump request.
  void handle_request(const char* path, std::uint32_t offset, std::uint32_t size);

  // Where a request's path may be written under `root`, or why not (`reason`).
  static std::optional<std::filesystem::path> confine(const std::string& path, const std::filesystem::path& root,
                                                      std::string& reason);

 private:
  void client_loop();
  // Sleeps up to `ms`, returning early when the client is stopped.
  void pause(int ms) const;

  std::thread thread_;
  std::atomic<bool> running_{false};
  int port_;
  dorv::bo* bo_;
};
