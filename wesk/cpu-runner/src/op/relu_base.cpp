/*
 * Runs elementwise activations that replace the negative elements, and in one kernel also those
 * above 6, and pass the rest through. The constructors fix the shapes, read() binds the raw data
 * pointers, and the kernels then work on those pointers alone, so binding has to come before any
 * range runs. calculate() cuts the output into ranges and hands each to the virtual run_range,
 * which is the part a subclass supplies. Ranges carry absolute element indices, which the
 * per-channel slopes depend on.
 */
#include "op/relu_base.h"

#include <glog/logging.h>

#include <algorithm>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "op/elementwise_vector.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kWeight = "weight";
const std::size_t kMaxRank = 5;
const std::size_t kMaxSlopeRank = 3;

}  // namespace

template <typename T>
const std::vector<std::string> ReluBase<T>::arg_names = {kInput};

template <typename T>
ReluBase<T>::ReluBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, kInput, 0, kMaxRank)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  check_elementwise_input(inputs_, kInput, fmap_i_.count(), fmap_o_.count(), sizeof(T));
}

template <typename T>
void ReluBase<T>::check_param() {
  CHECK(inputs_.size() >= 1);
  // Equal element counts are not enough: [2, 3] and [3, 2] both hold 6 elements but are refused
  // here.
  if (fmap_i_.dims() != fmap_o_.dims()) check_failed("fmap_i_ == fmap_o_", "");
}

template <typename T>
void ReluBase<T>::print_param() {
  fmap_i_.to_string();
  fmap_o_.to_string();
}

template <typename T>
void ReluBase<T>::read() {
  // Inside the base this is the base's own arg_names, even for a PRelu object, because static
  // members are not virtual.
  data_in_ = inputs_.at(arg_names[0]).at(0)->template data_as<const T>();
  data_out_ = output_->data_as<T>();
}

template <typename T>
void ReluBase<T>::place_range_work(const RangePlaces& places) {
  places.place(data_in_, data_out_);
}

template <typename T>
bool ReluBase<T>::reads(const void* data) const {
  return data == data_in_;
}

template <typename T>
void ReluBase<T>::calculate() {
  if (take_done()) return;
  // begin and end are absolute element indices, and the virtual call reaches the subclass's
  // kernel.
  run_element_split(fmap_o_.count(), [this](std::int64_t begin, std::int64_t end) { run_range(begin, end); });
}

template <typename T>
template <typename Rule>
void ReluBase<T>::rewrite(std::int64_t begin, std::int64_t end, Rule rule) {
  // One pass from the input into the output: each element the copy and the rule would
  // leave there.
  const T* in = data_in_;
  T* out = data_out_;
  for (std::int64_t i = begin; i < end; ++i) {
    // Only element i is read before element i is written, so the output may be the same buffer as
    // the input.
    const T x = in[i];
    out[i] = x < T(0) ? rule(i, x) : x;
  }
}

template <typename T>
void Relu<T>::run_range(std::int64_t begin, std::int64_t end) {
  // The kernel takes a length, not an end: the range [100, 150) becomes pointers at element 100
  // and a count of 50.
  relu_into(this->data_out_ + begin, this->data_in_ + begin, end - begin, false);
}

template <typename T>
void Relu6<T>::run_range(std::int64_t begin, std::int64_t end) {
  relu_into(this->data_out_ + begin, this->data_in_ + begin, end - begin, true);
}

template <typename T>
LeakyRelu<T>::LeakyRelu(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : ReluBase<T>(subgraph, op, std::move(inputs), output), alpha_(op->get_attr<float>("alpha")) {}

template <typename T>
void LeakyRelu<T>::print_param() {
  ReluBase<T>::print_param();
}

template <typename T>
void LeakyRelu<T>::run_range(std::int64_t begin, std::int64_t end) {
  const float alpha = alpha_;
  // For int the product is taken in float, since casting alpha itself to int would drop its
  // fraction: with alpha 0.1, x = -25 gives -2.5 and then -2, where a cast alpha would give 0.
  if constexpr (std::is_same_v<T, int>)
    this->rewrite(begin, end,
                  [alpha](std::int64_t, T x) -> T { return trunc_to_int32(static_cast<float>(x) * alpha); });
  else
    leaky_into(this->data_out_ + begin, this->data_in_ + begin, end - begin, static_cast<T>(alpha));
}

template <typename T>
const std::vector<std::string> PRelu<T>::arg_names = {kInput, kWeight};

template <typename T>
PRelu<T>::PRelu(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : ReluBase<T>(subgraph, op, std::move(inputs), output),
      fmap_alpha_(input_shape_at_most(op, kWeight, 0, kMaxSlopeRank)) {
  // Looks at the member inputs_, because the parameter was already moved into the base.
  check_input_word_size(this->inputs_, kWeight, sizeof(T));
}

template <typename T>
void PRelu<T>::check_param() {
  ReluBase<T>::check_param();
  CHECK(this->inputs_.size() == 2);
  // Run_range picks slopes by i % count, which equals the index along the innermost axis only if
  // that axis is as long as the slope list: a [1, 4, 4, 8] input needs 8 slopes.
  const int last = this->fmap_i_.dims().back();
  if (last != fmap_alpha_.num())
    check_failed("fmap_i_.back() == fmap_alpha_.num()",
                 std::to_string(last) + " != " + std::to_string(fmap_alpha_.num()));
}

template <typename T>
void PRelu<T>::print_param() {
  ReluBase<T>::print_param();
  fmap_alpha_.to_string();
}

template <typename T>
void PRelu<T>::read() {
  ReluBase<T>::read();
  data_alpha_ = this->inputs_.at(arg_names[1]).at(0)->template data_as<const T>();
}

template <typename T>
void PRelu<T>::run_range(std::int64_t begin, std::int64_t end) {
  const T* slopes = data_alpha_;
  const std::int64_t count = fmap_alpha_.count();
  if constexpr (std::is_same_v<T, int>) {
    this->rewrite(begin, end,
                  [slopes, count](std::int64_t i, T x) -> T { return wrap_mul<std::int32_t>(x, slopes[i % count]); });
  } else {
    // Also guards the modulo below, which would divide by zero for an empty slope list.
    if (begin >= end || count <= 0) return;
    // The slopes cycle from element 0: a range that starts inside a cycle takes the rest of
    // that cycle first, then whole cycles from slope 0.
    const std::int64_t phase = begin % count;
    // With 8 slopes, the range [13, 40) has phase 5 and head min(27, 3) = 3: elements 13 to 15
    // take slopes 5 to 7, and the other 24 start at element 16 with slope 0. A range ending inside
    // its first cycle, such as [13, 15), gets head 2 and leaves nothing for the second call.
    const std::int64_t head = phase == 0 ? 0 : std::min(end - begin, count - phase);
    if (head > 0) prelu_into(this->data_out_ + begin, this->data_in_ + begin, head, slopes + phase, head);
    prelu_into(this->data_out_ + begin + head, this->data_in_ + begin + head, end - begin - head, slopes, count);
  }
}

// The member templates are defined in this source file, so a new element type needs a line here as
// well as its extern declaration in the header.
template class ReluBase<int>;
template class ReluBase<float>;
template class ReluBase<double>;
template class Relu<int>;
template class Relu<float>;
template class Relu<double>;
template class Relu6<int>;
template class Relu6<float>;
template class Relu6<double>;
template class LeakyRelu<int>;
template class LeakyRelu<float>;
template class LeakyRelu<double>;
template class PRelu<int>;
template class PRelu<float>;
template class PRelu<double>;

}  // namespace wesk::cpu
