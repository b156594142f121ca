// The archive functions of the C interface: loading a ZAV archive and browsing its
// subgraphs, ports, host tensors and kernel arguments.

#include <stdexcept>
#include <string>

#include "capi/guard.h"
#include "capi/handles.h"
#include "utils/dtype.h"
#include "zav/loader.h"

namespace {

using nimort::capi::fail;
using nimort::capi::guarded;

const zav::internal::FlatBuffersDeserializerBackend& reader() {
  // Never destroyed; made at load (below), so no fork meets its first use.
  static const auto* backend = new zav::internal::FlatBuffersDeserializerBackend();
  return *backend;
}

// The comma operator discards the reference and keeps true. The variable exists only so that its
// initialisation calls reader() while this module is being loaded.
[[maybe_unused]] const bool g_reader_made = (reader(), true);

// Runs a load: *out is cleared first and set only to a handle that holds a view.
template <typename Load>
int32_t load_into(nimort_zav_view_handle* out, const char* out_missing, Load&& load) noexcept {
  if (out == nullptr) return fail(out_missing);
  *out = nullptr;
  // These functions are noexcept, so an exception that left them would end the process; whatever
  // can throw has to stay inside the guarded lambda.
  return guarded([&]() -> int32_t {
    auto handle = std::make_unique<nimort_zav_view>();
    // The unique_ptr still owns the handle here. A refused or throwing load therefore frees it and
    // leaves *out null; release() runs only after success.
    if (int32_t status = load(*handle); status != 0) return status;
    *out = handle.release();
    return 0;
  });
}

// A load from a path with one of the reader's path loads.
using PathLoad = std::unique_ptr<zav::IZAVView> (zav::IDeserializerBackend::*)(const std::string&) const;
// The load to use comes in as a member pointer, so the plain and the mapped load share the same
// checks and differ only in that pointer and their texts.
int32_t load_path(const char* path, nimort_zav_view_handle* out, PathLoad load, const char* out_missing,
                  const char* path_missing, const char* failed) noexcept {
  return load_into(out, out_missing, [&](nimort_zav_view& handle) -> int32_t {
    // Tested before the std::string is built, since making one from a null pointer is undefined.
    if (path == nullptr) return fail(path_missing);
    handle.owned = (reader().*load)(std::string(path));
    // A null result becomes an exception, so it takes the same way out through guarded as an
    // exception thrown by the reader itself.
    if (!handle.owned) throw std::runtime_error(failed);
    return 0;
  });
}

// A subgraph handle's view, or null.
const zav::ISubgraphView* view_of(nimort_zav_subgraph_handle subgraph) {
  return subgraph != nullptr ? subgraph->view.get() : nullptr;
}

int32_t refuse_index(const char* function, uint64_t index, const char* counted, uint64_t count) {
  // The temporary string lives until the end of this full expression, so fail can still read its
  // characters.
  return fail(nimort::capi::index_out_of_range(function, index, counted, count).c_str());
}

// Takes the selected port into `port`; false after refusing an index past the port count
// (the text is then recorded).
bool select_port(const zav::ISubgraphView& view, int32_t is_output, uint64_t index, const char* function,
                 std::unique_ptr<zav::ITensorTransformationInfoView>* port) {
  // Any non-zero is_output selects the outputs. With two ports, index 1 is the last one taken and
  // 2 is refused. A true result promises only a valid index: the port itself may still be null,
  // and callers test for that.
  const uint64_t count = is_output == 0 ? view.inputCount() : view.outputCount();
  if (index >= count) {
    refuse_index(function, index, is_output == 0 ? "input" : "output", count);
    return false;
  }
  *port = is_output == 0 ? view.getInput(index) : view.getOutput(index);
  return true;
}

// Stores the tensor in the handle's caches and points the record at them.
void fill_tensor_info(nimort_zav_subgraph& handle, const zav::ITensorInfoView& tensor, nimort_zav_tensor_info& out) {
  // The C record carries bare pointers, so the handle has to own what they point to. The next
  // tensor query that succeeds on the same handle overwrites these caches, whichever port it asks
  // for; a caller that wants to keep a record copies its strings and shape first. For the same
  // reason calls on one handle must not overlap in time.
  handle.tensor_name_cache = tensor.name();
  handle.dtype_cache = nimort::dtype_to_string(static_cast<uint32_t>(tensor.type()));
  const std::vector<uint32_t> dims = tensor.shape();
  handle.shape_cache.assign(dims.begin(), dims.end());
  // The pointers are taken only after all three caches are filled, because assigning to a string
  // or vector can move its storage.
  out.name = handle.tensor_name_cache.c_str();
  out.dtype = handle.dtype_cache.c_str();
  // A tensor without dimensions gets a null shape and rank 0, so readers must go by the rank
  // before touching the shape.
  out.shape = handle.shape_cache.empty() ? nullptr : handle.shape_cache.data();
  out.rank = handle.shape_cache.size();
}

// A count query of a subgraph handle: out check, cleared value, handle check, count.
template <typename Count>
int32_t subgraph_count(nimort_zav_subgraph_handle subgraph, uint64_t* out, const char* out_missing,
                       const char* subgraph_missing, Count&& count) noexcept {
  if (out == nullptr) return fail(out_missing);
  *out = 0;
  const zav::ISubgraphView* view = view_of(subgraph);
  if (view == nullptr) return fail(subgraph_missing);
  return guarded([&]() -> int32_t {
    *out = count(*view);
    return 0;
  });
}

// A tensor query: out check, zeroed record, handle check, then the port's tensor.
template <typename Pick>
int32_t tensor_query(nimort_zav_subgraph_handle subgraph, int32_t is_output, uint64_t index,
                     nimort_zav_tensor_info* out, const char* function, const char* out_missing,
                     const char* subgraph_missing, const char* not_found, Pick&& pick) noexcept {
  if (out == nullptr) return fail(out_missing);
  *out = nimort_zav_tensor_info{};
  const zav::ISubgraphView* view = view_of(subgraph);
  if (view == nullptr) return fail(subgraph_missing);
  return guarded([&]() -> int32_t {
    std::unique_ptr<zav::ITensorTransformationInfoView> port;
    // The refusal has already recorded its text, so only the status is returned; another fail here
    // would replace the message that names the index and count.
    if (!select_port(*view, is_output, index, function, &port)) return -1;
    // A null port and a port on which pick finds nothing both end in the not_found text.
    std::unique_ptr<zav::ITensorInfoView> tensor = port ? pick(*port) : nullptr;
    if (!tensor) return fail(not_found);
    // Filled aside and copied at the end, so *out stays zeroed if reading the tensor throws
    // part-way.
    nimort_zav_tensor_info info{};
    fill_tensor_info(*subgraph, *tensor, info);
    *out = info;
    return 0;
  });
}

// Ownership passes to the caller through the raw pointer, to be given back with
// nimort_zav_subgraph_destroy.
nimort_zav_subgraph_handle new_subgraph_handle(std::unique_ptr<zav::ISubgraphView> view) {
  auto handle = std::make_unique<nimort_zav_subgraph>();
  handle->view = std::move(view);
  return handle.release();
}

}  // namespace

int32_t nimort_zav_load(const char* path, nimort_zav_view_handle* out) {
  return load_path(path, out, &zav::IDeserializerBackend::load, "nimort_zav_load: out is required",
                   "nimort_zav_load: path is required", "nimort_zav_load: failed to load ZAV");
}

int32_t nimort_zav_load_mapped(const char* path, nimort_zav_view_handle* out) {
  return load_path(path, out, &zav::IDeserializerBackend::load_mapped, "nimort_zav_load_mapped: out is required",
                   "nimort_zav_load_mapped: path is required", "nimort_zav_load_mapped: failed to load ZAV");
}

int32_t nimort_zav_load_buffer(const void* data, uint64_t size, nimort_zav_view_handle* out) {
  return load_into(out, "nimort_zav_load_buffer: out is required", [&](nimort_zav_view& handle) -> int32_t {
    if (size > 0 && data == nullptr) return fail("nimort_zav_load_buffer: data is required when size > 0");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied into the handle and the reader is given the copy, so the caller may
    // free its memory as soon as the call returns. At size 0 data may be null and nothing is
    // copied; the reader then gets a zero length and decides the outcome.
    if (size > 0) handle.bytes.assign(bytes, bytes + size);
    handle.owned = reader().load_buffer(handle.bytes.data(), handle.bytes.size());
    if (!handle.owned) throw std::runtime_error("nimort_zav_load_buffer: failed to load ZAV");
    return 0;
  });
}

// Null is accepted, as delete ignores it.
void nimort_zav_view_destroy(nimort_zav_view_handle view) { delete view; }

const void* nimort_zav_view_native(nimort_zav_view_handle view) {
  // The address is that of the pointer type view() returns. Code that takes it back from void*
  // must cast to that same type, not to a derived class.
  return view != nullptr ? static_cast<const void*>(view->view()) : nullptr;
}

const char* nimort_zav_view_name(nimort_zav_view_handle view) {
  if (view == nullptr || view->view() == nullptr) return "";
  return nimort::capi::guarded_value<const char*>("", [&] {
    // The name is kept in the handle so that the returned pointer outlives this call. It holds
    // until the next name query on the same handle or until the handle is destroyed.
    view->name_cache = view->view()->name();
    return view->name_cache.c_str();
  });
}

int32_t nimort_zav_view_subgraph_count(nimort_zav_view_handle view, uint64_t* out) {
  if (out == nullptr) return fail("nimort_zav_view_subgraph_count: out is required");
  *out = 0;
  if (view == nullptr || view->view() == nullptr) return fail("nimort_zav_view_subgraph_count: view is required");
  return guarded([&]() -> int32_t {
    *out = view->view()->subgraphCount();
    return 0;
  });
}

int32_t nimort_zav_view_find_subgraph(nimort_zav_view_handle view, const char* name,
                                      nimort_zav_subgraph_handle* out) {
  if (out == nullptr) return fail("nimort_zav_view_find_subgraph: out is required");
  *out = nullptr;
  if (view == nullptr || view->view() == nullptr || name == nullptr) {
    return fail("nimort_zav_view_find_subgraph: view and name are required");
  }
  return guarded([&]() -> int32_t {
    std::unique_ptr<zav::ISubgraphView> found = view->view()->findSubgraph(name);
    if (!found) return fail("nimort_zav_view_find_subgraph: subgraph not found");
    *out = new_subgraph_handle(std::move(found));
    return 0;
  });
}

int32_t nimort_zav_view_get_subgraph(nimort_zav_view_handle view, uint64_t index, nimort_zav_subgraph_handle* out) {
  if (out == nullptr) return fail("nimort_zav_view_get_subgraph: out is required");
  *out = nullptr;
  if (view == nullptr || view->view() == nullptr) return fail("nimort_zav_view_get_subgraph: view is required");
  return guarded([&]() -> int32_t {
    const uint64_t count = view->view()->subgraphCount();
    // The count is checked first, so getSubgraph sees only valid indices; a null from it is still
    // handled below as not found.
    if (index >= count) return refuse_index("nimort_zav_view_get_subgraph", index, "subgraph", count);
    std::unique_ptr<zav::ISubgraphView> found = view->view()->getSubgraph(index);
    if (!found) return fail("nimort_zav_view_get_subgraph: subgraph not found");
    *out = new_subgraph_handle(std::move(found));
    return 0;
  });
}

void nimort_zav_subgraph_destroy(nimort_zav_subgraph_handle subgraph) { delete subgraph; }

const char* nimort_zav_subgraph_name(nimort_zav_subgraph_handle subgraph) {
  const zav::ISubgraphView* view = view_of(subgraph);
  if (view == nullptr) return "";
  return nimort::capi::guarded_value<const char*>("", [&] {
    // Cached as in nimort_zav_view_name, with the same lifetime; the tensor queries use a separate
    // cache and do not disturb it.
    subgraph->name_cache = view->name();
    return subgraph->name_cache.c_str();
  });
}

int32_t nimort_zav_subgraph_input_count(nimort_zav_subgraph_handle subgraph, uint64_t* out) {
  return subgraph_count(subgraph, out, "nimort_zav_subgraph_input_count: out is required",
                        "nimort_zav_subgraph_input_count: subgraph is required",
                        [](const zav::ISubgraphView& v) { return v.inputCount(); });
}

int32_t nimort_zav_subgraph_output_count(nimort_zav_subgraph_handle subgraph, uint64_t* out) {
  return subgraph_count(subgraph, out, "nimort_zav_subgraph_output_count: out is required",
                        "nimort_zav_subgraph_output_count: subgraph is required",
                        [](const zav::ISubgraphView& v) { return v.outputCount(); });
}

// Counts the buffer records of the subgraph, which are the entries nimort_zav_subgraph_kernel_arg
// walks by position.
int32_t nimort_zav_subgraph_kernel_arg_count(nimort_zav_subgraph_handle subgraph, uint64_t* out) {
  return subgraph_count(subgraph, out, "nimort_zav_subgraph_kernel_arg_count: out is required",
                        "nimort_zav_subgraph_kernel_arg_count: subgraph is required",
                        [](const zav::ISubgraphView& v) { return v.bufferInfoCount(); });
}

int32_t nimort_zav_subgraph_host_tensor(nimort_zav_subgraph_handle subgraph, int32_t is_output, uint64_t index,
                                        nimort_zav_tensor_info* out) {
  return tensor_query(subgraph, is_output, index, out, "nimort_zav_subgraph_host_tensor",
                      "nimort_zav_subgraph_host_tensor: out is required",
                      "nimort_zav_subgraph_host_tensor: subgraph is required",
                      "nimort_zav_subgraph_host_tensor: host tensor not found",
                      [](const zav::ITensorTransformationInfoView& port) -> std::unique_ptr<zav::ITensorInfoView> {
                        // A port without a host tensor gives null here, which tensor_query reports
                        // as not found; nimort_zav_subgraph_port_tensor is the query that falls
                        // back to the NPU tensor.
                        if (!port.hasHostTensor()) return nullptr;
                        return port.getHostTensor();
                      });
}

int32_t nimort_zav_subgraph_port_tensor(nimort_zav_subgraph_handle subgraph, int32_t is_output, uint64_t index,
                                        nimort_zav_tensor_info* out) {
  return tensor_query(subgraph, is_output, index, out, "nimort_zav_subgraph_port_tensor",
                      "nimort_zav_subgraph_port_tensor: out is required",
                      "nimort_zav_subgraph_port_tensor: subgraph is required",
                      "nimort_zav_subgraph_port_tensor: tensor not found",
                      [](const zav::ITensorTransformationInfoView& port) -> std::unique_ptr<zav::ITensorInfoView> {
                        // The host tensor is preferred, so a port that has both gives the same
                        // answer as nimort_zav_subgraph_host_tensor.
                        if (port.hasHostTensor()) return port.getHostTensor();
                        if (port.hasNpuTensor()) return port.getNpuTensor();
                        return nullptr;
                      });
}

int32_t nimort_zav_subgraph_host_tensor_kernel_arg(nimort_zav_subgraph_handle subgraph, int32_t is_output,
                                                   uint64_t index, int32_t* out) {
  if (out == nullptr) return fail("nimort_zav_subgraph_host_tensor_kernel_arg: out is required");
  *out = -1;
  const zav::ISubgraphView* view = view_of(subgraph);
  if (view == nullptr) return fail("nimort_zav_subgraph_host_tensor_kernel_arg: subgraph is required");
  return guarded([&]() -> int32_t {
    std::unique_ptr<zav::ITensorTransformationInfoView> port;
    if (!select_port(*view, is_output, index, "nimort_zav_subgraph_host_tensor_kernel_arg", &port)) return -1;
    if (!port) return fail("nimort_zav_subgraph_host_tensor_kernel_arg: tensor not found");
    // A port without an NPU span is not an error: the call returns 0 and *out keeps the -1 set
    // above, so callers have to test the value as well as the status. Whether the port has a host
    // tensor is not looked at.
    if (port->hasNpuSpan()) *out = port->npuSpan().kernel_arg_idx;
    return 0;
  });
}

// index is a position in the subgraph's list of buffer records, from 0 to count - 1. The argument
// number the kernel uses is a separate value, returned in kernel_arg_idx.
int32_t nimort_zav_subgraph_kernel_arg(nimort_zav_subgraph_handle subgraph, uint64_t index,
                                       nimort_zav_kernel_arg* out) {
  if (out == nullptr) return fail("nimort_zav_subgraph_kernel_arg: out is required");
  *out = nimort_zav_kernel_arg{};
  const zav::ISubgraphView* view = view_of(subgraph);
  if (view == nullptr) return fail("nimort_zav_subgraph_kernel_arg: subgraph is required");
  return guarded([&]() -> int32_t {
    const uint64_t count = view->bufferInfoCount();
    if (index >= count) return refuse_index("nimort_zav_subgraph_kernel_arg", index, "kernel arg", count);
    std::unique_ptr<zav::IBufferInfoView> arg = view->getBufferInfo(index);
    if (!arg) return fail("nimort_zav_subgraph_kernel_arg: kernel arg not found");
    // Built aside so that *out stays zeroed if a getter throws. Since 0 can also be a real
    // argument number, only the status tells a refused query from a found one.
    nimort_zav_kernel_arg result{};
    result.kernel_arg_idx = arg->kernelArgIdx();
    result.size = arg->size();
    *out = result;
    return 0;
  });
}
