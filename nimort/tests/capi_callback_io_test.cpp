// The adaptor of a host's I/O callbacks: the runtime's reader and file interfaces over
// the seven members of NimortIoCallbacks.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/callback_io.h"

namespace {

using nimort::capi::CallbackIo;

// One host file and the calls made on it.
struct HostFile {
  std::string path = "kernels/ctrl.elf";
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  // Read position, moved on by successful reads and set back to 0 by rewind.
  size_t pos = 0;
  int opens = 0;
  int rewinds = 0;
  int closes = 0;
  // Works as a switch: while it is above 0 the reads fail, and it is not counted down.
  int fail_reads = 0;
  // Stored before the path is compared, so a refused open leaves its path here as well.
  std::string last_path;
  std::vector<std::pair<void*, uint64_t>> reads;  // (buffer, size) of each read asked for
};

// The same HostFile serves as user_data and as the opened stream, so it must outlive the adaptor
// and its readers. Value initialization leaves aux null unless with_aux asks for it.
NimortIoCallbacks callbacks(HostFile* file, bool with_aux) {
  NimortIoCallbacks io{};
  io.user_data = file;
  io.open_read = [](void* user, const char* path) -> void* {
    auto* f = static_cast<HostFile*>(user);
    f->last_path = path;
    if (f->path != path) return nullptr;
    ++f->opens;
    return f;
  };
  io.size = [](void* stream) -> uint64_t { return static_cast<HostFile*>(stream)->bytes.size(); };
  if (with_aux) io.aux = [](void* stream) -> void* { return static_cast<HostFile*>(stream)->bytes.data(); };
  io.rewind = [](void* stream) {
    auto* f = static_cast<HostFile*>(stream);
    f->pos = 0;
    ++f->rewinds;
  };
  io.sequential_read = [](void* stream, void* buffer, uint64_t n) -> int32_t {
    auto* f = static_cast<HostFile*>(stream);
    // Recorded ahead of the failure check, so the list shows the reads that were asked for,
    // including refused ones.
    f->reads.emplace_back(buffer, n);
    // A read that does not fit is refused whole, without a partial copy: at position 5 of 5 bytes,
    // one more byte gives 6 > 5 and the nonzero status.
    if (f->fail_reads > 0 || f->pos + n > f->bytes.size()) return 5;
    std::memcpy(buffer, f->bytes.data() + f->pos, n);
    f->pos += n;
    return 0;
  };
  io.close = [](void* stream) { ++static_cast<HostFile*>(stream)->closes; };
  return io;
}

TEST(CapiCallbackIo, ReadsAHostFileAndClosesItOnce) {
  HostFile file;
  CallbackIo io(callbacks(&file, false));
  // A null stream from the host becomes a null reader, not an exception.
  EXPECT_EQ(io.open_read("missing.elf"), nullptr);
  EXPECT_EQ(file.last_path, "missing.elf");
  {
    std::unique_ptr<nimort::MetaIOReader> reader = io.open_read(file.path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(file.opens, 1);
    EXPECT_EQ(reader->size(), 5u);
    EXPECT_EQ(reader->mmap(), nullptr);  // no aux
    EXPECT_EQ(nimort::read_whole(*reader, 5), file.bytes);
    // The single rewind comes from read_whole, which starts from the beginning by itself.
    EXPECT_EQ(file.rewinds, 1);
    std::vector<uint8_t> more(1);
    try {
      // The position is at the end after read_whole, so the host answers with its nonzero status,
      // which the reader turns into an exception.
      reader->sequential_read(more.data(), 1);
      ADD_FAILURE() << "a failed read did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "NimortIoCallbacks::sequential_read failed");
    }
    // The failed read did not close the stream; leaving the scope destroys the reader, and that
    // makes the one close call.
    EXPECT_EQ(file.closes, 0);
  }
  EXPECT_EQ(file.closes, 1);
}

// A host file of no bytes is read without a call into the host: it is never handed a
// read of 0 bytes, whose buffer may be null.
TEST(CapiCallbackIo, NothingToReadAsksTheHostNothing) {
  HostFile file;
  file.bytes.clear();
  file.fail_reads = 1;  // a read that reached the host would fail
  CallbackIo io(callbacks(&file, false));
  std::unique_ptr<nimort::MetaIOReader> reader = io.open_read(file.path);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->size(), 0u);
  EXPECT_EQ(nimort::read_whole(*reader, 0), std::vector<uint8_t>{});
  reader->sequential_read(nullptr, 0);
  uint8_t byte = 0;
  reader->sequential_read(&byte, 0);
  // Three zero-byte reads came before this, one through read_whole and two direct, and none
  // reached the host. The rewind is still forwarded.
  EXPECT_EQ(file.reads, (std::vector<std::pair<void*, uint64_t>>{}));
  EXPECT_EQ(file.rewinds, 1);
}

TEST(CapiCallbackIo, AuxIsForwardedAndTheOtherOpensAreRefused) {
  HostFile file;
  CallbackIo io(callbacks(&file, true));
  std::unique_ptr<nimort::MetaIOReader> reader = io.open_read(file.path);
  ASSERT_NE(reader, nullptr);
  // The pointer from aux is handed through as it is, so the addresses are compared rather than the
  // bytes.
  EXPECT_EQ(reader->mmap(), file.bytes.data());
  const std::pair<std::function<void()>, const char*> refused[] = {
      {[&] { io.to_reader(file.bytes.data(), 5); }, "NimortIoCallbacks: to_reader is not supported"},
      {[&] { io.open_buffer("b"); }, "NimortIoCallbacks: open_buffer is not supported"},
      {[&] { io.open_writer("w"); }, "NimortIoCallbacks: open_writer is not supported"},
  };
  // The calls are wrapped in functions because each must throw separately; reaching ADD_FAILURE
  // means that one returned normally.
  for (const auto& [call, text] : refused) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  reader.reset();
  EXPECT_EQ(file.closes, 1);
}

}  // namespace
