// Devices, containers, control code, hardware contexts and kernels of the emulated NPU.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/os/fork.h"
#include "state.h"

extern "C" int dorvVersionFeature(void) { return 1; }

namespace dorv {

error::~error() = default;

// ---------------------------------------------------------------- process state

global_state& global() {
  static global_state* g = new global_state;
  return *g;
}

namespace {

// The orders of the locks the forking thread holds across a fork: the global lock may be
// held while an object's lock is taken (a host kernel replaced under it may hold the last
// handle of a buffer), never the other way.
constexpr platform::os::ForkLockOrder kGlobalForkLockOrder = 1;
constexpr platform::os::ForkLockOrder kObjectForkLockOrder = 2;

// Made and registered at load, before any thread can be inside the library, so that no
// fork meets them half made.
platform::os::ForkHeldLocks g_object_locks(kObjectForkLockOrder);
[[maybe_unused]] const bool g_global_held_across_fork =
    (platform::os::hold_across_fork(global().mu, kGlobalForkLockOrder), true);

}  // namespace

std::mutex& object_lock(const void* object) { return g_object_locks.of(object); }

std::uint64_t next_id() {
  std::lock_guard lock(global().mu);
  return global().next_id++;
}

void log_call(testing::call_record rec) {
  if (!global().log_enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(global().mu);
  if (global().log_enabled.load(std::memory_order_relaxed)) global().log.push_back(std::move(rec));
}

namespace {

const char* fault_name(testing::fault f) {
  switch (f) {
    case testing::fault::device_open: return "device open";
    case testing::fault::kupabin_parse: return "kupabin parse";
    case testing::fault::elf_parse: return "ELF parse";
    case testing::fault::kernel_create: return "kernel creation";
    case testing::fault::add_config: return "add_config";
    case testing::fault::update_qos: return "update_qos";
    case testing::fault::bo_create: return "buffer creation";
    case testing::fault::sync: return "sync";
    case testing::fault::run_start: return "run start";
    case testing::fault::run_wait: return "run wait";
    case testing::fault::runlist_execute: return "runlist execute";
    case testing::fault::runlist_wait: return "runlist wait";
    case testing::fault::coredump: return "core dump";
    case testing::fault::hw_context_create: return "hardware context creation";
    case testing::fault::run_create: return "run creation";
  }
  return "unknown";
}

}  // namespace

void check_fault(testing::fault point) {
  std::string message;
  {
    std::lock_guard lock(global().mu);
    auto it = global().faults.find(point);
    if (it == global().faults.end() || it->second.times == 0) return;
    if (it->second.skip > 0) {
      --it->second.skip;
      return;
    }
    message = it->second.message.empty() ? std::string("injected failure: ") + fault_name(point) : it->second.message;
    if (--it->second.times == 0) global().faults.erase(it);
  }
  throw error(message);
}

bool take_wait_status(run::state& out) {
  std::lock_guard lock(global().mu);
  if (global().wait_statuses.empty()) return false;
  out = global().wait_statuses.front();
  global().wait_statuses.pop_front();
  return true;
}

std::shared_ptr<testing::host_kernel> find_host_kernel(const std::string& name) {
  std::lock_guard lock(global().mu);
  auto it = global().host_kernels.find(name);
  return it == global().host_kernels.end() ? nullptr : it->second;
}

testing::memory_mode current_mode() {
  std::lock_guard lock(global().mu);
  return global().mode;
}

std::string state_name(run::state s) {
  switch (s) {
    case run::state::idle: return "idle";
    case run::state::queued: return "queued";
    case run::state::completed: return "completed";
    case run::state::error: return "error";
    case run::state::timeout: return "timeout";
    case run::state::aborted: return "aborted";
  }
  return "unknown";
}

namespace {

std::vector<std::uint8_t> read_file(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error(std::string("cannot open ") + what + " file: " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw error(std::string("cannot read ") + what + " file: " + path);
  return bytes;
}

// Logs the opening of a container or ELF; the record goes in before the input is read,
// so that failed opens are counted too.
std::uint64_t log_open(const char* type, const std::string& origin, std::size_t size) {
  testing::call_record rec;
  rec.type = type;
  rec.method = "open";
  rec.name = origin;
  rec.size = size;
  rec.object = next_id();
  const std::uint64_t id = rec.object;
  log_call(std::move(rec));
  return id;
}

std::shared_ptr<kupabin_impl> parse_kupabin(std::uint64_t id, const void* data, std::size_t size,
                                            const std::string& origin) {
  auto impl = std::make_shared<kupabin_impl>();
  impl->id = id;
  check_fault(testing::fault::kupabin_parse);
  try {
    impl->desc = format::read_kupabin(data, size);
  } catch (const error& e) {
    if (origin.empty()) throw;
    throw error(std::string(e.what()) + " (" + origin + ")");
  }
  return impl;
}

std::shared_ptr<kupabin_impl> open_kupabin(const void* data, std::size_t size) {
  return parse_kupabin(log_open("kupabin", "", size), data, size, "");
}

std::shared_ptr<elf_impl> parse_elf(std::uint64_t id, const void* data, std::size_t size) {
  auto impl = std::make_shared<elf_impl>();
  impl->id = id;
  check_fault(testing::fault::elf_parse);
  impl->desc = format::read_control_elf(data, size);
  return impl;
}

std::shared_ptr<elf_impl> open_elf(const void* data, std::size_t size) {
  return parse_elf(log_open("elf", "", size), data, size);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- uuid

std::string uuid::to_string() const {
  char buf[37];
  const auto& b = bytes_;
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

uuid::operator bool() const {
  for (std::uint8_t b : bytes_) {
    if (b != 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- device

device::device(unsigned int index) {
  testing::call_record rec;
  rec.type = "device";
  rec.method = "open";
  rec.index = static_cast<int>(index);
  std::shared_ptr<device_impl> dev;
  try {
    check_fault(testing::fault::device_open);
    std::lock_guard lock(global().mu);
    if (index >= global().device_count) throw error("no NPU at device index " + std::to_string(index));
    auto& slot = global().devices[index];
    if (!slot) {
      slot = std::make_shared<device_impl>();
      slot->id = global().next_id++;
      slot->index = index;
    }
    dev = slot;
  } catch (...) {
    log_call(std::move(rec));
    throw;
  }
  rec.object = dev->id;
  log_call(std::move(rec));
  impl_ = std::move(dev);
}

uuid device::register_kupabin(const kupabin& container) {
  const auto& dev = require(impl_, "device");
  const auto& k = require(access::impl(container), "kupabin");
  {
    std::lock_guard lock(dev->mu());
    dev->kupabins[k->desc.id] = k;
  }
  testing::call_record rec;
  rec.type = "device";
  rec.object = dev->id;
  rec.method = "register_kupabin";
  rec.name = k->desc.id.to_string();
  rec.target = k->id;
  log_call(std::move(rec));
  return k->desc.id;
}

device::operator void*() const { return impl_.get(); }

unsigned int device::get_index() const { return require(impl_, "device")->index; }

// ---------------------------------------------------------------- kupabin

kupabin::kupabin(const std::string& path) {
  const std::uint64_t id = log_open("kupabin", path, 0);
  const auto bytes = read_file(path, "kupabin");
  impl_ = parse_kupabin(id, bytes.data(), bytes.size(), path);
}

kupabin::kupabin(const std::vector<char>& bytes) : impl_(open_kupabin(bytes.data(), bytes.size())) {}

kupabin::kupabin(const std::vector<std::uint8_t>& bytes) : impl_(open_kupabin(bytes.data(), bytes.size())) {}

kupabin::kupabin(const void* data, std::size_t size) : impl_(open_kupabin(data, size)) {}

std::vector<kupabin::kernel> kupabin::get_kernels() const {
  std::vector<kernel> out;
  if (!impl_) return out;
  for (const auto& k : impl_->desc.kernels) out.emplace_back(k.name, k.num_args);
  return out;
}

kupabin::kernel kupabin::get_kernel(const std::string& name) const {
  if (impl_) {
    for (const auto& k : impl_->desc.kernels) {
      if (k.name == name) return kernel(k.name, k.num_args);
    }
  }
  throw error("kupabin has no kernel named '" + name + "'");
}

uuid kupabin::get_uuid() const { return impl_ ? impl_->desc.id : uuid(); }

std::vector<kupabin::qte_partition> kupabin::get_qte_partitions() const {
  std::vector<qte_partition> out;
  if (!impl_) return out;
  for (std::uint64_t fp : impl_->desc.fingerprints) out.emplace_back(fp);
  return out;
}

// ---------------------------------------------------------------- elf, module

elf::elf(const void* data, std::size_t size) : impl_(open_elf(data, size)) {}

elf::elf(const std::string& path) {
  const std::uint64_t id = log_open("elf", path, 0);
  const auto bytes = read_file(path, "ELF");
  impl_ = parse_elf(id, bytes.data(), bytes.size());
}

elf::elf(std::istream& stream) {
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) throw error("cannot read ELF stream");
  impl_ = open_elf(bytes.data(), bytes.size());
}

std::vector<std::string> elf::get_kernel_names() const {
  return impl_ ? impl_->desc.kernels : std::vector<std::string>{};
}

module::module(const elf& code) : elf_(code) {
  const auto& e = require(access::impl(code), "elf");
  testing::call_record rec;
  rec.type = "module";
  rec.method = "create";
  rec.target = e->id;
  rec.name = join(e->desc.kernels);
  log_call(std::move(rec));
}

// ---------------------------------------------------------------- hw_context

namespace {

std::shared_ptr<hw_context_impl> make_context(const device& dev, const uuid* id, const qos_type& cfg, int mode) {
  const auto& d = require(access::impl(dev), "device");
  if (mode != -1 && mode != hw_context::exclusive && mode != hw_context::shared) {
    throw error("invalid hardware context access mode " + std::to_string(mode));
  }
  auto impl = std::make_shared<hw_context_impl>();
  impl->dev = d;
  impl->mode = mode;
  impl->qos = cfg;
  if (id != nullptr) {
    if (!*id) throw error("hardware context needs a kupabin uuid");
    std::shared_ptr<kupabin_impl> container;
    {
      std::lock_guard lock(d->mu());
      auto it = d->kupabins.find(*id);
      if (it != d->kupabins.end()) container = it->second;
    }
    if (!container) {
      throw error("kupabin " + id->to_string() + " is not registered on device " + std::to_string(d->index));
    }
    impl->container = *id;
    for (const auto& k : container->desc.kernels) {
      impl->kernels[k.name] = kernel_source{static_cast<int>(k.num_args), nullptr};
    }
  }
  impl->id = next_id();
  testing::call_record rec;
  rec.type = "hw_context";
  rec.object = impl->id;
  rec.method = "create";
  rec.name = id != nullptr ? id->to_string() : "";
  rec.target = d->id;
  rec.mode = mode;
  rec.qos = cfg;
  log_call(std::move(rec));
  check_fault(testing::fault::hw_context_create);
  return impl;
}

}  // namespace

hw_context::hw_context(const device& dev, const uuid& id, access_mode mode)
    : impl_(make_context(dev, &id, {}, mode)) {}

hw_context::hw_context(const device& dev, const uuid& id, const qos_type& cfg) : impl_(make_context(dev, &id, cfg, -1)) {}

hw_context::hw_context(const device& dev, const uuid& id) : impl_(make_context(dev, &id, {}, -1)) {}

hw_context::hw_context(const device& dev, const qos_type& cfg, access_mode mode)
    : impl_(make_context(dev, nullptr, cfg, mode)) {}

void hw_context::add_config(const elf& code) {
  const auto& ctx = require(impl_, "hw_context");
  const auto& e = require(access::impl(code), "elf");
  testing::call_record rec;
  rec.type = "hw_context";
  rec.object = ctx->id;
  rec.method = "add_config";
  rec.target = e->id;
  rec.name = join(e->desc.kernels);
  log_call(std::move(rec));
  check_fault(testing::fault::add_config);
  std::lock_guard lock(ctx->mu());
  for (const auto& name : e->desc.kernels) {
    if (ctx->kernels.count(name)) throw error("kernel already exists: " + name);
  }
  for (const auto& name : e->desc.kernels) ctx->kernels[name] = kernel_source{-1, e};
}

void hw_context::update_qos(const qos_type& qos) {
  const auto& ctx = require(impl_, "hw_context");
  testing::call_record rec;
  rec.type = "hw_context";
  rec.object = ctx->id;
  rec.method = "update_qos";
  rec.qos = qos;
  log_call(std::move(rec));
  check_fault(testing::fault::update_qos);
  {
    std::lock_guard lock(global().mu);
    for (const auto& [key, value] : qos) {
      if (global().rejected_qos.count(key)) throw error("qos key not supported by the device: " + key);
    }
  }
  std::lock_guard lock(ctx->mu());
  for (const auto& [key, value] : qos) ctx->qos[key] = value;
}

device hw_context::get_device() const { return access::make_device(require(impl_, "hw_context")->dev); }

std::vector<std::uint8_t> hw_context::get_qte_coredump() const {
  const auto& ctx = require(impl_, "hw_context");
  testing::call_record rec;
  rec.type = "hw_context";
  rec.object = ctx->id;
  rec.method = "get_qte_coredump";
  log_call(std::move(rec));
  check_fault(testing::fault::coredump);
  std::lock_guard lock(global().mu);
  return global().coredump;
}

uuid hw_context::get_uuid() const { return require(impl_, "hw_context")->container; }

void* hw_context::native_handle() const { return impl_.get(); }

// ---------------------------------------------------------------- kernel

namespace {

std::shared_ptr<kernel_impl> make_kernel(const hw_context& ctx, const module* mod, const std::string& name) {
  const auto& c = require(access::impl(ctx), "hw_context");
  std::shared_ptr<elf_impl> module_code;
  if (mod != nullptr) module_code = require(access::impl(access::module_elf(*mod)), "module");
  testing::call_record rec;
  rec.type = "kernel";
  rec.method = "create";
  rec.name = name;
  rec.target = module_code ? module_code->id : 0;
  auto impl = std::make_shared<kernel_impl>();
  impl->ctx = c;
  impl->name = name;
  try {
    check_fault(testing::fault::kernel_create);
    bool known = false;
    {
      std::lock_guard lock(c->mu());
      auto it = c->kernels.find(name);
      if (it != c->kernels.end()) {
        known = true;
        impl->num_args = it->second.num_args;
        impl->code = it->second.code;
      }
    }
    if (module_code) {
      for (const auto& n : module_code->desc.kernels) known = known || n == name;
      impl->code = module_code;
    }
    if (!known) throw error("kernel '" + name + "' not found on the hardware context");
  } catch (...) {
    log_call(std::move(rec));
    throw;
  }
  impl->id = next_id();
  rec.object = impl->id;
  log_call(std::move(rec));
  return impl;
}

}  // namespace

kernel::kernel(const hw_context& ctx, const std::string& name) : impl_(make_kernel(ctx, nullptr, name)) {}

int kernel::group_id(int arg_index) const {
  const auto& k = require(impl_, "kernel");
  if (arg_index < 0 || (k->num_args >= 0 && arg_index >= k->num_args)) {
    throw error("argument index " + std::to_string(arg_index) + " out of range for kernel '" + k->name + "'");
  }
  return arg_index;
}

std::string kernel::get_name() const { return impl_ ? impl_->name : std::string(); }

namespace ext {

kernel::kernel(const hw_context& ctx, const std::string& name) { impl_ = make_kernel(ctx, nullptr, name); }

kernel::kernel(const hw_context& ctx, const module& mod, const std::string& name) {
  impl_ = make_kernel(ctx, &mod, name);
}

}  // namespace ext
}  // namespace dorv
