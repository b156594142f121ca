/*
 * Builds and runs an elementwise choice between two operands under a condition. The factory checks
 * the tensor counts and picks a template instance, whose constructor aligns the operand shapes to
 * the output's and records whether one of them differs from it. read() then binds the buffers as
 * raw pointers and must come before calculate(), because select() goes through those pointers
 * without further checks. select() uses a flat loop for equal shapes and a coordinate loop when
 * operands are repeated.
 */
#include "op/qlinear_where.h"

#include <glog/logging.h>

#include <iostream>
#include <string>
#include <vector>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kCondition = "condition";

// The shapes of every tensor of `arg` (null check, each dim at least 1).
std::vector<Dimension> shapes_of(const tarq::Op* op, const std::string& arg) {
  const int n = op->get_input_num(arg);
  if (n < 1) check_failed("input_num >= 1", ", " + std::to_string(n) + " < 1");
  std::vector<Dimension> shapes;
  for (int i = 0; i < n; ++i) {
    const tarq::Tensor* tensor = find_input_tensor(op, arg, i);
    if (tensor == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    shapes.emplace_back(tensor->get_shape());
  }
  return shapes;
}

std::string dims_text(const std::vector<int>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

// `shape` aligned to the output's rank at its last dims; each dim must divide the output's
// (1 and the output's own extent included), so the cyclic reads stay meaningful.
Dimension broadcast_to(const Dimension& shape, const Dimension& out, const std::string& name) {
  // After alignment, a [3] operand under a [2, 3] output counts as [1, 3]. An output extent of 6
  // accepts operand extents 1, 2, 3 and 6, while 4 is refused because 6 % 4 is 2. The error prints
  // the shape before alignment.
  const std::vector<int> aligned = align_to_rank(shape.dims(), static_cast<size_t>(out.ndims()), name);
  for (int k = 0; k < out.ndims(); ++k)
    if (out.dim(k) % aligned[static_cast<size_t>(k)] != 0)
      check_failed(name + " broadcastable to the output",
                   ", " + dims_text(shape.dims()) + " vs " + dims_text(out.dims()));
  return Dimension(aligned);
}

template <typename V>
V first_attr(const tarq::Op* op, const std::string& name) {
  return get_op_list_attr<V>(op, name, 1).front();
}

// Index of output element i in an operand of `d` (aligned to the output's rank).
inline std::int64_t operand_index(const std::vector<int>& coord, const Dimension& d) {
  // The modulo wraps a coordinate back into the operand's extent, which is what repeats its
  // elements. For coordinates [1, 5] and an operand [1, 3] with strides [3, 1], the index is (1 %
  // 1) * 3 + (5 % 3) * 1 = 2.
  std::int64_t index = 0;
  for (int k = 0; k < d.ndims(); ++k)
    index += static_cast<std::int64_t>(coord[static_cast<size_t>(k)] % d.dim(k)) * d.strides()[static_cast<size_t>(k)];
  return index;
}

}  // namespace

template <typename T_a, typename T_b, typename T_out>
QlinearWhere<T_a, T_b, T_out>::QlinearWhere(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                            CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_input_({1}),
      fmap_other_({1}),
      fmap_condition_({1}),
      fmap_o_({1}) {
  std::vector<Dimension> shapes = shapes_of(op, kInput);
  std::cout << "[DEBUG]: input dims " << shapes.size() << std::endl;
  const Dimension input = shapes.at(0);
  std::cout << "[DEBUG]: other dims " << shapes.size() << std::endl;
  if (shapes.size() < 2) check_failed("input_num >= 2", ", " + std::to_string(shapes.size()) + " < 2");
  const Dimension other = shapes[1];
  shapes = shapes_of(op, kCondition);
  std::cout << "[DEBUG]: condition dims " << shapes.size() << std::endl;
  const Dimension condition = shapes.at(0);
  const tarq::Tensor* out_tensor = op->get_output_tensor();
  if (out_tensor == nullptr) check_failed("tarq_tensor_o != nullptr", "");
  fmap_o_ = Dimension(out_tensor->get_shape());
  // Compares the shapes before alignment, so a [3] operand under a [1, 3] output also sets the
  // flag; it then takes the coordinate loop and gets the same values as the flat loop would give.
  broadcast_ = input.dims() != fmap_o_.dims() || other.dims() != fmap_o_.dims() || condition.dims() != fmap_o_.dims();
  fmap_input_ = broadcast_to(input, fmap_o_, "fmap_input_");
  fmap_other_ = broadcast_to(other, fmap_o_, "fmap_other_");
  fmap_condition_ = broadcast_to(condition, fmap_o_, "fmap_condition_");
  std::cout << "[DEBUG]: Needs broadcast: " << (broadcast_ ? 1 : 0) << std::endl;
  a_zero_point_ = first_attr<int>(op, "a_zero_point");
  b_zero_point_ = first_attr<int>(op, "b_zero_point");
  y_zero_point_ = first_attr<int>(op, "y_zero_point");
  a_scale_ = first_attr<float>(op, "a_scale");
  b_scale_ = first_attr<float>(op, "b_scale");
  y_scale_ = first_attr<float>(op, "y_scale");
  // The condition's word type is not a template parameter, so it is kept as a run-time tag for
  // calculate(). Tensor 0 is known to be non-null, since shapes_of() has already walked this
  // argument.
  condition_elem_ = held_elem(find_input_tensor(op, kCondition, 0)->get_data_type());
  const tarq::DataType y = out_tensor->get_data_type();
  // Uses the member inputs_, since the parameter was moved into the base. Each buffer's word size
  // must match the type that read() casts it to, or the loops would step through it at the wrong
  // width.
  check_buffer_word_size(find_input_buffer(inputs_, kInput, 0), sizeof(T_a), "input buffer");
  check_buffer_word_size(find_input_buffer(inputs_, kInput, 1), sizeof(T_b), "other buffer");
  check_buffer_word_size(output_, sizeof(T_out), "output");
  std::cout << "[DEBUG] : signed: " << (y.type == tarq::DataType::INT ? 1 : 0) << std::endl;
  std::cout << "[DEBUG] : bitwidth: " << y.bit_width << std::endl;
  std::cout << "[DEBUG]: QlinearWhere" << std::endl;
}

template <typename T_a, typename T_b, typename T_out>
void QlinearWhere<T_a, T_b, T_out>::print_param() {
  fmap_condition_.to_string();
  fmap_input_.to_string();
  fmap_other_.to_string();
  fmap_o_.to_string();
}

template <typename T_a, typename T_b, typename T_out>
void QlinearWhere<T_a, T_b, T_out>::read() {
  std::cout << "[DEBUG]: read" << std::endl;
  const CPUTensorBuffer* condition = checked_at(checked_at(inputs_, kCondition), 0);
  const std::vector<CPUTensorBuffer*>& operands = checked_at(inputs_, kInput);
  const CPUTensorBuffer* input = checked_at(operands, 0);
  const CPUTensorBuffer* other = checked_at(operands, 1);
  // The counts come from each operand's own aligned shape, not the output's: a [3] operand under a
  // [2, 3] output needs 3 elements, though 6 are written.
  check_buffer_elements(condition, fmap_condition_.count(), "condition buffer");
  check_buffer_elements(input, fmap_input_.count(), "input buffer");
  check_buffer_elements(other, fmap_other_.count(), "other buffer");
  check_buffer_elements(output_, fmap_o_.count(), "output");
  data_condition_ = condition->data_ptr();
  data_input_ = input->data_as<const T_a>();
  data_other_ = other->data_as<const T_b>();
  data_out_ = output_->data_as<T_out>();
  std::cout << "[DEBUG]: read finish" << std::endl;
}

template <typename T_a, typename T_b, typename T_out>
template <typename C>
void QlinearWhere<T_a, T_b, T_out>::select(const C* condition) {
  const int count = fmap_o_.count();
  // With equal shapes the same flat index addresses all four buffers, so no coordinates are
  // needed.
  if (!broadcast_) {
    for (int i = 0; i < count; ++i)
      data_out_[i] = condition[i] != 0 ? static_cast<T_out>(data_input_[i]) : static_cast<T_out>(data_other_[i]);
    return;
  }
  std::vector<int> coord(static_cast<size_t>(fmap_o_.ndims()));
  for (int i = 0; i < count; ++i) {
    fmap_o_.offset_to_coord_into(i, coord);
    // A NaN condition compares unequal to 0 and picks the input, while -0.0 equals 0 and picks the
    // other. Only the chosen operand is read.
    data_out_[i] = condition[operand_index(coord, fmap_condition_)] != 0
                       ? static_cast<T_out>(data_input_[operand_index(coord, fmap_input_)])
                       : static_cast<T_out>(data_other_[operand_index(coord, fmap_other_)]);
  }
}

template <typename T_a, typename T_b, typename T_out>
void QlinearWhere<T_a, T_b, T_out>::calculate() {
  std::cout << "[DEBUG] : Running start ...." << std::endl;
  // with_words() hands the lambda a pointer of the type that condition_elem_ names, so one generic
  // lambda yields a select() for each word type.
  with_words(condition_elem_, data_condition_, [this](const auto* condition) { this->select(condition); });
}

CPUOPBase* make_qlinear_where(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output) {
  const int input_num = op->get_input_num(kInput);
  if (input_num < 2) check_failed("input_num >= 2", ", " + std::to_string(input_num) + " < 2");
  const int condition_num = op->get_input_num(kCondition);
  if (condition_num < 1) check_failed("condition_num >= 1", ", " + std::to_string(condition_num) + " < 1");
  return make_by_triple<QlinearWhere>(choose_by_operands("QlinearWhere", op), subgraph, op, std::move(inputs),
                                      output);
}

// The template bodies live here, so a new triple must be listed here and, as extern, in the
// header. T_out is the wider of the two operand types, so no instance turns a floating value into
// an int; an int converted to float may round, as 16777217 becomes 16777216.
template class QlinearWhere<int, int, int>;
template class QlinearWhere<int, float, float>;
template class QlinearWhere<int, double, double>;
template class QlinearWhere<float, int, float>;
template class QlinearWhere<float, float, float>;
template class QlinearWhere<float, double, double>;
template class QlinearWhere<double, int, double>;
template class QlinearWhere<double, float, double>;
template class QlinearWhere<double, double, double>;

}  // namespace wesk::cpu
