#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <glog/logging.h>
#include <glog/raw_logging.h>

#include "platform/os/dynlib.h"
#include "platform/os/fork.h"
#include "tarq/attrs/attr_def.h"
#include "tarq/op/built_in_ops.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/check.h"
#include "tarq/util/fork_order.h"

namespace tarq {

namespace {

// The factory's locks, made at load. g_factory_mutex guards the process-wide factory's
// creation and the registration of fallback definitions; g_store_mutex every store's map,
// and may be taken while the other is held, never the other way. The forking thread holds
// both across a fork, so that a forked child finds the factory whole and both free.
constinit std::mutex g_factory_mutex;
constinit std::shared_mutex g_store_mutex;
[[maybe_unused]] const bool g_held_across_fork = [] {
  platform::os::hold_across_fork(g_factory_mutex, internal::kGraphForkLockOrder);
  platform::os::hold_across_fork(g_store_mutex, internal::kStoreForkLockOrder);
  return true;
}();

// The process-wide factory, made by the first op_def_factory() (under g_factory_mutex) and
// destroyed at exit.
constinit std::unique_ptr<OpDefFactoryImp> g_factory;

// A line of glog at `severity`. In a forked child without glog's lock and the C library's
// time-zone lock, which another thread of the parent may have held at the fork.
void log_line(google::LogSeverity severity, const std::string& text) {
  if (platform::os::in_forked_child())
    google::RawLog__(severity, __FILE__, __LINE__, "%s", text.c_str());
  else
    google::LogMessage(__FILE__, __LINE__, severity).stream() << text;
}

using RegisterOps = void (*)(OpDefFactory*);

// Loads every library named in OPS_LIBRARY, in order, and lets it register its types.
// Libraries stay loaded for the life of the process.
void load_op_libraries(OpDefFactory* factory) {
  const char* value = std::getenv("OPS_LIBRARY");
  if (!value) return;
  std::istringstream words(value);
  std::string name;
  while (words >> name) {
    platform::os::DynLib handle = platform::os::DynLib::open(name);
    TARQ_CHECK_TEXT(handle.valid(), "handle") << "Cannot open library " << name;
    auto entry = handle.function<RegisterOps>("register_ops");
    TARQ_CHECK_TEXT(entry != nullptr, "dlerror() == 0") << "Cannot load symbol 'register_ops' from " << name;
    log_line(google::GLOG_INFO, "Load expanded ops from " + name);
    entry(factory);
  }
}

void warn_customized(const std::string& name, const std::string& type) {
  log_line(google::GLOG_WARNING,
           "The operator named " + name + ", type: " + type +
               ", is not defined in TARQ. TARQ creates the definition of this operator automatically. "
               "You should specify the shape and the data_type of the output tensor of this operation by set_attr("
               "\"shape\", std::vector<int>) and set_attr(\"data_type\", std::string)");
}

}  // namespace

namespace internal {
OpDef make_customized_op_def(const std::string& type) {
  OpDef def(type);
  def.add_input_arg(OpArgDef{"input", OpArgDef::REPEATED, DataType::FLOAT, ""});
  def.add_attr(AttrDefBuilder<std::vector<int>>::build("shape", AttrDef::REQUIRED, 0,
                                                       "`Datatype`: `vector<int>`\n\nThe shape of the output tensor"));
  def.add_attr(AttrDefBuilder<std::string>::build(
      "data_type", AttrDef::REQUIRED,
      "`Datatype`: `string`\n\nThe data type of the output feature maps, we use FLOAT32 as the default."));
  def.set_annotation("This operator is not defined by TARQ.");
  def.set_shape_infer(&shape_infer_data);
  return def;
}
}  // namespace internal

OpDefFactoryImp* op_def_factory() {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  if (!g_factory) {
    g_factory = std::make_unique<OpDefFactoryImp>();
    OpDefFactoryImp* instance = g_factory.get();
    for (auto maker : BuiltInOPsRegister::makers()) static_cast<OpDefFactory*>(instance)->register_h(maker());
    load_op_libraries(instance);
    const std::vector<std::string> registered = instance->get_registered_ops();
    for (const OpDef& def : internal::runner_op_defs()) {
      if (std::find(registered.begin(), registered.end(), def.name()) == registered.end()) instance->register_h(def);
    }
  }
  return g_factory.get();
}

void OpDefFactoryImp::register_h(const OpDef& def) {
  std::unique_lock<std::shared_mutex> lock(g_store_mutex);
  CHECK(store_.count(def.name()) == 0) << def.name();
  CHECK(def.input_args().size() || (std::any_of(def.attrs().begin(), def.attrs().end(), [](const AttrDef& adef) { return ((adef.name == "shape") && (adef.data_type == TYPE_INDEX_INT32_VEC)); }) && std::any_of(def.attrs().begin(), def.attrs().end(), [](const AttrDef& adef) { return ((adef.name == "data_type") && (adef.data_type == TYPE_INDEX_STRING)); }) ))
      << "The definition of \"" << def.name()
      << "\" op has no input arguments, so it requires some hints, which required as attributes {shape, "
         "std::vector<std::int32_t>}, {data_type, std::string} and {bit_width, std::int32_t>.";
  store_.emplace(def.name(), def);
}

const OpDef* OpDefFactoryImp::find(const std::string& type) const {
  std::shared_lock<std::shared_mutex> lock(g_store_mutex);
  auto it = store_.find(type);
  return it == store_.end() ? nullptr : &it->second;
}

const OpDef* OpDefFactoryImp::create(const std::string& type) const {
  const OpDef* def = find(type);
  if (!def) TARQ_FATAL() << type;
  return def;
}

const std::vector<std::string> OpDefFactoryImp::get_registered_ops() const {
  std::shared_lock<std::shared_mutex> lock(g_store_mutex);
  std::vector<std::string> names;
  names.reserve(store_.size());
  for (const auto& entry : store_) names.push_back(entry.first);
  return names;
}

size_t OpDefFactoryImp::registered_count() const {
  std::shared_lock<std::shared_mutex> lock(g_store_mutex);
  return store_.size();
}

const OpDef* OpDefFactoryImp::get_op_def(const std::string& type, bool register_fallback) {
  if (register_fallback) {
    // Same rule as op creation: look-up and registration of a fallback are one step.
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    if (!find(type)) register_customized_operator_definition(type);
  }
  const OpDef* def = find(type);
  TARQ_CHECK_TEXT(def != nullptr, "it != this->store_.end()");
  return def;
}

const OpDef& OpDefFactoryImp::get_const_op_def(const std::string& type) const {
  const OpDef* def = find(type);
  TARQ_CHECK_TEXT(def != nullptr, "it != store_.end()") << "cannot find op def " << type;
  return *def;
}

const OpDef* OpDefFactoryImp::op_def_for_new_op(const std::string& op_name, const std::string& type) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  if (const OpDef* def = find(type)) return def;
  warn_customized(op_name, type);
  register_customized_operator_definition(type);
  return find(type);
}

void OpDefFactoryImp::register_customized_operator_definition(const std::string& type) {
  register_h(internal::make_customized_op_def(type));
}

void register_customized_operator_definition(const std::string& name, const std::string& type) {
  warn_customized(name, type);
  op_def_factory()->register_h(internal::make_customized_op_def(type));
}

}  // namespace tarq
