// Buffer objects of the emulated NPU: host memory, a device image (separate in strict
// mode) and a device address from the device's address space.

#include <cstdlib>
#include <cstring>

#include "state.h"

namespace dorv {
namespace {

constexpr std::size_t page = 4096;

std::size_t round_up_page(std::size_t n) {
  if (n > SIZE_MAX - (page - 1)) throw error("buffer size " + std::to_string(n) + " is too large");
  return (n + page - 1) / page * page;
}

void* alloc_pages(std::size_t size) {
  const std::size_t bytes = round_up_page(size == 0 ? 1 : size);
  void* p = std::aligned_alloc(page, bytes);
  if (p == nullptr) throw error("out of device memory allocating " + std::to_string(size) + " bytes");
  std::memset(p, 0, bytes);
  return p;
}

// The range [offset, offset + size) lies inside a buffer of `total` bytes.
bool in_range(std::size_t offset, std::size_t size, std::size_t total) {
  return offset <= total && size <= total - offset;
}

struct root_request {
  std::shared_ptr<device_impl> dev;
  std::size_t size = 0;
  void* host_ptr = nullptr;
  bool user_memory = false;
  std::uint32_t flags = 0;
  std::uint32_t group = 0;
  int mode = -1;
  const char* kind = "own";
  std::uint64_t context = 0;  // id of the hardware context it is made on; 0: on a device
};

std::shared_ptr<bo_impl> make_root(const root_request& req) {
  testing::call_record rec;
  rec.type = "bo";
  rec.method = "create";
  rec.name = req.kind;
  rec.size = req.size;
  rec.flags = req.flags;
  rec.group = req.group;
  rec.mode = req.mode;
  rec.target = req.dev->id;
  try {
    check_fault(testing::fault::bo_create);
    if (req.user_memory && req.host_ptr == nullptr) throw error("buffer object over a null host pointer");
  } catch (...) {
    log_call(std::move(rec));
    throw;
  }

  auto mem = std::make_shared<storage>();
  mem->dev = req.dev;
  mem->size = req.size;
  mem->user_memory = req.user_memory;
  mem->strict = current_mode() == testing::memory_mode::strict;
  mem->flags = req.flags;
  mem->group = req.group;
  mem->mode = req.mode;
  mem->context = req.context;
  if (req.user_memory) {
    mem->host = static_cast<std::uint8_t*>(req.host_ptr);
  } else {
    mem->own_host = alloc_pages(req.size);
    mem->host = static_cast<std::uint8_t*>(mem->own_host);
  }
  if (mem->strict) {
    mem->own_image = alloc_pages(req.size);
    mem->image = static_cast<std::uint8_t*>(mem->own_image);
  } else {
    mem->image = mem->host;
  }
  // Address space: one page at least, and a free guard page after every buffer, so
  // that an address just past a buffer never falls into its neighbour.
  const std::size_t span = round_up_page(req.size == 0 ? 1 : req.size) + page;
  {
    std::lock_guard lock(req.dev->mu());
    mem->address = req.dev->next_address;
    req.dev->next_address += span;
    req.dev->live[mem->address] = mem.get();
  }
  mem->id = next_id();

  auto impl = std::make_shared<bo_impl>();
  impl->id = mem->id;
  impl->root = mem;
  impl->size = req.size;
  rec.object = impl->id;
  rec.address = mem->address;
  log_call(std::move(rec));
  return impl;
}

root_request on_context(const hw_context& ctx, std::size_t size) {
  root_request req;
  const auto& c = require(access::impl(ctx), "hw_context");
  req.dev = c->dev;
  req.context = c->id;
  req.size = size;
  return req;
}

root_request on_device(const device& dev, std::size_t size) {
  root_request req;
  req.dev = require(access::impl(dev), "device");
  req.size = size;
  return req;
}

root_request with_user_memory(root_request req, void* host_ptr) {
  req.host_ptr = host_ptr;
  req.user_memory = true;
  req.kind = "user";
  return req;
}

root_request with_flags(root_request req, std::uint32_t flags, std::uint32_t group) {
  req.flags = flags;
  req.group = group;
  return req;
}

root_request with_mode(root_request req, int mode) {
  if (mode < ext::bo::read_only || mode > ext::bo::read_write) {
    throw error("invalid buffer access mode " + std::to_string(mode));
  }
  req.mode = mode;
  return req;
}

void log_range_call(const bo_impl& b, const char* method, std::size_t size, std::size_t offset, int direction) {
  testing::call_record rec;
  rec.type = "bo";
  rec.object = b.id;
  rec.method = method;
  rec.address = b.root->address + b.offset;
  rec.size = size;
  rec.offset = offset;
  rec.direction = direction;
  log_call(std::move(rec));
}

void check_range(const bo_impl& b, const char* what, std::size_t size, std::size_t offset) {
  if (!in_range(offset, size, b.size)) {
    throw error(std::string(what) + " of " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                " exceeds the buffer object of " + std::to_string(b.size) + " bytes");
  }
}

}  // namespace

storage::~storage() {
  if (dev) {
    std::lock_guard lock(dev->mu());
    auto it = dev->live.find(address);
    if (it != dev->live.end() && it->second == this) dev->live.erase(it);
  }
  std::free(own_host);
  std::free(own_image);
}

// ---------------------------------------------------------------- bo

bo::bo(const hw_context& ctx, std::size_t size, std::uint32_t bo_flags, std::uint32_t group)
    : impl_(make_root(with_flags(on_context(ctx, size), bo_flags, group))) {}

bo::bo(const hw_context& ctx, void* host_ptr, std::size_t size, std::uint32_t bo_flags, std::uint32_t group)
    : impl_(make_root(with_flags(with_user_memory(on_context(ctx, size), host_ptr), bo_flags, group))) {}

bo::bo(void* native_device, std::size_t size, std::uint32_t bo_flags, std::uint32_t group) {
  if (native_device == nullptr) throw error("buffer object on a null device handle");
  std::shared_ptr<device_impl> dev;
  {
    std::lock_guard lock(global().mu);
    for (const auto& [index, d] : global().devices) {
      if (d.get() == native_device) dev = d;
    }
  }
  if (!dev) throw error("buffer object on an unknown device handle");
  root_request req;
  req.dev = dev;
  req.size = size;
  impl_ = make_root(with_flags(req, bo_flags, group));
}

bo::bo(const bo& parent, std::size_t size, std::size_t offset) {
  const auto& p = require(parent.impl_, "parent bo");
  testing::call_record rec;
  rec.type = "bo";
  rec.method = "create";
  rec.name = "sub";
  rec.size = size;
  rec.offset = offset;
  rec.target = p->id;
  if (!in_range(offset, size, p->size)) {
    log_call(std::move(rec));
    throw error("sub-buffer of " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                " exceeds the parent buffer object of " + std::to_string(p->size) + " bytes");
  }
  auto impl = std::make_shared<bo_impl>();
  impl->id = next_id();
  impl->root = p->root;
  impl->offset = p->offset + offset;
  impl->size = size;
  rec.object = impl->id;
  rec.address = p->root->address + impl->offset;
  rec.flags = p->root->flags;
  rec.group = p->root->group;
  log_call(std::move(rec));
  impl_ = std::move(impl);
}

void* bo::map() const {
  const auto& b = require(impl_, "bo");
  return b->root->host + b->offset;
}

void bo::sync(kupaBOSyncDirection direction, std::size_t size, std::size_t offset) {
  const auto& b = require(impl_, "bo");
  log_range_call(*b, "sync", size, offset, static_cast<int>(direction));
  if (direction != host_to_device && direction != device_to_host) {
    throw error("invalid sync direction " + std::to_string(static_cast<int>(direction)));
  }
  check_range(*b, "sync", size, offset);
  check_fault(testing::fault::sync);
  const storage& mem = *b->root;
  if (!mem.strict || size == 0) return;
  const std::size_t at = b->offset + offset;
  if (direction == host_to_device) {
    std::memmove(mem.image + at, mem.host + at, size);
  } else {
    std::memmove(mem.host + at, mem.image + at, size);
  }
}

void bo::sync(kupaBOSyncDirection direction) { sync(direction, size(), 0); }

void bo::write(const void* src, std::size_t size, std::size_t offset) {
  const auto& b = require(impl_, "bo");
  log_range_call(*b, "write", size, offset, -1);
  check_range(*b, "write", size, offset);
  if (size == 0) return;
  if (src == nullptr) throw error("write from a null pointer");
  std::memmove(b->root->host + b->offset + offset, src, size);
}

void bo::write(const void* src) { write(src, size(), 0); }

void bo::read(void* dst, std::size_t size, std::size_t offset) const {
  const auto& b = require(impl_, "bo");
  check_range(*b, "read", size, offset);
  if (size == 0) return;
  if (dst == nullptr) throw error("read into a null pointer");
  std::memmove(dst, b->root->host + b->offset + offset, size);
}

std::size_t bo::size() const { return impl_ ? impl_->size : 0; }

std::uint64_t bo::address() const { return impl_ ? impl_->root->address + impl_->offset : 0; }

// ---------------------------------------------------------------- ext::bo

namespace ext {

bo::bo(const device& dev, std::size_t size) { impl_ = make_root(on_device(dev, size)); }

bo::bo(const device& dev, std::size_t size, access_mode mode) {
  impl_ = make_root(with_mode(on_device(dev, size), mode));
}

bo::bo(const device& dev, void* host_ptr, std::size_t size) {
  impl_ = make_root(with_user_memory(on_device(dev, size), host_ptr));
}

bo::bo(const device& dev, void* host_ptr, std::size_t size, access_mode mode) {
  impl_ = make_root(with_mode(with_user_memory(on_device(dev, size), host_ptr), mode));
}

bo::bo(const hw_context& ctx, std::size_t size) { impl_ = make_root(on_context(ctx, size)); }

bo::bo(const hw_context& ctx, std::size_t size, access_mode mode) {
  impl_ = make_root(with_mode(on_context(ctx, size), mode));
}

}  // namespace ext
}  // namespace dorv
