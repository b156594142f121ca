#pragma once

// A host's I/O callbacks for tests: files held in memory, served with or without a host
// mapping, or not at all (no reader), or as readers of nothing. Every reader holds its
// own copy of the bytes and frees it when closed, so that a mapping used after its reader
// closed shows under the address sanitizer. Opens and closes are counted in counters that
// outlive the fake.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/meta_io.h"

namespace nimort::testing {

struct MetaIOCounts {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> reads{0};
};

class FakeMetaIO final : public MetaIOAPI {
 public:
  enum class Mode {
    Mapping,      // readers offer a host mapping
    NoMapping,    // readers give null for the mapping: sequential reads only
    NoReader,     // open_read has no reader for any file
    EmptyReader,  // readers of zero bytes without a mapping
  };

  explicit FakeMetaIO(Mode mode) : mode_(mode) {}

  void add(const std::string& path, std::vector<uint8_t> bytes) { files_[path] = std::move(bytes); }

  std::unique_ptr<MetaIOReader> to_reader(const void*, uint64_t) override {
    throw std::logic_error("FakeMetaIO: to_reader is not supported");
  }
  std::unique_ptr<MetaIOReader> open_buffer(const std::string&) override {
    throw std::logic_error("FakeMetaIO: open_buffer is not supported");
  }
  std::unique_ptr<MetaIOWriter> open_writer(const std::string&) override {
    throw std::logic_error("FakeMetaIO: open_writer is not supported");
  }
  std::unique_ptr<MetaIOReader> open_read(const std::string& path) override {
    requested.push_back(path);
    if (mode_ == Mode::NoReader) return nullptr;
    const auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    std::vector<uint8_t> bytes = mode_ == Mode::EmptyReader ? std::vector<uint8_t>{} : it->second;
    return std::make_unique<Reader>(std::move(bytes), mode_ == Mode::Mapping, counts);
  }

  // Paths asked for, in order.
  std::vector<std::string> requested;
  const std::shared_ptr<MetaIOCounts> counts = std::make_shared<MetaIOCounts>();

 private:
  class Reader final : public MetaIOReader {
   public:
    Reader(std::vector<uint8_t> bytes, bool mapping, std::shared_ptr<MetaIOCounts> counts)
        : size_(bytes.size()), mapping_(mapping), counts_(std::move(counts)) {
      // A block of its own (never empty), freed on close.
      bytes_.reset(new uint8_t[size_ == 0 ? 1 : size_]);
      if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
      counts_->opened.fetch_add(1);
    }
    ~Reader() override {
      bytes_.reset();
      counts_->closed.fetch_add(1);
    }
    void sequential_read(void* buffer, uint64_t size) override {
      counts_->reads.fetch_add(1);
      if (size > size_ - position_) throw std::runtime_error("NimortIoCallbacks::sequential_read failed");
      if (size != 0) std::memcpy(buffer, bytes_.get() + position_, size);
      position_ += size;
    }
    void rewind() override { position_ = 0; }
    uint64_t size() override { return size_; }
    const void* mmap() override { return mapping_ && size_ != 0 ? bytes_.get() : nullptr; }

   private:
    std::unique_ptr<uint8_t[]> bytes_;
    uint64_t size_;
    uint64_t position_ = 0;
    bool mapping_;
    std::shared_ptr<MetaIOCounts> counts_;
  };

  Mode mode_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

}  // namespace nimort::testing
