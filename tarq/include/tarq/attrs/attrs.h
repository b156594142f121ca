/*
 * Declares an abstract map from string keys to std::any values, plus type constants for telling
 * apart what a value holds. Maps come from create() or clone() as owning pointers and are then
 * used only through the virtual interface. Values go in with whatever type the caller wrapped, and
 * typed reads must name that same type. cmp() has three results, and its -1 counts as true in a
 * condition, so equality has to be tested as == 1.
 */
#pragma once

#include <any>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "tarq/export.h"

namespace tarq {

// A map of named attributes of any copyable value type, carried by graphs, subgraphs,
// ops and tensors.
class BRELAN_EXPORT Attrs {
 public:
  virtual ~Attrs() = default;
  // The reference is mutable: assigning to it can change the value's type as well as its content.
  virtual std::any& get_attr(const std::string& key) = 0;
  virtual const std::any& get_attr(const std::string& key) const = 0;
  virtual Attrs* set_attr(const std::string& key, const std::any& value) = 0;
  // typeid(void) stands for any type.
  virtual bool has_attr(const std::string& key, const std::type_info& type = typeid(void)) const = 0;
  // Returns the keys by value, so a loop over them stays valid while it deletes attributes.
  virtual std::vector<std::string> get_keys() const = 0;
  virtual bool del_attr(const std::string& key) = 0;
  virtual std::string debug_info() const = 0;

  template <typename T>
  const T get_attr(const std::string& key) const {
    // any_cast converts nothing: an int stored as 3 and read as int64_t throws std::bad_any_cast,
    // and a bare string literal is held as const char*, not std::string.
    return std::any_cast<T>(get_attr(key));
  }

  static std::unique_ptr<Attrs> create();
  static std::unique_ptr<Attrs> clone(Attrs* attrs);
  // 1: same known type, equal values; 0: different types or values; -1: same type that
  // has no comparator.
  static int cmp(const std::any& a, const std::any& b);
};

// These constants are defined in a source file, so static initializers elsewhere must not count on
// them being constructed yet.
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_BOOL;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT8;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT8;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT16;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT16;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT32;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT32;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT64;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT64;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_FLOAT;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_DOUBLE;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_STRING;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_BYTES;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_BOOL_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT8_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT8_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT16_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT16_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT32_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT32_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_INT64_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_UINT64_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_FLOAT_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_DOUBLE_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_STRING_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_BYTES_VEC;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_MAP_STR_2_INT32;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_MAP_STR_2_STR;
BRELAN_EXPORT extern const std::type_index TYPE_INDEX_MAP_STR_2_VEC_CHAR;

// Readable name of a type ("int", not its mangled form).
BRELAN_EXPORT std::string type_name_of(const std::type_info& type);

}  // namespace tarq

// Same as tarq::Attrs::create(); the caller owns the map.
BRELAN_CXX_RESULTS_BEGIN
BRELAN_C_EXPORT std::unique_ptr<tarq::Attrs> attrs_create_cif();
// Restores the warning state saved by BEGIN; without it the suppression would spread into every
// file that includes this header.
BRELAN_CXX_RESULTS_END
