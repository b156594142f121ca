#pragma once

// Controls of the emulated device, for tests only: host kernels, the call log, failure
// injection, the memory mode and a reset of all state. Every function is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/dorv.h"

namespace dorv::testing {

// One argument of an executing run, as the device sees it.
struct kernel_arg {
  bool bound = false;
  bool is_buffer = false;
  // Buffer argument: the device image of the bound range (the host view in coherent mode).
  std::span<std::uint8_t> memory;
  std::uint64_t address = 0;
  // Value argument: its bytes.
  std::vector<std::uint8_t> value;
};

// What a host kernel receives when a run of its kernel executes.
class DORV_EXPORT kernel_call {
 public:
  const std::string& kernel_name() const { return name_; }
  std::uint64_t run_id() const { return run_id_; }
  // One past the highest bound index.
  std::size_t arg_count() const { return args_.size(); }
  const kernel_arg& arg(int index) const;
  // Device bytes of a buffer argument; throws for a value or unbound argument.
  std::span<std::uint8_t> buffer(int index) const;
  template <typename T>
  T* data(int index) const {
    return reinterpret_cast<T*>(buffer(index).data());
  }
  // A value argument of up to 8 bytes, zero-extended from little-endian.
  std::uint64_t scalar(int index) const;
  // `size` bytes of device memory at a device address inside any live buffer of the
  // device; throws when the range is not inside one buffer.
  std::span<std::uint8_t> at_address(std::uint64_t address, std::size_t size) const;
  // Control code of the kernel's module or ELF (".ctrltext"); empty when it has none.
  const std::vector<std::uint8_t>& control_code() const { return control_code_; }

 private:
  friend struct dorv::access;
  std::string name_;
  std::uint64_t run_id_ = 0;
  std::vector<kernel_arg> args_;
  std::vector<std::uint8_t> control_code_;
  const void* device_ = nullptr;
};

using host_kernel = std::function<void(kernel_call&)>;

// Runs of kernels named `name` call `fn`. Replaces an earlier registration. A run of a
// kernel without a host kernel completes without touching memory.
DORV_EXPORT void register_kernel(const std::string& name, host_kernel fn);
// True when a registration was removed.
DORV_EXPORT bool remove_kernel(const std::string& name);

// One logged call. Fields that do not apply keep their defaults.
struct call_record {
  std::string type;          // "device", "kupabin", "elf", "module", "hw_context", "kernel", "bo", "run", "runlist"
  std::uint64_t object = 0;  // id of the object called (see id_of)
  std::string method;        // see platform/dorv/README.md
  std::string name;          // kernel name, path, uuid text, kernel names of an ELF, buffer kind
  int index = -1;            // argument index, device index
  std::uint64_t target = 0;  // id of another object: bound bo, added run, parent bo, kernel
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  int direction = -1;        // sync: 0 to device, 1 from device
  std::uint32_t flags = 0;
  std::uint32_t group = 0;
  int mode = -1;             // access mode of a hw_context or ext::bo
  std::vector<std::uint8_t> bytes;  // value argument
  qos_type qos;              // hw_context creation map and update_qos
  std::string state;         // wait result
};

// The call log is off in a fresh process: a host that never touches these controls keeps
// no record of its calls. reset, clear_calls and set_call_log(true) switch it on (a test
// that resets the device in its set-up reads every call after that).

// Every call since the last reset or clear_calls (while the log was on), in order.
DORV_EXPORT std::vector<call_record> calls();
// Calls of one type and method (an empty text matches all).
DORV_EXPORT std::vector<call_record> calls(std::string_view type, std::string_view method);
// Empties the log and switches it on.
DORV_EXPORT void clear_calls();
// Switches the log on or off (long-running programs, benchmarks: off); reset switches it on.
DORV_EXPORT void set_call_log(bool enabled);

enum class fault {
  device_open,
  kupabin_parse,
  elf_parse,
  kernel_create,
  add_config,
  update_qos,
  bo_create,
  sync,
  run_start,
  run_wait,
  runlist_execute,
  runlist_wait,
  coredump,
  hw_context_create,
  run_create,
};

// The next `times` calls at the point, after `skip` calls that pass, throw dorv::error
// with `message` (a default text naming the point when empty).
DORV_EXPORT void inject_failure(fault point, std::string message = {}, unsigned times = 1, unsigned skip = 0);
// The next `times` waits (run::wait2, runlist::wait) of a finished run return `status`
// instead of the real result, without throwing.
DORV_EXPORT void set_wait_status(run::state status, unsigned times = 1);
DORV_EXPORT void clear_failures();

enum class memory_mode {
  // Host view and device image are the same bytes; sync only checks and logs.
  coherent,
  // Separate host view and device image: only sync moves bytes between them, and
  // kernels see the device image.
  strict,
};
// Applies to buffers created afterwards.
DORV_EXPORT void set_memory_mode(memory_mode mode);
DORV_EXPORT memory_mode get_memory_mode();

// Number of NPUs device(index) can open (1 after reset).
DORV_EXPORT void set_device_count(unsigned count);
// Bytes hw_context::get_qte_coredump returns (empty after reset).
DORV_EXPORT void set_coredump(std::vector<std::uint8_t> bytes);
// update_qos throws for maps holding `key`, with the key in the error text.
DORV_EXPORT void reject_qos_key(const std::string& key);

// Back to the state of a fresh process: devices, registrations, host kernels, log,
// failures, memory mode, pending runs; but the call log is on (empty). Existing handles
// stay valid but detached.
DORV_EXPORT void reset();

// Device image of a buffer's range (the host view in coherent mode).
DORV_EXPORT std::span<std::uint8_t> device_image(const bo& buffer);

struct buffer_info {
  std::uint64_t id = 0;
  std::uint64_t root_id = 0;  // the buffer that owns the memory (itself unless a sub-buffer)
  std::uint64_t address = 0;
  std::size_t size = 0;
  std::size_t offset = 0;     // within the root buffer
  std::uint32_t flags = 0;
  std::uint32_t group = 0;
  int mode = -1;              // ext::bo access mode, -1 when none was given
  bool user_memory = false;
  bool strict = false;
  // id_of the hardware context the root buffer was made on; 0 when made on a device.
  std::uint64_t context = 0;
};
DORV_EXPORT buffer_info info(const bo& buffer);

// Ids used in the call log; 0 for an empty handle.
DORV_EXPORT std::uint64_t id_of(const device& obj);
DORV_EXPORT std::uint64_t id_of(const hw_context& obj);
DORV_EXPORT std::uint64_t id_of(const kernel& obj);
DORV_EXPORT std::uint64_t id_of(const bo& obj);
DORV_EXPORT std::uint64_t id_of(const run& obj);
DORV_EXPORT std::uint64_t id_of(const runlist& obj);
DORV_EXPORT std::uint64_t id_of(const elf& obj);

// Kernel names known to a hardware context (kupabin and added ELFs), sorted.
DORV_EXPORT std::vector<std::string> kernel_names(const hw_context& ctx);
// QoS map the context was made with, updated by each accepted update_qos.
DORV_EXPORT qos_type current_qos(const hw_context& ctx);

}  // namespace dorv::testing
