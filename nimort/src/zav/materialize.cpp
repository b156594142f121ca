#include "zav/materialize.h"

#include <utility>

namespace nimort {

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
  return wrap_decoded(zav::decompress(data, size, mechanism, limit, declared > 0 ? limit : 0));
}

MaterializedBytes materialize_decoded(const uint8_t* data, uint64_t size, MmapPtr owner,
                                      const std::string& mechanism, uint64_t max_output, uint64_t declared_size) {
  if (!mechanism.empty() && data != nullptr && size != 0) {
    MmapPtr source = std::move(owner);  // released when this scope ends, error or not
    MaterializedBytes decoded = wrap_decoded(zav::decompress(data, size, mechanism, max_output, declared_size));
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
