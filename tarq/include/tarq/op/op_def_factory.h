#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "tarq/export.h"
#include "tarq/op/op_def.h"

namespace tarq {

// What op libraries and register_built_in_ops see of a factory.
class BRELAN_EXPORT OpDefFactory {
 public:
  virtual void register_h(const OpDef& def) = 0;
  virtual ~OpDefFactory() = default;
};

// The registry of op types. Stored definitions never move and are never removed. Every
// access to a store takes a reader/writer lock (one for all factories, held across a fork
// by the forking thread), so look-ups may run while another thread registers a fallback
// definition.
class BRELAN_EXPORT OpDefFactoryImp : public OpDefFactory {
 public:
  void register_h(const OpDef& def) override;
  // Fatal when `type` is not registered.
  const OpDef* create(const std::string& type) const;
  const std::vector<std::string> get_registered_ops() const;
  // With `register_fallback`, an unregistered type first gets the fallback definition.
  const OpDef* get_op_def(const std::string& type, bool register_fallback);
  const OpDef& get_const_op_def(const std::string& type) const;

  // The definition an op named `op_name` of `type` is created with: the registered one,
  // or a fallback registered on the spot (with a warning). Look-up and registration run
  // under the factory's lock, so ops of one unregistered type may be created from
  // several threads.
  const OpDef* op_def_for_new_op(const std::string& op_name, const std::string& type);

  // The number of registered types. Definitions are never removed or replaced, so the
  // registered set is the same as long as this count is.
  size_t registered_count() const;

 private:
  void register_customized_operator_definition(const std::string& type);
  // The stored definition of `type`, or null.
  const OpDef* find(const std::string& type) const;
  std::unordered_map<std::string, OpDef> store_;
};

// The process-wide factory, filled on first use with the built-in definitions and the
// op libraries named by OPS_LIBRARY.
BRELAN_EXPORT OpDefFactoryImp* op_def_factory();

// Logs a warning naming the op and registers the fallback definition of `type`.
BRELAN_EXPORT void register_customized_operator_definition(const std::string& name, const std::string& type);

namespace internal {
// The definition given to op types nobody registered: any number of inputs, output shape
// and data type from the attributes "shape" and "data_type".
BRELAN_EXPORT OpDef make_customized_op_def(const std::string& type);
// Op types that the CPU runner has kernels for and the built-in table leaves out, defined
// with the inputs and attributes those kernels read: "batchnorm2d" and "permute". The
// process-wide factory adds them after the built-ins and the op libraries, unless a
// library defined the type itself.
BRELAN_EXPORT std::vector<OpDef> runner_op_defs();
}  // namespace internal

}  // namespace tarq
