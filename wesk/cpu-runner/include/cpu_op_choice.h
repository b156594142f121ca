#pragma once

// How an op factory picks the template instance of its kernel class from the data types
// of the op's tensors. Five rules cover every op type:
//   O  the output type alone (one element type),
//   W  the input and weights types (input and weights element types),
//   C  the input and output types (input and output element types),
//   B  two operand types and the result type (three element types),
//   S  no type at all (a single class).
// The choices are plain functions so that they can be checked without kernels; the
// factory templates below turn a choice into the kernel the op-instance cache keeps.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_util.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

// Element types of kernel instances. UShort holds bfloat16 raw bits.
enum class Elem { Int, Float, Double, UShort, Int64 };

BRELAN_EXPORT const char* elem_name(Elem elem);

// The element type of a kernel template argument.
template <typename T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, int>) return Elem::Int;
  else if constexpr (std::is_same_v<T, float>) return Elem::Float;
  else if constexpr (std::is_same_v<T, double>) return Elem::Double;
  else if constexpr (std::is_same_v<T, unsigned short>) return Elem::UShort;
  else {
    static_assert(std::is_same_v<T, std::int64_t>, "no element type of the CPU kernels");
    return Elem::Int64;
  }
}

// "<name><float,double>": a kernel class with its element types, as fatal messages name it.
BRELAN_EXPORT std::string class_signature(const std::string& name, std::initializer_list<Elem> elems);

// Whether a buffer of data type `t` holds elements of `elem`, as CPUTensorBuffer widens them:
// Int every kind but FLOAT and BFLOAT, Float FLOAT 32 and BFLOAT 16, Double FLOAT 64.
BRELAN_EXPORT bool holds_elements_of(Elem elem, const tarq::DataType& t);
// Fatal unless the tensor's buffer holds `elem` elements, so that a kernel instance never
// reads or writes the buffer of `role` ("output", "bias", ...) in words of another size:
// "Check failed: <class_signature> <role> holds <elem> elements , <tensor> is <TYPE>".
BRELAN_EXPORT void check_holds_elements(const std::string& class_signature, const std::string& role, Elem elem,
                                        const tarq::Tensor* tensor);

// An operand of an elementwise kernel that broadcasts it to the output: its buffer holds
// `elem` elements (check_holds_elements) and its shape, aligned at the last dims, has no
// more dims than `output_dims` and each dim 1 or the output's (check_broadcastable, named
// "<class_signature> <role>"). Reads at broadcast offsets then stay inside the operand.
BRELAN_EXPORT void check_broadcast_operand(const std::string& class_signature, const std::string& role, Elem elem,
                                           const tarq::Tensor* tensor, const std::vector<int>& output_dims);

// The element type a buffer of data type `t` holds: Double for FLOAT 64, Float for FLOAT 32
// and BFLOAT 16, Int for every other kind.
BRELAN_EXPORT Elem held_elem(const tarq::DataType& t);

// Calls f with `data` as a pointer to the words of `elem` (const int, float or double), for
// kernels that read a buffer in the words it holds whatever their instance.
template <typename F>
decltype(auto) with_words(Elem elem, const void* data, F&& f) {
  if (elem == Elem::Double) return f(static_cast<const double*>(data));
  if (elem == Elem::Float) return f(static_cast<const float*>(data));
  return f(static_cast<const int*>(data));
}

// The first `count` elements of a buffer of data type `t` as T: the buffer's own words when
// it holds T's, else its words (int, float or double, as holds_elements_of sorts them)
// converted into `copy` (to int toward zero, saturating; NaN gives 0). For kernels whose
// instance follows the output type while the input may hold another kind (an INT8 input
// of a FLOAT32 result).
template <typename T>
const T* elements_as(const CPUTensorBuffer* buffer, const tarq::DataType& t, std::int64_t count,
                     std::vector<T>& copy) {
  if (holds_elements_of(elem_of<T>(), t)) return buffer->data_as<const T>();
  copy.resize(static_cast<std::size_t>(count));
  auto convert = [&](const auto* words) {
    for (std::size_t i = 0; i < copy.size(); ++i) {
      if constexpr (std::is_same_v<T, int>)
        copy[i] = trunc_to_int32(static_cast<double>(words[i]));
      else
        copy[i] = static_cast<T>(words[i]);
    }
  };
  with_words(held_elem(t), buffer->data_ptr(), convert);
  return copy.data();
}

struct ElemPair {
  Elem first;
  Elem second;
};
struct ElemTriple {
  Elem a;
  Elem b;
  Elem y;
};
inline bool operator==(const ElemPair& l, const ElemPair& r) { return l.first == r.first && l.second == r.second; }
inline bool operator==(const ElemTriple& l, const ElemTriple& r) { return l.a == r.a && l.b == r.b && l.y == r.y; }

// Type classes the rules sort data types into.
BRELAN_EXPORT bool is_f32(const tarq::DataType& t);
BRELAN_EXPORT bool is_f64(const tarq::DataType& t);
BRELAN_EXPORT bool is_f16(const tarq::DataType& t);
BRELAN_EXPORT bool is_bf16(const tarq::DataType& t);
// INT, XINT or XUINT (not UINT) of at most 32 bits.
BRELAN_EXPORT bool is_integer(const tarq::DataType& t);
BRELAN_EXPORT bool is_i64(const tarq::DataType& t);
BRELAN_EXPORT bool is_u16(const tarq::DataType& t);
// Any kind other than FLOAT and BFLOAT.
BRELAN_EXPORT bool is_not_float(const tarq::DataType& t);

// Rule O on a data type: FLOAT 32 and BFLOAT 16 give Float, FLOAT 64 Double, FLOAT 16 and
// every other kind Int; FLOAT or BFLOAT of another width is fatal "Not support bit_width <w>".
BRELAN_EXPORT Elem choose_by_output_type(const tarq::DataType& output_type);
// Rule O on the op: the output tensor's type name is formed first (fatal for an unknown kind).
BRELAN_EXPORT Elem choose_by_output(const tarq::Op* op);

// Rule W on (input type, weights type); the first matching row wins, anything else <int,int>.
BRELAN_EXPORT ElemPair choose_by_weights_types(const tarq::DataType& input, const tarq::DataType& weights);
// Rule W on the op: the first "input" tensor and the output of the first producer of
// `weights_arg` ("weights", or "scale" for "scale").
BRELAN_EXPORT ElemPair choose_by_weights(const tarq::Op* op, const std::string& weights_arg);
// Rule W refusing what it would send to <int,int> although one side is FLOAT or BFLOAT
// (FLOAT32 input with UINT8 weights, BFLOAT16 with FLOAT32, ...): such an instance would
// read float buffers as integer codes. Fatal "Not support <class_name><I, W>".
BRELAN_EXPORT ElemPair choose_by_weights_types_checked(const std::string& class_name, const tarq::DataType& input,
                                                       const tarq::DataType& weights);
BRELAN_EXPORT ElemPair choose_by_weights_checked(const std::string& class_name, const tarq::Op* op,
                                                 const std::string& weights_arg);

// Rule C on (input type, output type); a pair outside the table is fatal
// "Not support <class_name><I, O>".
BRELAN_EXPORT ElemPair choose_by_cast_types(const std::string& class_name, const tarq::DataType& input,
                                            const tarq::DataType& output);
BRELAN_EXPORT ElemPair choose_by_cast(const std::string& class_name, const tarq::Op* op);

// Rule B on (A, B, Y); a triple outside the table is fatal "Not support <class_name><A, B, Y>".
// `bf16` admits the all-BFLOAT16 row (refused by the matrix products).
BRELAN_EXPORT ElemTriple choose_by_operand_types(const std::string& class_name, const tarq::DataType& a,
                                                 const tarq::DataType& b, const tarq::DataType& y, bool bf16);
// Operands of the elementwise binary ops: the first and second "input" tensors and the output.
BRELAN_EXPORT ElemTriple choose_by_operands(const std::string& class_name, const tarq::Op* op);
// Operands of the matrix products: the first "input" tensor; the second "input" tensor when
// there is one, else the weights; the first "bias" tensor when there is one, else B.
BRELAN_EXPORT ElemTriple choose_by_matmul_operands(const std::string& class_name, const tarq::Op* op);

// ---------------------------------------------------------------------------------------
// Factory bodies: each picks an instance and returns the kernel the cache keeps for the op.

template <typename K>
CPUOPBase* make_kernel(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                       CPUTensorBuffer* output) {
  CPUOPBase* kernel = get_or_create_op<K>(OpInstanceCache::instance(), subgraph, op, std::move(inputs), output);
  CpuRunnerSettings::instance();
  return kernel;
}

// Rule O with the three instances given one by one (the "fix" and "inner-product" sets).
template <typename KInt, typename KFloat, typename KDouble>
CPUOPBase* make_by_output(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output) {
  switch (choose_by_output(op)) {
    case Elem::Float:
      return make_kernel<KFloat>(subgraph, op, std::move(inputs), output);
    case Elem::Double:
      return make_kernel<KDouble>(subgraph, op, std::move(inputs), output);
    default:
      return make_kernel<KInt>(subgraph, op, std::move(inputs), output);
  }
}

template <template <typename> class K>
RegFunc rule_o() {
  return &make_by_output<K<int>, K<float>, K<double>>;
}

template <template <typename, typename> class K>
CPUOPBase* make_by_pair(ElemPair pair, const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output) {
  auto make = [&](auto* tag) {
    using Kernel = std::remove_pointer_t<decltype(tag)>;
    return make_kernel<Kernel>(subgraph, op, std::move(inputs), output);
  };
  switch (pair.first) {
    case Elem::Float:
      if (pair.second == Elem::Float) return make(static_cast<K<float, float>*>(nullptr));
      if (pair.second == Elem::Double) return make(static_cast<K<float, double>*>(nullptr));
      return make(static_cast<K<float, int>*>(nullptr));
    case Elem::Double:
      if (pair.second == Elem::Float) return make(static_cast<K<double, float>*>(nullptr));
      if (pair.second == Elem::Double) return make(static_cast<K<double, double>*>(nullptr));
      return make(static_cast<K<double, int>*>(nullptr));
    default:
      if (pair.second == Elem::Float) return make(static_cast<K<int, float>*>(nullptr));
      if (pair.second == Elem::Double) return make(static_cast<K<int, double>*>(nullptr));
      return make(static_cast<K<int, int>*>(nullptr));
  }
}

// Rule W: the nine <input, weights> instances; a pair that would fall back to <int,int>
// with a FLOAT or BFLOAT side is fatal "Not support <class_name><I, W>".
template <template <typename, typename> class K>
RegFunc rule_w(const std::string& class_name, const std::string& weights_arg = "weights") {
  return [class_name, weights_arg](const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                   CPUTensorBuffer* output) {
    return make_by_pair<K>(choose_by_weights_checked(class_name, op, weights_arg), subgraph, op, std::move(inputs),
                           output);
  };
}

// Rule C: the nine <input, output> instances.
template <template <typename, typename> class K>
RegFunc rule_c(const std::string& class_name) {
  return [class_name](const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                      CPUTensorBuffer* output) -> CPUOPBase* {
    const ElemPair pair = choose_by_cast(class_name, op);
    auto make = [&](auto* tag) {
      using Kernel = std::remove_pointer_t<decltype(tag)>;
      return make_kernel<Kernel>(subgraph, op, std::move(inputs), output);
    };
    if (pair.first == Elem::UShort) return make(static_cast<K<unsigned short, float>*>(nullptr));
    if (pair.first == Elem::Float) {
      if (pair.second == Elem::Float) return make(static_cast<K<float, float>*>(nullptr));
      if (pair.second == Elem::Double) return make(static_cast<K<float, double>*>(nullptr));
      if (pair.second == Elem::Int64) return make(static_cast<K<float, std::int64_t>*>(nullptr));
      return make(static_cast<K<float, int>*>(nullptr));
    }
    if (pair.second == Elem::Float) return make(static_cast<K<int, float>*>(nullptr));
    if (pair.second == Elem::Double) return make(static_cast<K<int, double>*>(nullptr));
    if (pair.second == Elem::Int64) return make(static_cast<K<int, std::int64_t>*>(nullptr));
    return make(static_cast<K<int, int>*>(nullptr));
  };
}

template <template <typename, typename, typename> class K>
CPUOPBase* make_by_triple(ElemTriple t, const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output) {
  auto make = [&](auto* tag) {
    using Kernel = std::remove_pointer_t<decltype(tag)>;
    return make_kernel<Kernel>(subgraph, op, std::move(inputs), output);
  };
  // Y is the wider of A and B, so (A, B) names the instance.
  switch (t.a) {
    case Elem::Float:
      if (t.b == Elem::Float) return make(static_cast<K<float, float, float>*>(nullptr));
      if (t.b == Elem::Double) return make(static_cast<K<float, double, double>*>(nullptr));
      return make(static_cast<K<float, int, float>*>(nullptr));
    case Elem::Double:
      if (t.b == Elem::Float) return make(static_cast<K<double, float, double>*>(nullptr));
      if (t.b == Elem::Double) return make(static_cast<K<double, double, double>*>(nullptr));
      return make(static_cast<K<double, int, double>*>(nullptr));
    default:
      if (t.b == Elem::Float) return make(static_cast<K<int, float, float>*>(nullptr));
      if (t.b == Elem::Double) return make(static_cast<K<int, double, double>*>(nullptr));
      return make(static_cast<K<int, int, int>*>(nullptr));
  }
}

// Rule B for the elementwise binary ops.
template <template <typename, typename, typename> class K>
RegFunc rule_b(const std::string& class_name) {
  return [class_name](const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                      CPUTensorBuffer* output) {
    return make_by_triple<K>(choose_by_operands(class_name, op), subgraph, op, std::move(inputs), output);
  };
}

// Rule B for the matrix products.
template <template <typename, typename, typename> class K>
RegFunc rule_b_matmul(const std::string& class_name) {
  return [class_name](const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                      CPUTensorBuffer* output) {
    return make_by_triple<K>(choose_by_matmul_operands(class_name, op), subgraph, op, std::move(inputs), output);
  };
}

// Rule S: one class.
template <typename K>
RegFunc rule_s() {
  return &make_kernel<K>;
}

}  // namespace wesk::cpu
