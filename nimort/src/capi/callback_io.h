#pragma once

// The host's I/O callbacks of the C interface presented as the runtime's I/O interfaces.

#include <memory>
#include <string>

#include "nimort/nimort.h"
#include "utils/meta_io.h"

namespace nimort::capi {

// One open stream of the host; destroying it closes the stream once.
class CallbackReader final : public MetaIOReader {
 public:
  CallbackReader(const NimortIoCallbacks& callbacks, void* stream);
  ~CallbackReader() override;

  void sequential_read(void* buffer, uint64_t size) override;
  void rewind() override;
  uint64_t size() override;
  const void* mmap() override;

 private:
  uint64_t (*size_)(void*);
  void* (*aux_)(void*);
  void (*rewind_)(void*);
  int32_t (*sequential_read_)(void*, void*, uint64_t);
  void (*close_)(void*);
  void* stream_;
};

class CallbackIo final : public MetaIOAPI {
 public:
  explicit CallbackIo(const NimortIoCallbacks& callbacks) : callbacks_(callbacks) {}

  std::unique_ptr<MetaIOReader> to_reader(const void* data, uint64_t size) override;
  std::unique_ptr<MetaIOReader> open_buffer(const std::string& name) override;
  std::unique_ptr<MetaIOWriter> open_writer(const std::string& path) override;
  std::unique_ptr<MetaIOReader> open_read(const std::string& path) override;

 private:
  NimortIoCallbacks callbacks_;
};

// Whether the record has every callback a reader needs (aux is optional).
bool has_required_callbacks(const NimortIoCallbacks& callbacks);

}  // namespace nimort::capi
