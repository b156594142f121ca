#include "zav/materialize.h"

#include <cstdlib>
#include <utility>

#include "platform/inflate/one_pass.h"
#include "platform/os/page_memory.h"

namespace nimort {

namespace {

MaterializedBytes owning(zav::MallocBytes bytes) {
  MaterializedBytes out;
  out.data = bytes.bytes.get();
  out.size = bytes.size;
  out.owner = MmapPtr(bytes.bytes.release(), [](uint8_t* p) { std::free(p); });
  return out;
}

// A zlib payload whose decoded size is declared, inflated in one pass into memory of its
// own that is not zero-filled first. Null bytes when the one-pass decoder does not apply
// or refuses the stream. The declared size comes from the archive, so it is trusted for
// the buffer only within the limit and as far as the stream's length allows.
zav::MallocBytes inflate_declared(const uint8_t* data, uint64_t size, uint64_t max_output, uint64_t declared) {
  if (declared == 0 || declared > max_output || !platform::inflate::may_inflate_to(size, declared)) return {};
  zav::MallocBytes out;
  out.bytes.reset(static_cast<uint8_t*>(std::malloc(declared)));
  if (!out.bytes) return {};
  {
    // The fresh buffer's pages fault in beside the decoder, which stops before the buffer
    // is handed on or freed.
    const platform::os::PagePrefaulter prefault(out.bytes.get(), declared);
    if (!platform::inflate::inflate_exact(data, size, out.bytes.get(), declared)) return {};
  }
  out.size = declared;
  return out;
}

// zlib payloads go to the one-pass decoder, with the declared size or a guessed one, and
// to zlib's streaming inflate when it refuses them: zlib checks the stream and says what
// is wrong.
MaterializedBytes decode(const uint8_t* data, uint64_t size, const std::string& mechanism, uint64_t max_output,
                         uint64_t declared) {
  if (mechanism == "zlib") {
    zav::MallocBytes fast = inflate_declared(data, size, max_output, declared);
    if (!fast.bytes) fast = zav::inflate_zlib_one_pass(data, size, max_output);
    if (fast.bytes) return owning(std::move(fast));
    return wrap_decoded(zav::inflate_zlib_streaming(data, size, max_output));
  }
  return wrap_decoded(zav::decompress(data, size, mechanism, max_output));
}

}  // namespace

MaterializedBytes wrap_decoded(std::vector<uint8_t> bytes) {
  auto* heap = new std::vector<uint8_t>(std::move(bytes));
  MaterializedBytes out;
  out.data = heap->data();
  out.size = heap->size();
  out.owner = MmapPtr(reinterpret_cast<uint8_t*>(heap), [heap](uint8_t*) { delete heap; });
  return out;
}

MaterializedBytes materialize_inline_data(const zav::IDataInfoView& info) {
  const uint8_t* data = info.inlineData();
  const uint32_t size = info.inlineSize();
  if (data == nullptr || size == 0) return MaterializedBytes();
  const std::string mechanism = info.compression();
  if (mechanism.empty()) {
    MaterializedBytes out;
    out.data = data;
    out.size = size;
    return out;
  }
  const int64_t declared = info.sourceSize();
  const uint64_t limit = declared > 0 ? static_cast<uint64_t>(declared) : zav::kDefaultMaxDecodedBytes;
  return decode(data, size, mechanism, limit, declared > 0 ? limit : 0);
}

MaterializedBytes materialize_decoded(const uint8_t* data, uint64_t size, MmapPtr owner,
                                      const std::string& mechanism, uint64_t max_output, uint64_t declared_size) {
  if (!mechanism.empty() && data != nullptr && size != 0) {
    MmapPtr source = std::move(owner);  // released when this scope ends, error or not
    MaterializedBytes decoded = decode(data, size, mechanism, max_output, declared_size);
    source.reset();
    return decoded;
  }
  MaterializedBytes out;
  out.data = data;
  out.size = size;
  out.owner = std::move(owner);
  return out;
}

}  // namespace nimort
