#include "cpu_reg_func.h"

#include <glog/logging.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "alg/aligned_buffer_pool.h"
#include "cpu_helper.h"
#include "cpu_util.h"
#include "cpu_fork.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Kernel base

namespace {
std::atomic<std::int64_t> total_workload{0};
}  // namespace

void add_total_workload(std::int64_t workload) { total_workload.fetch_add(workload); }

std::int64_t take_total_workload() { return total_workload.exchange(0); }

CPUOPVisitor::~CPUOPVisitor() = default;

CPUOPBase::CPUOPBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : subgraph_(subgraph), tarq_op_(op), output_tensor_(op->get_output_tensor()), inputs_(std::move(inputs)),
      output_(output) {
  CHECK(output_tensor_ != nullptr) << ", op " << op->get_name() << " has no output tensor";
  data_type_ = output_tensor_->get_data_type();
  round_mode_ = output_tensor_->has_attr("round_mode") ? output_tensor_->get_attr<std::string>("round_mode")
                                                        : RoundMode::KVU_ROUND;
  workload_ = 0;
  is_signed_ = is_signed(data_type_);
  const int width = data_type_.bit_width;
  // Integer bounds, saturated to the 32-bit words (UINT 32 and the 64-bit kinds get the
  // widest range a word can hold).
  auto word = [](double value) { return trunc_to_int32(value); };
  switch (data_type_.type) {
    case tarq::DataType::INT:
    case tarq::DataType::XINT:
      data_min_ = word(-std::ldexp(1.0, width - 1));
      data_max_ = word(std::ldexp(1.0, width - 1) - 1);
      break;
    case tarq::DataType::UINT:
    case tarq::DataType::XUINT:
      data_min_ = 0;
      data_max_ = word(std::ldexp(1.0, width) - 1);
      break;
    default:
      if (data_type_ == tarq::DataType(std::string("BFLOAT16"))) {
        data_min_ = static_cast<std::int32_t>(0xFF7F0000u);
        data_max_ = 0x7F7F0000;
      } else if (data_type_.type == tarq::DataType::FLOAT && width == 16) {
        data_min_ = static_cast<std::int32_t>(0xFBFF0000u);
        data_max_ = 0x7BFF0000;
      } else if (data_type_.type == tarq::DataType::FLOAT && width == 32) {
        data_min_ = static_cast<std::int32_t>(0xFF7FFFFFu);
        data_max_ = 0x7F7FFFFF;
      } else if (data_type_.type == tarq::DataType::FLOAT && width == 64) {
        // The double instances that clamp ("fix" results, requantized codes) need a range
        // to clamp into; [0, 0] would turn every result into a constant.
        data_min_ = std::numeric_limits<std::int32_t>::min();
        data_max_ = std::numeric_limits<std::int32_t>::max();
      }
      break;
  }
}

CPUOPBase::~CPUOPBase() = default;

void CPUOPBase::accept(CPUOPVisitor* visitor) { visitor->visit(this); }
void CPUOPBase::print_param() {}
void CPUOPBase::check_param() {}
void CPUOPBase::read() {}

void CPUOPBase::write() {
  if (output_ != nullptr && CpuRunnerSettings::instance().get_dump_op_output()) dump_tensor_buffer(output_);
}

std::int64_t CPUOPBase::get_workload() { return 0; }

void* CPUOPBase::operator new(std::size_t size) {
  void* storage = ::operator new(size);
  std::memset(storage, 0, size);
  return storage;
}

void CPUOPBase::operator delete(void* pointer) { ::operator delete(pointer); }

// ---------------------------------------------------------------------------------------
// Registry and caches

CPUOPRegistry& CPUOPRegistry::instance() {
  static CPUOPRegistry* registry = new CPUOPRegistry();  // used by static initialisers; never destroyed
  return *registry;
}

CPUOPRegistry& CPUOPRegistry::register_op(const std::string& op_type, RegFunc func) {
  CHECK(regfunc_.find(op_type) == regfunc_.end()) << ", Found " << op_type;
  regfunc_[op_type] = std::move(func);
  CpuRunnerSettings::instance();
  return *this;
}

RegFunc CPUOPRegistry::get_op_func(const std::string& op_type) const {
  CHECK(regfunc_.find(op_type) != regfunc_.end()) << ", Err: Not found " << op_type << " register func!";
  return regfunc_.at(op_type);
}

bool CPUOPRegistry::has_op(const std::string& op_type) const { return regfunc_.count(op_type) != 0; }

namespace {
// Whether the process-wide cache and pool exist: ops may still be destroyed at exit,
// after them.
std::atomic<bool> g_cache_alive{false};
std::atomic<bool> g_pool_alive{false};

// The cache's and the pool's locks: short-held, and held by the forking thread across a
// fork. Neither is held while another lock of the runner is taken (a kernel or buffer that
// goes is destroyed outside the cache's; a buffer the pool drops holds no scratch block).
constinit std::mutex g_cache_mutex;
constinit std::mutex g_pool_mutex;
[[maybe_unused]] const bool g_held_across_fork = [] {
  platform::os::hold_across_fork(g_cache_mutex, kRunnerForkLockOrder);
  platform::os::hold_across_fork(g_pool_mutex, kRunnerForkLockOrder);
  return true;
}();

void forget_destroyed_op(const tarq::Op* op) {
  // The kernel first: it may still look at the buffers while it is destroyed.
  if (g_cache_alive.load()) OpInstanceCache::instance().forget(op);
  if (g_pool_alive.load()) CPUTensorBufferPool::instance().forget(op);
}

const bool g_observer_added = [] {
  tarq::add_op_destroyed_observer(&forget_destroyed_op);
  return true;
}();
}  // namespace

OpInstanceCache::OpInstanceCache() { g_cache_alive.store(true); }

OpInstanceCache::~OpInstanceCache() { g_cache_alive.store(false); }

OpInstanceCache& OpInstanceCache::instance() {
  // Kernels give their scratch blocks back when the cache destroys them at exit, so the
  // scratch pool must be built first and destroyed after the cache.
  AlignedBufferPool::instance();
  static OpInstanceCache cache;
  return cache;
}

CPUOPBase* OpInstanceCache::find(const tarq::Op* op) const {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  auto it = kernels_.find(op);
  return it == kernels_.end() ? nullptr : it->second.get();
}

CPUOPBase* OpInstanceCache::keep(const tarq::Op* op, std::unique_ptr<CPUOPBase> kernel) {
  std::unique_lock<std::mutex> lock(g_cache_mutex);
  auto [it, inserted] = kernels_.try_emplace(op, std::move(kernel));
  CPUOPBase* kept = it->second.get();
  // A kernel that lost the race is destroyed outside the lock.
  lock.unlock();
  return kept;
}

void OpInstanceCache::forget(const tarq::Op* op) {
  std::unique_ptr<CPUOPBase> kernel;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = kernels_.find(op);
    if (it == kernels_.end()) return;
    kernel = std::move(it->second);
    kernels_.erase(it);
  }
}

size_t OpInstanceCache::size() const {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return kernels_.size();
}

CPUTensorBufferPool::CPUTensorBufferPool() { g_pool_alive.store(true); }

CPUTensorBufferPool::~CPUTensorBufferPool() { g_pool_alive.store(false); }

CPUTensorBufferPool& CPUTensorBufferPool::instance() {
  static CPUTensorBufferPool pool;
  return pool;
}

namespace {
// The cache, the pool and the settings are made at load: a thread inside the making of one
// while another forks (its allocation waits for the fork) would leave the child a guard
// held for good.
[[maybe_unused]] const bool g_made_at_load =
    (OpInstanceCache::instance(), CPUTensorBufferPool::instance(), CpuRunnerSettings::instance(), true);
}  // namespace

CPUTensorBuffer* CPUTensorBufferPool::find_locked(const tarq::Op* op) const {
  auto it = by_op_.find(op);
  return it == by_op_.end() ? nullptr : it->second.get();
}

CPUTensorBuffer* CPUTensorBufferPool::find(const tarq::Op* op) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  return find_locked(op);
}

CPUTensorBuffer* CPUTensorBufferPool::get_or_create(const tarq::Op* op) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (CPUTensorBuffer* found = find_locked(op)) return found;
  const tarq::Tensor* tensor = op->get_output_tensor();
  auto buffer = std::make_unique<CPUTensorBuffer>(op, tensor);
  CPUTensorBuffer* raw = buffer.get();
  by_op_.emplace(op, std::move(buffer));
  by_tensor_[tensor] = raw;
  return raw;
}

CPUTensorBuffer* CPUTensorBufferPool::at(const tarq::Tensor* tensor) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  auto it = by_tensor_.find(tensor);
  if (it == by_tensor_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return it->second;
}

void CPUTensorBufferPool::forget(const tarq::Op* op) {
  std::unique_ptr<CPUTensorBuffer> buffer;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  auto it = by_op_.find(op);
  if (it == by_op_.end()) return;
  auto t = by_tensor_.find(it->second->get_tensor());
  if (t != by_tensor_.end() && t->second == it->second.get()) by_tensor_.erase(t);
  buffer = std::move(it->second);
  by_op_.erase(it);
}

}  // namespace wesk::cpu
