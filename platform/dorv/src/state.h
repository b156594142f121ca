#pragma once

// Internal objects of the emulated device behind the public handles.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "platform/os/turn_lock.h"

namespace dorv {

struct storage;
struct job;

// The short-held lock of a device or hardware context: one of a fixed set the forking thread
// holds across a fork, so that a forked child finds every object's data whole and its lock
// free. Held for a few steps; no lock of the set is taken under another, and nothing that
// may destroy a buffer (whose storage takes its device's lock) happens under one.
std::mutex& object_lock(const void* object);

struct device_impl {
  std::uint64_t id = 0;
  unsigned int index = 0;

  // Guards the fields below, and the pending work and arguments of the device's runs and
  // runlists.
  std::mutex& mu() { return object_lock(this); }
  std::unordered_map<uuid, std::shared_ptr<kupabin_impl>> kupabins;
  std::uint64_t next_address = 0x10000000;
  std::map<std::uint64_t, storage*> live;  // root buffers by device address
  std::deque<std::shared_ptr<job>> queue;  // started work, in submission order

  // Held while queued work executes: the device runs one job at a time. A turn: in a forked
  // child it is free where its holder is not there (the job it was running is then failed
  // at its next look), and it refuses a wait that would wait for itself (a kernel waiting
  // for later work of its own device).
  platform::os::TurnLock exec_turn;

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

  std::mutex& mu() { return object_lock(this); }  // guards the fields below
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
  bool runlist = false;
  // Guarded by the device's mu:
  bool done = false;
  bool failed = false;
  std::string error;
  // The thread that carries the job on (platform::os::thread_identity): the one that
  // started it while it is queued, the one that runs it once taken from the queue.
  std::uint64_t thread = 0;
};

// Under the device's mu: where `j` is neither done nor carried on by a thread of this
// process (a forked child, whose parent's other threads are not there), it is done now,
// failed with an error that says so. Whether it was.
bool settle_if_cut_by_fork(job& j);

// Guarded by the device's mu, as its work is.
struct run_impl {
  std::uint64_t id = 0;
  std::shared_ptr<kernel_impl> kernel;
  arg_table args;
  std::shared_ptr<job> pending;

  device_impl& dev() const { return *kernel->ctx->dev; }
};

// Guarded by the device's mu.
struct runlist_impl {
  std::uint64_t id = 0;
  std::shared_ptr<hw_context_impl> ctx;
  std::vector<std::shared_ptr<run_impl>> runs;
  std::shared_ptr<job> pending;
};

// Process-wide state behind the test controls. Never destroyed, so that handles held
// in static objects stay usable during process exit.
struct global_state {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::vector<testing::call_record> log;
  // Off in a fresh process, so that a host that never touches the test controls keeps no
  // record of its calls; reset, clear_calls and set_call_log(true) turn it on. Written
  // under mu, read without it by each call.
  std::atomic<bool> log_enabled{false};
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
