/*
 * Lets the runtime read through functions supplied by the host. open_read asks the host for a
 * stream and wraps it in a reader, which forwards its operations to the host and closes the stream
 * when destroyed. The other ways to open throw std::logic_error. The record should pass
 * has_required_callbacks first, because aux is the only callback tested for null before it is
 * called.
 */
#include "capi/callback_io.h"

#include <stdexcept>

namespace nimort::capi {

// The function pointers are copied, so the reader does not need `callbacks` to outlive it.
CallbackReader::CallbackReader(const NimortIoCallbacks& callbacks, void* stream)
    : size_(callbacks.size),
      aux_(callbacks.aux),
      rewind_(callbacks.rewind),
      sequential_read_(callbacks.sequential_read),
      close_(callbacks.close),
      stream_(stream) {}

CallbackReader::~CallbackReader() { close_(stream_); }

void CallbackReader::sequential_read(void* buffer, uint64_t size) {
  // Nothing to fill: the host is not asked, and so never handed a buffer that may be null.
  if (size == 0) return;
  if (sequential_read_(stream_, buffer, size) != 0) {
    throw std::runtime_error("NimortIoCallbacks::sequential_read failed");
  }
}

void CallbackReader::rewind() { rewind_(stream_); }

uint64_t CallbackReader::size() { return size_(stream_); }

const void* CallbackReader::mmap() { return aux_ != nullptr ? aux_(stream_) : nullptr; }

std::unique_ptr<MetaIOReader> CallbackIo::to_reader(const void*, uint64_t) {
  throw std::logic_error("NimortIoCallbacks: to_reader is not supported");
}

std::unique_ptr<MetaIOReader> CallbackIo::open_buffer(const std::string&) {
  throw std::logic_error("NimortIoCallbacks: open_buffer is not supported");
}

std::unique_ptr<MetaIOWriter> CallbackIo::open_writer(const std::string&) {
  throw std::logic_error("NimortIoCallbacks: open_writer is not supported");
}

std::unique_ptr<MetaIOReader> CallbackIo::open_read(const std::string& path) {
  void* stream = callbacks_.open_read(callbacks_.user_data, path.c_str());
  // A refused open is reported as a null reader, not as an exception.
  if (stream == nullptr) return nullptr;
  try {
    return std::make_unique<CallbackReader>(callbacks_, stream);
  } catch (...) {
    // No CallbackReader was built, so no destructor will close the stream.
    callbacks_.close(stream);
    throw;
  }
}

bool has_required_callbacks(const NimortIoCallbacks& callbacks) {
  return callbacks.open_read != nullptr && callbacks.size != nullptr && callbacks.rewind != nullptr &&
         callbacks.sequential_read != nullptr && callbacks.close != nullptr;
}

}  // namespace nimort::capi
