/*
 * Turns a tree of subgraphs into text, one brace-enclosed record for each subgraph visited,
 * parents before their children, and can store the result in a numbered file. A dump gathers the
 * text in memory while a recursive walk builds and writes a SubgraphInfo at each node. The uid
 * counter and the current kvu name travel through the walk by reference, so a node's uid can
 * depend on the nodes visited before it. The last kvu name and the PDI ids met so far outlive a
 * walk and are shared by the whole process under one lock.
 */
#include "wesk/trace/subgraph_info.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/os/fork.h"
#include "platform/os/temp_file.h"
#include "trace/trace_internal.h"
#include "wesk/util/env.h"

namespace brelan::ai::trace {

namespace {

// Process-wide state of the information files, never reset. Its lock is held for a few
// steps only (never across a walk or a file write), and by the forking thread across a
// fork, so a child finds the state whole. Never destroyed: walks may run while the
// process exits.
constinit std::mutex g_state_mutex;
constinit std::uint32_t subgraph_info_file_count = 0;
std::vector<int>& pdi_id_list = *new std::vector<int>;
std::string& g_last_kvu_name = *new std::string;
[[maybe_unused]] const bool g_state_held_across_fork =
    (platform::os::hold_across_fork(g_state_mutex, internal::kTraceForkLockOrder), true);

// Returns a copy made under the lock, so the caller can use the text while another walk replaces
// the shared one.
std::string last_kvu_name() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_last_kvu_name;
}

// Records a PDI id; whether it was seen before.
bool pdi_id_seen_before(int id) {
  // Search and append happen under one hold of the lock, so when two threads record the same id,
  // one of them is sure to see it as a repeat. The list spans walks: building the same PDI
  // subgraph again later in the process also returns true.
  std::lock_guard<std::mutex> lock(g_state_mutex);
  const bool seen = std::find(pdi_id_list.begin(), pdi_id_list.end(), id) != pdi_id_list.end();
  pdi_id_list.push_back(id);
  return seen;
}

// Only a missing key gives the fallback; an attribute that is present but empty comes back as it
// is. Callers passing {} must name T, since it cannot be deduced from empty braces.
template <typename T, typename Holder>
T attr_or(const Holder* holder, const std::string& key, T fallback) {
  if (!holder->has_attr(key)) return fallback;
  return holder->template get_attr<T>(key);
}

std::string list_text(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// {{1,2},{}} becomes [[1,2],[]].
std::string lists_text(const std::vector<std::vector<int>>& lists) {
  std::string text = "[";
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i) text += ',';
    text += list_text(lists[i]);
  }
  return text + "]";
}

std::string hex_text(const std::vector<char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // Where char is signed, byte 0xAB is negative and its shift would index before the digits; as
    // unsigned it gives 10 and 11, hence "ab".
    const unsigned char value = static_cast<unsigned char>(byte);
    text += digits[value >> 4];
    text += digits[value & 0xF];
  }
  return text;
}

// With start position 0, rfind can match only at the front, so the rest of the text is not
// searched.
bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The first tensor of an input argument, or null.
const tarq::Tensor* first_input(const tarq::Op* op, const char* arg) {
  const std::vector<const tarq::Tensor*> tensors = op->get_input_tensors(arg);
  return tensors.empty() ? nullptr : tensors.front();
}

// Multiplies by 11 and adds each character, wrapping at 32 bits: "ab" gives 97 * 11 + 98 = 1165.
// The cast to signed char makes bytes from 0x80 up count as negative on every platform, which
// keeps the ids the same everywhere.
std::uint32_t name_hash(const std::string& name) {
  std::uint32_t hash = 0;
  for (char ch : name) hash = hash * 11u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(ch)));
  return hash;
}

}  // namespace

OpInfo::OpInfo(const tarq::Op* op) : name(op->get_name()), type(op->get_type()) {
  kernel = attr_or<std::vector<int>>(op, "kernel", {});
  shape = attr_or<std::vector<int>>(op, "shape", {});
  op_type = attr_or<std::string>(op, "type", "");
  // These two op types hold their stride as a single integer, the others as a list, so the
  // attribute must be read with the matching type.
  if (type == "gstiling" || type == "tile-fix") {
    stride_value = attr_or<int>(op, "stride", 0);
  } else {
    stride = attr_or<std::vector<int>>(op, "stride", {});
  }
}

// Leaves the parenthesis open on purpose: build() appends the tensor shapes and types and then
// closes it. Empty lists and a zero stride_value are left out, so a missing attribute and an empty
// one look alike.
std::string OpInfo::to_string() const {
  std::string text = "(op_name:" + name + ", op_type:" + type + ", ";
  if (!kernel.empty()) text += "kernel:" + list_text(kernel) + ", ";
  if (!shape.empty()) text += "shape:" + list_text(shape) + ", ";
  if (!op_type.empty()) text += "type:" + op_type + ", ";
  if (!stride.empty()) text += "stride:" + list_text(stride) + ", ";
  if (stride_value != 0) text += "stride:" + std::to_string(stride_value) + ", ";
  return text;
}

// For a subgraph built outside a walk: the kvu name starts from the last one the process recorded.
// Changes to the local copy are dropped afterwards, but a depth 1 subgraph still updates the
// shared name inside build().
SubgraphInfo::SubgraphInfo(const tarq::Subgraph* subgraph, std::uint32_t& uid_counter) {
  std::string kvu_name_before = last_kvu_name();
  build(subgraph, uid_counter, kvu_name_before);
}

SubgraphInfo::SubgraphInfo(const tarq::Subgraph* subgraph, std::uint32_t& uid_counter, std::string& walk_kvu_name) {
  build(subgraph, uid_counter, walk_kvu_name);
}

void SubgraphInfo::build(const tarq::Subgraph* subgraph, std::uint32_t& uid_counter, std::string& walk_kvu_name) {
  subgraph_name = subgraph->get_name();
  kvu_name = attr_or<std::string>(subgraph, "kvu_name", "");
  depth = static_cast<std::uint32_t>(subgraph->get_depth());
  device = attr_or<std::string>(subgraph, "device", "");
  type = attr_or<std::string>(subgraph, "type", "");
  workload = attr_or<std::uint64_t>(subgraph, "workload", 0);
  workload_on_arch = attr_or<std::uint64_t>(subgraph, "workload_on_arch", 0);
  op_num = static_cast<std::uint32_t>(subgraph->get_op_num());
  const std::vector<const tarq::Op*> ops = subgraph->topological_sort();
  for (const tarq::Op* op : ops) op_list += op->get_name() + "@" + op->get_type() + "|";

  auto stride_of = [](const tarq::Tensor* tensor) {
    return tensor->has_attr("stride") ? tensor->get_attr<std::vector<int>>("stride") : std::vector<int>{};
  };
  // Shapes and strides are appended in step, so the same index in both lists means the same
  // tensor; one without a stride adds an empty list to hold its place.
  for (const tarq::Tensor* tensor : subgraph->get_sorted_input_tensors(tarq::TensorLexicographicalOrder)) {
    i_tensors_shape.push_back(tensor->get_shape());
    i_tensors_stride.push_back(stride_of(tensor));
  }
  // The set is ordered by pointer, so the order of the output lists follows tensor addresses and
  // may differ between runs.
  const std::set<const tarq::Tensor*> outputs = subgraph->get_output_tensors();
  for (const tarq::Tensor* tensor : outputs) {
    o_tensors_shape.push_back(tensor->get_shape());
    o_tensors_stride.push_back(stride_of(tensor));
  }

  const std::vector<char> code1 = attr_or<std::vector<char>>(subgraph, "mc_code", {});
  // Without code from the register pass the plain code stands in. This choice also decides below
  // whether the subgraph gets a counted uid.
  const std::vector<char> code2 = subgraph->has_attr("mc_code_OZUMapRegisterPass")
                                      ? subgraph->get_attr<std::vector<char>>("mc_code_OZUMapRegisterPass")
                                      : code1;
  mc_code = hex_text(code1);
  mc_code_register_pass = hex_text(code2);

  if (depth == 2) pdi_name = attr_or<std::string>(subgraph, "name", "");
  // Must come before the uid is worked out, since the branches below test the name. Deeper
  // subgraphs inherit it through the walk's own copy, while the shared copy only seeds later
  // walks.
  if (depth == 1 && subgraph->has_attr("kvu_name")) {
    walk_kvu_name = kvu_name;
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_last_kvu_name = kvu_name;
  }

  // The uid: a PDI subgraph carries bit 30 and a 20-bit id in bits 10..29; the code
  // subgraphs after it count 0, 1, 2, ... in bits 0..9 under that id, and 0x3FF there
  // marks a subgraph without code of its own.
  std::uint32_t& c = uid_counter;
  // Under such a name each uid is 0 and the counter stays untouched.
  if (walk_kvu_name.find("HXQ") != std::string::npos) {
    uid = 0;
  } else if (begins_with(walk_kvu_name, "KVUMR7TP2W")) {
    if (subgraph->has_attr("skip_code_gen") && subgraph->get_attr<bool>("skip_code_gen")) {
      uid = 0x3FF;
    } else if (depth == 2) {
      // With a counter starting at 0, the depth 2 subgraphs that do not skip code generation get
      // 0, 1, 2 and so on.
      uid = c & 0xFC3FFu;
      c = (c & 0xFC000u) | ((c & 0x3FFu) + 1);
    } else {
      uid = 0x3FF;
    }
  } else if (type == "PDI") {
    std::uint32_t w = 0;
    // XOR makes the id independent of the order in which the outputs are visited.
    for (const tarq::Tensor* tensor : outputs) w ^= name_hash(tensor->get_name());
    if (pdi_id_seen_before(static_cast<int>(w))) std::cout << "!!!!!ERROR: PDI ID CONFLICT" << std::endl;
    // Clears the low ten bits, so the code subgraphs that follow count from 0 again. A single
    // output named "ab" hashes to 0x48D: the counter becomes 0x123400 and this uid 0x40123400. The
    // next subgraphs with code get 0x123400 and 0x123401, and one without code gets 0x1237FF.
    c = (c & 0xC0000000u) | (w << 10);
    uid = ((w & 0xFFFFFu) | 0x100000u) << 10;
  } else {
    const std::uint32_t lo = c & 0x3FFu;
    // Code of at most four bytes, or with a newline as its fourth byte, counts as none. The size
    // test comes first so that the fourth byte exists when it is read. The counter does not move
    // here, so numbering stays gapless.
    if (code2.size() <= 4 || code2[3] == '\n') {
      uid = (c & 0x3FFFFC00u) | 0x3FFu;
    } else {
      c = (c & 0x3FFFFC00u) | (lo + 1);
      uid = (c & 0x3FFFFC00u) | lo;
    }
  }

  if (subgraph->has_attr("profile_info_map")) {
    for (const auto& [key, value] : subgraph->get_attr<std::map<std::string, std::string>>("profile_info_map")) {
      profile_info += key + "@" + value + "|";
    }
  }

  for (const tarq::Op* op : ops) {
    const std::string op_type_name = op->get_type();
    // These ops are left out of the details only; op_list above still names them.
    if (begins_with(op_type_name, "const-fix") || begins_with(op_type_name, "upload") ||
        begins_with(op_type_name, "download")) {
      continue;
    }
    op_info += OpInfo(op).to_string();
    const tarq::Tensor* input = first_input(op, "input");
    const tarq::Tensor* weights = first_input(op, "weights");
    const tarq::Tensor* bias = first_input(op, "bias");
    op_info += "op_i_tensor_shape: {";
    if (input) op_info += "input:" + list_text(input->get_shape());
    if (weights) op_info += ",weights:" + list_text(weights->get_shape());
    if (bias) op_info += ",bias:" + list_text(bias->get_shape());
    op_info += "}, op_i_tensor_dtype: {";
    if (input) op_info += "input:" + input->get_data_type().to_string();
    if (weights) op_info += ",weights:" + weights->get_data_type().to_string();
    if (bias) op_info += ",bias:" + bias->get_data_type().to_string();
    const tarq::Tensor* output = op->get_output_tensor();
    // Closes the parenthesis opened by OpInfo::to_string(); the # ends the entry of this op.
    op_info += "}, op_o_tensor_shape: " + list_text(output->get_shape()) +
               ", op_o_tensor_dtype: " + output->get_data_type().to_string() + ")#";
  }
}

// Writes the fields in a fixed order and ends the record with a newline. The small helpers emit
// one key and value each, and the commas between them are written here.
void SubgraphInfo::write(std::ostream& out) const {
  auto text = [&out](const char* key, const std::string& value) { out << '"' << key << "\":\"" << value << '"'; };
  auto number = [&out](const char* key, auto value) { out << '"' << key << "\":" << value; };
  auto lists = [&out](const char* key, const std::vector<std::vector<int>>& value) {
    out << '"' << key << "\":" << lists_text(value);
  };
  out << "{";
  text("subgraph_name", subgraph_name);
  out << ",";
  text("kvu_name", kvu_name);
  out << ",";
  text("pdi_name", pdi_name);
  out << ",";
  text("device", device);
  out << ",";
  text("type", type);
  out << ",";
  number("depth", depth);
  out << ",";
  number("workload", workload);
  out << ",";
  number("workload_on_arch", workload_on_arch);
  out << ",";
  number("op_num", op_num);
  out << ",";
  text("op_list", op_list);
  out << ",";
  lists("i_tensors_shape", i_tensors_shape);
  out << ",";
  lists("o_tensors_shape", o_tensors_shape);
  out << ",";
  lists("i_tensors_stride", i_tensors_stride);
  out << ",";
  lists("o_tensors_stride", o_tensors_stride);
  out << ",";
  // The key is this literal text, parentheses included; nothing is called to form it.
  text("mc_code_sstr.str()", mc_code);
  out << ",";
  text("mc_code_OZUMapRegisterPass_sstr.str()", mc_code_register_pass);
  out << ",";
  text("profile_info_sstr.str()", profile_info);
  out << ",";
  text("op_info_sstr.str()", op_info);
  out << ",";
  number("uid", uid);
  out << "}\n";
}

namespace {

void write_tree(const tarq::Subgraph* subgraph, std::ostream& out, std::uint32_t& uid_counter,
                std::string& walk_kvu_name) {
  // The record is built before any child is visited, so the kvu name and counter it sets are
  // already in place for the subtree.
  SubgraphInfo(subgraph, uid_counter, walk_kvu_name).write(out);
  out.flush();
  // The has_attr test must stay first, as it guards the read after it. Depth 1 subgraphs use the
  // computed order below even when they carry a list.
  const bool listed = subgraph->has_attr("children_topological_sort") &&
                      !subgraph->get_attr<std::vector<std::string>>("children_topological_sort").empty() &&
                      subgraph->get_depth() != 1;
  if (listed) {
    const std::set<const tarq::Subgraph*> children = subgraph->get_children();
    for (const std::string& name : subgraph->get_attr<std::vector<std::string>>("children_topological_sort")) {
      auto found = std::find_if(children.begin(), children.end(),
                                [&name](const tarq::Subgraph* child) { return child->get_name() == name; });
      // A listed name without a matching child ends the whole walk; records already written stay
      // in the stream.
      if (found == children.end()) throw std::runtime_error("Error: missing child layer info in tgraph");
      write_tree(*found, out, uid_counter, walk_kvu_name);
    }
    return;
  }
  for (const tarq::Subgraph* child : subgraph->children_topological_sort()) {
    write_tree(child, out, uid_counter, walk_kvu_name);
  }
}

}  // namespace

// Reads the shared kvu name once at the start, so walks on other threads cannot change the name
// this one works with. The counter belongs to the caller, who may carry it on into another tree.
void write_subgraph_info_tree(const tarq::Subgraph* subgraph, std::ostream& out, std::uint32_t& uid_counter) {
  std::string walk_kvu_name = last_kvu_name();
  write_tree(subgraph, out, uid_counter, walk_kvu_name);
}

std::string dump_subgraph_info(const tarq::Subgraph* subgraph) {
  const std::string dir = env_or_default("BRN_TRACE_DIR", "/tmp/");
  std::uint32_t n = 0;
  {
    // The block releases the lock before the walk, which takes the same non-recursive mutex and
    // would otherwise deadlock. Concurrent dumps each draw their own number, starting at 0.
    std::lock_guard<std::mutex> lock(g_state_mutex);
    n = subgraph_info_file_count++;
  }
  // The directory is used as a plain prefix, so it needs its own trailing slash: "/tmp/" with
  // process 4711 gives /tmp/brntrace_subgraph_info_4711_0 for the first dump.
  const std::string path =
      dir + "brntrace_subgraph_info_" + std::to_string(internal::process_id()) + "_" + std::to_string(n);
  std::ostringstream out;
  std::uint32_t uid_counter = 0;
  // The lines are gathered first and the file is made new once, never following a link;
  // lines written before a failure still reach it.
  auto write_file = [&path, &out] {
    const std::string text = out.str();
    platform::os::write_new_file_exclusive(path, text.data(), text.size());
  };
  try {
    write_subgraph_info_tree(subgraph, out, uid_counter);
  } catch (...) {
    write_file();
    // Passes the walk's failure on, so the caller gets the exception and no path.
    throw;
  }
  write_file();
  return path;
}

}  // namespace brelan::ai::trace
