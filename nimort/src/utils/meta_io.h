#pragma once

// The runtime's host I/O interfaces: a host that hands archive bytes over in memory may
// also serve the files the archive names. The C interface adapts the host's callbacks to
// these; runners only read through them. Virtual operations keep this slot order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimort {

// One open file of the host, read from the start. Destroying the reader closes it.
class MetaIOReader {
 public:
  MetaIOReader() = default;
  MetaIOReader(const MetaIOReader&) = delete;
  MetaIOReader& operator=(const MetaIOReader&) = delete;
  virtual ~MetaIOReader() = default;

  // Fills `buffer` with the next `size` bytes; throws when the host reports a failure.
  // 0 bytes read nothing, and `buffer` may then be null.
  virtual void sequential_read(void* buffer, uint64_t size) = 0;
  // Back to the start of the file.
  virtual void rewind() = 0;
  // Byte size of the file.
  virtual uint64_t size() = 0;
  // A host mapping of the whole file, valid while the reader is open, or null when the
  // host offers none. Its bytes are only read.
  virtual const void* mmap() = 0;
};

// A file of the host opened for writing. Destroying the writer closes it.
class MetaIOWriter {
 public:
  MetaIOWriter() = default;
  MetaIOWriter(const MetaIOWriter&) = delete;
  MetaIOWriter& operator=(const MetaIOWriter&) = delete;
  virtual ~MetaIOWriter() = default;

  virtual void write(const void* data, uint64_t size) = 0;
};

// The host's files, borrowed by the runtime: it must outlive every runner given it.
class MetaIOAPI {
 public:
  MetaIOAPI() = default;
  MetaIOAPI(const MetaIOAPI&) = delete;
  MetaIOAPI& operator=(const MetaIOAPI&) = delete;
  virtual ~MetaIOAPI() = default;

  // A reader over bytes the caller holds while the reader lives.
  virtual std::unique_ptr<MetaIOReader> to_reader(const void* data, uint64_t size) = 0;
  // A reader over a named block of the host's memory.
  virtual std::unique_ptr<MetaIOReader> open_buffer(const std::string& name) = 0;
  virtual std::unique_ptr<MetaIOWriter> open_writer(const std::string& path) = 0;
  // The host's file at `path` (as the archive names it), or none when it has no such file.
  virtual std::unique_ptr<MetaIOReader> open_read(const std::string& path) = 0;
};

// The first `size` bytes of the reader's file, read from its start. An empty file is not
// read: there is nothing to fill.
inline std::vector<uint8_t> read_whole(MetaIOReader& reader, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  reader.rewind();
  if (size != 0) reader.sequential_read(bytes.data(), size);
  return bytes;
}

}  // namespace nimort
