#include "backend/content_store.h"

#include "backend/interfaces.h"

namespace nimort {

ContentStore& content_store() {
  // Leaked on purpose: buffers may still be dropped by other static destructors.
  static ContentStore* store = new ContentStore();
  return *store;
}

}  // namespace nimort
