// Test controls of the emulated device.

#include "dorv/testing.h"

#include <cstring>

#include "state.h"

namespace dorv::testing {

// ---------------------------------------------------------------- kernel_call

const kernel_arg& kernel_call::arg(int index) const {
  // The sign is tested before the cast, as a negative index would turn into a huge size_t. A slot
  // that lies inside the table but was never bound is refused in the same way as one past the end.
  if (index < 0 || static_cast<std::size_t>(index) >= args_.size() || !args_[static_cast<std::size_t>(index)].bound) {
    throw error("kernel '" + name_ + "' has no argument " + std::to_string(index));
  }
  return args_[static_cast<std::size_t>(index)];
}

std::span<std::uint8_t> kernel_call::buffer(int index) const {
  const kernel_arg& a = arg(index);
  if (!a.is_buffer) throw error("argument " + std::to_string(index) + " of kernel '" + name_ + "' is not a buffer");
  return a.memory;
}

std::uint64_t kernel_call::scalar(int index) const {
  const kernel_arg& a = arg(index);
  // The limit of 8 bytes keeps the largest shift below at 56, within the 64 bits of the result.
  if (a.is_buffer || a.value.size() > 8) {
    throw error("argument " + std::to_string(index) + " of kernel '" + name_ + "' is not a value of up to 8 bytes");
  }
  // Bytes are joined lowest first and zero-extended: 34 12 00 00 gives 0x1234, and the single byte
  // FF gives 255, not -1. An empty value gives 0.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < a.value.size(); ++i) v |= std::uint64_t(a.value[i]) << (8 * i);
  return v;
}

std::span<std::uint8_t> kernel_call::at_address(std::uint64_t address, std::size_t size) const {
  auto* dev = static_cast<device_impl*>(const_cast<void*>(device_));
  if (dev == nullptr) throw error("kernel call without a device");
  std::lock_guard lock(dev->mu());
  // upper_bound finds the first root buffer that starts after the address, so only the one before
  // it can hold the address. With buffers at 0x1000 and 0x3000, address 0x1010 finds 0x3000 and
  // steps back to 0x1000. begin() means that no buffer starts at or below the address.
  auto it = dev->live.upper_bound(address);
  if (it != dev->live.begin()) {
    --it;
    const storage& mem = *it->second;
    const std::uint64_t offset = address - mem.address;
    // Compares size with the room left instead of adding offset and size, a sum that could wrap.
    // In a 4096-byte buffer, offset 4090 leaves 6 bytes, so a request for 8 is refused.
    if (offset <= mem.size && size <= mem.size - offset) return std::span<std::uint8_t>(mem.image + offset, size);
  }
  throw error("no buffer object holds " + std::to_string(size) + " bytes at device address " + std::to_string(address));
}

// ---------------------------------------------------------------- host kernels

void register_kernel(const std::string& name, host_kernel fn) {
  std::lock_guard lock(global().mu);
  // Shared ownership lets a caller that got the function from find_host_kernel go on using it
  // after the name is registered again or removed.
  global().host_kernels[name] = std::make_shared<host_kernel>(std::move(fn));
}

bool remove_kernel(const std::string& name) {
  std::lock_guard lock(global().mu);
  return global().host_kernels.erase(name) > 0;
}

// ---------------------------------------------------------------- call log

std::vector<call_record> calls() {
  std::lock_guard lock(global().mu);
  return global().log;
}

std::vector<call_record> calls(std::string_view type, std::string_view method) {
  std::lock_guard lock(global().mu);
  std::vector<call_record> out;
  for (const auto& c : global().log) {
    // An empty type or method matches every record, so the two filters can be used apart or
    // together.
    if ((type.empty() || c.type == type) && (method.empty() || c.method == method)) out.push_back(c);
  }
  return out;
}

void clear_calls() {
  std::lock_guard lock(global().mu);
  global().log.clear();
  global().log_enabled = true;
}

void set_call_log(bool enabled) {
  std::lock_guard lock(global().mu);
  global().log_enabled = enabled;
}

// ---------------------------------------------------------------- failures

void inject_failure(fault point, std::string message, unsigned times, unsigned skip) {
  std::lock_guard lock(global().mu);
  // Zero times withdraws the failure. Any other count replaces what was set for the point, with
  // its message and skip count.
  if (times == 0) {
    global().faults.erase(point);
    return;
  }
  global().faults[point] = global_state::injection{std::move(message), times, skip};
}

void set_wait_status(run::state status, unsigned times) {
  std::lock_guard lock(global().mu);
  // Statuses add up behind those already waiting, unlike failures, where a new one replaces the
  // old.
  for (unsigned i = 0; i < times; ++i) global().wait_statuses.push_back(status);
}

void clear_failures() {
  std::lock_guard lock(global().mu);
  global().faults.clear();
  global().wait_statuses.clear();
}

// ---------------------------------------------------------------- settings

void set_memory_mode(memory_mode mode) {
  std::lock_guard lock(global().mu);
  global().mode = mode;
}

memory_mode get_memory_mode() {
  std::lock_guard lock(global().mu);
  return global().mode;
}

void set_device_count(unsigned count) {
  std::lock_guard lock(global().mu);
  global().device_count = count;
}

void set_coredump(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(global().mu);
  global().coredump = std::move(bytes);
}

void reject_qos_key(const std::string& key) {
  std::lock_guard lock(global().mu);
  global().rejected_qos.insert(key);
}

void reset() {
  // Handles outside may still own devices; they keep them, detached from the table.
  std::map<unsigned int, std::shared_ptr<device_impl>> devices;
  // Swapped out like the devices, so that the functions and whatever they captured are destroyed
  // after the global lock is released.
  std::map<std::string, std::shared_ptr<host_kernel>> kernels;
  {
    std::lock_guard lock(global().mu);
    devices.swap(global().devices);
    kernels.swap(global().host_kernels);
    global().log.clear();
    global().log_enabled = true;
    global().faults.clear();
    global().wait_statuses.clear();
    global().mode = memory_mode::coherent;
    global().device_count = 1;
    global().coredump.clear();
    global().rejected_qos.clear();
  }
  for (auto& [index, dev] : devices) {
    // The jobs leave the queue under the lock but are dropped without it: a job's arguments may
    // hold the last reference to a buffer, whose storage takes this same lock when destroyed.
    std::deque<std::shared_ptr<job>> pending;
    {
      std::lock_guard lock(dev->mu());
      pending.swap(dev->queue);
    }
    for (auto& j : pending) {
      std::lock_guard lock(dev->mu());
      // Whoever still holds the job, such as a run waited for later, finds it finished and failed
      // instead of waiting for work that no queue holds any more.
      j->done = true;
      j->failed = true;
      j->error = "device was reset";
    }
    pending.clear();
  }
}

// ---------------------------------------------------------------- inspection

std::span<std::uint8_t> device_image(const bo& buffer) {
  const auto& b = require(access::impl(buffer), "bo");
  // A sub-buffer gives its own part of the root's image. In coherent mode the image is the host
  // view, so writes through this span show there at once.
  return std::span<std::uint8_t>(b->root->image + b->offset, b->size);
}

buffer_info info(const bo& buffer) {
  const auto& b = require(access::impl(buffer), "bo");
  buffer_info out;
  out.id = b->id;
  out.root_id = b->root->id;
  // Offsets count from the root: a root at 0x10000000 and an offset of 8292 give 0x10002064.
  out.address = b->root->address + b->offset;
  out.size = b->size;
  out.offset = b->offset;
  out.flags = b->root->flags;
  out.group = b->root->group;
  out.mode = b->root->mode;
  out.user_memory = b->root->user_memory;
  out.strict = b->root->strict;
  out.context = b->root->context;
  return out;
}

namespace {
template <typename H>
std::uint64_t id_from(const H& h) {
  const auto& p = access::impl(h);
  // An empty handle gives 0 instead of throwing, unlike the functions that go through require().
  return p ? p->id : 0;
}
}  // namespace

std::uint64_t id_of(const device& obj) { return id_from(obj); }
std::uint64_t id_of(const hw_context& obj) { return id_from(obj); }
std::uint64_t id_of(const kernel& obj) { return id_from(obj); }
std::uint64_t id_of(const bo& obj) { return id_from(obj); }
std::uint64_t id_of(const run& obj) { return id_from(obj); }
std::uint64_t id_of(const runlist& obj) { return id_from(obj); }
std::uint64_t id_of(const elf& obj) { return id_from(obj); }

std::vector<std::string> kernel_names(const hw_context& ctx) {
  const auto& c = require(access::impl(ctx), "hw_context");
  std::lock_guard lock(c->mu());
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted, not in the order they were added.
  for (const auto& [name, source] : c->kernels) out.push_back(name);
  return out;
}

qos_type current_qos(const hw_context& ctx) {
  const auto& c = require(access::impl(ctx), "hw_context");
  std::lock_guard lock(c->mu());
  return c->qos;
}

}  // namespace dorv::testing
