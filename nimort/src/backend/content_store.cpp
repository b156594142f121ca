#include "backend/content_store.h"

#include <cstring>
#include <utility>

namespace nimort {

ContentStore& content_store() {
  // Leaked on purpose: buffers may still be dropped by other static destructors.
  static ContentStore* store = new ContentStore();
  return *store;
}

namespace {

// Made at load: a fork while another thread made it on first use would leave its guard
// held in the child.
[[maybe_unused]] const bool g_content_store_made = (content_store(), true);

}  // namespace

std::vector<uint8_t> content_store_key(const ContentScope& scope, const void* key, size_t size) {
  std::vector<uint8_t> out(8 + size);
  const auto kind = static_cast<uint32_t>(scope.kind);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kind >> (8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(scope.device_index >> (8 * i));
  if (size != 0) std::memcpy(out.data() + 8, key, size);
  return out;
}

bool buffer_starts_with(const IBuffer& buffer, const void* bytes, uint64_t length) {
  if (buffer.size() < length) return false;
  if (length == 0) return true;
  const void* held = buffer.data();
  return held != nullptr && std::memcmp(held, bytes, static_cast<size_t>(length)) == 0;
}

SharedBuffer share_in_content_store(const std::vector<uint8_t>& key, const void* bytes, uint64_t length,
                                    const std::function<std::shared_ptr<IBuffer>()>& creator) {
  bool created = false;
  std::shared_ptr<IBuffer> made;
  std::shared_ptr<IBuffer> got = content_store().get_or_create(key, [&] {
    created = true;
    made = creator();
    return made;
  });
  if (created && got == made) return {std::move(got), ContentOutcome::Miss};
  if (bytes == nullptr || !got) return {std::move(got), created ? ContentOutcome::Miss : ContentOutcome::Hit};

  if (!created) {
    if (buffer_starts_with(*got, bytes, length)) return {std::move(got), ContentOutcome::Hit};
    return {creator(), ContentOutcome::Mismatch};
  }
  // Another thread published first. The caller's bytes may belong to the new buffer by now
  // (a mapping it took over), so the new buffer stands for them.
  if (made && made->size() >= length && buffer_starts_with(*got, std::as_const(*made).data(), length)) {
    return {std::move(got), ContentOutcome::Miss};
  }
  return {std::move(made), ContentOutcome::Mismatch};
}

}  // namespace nimort
