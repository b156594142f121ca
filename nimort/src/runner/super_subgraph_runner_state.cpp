// The state the host hands to a runner: the state table, external tensors and buffers
// (with their syncs), and the host tensors bound to the ports for the next run.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/bo_trace.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "utils/thread_end.h"

namespace nimort {

namespace {

std::string external_key(bool paged, uint64_t page, uint64_t index) {
  return paged ? super_runner::page_ext_key(page, index) : "ext" + std::to_string(index);
}

}  // namespace

void SuperSubgraphRunner::initialize_state_table(const std::vector<uint32_t>& table) {
  NIMORT_LOG_TRACE("initialize_state_table", "Paging mode operation: initialize_state_table size:{}", table.size());
  state_table = table;
  paged_mha_iter_offset_vec.resize(table.size(), 0);
  iter_num.exchange(0);
  state_table_changed_ = true;
}

void SuperSubgraphRunner::setup_external_tensors(const std::vector<Tensor>& tensors, int start) {
  require_init("setup_external_tensors");
  const uint64_t first = start < 0 ? 0 : static_cast<uint64_t>(start);
  ScopedBoTraceModelType model_type(model_type_);
  NIMORT_LOG_DEBUG("setup_external_tensors", "setup {} ext tensors, starting index: {}", tensors.size(), first);
  for (size_t i = 0; i < tensors.size(); ++i) {
    const uint64_t bytes = tensor_size_bytes(tensors[i]);
    NIMORT_LOG_DEBUG("setup_external_tensors", "setup external bo {}, size: {}", i, bytes);
    dorv::bo bo = dorv::ext::bo(device_, tensors[i].data, bytes);
    bo.sync(dorv::host_to_device, bo.size(), 0);
    const std::string key = external_key(paged_, 0, first + i);
    if (const auto old = bos_.find(key); old != bos_.end())
      super_runner::trace_external_bo_release(this, old->second, key);
    bos_[key] = std::move(bo);
    super_runner::trace_external_bo_allocate(this, bos_[key], key);
  }
  NIMORT_LOG_DEBUG("setup_external_tensors", "{}", "setup ext tensors done");
}

void SuperSubgraphRunner::setup_external_bos(const std::vector<dorv::bo>& buffers, int start) {
  // init releases every buffer it finds: external buffers bound before it would be lost.
  require_init("setup_external_bos");
  const uint64_t first = start < 0 ? 0 : static_cast<uint64_t>(start);
  ScopedBoTraceModelType model_type(model_type_);
  NIMORT_LOG_DEBUG("setup_external_bos", "setup {} ext bos, starting index: {}", buffers.size(), first);
  for (size_t i = 0; i < buffers.size(); ++i) {
    const std::string key = external_key(paged_, 0, first + i);
    if (const auto old = bos_.find(key); old != bos_.end())
      super_runner::trace_external_bo_release(this, old->second, key);
    bos_[key] = buffers[i];
    super_runner::trace_external_bo_allocate(this, bos_[key], key);
  }
  NIMORT_LOG_DEBUG("setup_external_bos", "{}", "setup ext bos done");
}

void SuperSubgraphRunner::clear_external_bos() {
  ScopedBoTraceModelType model_type(model_type_);
  for (auto it = bos_.begin(); it != bos_.end();) {
    if (!super_runner::is_external_bo_key(it->first)) {
      ++it;
      continue;
    }
    super_runner::trace_external_bo_release(this, it->second, it->first);
    ext_base_offsets_.erase(it->first);
    it = bos_.erase(it);
  }
  NIMORT_LOG_DEBUG("clear_external_bos", "{}", "cleared external bos");
}

void SuperSubgraphRunner::sync_external_tensor_for_host(unsigned index) {
  sync_external_tensor_all_pages(index, false);
}

void SuperSubgraphRunner::sync_external_tensor_for_device(unsigned index) {
  sync_external_tensor_all_pages(index, true);
}

void SuperSubgraphRunner::sync_external_tensor_all_pages(unsigned index, bool to_device) {
  const uint64_t pages = page_count_.load() == 0 ? 1 : page_count_.load();
  std::lock_guard<std::mutex> lock(page_lock());
  uint64_t synced = 0;
  for (uint64_t page = 0; page < pages; ++page) {
    const std::string key = external_key(paged_, page, index);
    const auto found = bos_.find(key);
    if (found == bos_.end()) continue;
    dorv::bo bo = found->second;
    bo.sync(to_device ? dorv::host_to_device : dorv::device_to_host, bo.size(), 0);
    ++synced;
    NIMORT_LOG_DEBUG("sync_external_tensor_all_pages", "synced external tensor {}{}",
                     to_device ? "to device: " : "from device: ", key);
  }
  if (synced == 0) {
    const std::string text = "external tensor not found at ext index " + std::to_string(index);
    NIMORT_LOG_ERROR("sync_external_tensor_all_pages", "{}", text);
    throw std::runtime_error(text);
  }
}

namespace {

// Once the ports are known, an index past them would only make every later run fail.
void check_bind_index(const char* function, uint64_t index, uint64_t ports) {
  if (index < ports) return;
  const std::string text = "SuperSubgraphRunner::" + std::string(function) + " - index " + std::to_string(index) +
                           " out of range. Expected 0 to " + std::to_string(static_cast<int64_t>(ports) - 1);
  NIMORT_LOG_ERROR(function, "{}", text);
  throw std::out_of_range(text);
}

}  // namespace

void SuperSubgraphRunner::bind_input(uint64_t index, const Tensor& tensor) {
  bound_->change_if([&] { if (initialized_) check_bind_index("bind_input", index, input_port_limit_); },
                    [&](BoundTensors& mine) { mine.inputs[index] = tensor; });
}

void SuperSubgraphRunner::bind_output(uint64_t index, Tensor& tensor) {
  bound_->change_if([&] { if (initialized_) check_bind_index("bind_output", index, output_port_limit_); },
                    [&](BoundTensors& mine) { mine.outputs[index] = tensor; });
}

SuperSubgraphRunner::BoundTensors SuperSubgraphRunner::take_bound_tensors() { return bound_->take(); }

std::map<uint64_t, Tensor> SuperSubgraphRunner::bound_inputs_copy() { return bound_->copy().inputs; }

namespace super_runner {

namespace {

std::atomic<uint64_t> g_next_thread_key{1};

// An address alone could be a later table's: it counts only while the table lives.
using TableList = std::vector<std::pair<const ThreadOwnedTable*, std::weak_ptr<ThreadOwnedTable>>>;

// Trivially destructible, so that they hold at every point of the thread's end, also
// for binds made from the destructors of the host's own thread-locals.
thread_local uint64_t t_thread_key = 0;
// The tables the thread has written to since the last cleanup of its end; null when none.
thread_local TableList* t_tables = nullptr;

}  // namespace

// Tells the tables the thread has written to that it ends.
class ThreadEndCleanup {
 public:
  static void add(ThreadOwnedTable& table) {
    switch (thread_end::arm(&ThreadEndCleanup::run)) {
      case thread_end::Armed::yes:
        break;
      case thread_end::Armed::past_the_last_pass:
        NIMORT_THROW("SuperSubgraphRunner - the calling thread has ended: a binding made now would outlive it");
      case thread_end::Armed::no_key:
        NIMORT_THROW(
            "SuperSubgraphRunner - no cleanup at the calling thread's end can be set up (every pthread key is "
            "taken): a binding made now would outlive the thread");
    }
    if (t_tables == nullptr) t_tables = new TableList();
    // Tables gone since are dropped here, so the list holds at most the live ones.
    t_tables->erase(std::remove_if(t_tables->begin(), t_tables->end(),
                                   [](const auto& entry) { return entry.second.expired(); }),
                    t_tables->end());
    for (const auto& entry : *t_tables)
      if (entry.first == &table) return;
    t_tables->emplace_back(&table, table.weak_from_this());
  }

  static void run() noexcept {
    TableList* const tables = t_tables;
    t_tables = nullptr;
    if (tables == nullptr) return;
    for (const auto& entry : *tables)
      if (const std::shared_ptr<ThreadOwnedTable> live = entry.second.lock()) live->forget_thread(t_thread_key);
    delete tables;
  }
};

uint64_t ThreadOwnedTable::this_thread_key() {
  if (t_thread_key == 0) t_thread_key = g_next_thread_key.fetch_add(1);
  return t_thread_key;
}

void ThreadOwnedTable::forget_at_thread_exit() { ThreadEndCleanup::add(*this); }

}  // namespace super_runner

}  // namespace nimort
