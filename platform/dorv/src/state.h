#pragma once

// Internal objects of the emulated device behind the public handles.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"

namespace dorv {

struct storage;
struct job;

struct device_impl {
  std::uint64_t id = 0;
  unsigned int index = 0;

  std::mutex mu;  // guards the fields below
  std::unordered_map<uuid, std::shared_ptr<kupabin_impl>> kupabins;
  std::uint64_t next_address = 0x10000000;
  std::map<std::uint64_t, storage*> live;  // root buffers by device address
  std::deque<std::shared_ptr<job>> queue;  // started work, in submission order

  // Held while queued work executes: the device runs one job at a time.
  std::mutex exec_mu;

  // Executes queued jobs in order until `until` has finished.
  void complete(const std::shared_ptr<job>& until);
};

struct kupabin_impl {
  std::uint64_t id = 0;
  format::kupabin_desc desc;
};

struct elf_impl {
  std::uint64_t id = 0;
  format::elf_desc desc;
};

// Where a kernel name known to a hardware context comes from.
struct kernel_source {
  int num_args = -1;  // -1: not known (ELF kernels)
  std::shared_ptr<elf_impl> code;
};

struct hw_context_impl {
  std::uint64_t id = 0;
  std::shared_ptr<device_impl> dev;
  uuid container;
  int mode = -1;

  std::mutex mu;  // guards the fields below
  qos_type qos;
  std::map<std::string, kernel_source> kernels;
};

struct kernel_impl {
  std::uint64_t id = 0;
  std::shared_ptr<hw_context_impl> ctx;
  std::string name;
  int num_args = -1;
  std::shared_ptr<elf_impl> code;
};

// Memory of a root buffer object; sub-buffers share it.
struct storage {
  std::uint64_t id = 0;
  std::shared_ptr<device_impl> dev;
  std::uint64_t address = 0;
  std::size_t size = 0;
  std::uint8_t* host = nullptr;   // host view
  std::uint8_t* image = nullptr;  // device image; equals host in coherent mode
  void* own_host = nullptr;
  void* own_image = nullptr;
  bool user_memory = false;
  bool strict = false;
  std::uint32_t flags = 0;
  std::uint32_t group = 0;
  int mode = -1;
  std::uint64_t context = 0;  // hardware context the buffer was made on; 0: a device

  storage() = default;
  storage(const storage&) = delete;
  storage& operator=(const storage&) = delete;
  ~storage();
};

struct bo_impl {
  std::uint64_t id = 0;
  std::shared_ptr<storage> root;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct arg_value {
  std::shared_ptr<bo_impl> buffer;
  std::vector<std::uint8_t> bytes;
};
using arg_table = std::map<int, arg_value>;

// One submission to the device: a started run or an executed runlist.
struct job {
  struct entry {
    std::uint64_t run_id = 0;
    std::shared_ptr<kernel_impl> kernel;
    arg_table args;
  };
  std::vector<entry> entries;
  bool done = false;  // guarded by the device's mu
  bool failed = false;
  std::string error;
};

struct run_impl {
  std::uint64_t id = 0;
  std::shared_ptr<kernel_impl> kernel;
  std::mutex mu;  // guards the fields below
  arg_table args;
  std::shared_ptr<job> pending;
};

struct runlist_impl {
  std::uint64_t id = 0;
  std::shared_ptr<hw_context_impl> ctx;
  std::mutex mu;  // guards the fields below
  std::vector<std::shared_ptr<run_impl>> runs;
  std::shared_ptr<job> pending;
};

// Process-wide state behind the test controls. Never destroyed, so that handles held
// in static objects stay usable during process exit.
struct global_state {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::vector<testing::call_record> log;
  bool log_enabled = true;
  std::map<std::string, std::shared_ptr<testing::host_kernel>> host_kernels;
  struct injection {
    std::string message;
    unsigned times = 0;
    unsigned skip = 0;
  };
  std::map<testing::fault, injection> faults;
  std::deque<run::state> wait_statuses;
  testing::memory_mode mode = testing::memory_mode::coherent;
  unsigned device_count = 1;
  std::map<unsigned int, std::shared_ptr<device_impl>> devices;
  std::vector<std::uint8_t> coredump;
  std::set<std::string> rejected_qos;
};

global_state& global();
std::uint64_t next_id();
void log_call(testing::call_record rec);
// Throws the injected failure when one is due at the point.
void check_fault(testing::fault point);
// An injected wait status, if one is due.
bool take_wait_status(run::state& out);
std::shared_ptr<testing::host_kernel> find_host_kernel(const std::string& name);
testing::memory_mode current_mode();

// Reaches into handles for the implementation files and the test controls.
struct access {
  template <typename H>
  static const auto& impl(const H& h) {
    return h.impl_;
  }
  template <typename H>
  static auto& impl_mut(H& h) {
    return h.impl_;
  }
  static const elf& module_elf(const module& m) { return m.elf_; }
  static testing::kernel_call make_call(const job::entry& e, device_impl* dev);
  static const void* call_device(const testing::kernel_call& c) { return c.device_; }

  static device make_device(std::shared_ptr<device_impl> impl) {
    device d;
    d.impl_ = std::move(impl);
    return d;
  }
};

// Non-empty implementation of a handle, or a dorv::error naming what was used empty.
template <typename P>
const P& require(const P& p, const char* what) {
  if (!p) throw error(std::string("empty ") + what + " handle");
  return p;
}

}  // namespace dorv
