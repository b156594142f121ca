#pragma once

// dorv: the device runtime that both runtimes use to reach the NPU.
//
// This build has no NPU: the library emulates a small device in host memory (see
// platform/dorv/README.md). Every class is a handle: copying shares the object,
// destroying the last handle releases it. A default-constructed handle is empty.
// Failures are thrown as dorv::error.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "dorv/export.h"

// Present so that callers can probe the library for its version feature by name.
extern "C" DORV_EXPORT int dorvVersionFeature(void);

namespace dorv {

class DORV_EXPORT error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~error() override;
};

// Quality-of-service and configuration map of a hardware context.
using qos_type = std::map<std::string, std::uint32_t>;

// Direction of bo::sync.
enum kupaBOSyncDirection : int {
  host_to_device = 0,
  device_to_host = 1,
};

struct device_impl;
struct kupabin_impl;
struct hw_context_impl;
struct elf_impl;
struct kernel_impl;
struct bo_impl;
struct run_impl;
struct runlist_impl;
struct access;

// Identifier of a kupabin container; the null id (all zero) names nothing.
class DORV_EXPORT uuid {
 public:
  uuid() = default;
  explicit uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // 8-4-4-4-12 lowercase hex.
  std::string to_string() const;
  explicit operator bool() const;
  friend bool operator==(const uuid&, const uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

class kupabin;

class DORV_EXPORT device {
 public:
  device() = default;
  // Opens NPU `index`; throws when there is no such device.
  explicit device(unsigned int index);

  // Makes the container's kernels known to the device; a hardware context can then be
  // made for its uuid. Registering the same container again is harmless.
  uuid register_kupabin(const kupabin& container);

  // Native handle: stable and non-null while the device lives; null for an empty handle.
  operator void*() const;
  unsigned int get_index() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct access;
  std::shared_ptr<device_impl> impl_;
};

// Device configuration container (format: platform/dorv/README.md).
class DORV_EXPORT kupabin {
 public:
  class DORV_EXPORT kernel {
   public:
    kernel() = default;
    kernel(std::string name, std::uint32_t num_args) : name_(std::move(name)), num_args_(num_args) {}
    const std::string& get_name() const { return name_; }
    std::uint32_t get_num_args() const { return num_args_; }

   private:
    std::string name_;
    std::uint32_t num_args_ = 0;
  };

  class DORV_EXPORT qte_partition {
   public:
    qte_partition() = default;
    explicit qte_partition(std::uint64_t fingerprint) : fingerprint_(fingerprint) {}
    std::uint64_t get_inference_fingerprint() const { return fingerprint_; }

   private:
    std::uint64_t fingerprint_ = 0;
  };

  // An empty container: no kernels, no partitions, null uuid.
  kupabin() = default;
  explicit kupabin(const std::string& path);
  explicit kupabin(const std::vector<char>& bytes);
  explicit kupabin(const std::vector<std::uint8_t>& bytes);
  kupabin(const void* data, std::size_t size);

  std::vector<kernel> get_kernels() const;
  // Throws when the container has no kernel of that name.
  kernel get_kernel(const std::string& name) const;
  uuid get_uuid() const;
  std::vector<qte_partition> get_qte_partitions() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct access;
  std::shared_ptr<kupabin_impl> impl_;
};

// Control-code ELF (format: platform/dorv/README.md). The bytes are copied.
class DORV_EXPORT elf {
 public:
  elf() = default;
  elf(const void* data, std::size_t size);
  explicit elf(const std::string& path);
  explicit elf(std::istream& stream);

  // Kernel names listed by the ELF, in order.
  std::vector<std::string> get_kernel_names() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct access;
  std::shared_ptr<elf_impl> impl_;
};

// Control code loaded for kernels made with ext::kernel(hw_context, module, name).
class DORV_EXPORT module {
 public:
  module() = default;
  explicit module(const elf& code);
  elf get_elf() const { return elf_; }
  explicit operator bool() const { return static_cast<bool>(elf_); }

 private:
  friend struct access;
  elf elf_;
};

class DORV_EXPORT hw_context {
 public:
  enum access_mode : std::uint8_t { exclusive = 0, shared = 1 };

  hw_context() = default;
  // On a registered kupabin; throws when the uuid was not registered on the device.
  hw_context(const device& dev, const uuid& id, access_mode mode);
  hw_context(const device& dev, const uuid& id, const qos_type& cfg);
  hw_context(const device& dev, const uuid& id);
  // Without a container: kernels come from ELFs given to add_config.
  hw_context(const device& dev, const qos_type& cfg, access_mode mode);

  // Makes the ELF's kernels available on this context. Throws an error whose text
  // contains "kernel already exists" when one of its names is already known here.
  void add_config(const elf& code);
  // Throws for keys the device refuses; the error text names the key.
  void update_qos(const qos_type& qos);
  device get_device() const;
  // Core dump of the accelerator array; empty when the device has none to give.
  std::vector<std::uint8_t> get_qte_coredump() const;
  uuid get_uuid() const;
  // Identifies the context (profiling ids); null for an empty handle.
  void* native_handle() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct access;
  std::shared_ptr<hw_context_impl> impl_;
};

class DORV_EXPORT kernel {
 public:
  kernel() = default;
  // A kernel of the context's kupabin or of an ELF added to it; throws when unknown.
  kernel(const hw_context& ctx, const std::string& name);

  // Memory group for a buffer bound at `arg_index`; throws for an index the kernel
  // does not have.
  int group_id(int arg_index) const;
  std::string get_name() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 protected:
  friend struct access;
  std::shared_ptr<kernel_impl> impl_;
};

// Buffer object: host memory with a stable, 4 KiB-aligned, non-zero device address.
class DORV_EXPORT bo {
 public:
  enum flags : std::uint32_t {
    normal = 0,
    cacheable = 0x1000000,
    host_only = 0x20000000,
  };

  bo() = default;
  bo(const hw_context& ctx, std::size_t size, std::uint32_t bo_flags, std::uint32_t group);
  // Over caller memory, which the caller keeps alive for the buffer's life.
  bo(const hw_context& ctx, void* host_ptr, std::size_t size, std::uint32_t bo_flags, std::uint32_t group);
  // On a device given by its native handle (device::operator void*).
  bo(void* native_device, std::size_t size, std::uint32_t bo_flags, std::uint32_t group);
  // A view of [offset, offset + size) of the parent; address = parent address + offset.
  bo(const bo& parent, std::size_t size, std::size_t offset);

  // Host view of the buffer, stable for the buffer's life.
  void* map() const;
  template <typename T>
  T map() const {
    return static_cast<T>(map());
  }
  // Moves [offset, offset + size) between the host view and the device image.
  void sync(kupaBOSyncDirection direction, std::size_t size, std::size_t offset);
  void sync(kupaBOSyncDirection direction);
  // Copies into / out of the host view.
  void write(const void* src, std::size_t size, std::size_t offset);
  void write(const void* src);
  void read(void* dst, std::size_t size, std::size_t offset) const;
  // 0 for an empty handle.
  std::size_t size() const;
  std::uint64_t address() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 protected:
  friend struct access;
  std::shared_ptr<bo_impl> impl_;
};

class DORV_EXPORT run {
 public:
  enum class state : int { idle = 0, queued, completed, error, timeout, aborted };

  run() = default;
  explicit run(const kernel& k);

  // Binds a buffer (the run keeps it alive) or a value given by its bytes.
  // Binding again replaces the earlier argument.
  void set_arg_at_index(int index, const bo& buffer);
  void set_arg_at_index(int index, const void* bytes, std::size_t size);
  template <typename T>
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
  void set_arg_at_index(int index, T value) {
    set_arg_at_index(index, &value, sizeof(T));
  }

  // Queues the run with its current arguments.
  void start();
  // Waits for the started run; 0 ms waits until it is done. Throws when it failed.
  state wait2(std::chrono::milliseconds timeout);
  state wait2();
  state get_state() const;
  kernel get_kernel() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct access;
  std::shared_ptr<run_impl> impl_;
};

// The name of a run or runlist state: "idle", "queued", "completed", "error", "timeout"
// or "aborted"; "unknown" for any other value.
DORV_EXPORT std::string state_name(run::state s);

// Runs executed in the order added, as one submission.
class DORV_EXPORT runlist {
 public:
  runlist() = default;
  explicit runlist(const hw_context& ctx);

  // The runlist refers to the run; its arguments are taken when the list executes.
  void add(const run& r);
  void execute();
  // Waits for the executed list; 0 ms waits until it is done. Throws when a run failed.
  run::state wait(std::chrono::milliseconds timeout);
  std::size_t size() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend struct access;
  std::shared_ptr<runlist_impl> impl_;
};

namespace ext {

// A kernel made from a module, or from the ELFs added to the context.
class DORV_EXPORT kernel : public dorv::kernel {
 public:
  kernel() = default;
  kernel(const hw_context& ctx, const std::string& name);
  kernel(const hw_context& ctx, const module& mod, const std::string& name);
};

class DORV_EXPORT bo : public dorv::bo {
 public:
  enum access_mode : std::uint8_t { read_only = 1, write_only = 2, read_write = 3 };

  bo() = default;
  bo(const device& dev, std::size_t size);
  bo(const device& dev, std::size_t size, access_mode mode);
  // Over caller memory, which the caller keeps alive for the buffer's life.
  bo(const device& dev, void* host_ptr, std::size_t size);
  bo(const device& dev, void* host_ptr, std::size_t size, access_mode mode);
  bo(const hw_context& ctx, std::size_t size);
  bo(const hw_context& ctx, std::size_t size, access_mode mode);
};

}  // namespace ext
}  // namespace dorv

template <>
struct std::hash<dorv::uuid> {
  std::size_t operator()(const dorv::uuid& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (std::uint8_t b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
