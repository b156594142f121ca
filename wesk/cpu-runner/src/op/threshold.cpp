/*
 * Turns each input element into a 4-bit code by comparing it with the steps that its channel's
 * table word describes. The constructor checks that input, table and output shapes agree, read
 * binds the three buffers, and calculate decodes the whole table before it walks the elements.
 * read must therefore come before calculate, which uses the bound pointers without testing them.
 */
#include "op/threshold.h"

#include <glog/logging.h>

#include <cmath>

#include "cpu_dimension.h"
#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kThreshold = "threshold";

}  // namespace

ThresholdParam decode_threshold(std::uint32_t word) {
  ThresholdParam param;
  param.signal = (word & 1u) != 0;
  param.delta = static_cast<std::int32_t>((word >> 1) & 0x3FFu);
  // The left shift drops the ignored top byte and puts bit 23 in the sign position; the signed
  // right shift then brings bit 11 down to bit 0 and extends the sign. Base thus spans
  // -4096..4095: the word 0xFFF800 decodes to -1.
  param.base = static_cast<std::int32_t>(word << 8) >> 19;
  return param;
}

int threshold_code(const ThresholdParam& param, double x) {
  int code = 0;
  // Tested first so that a NaN never reaches the integer conversion below.
  if (std::isnan(x)) {
    code = 0;
  } else if (param.delta != 0) {
    // The negated quotient with a ceiling equals the floor form: 8 - ceil(-y) is 8 + floor(y).
    // With base 0, delta 4 and x 2.5, q is -2.5, g is -2 and the code is 10.
    const double q = (static_cast<double>(param.base) - 4.0 * x) / static_cast<double>(param.delta);
    // Far outside the steps the ceiling saturates, which lands on the clamped codes.
    const std::int32_t g = trunc_to_int32(std::ceil(q));
    // The limits are the last values that fit: g = 8 gives code 0 and g = -7 gives code 15.
    code = g > 8 ? 0 : (g < -7 ? 15 : 8 - g);
  } else {
    code = 4.0 * x >= static_cast<double>(param.base) ? 15 : 0;
  }
  // Mirroring after the clamp keeps the result within 0..15; a code of 10 becomes 5.
  return param.signal ? 15 - code : code;
}

template <typename T>
const std::vector<std::string> Threshold<T>::arg_names_ = {kInput, kThreshold};

template <typename T>
Threshold<T>::Threshold(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<int> input_dims = feature_map_dims(find_input_tensor(op, kInput, 0), "tarq_tensor_i");
  fmap_i_ = FMap_t(input_dims);
  const tarq::Tensor* table = find_input_tensor(op, kThreshold, 0);
  if (table == nullptr) check_failed("tarq_tensor_i != nullptr", "");
  const std::vector<int> table_dims = table->get_shape();
  if (table_dims.size() != 1)
    check_failed("tarq_tensor_i_dims.size() == 1", ", " + std::to_string(table_dims.size()) + " != 1");
  const Dimension positive(table_dims);
  fmap_t_ = FMap_t(table_dims);
  const std::vector<int> output_dims = feature_map_dims(op->get_output_tensor(), "tarq_tensor_o");
  fmap_o_ = FMap_t(output_dims);
  // Each output element reads the input and the table entry of its own place.
  if (output_dims != input_dims)
    check_failed("tarq_tensor_o_dims == tarq_tensor_i_dims",
                 ", " + vec_to_string(output_dims, ",") + " != " + vec_to_string(input_dims, ","));
  // calculate reads one table word per input channel.
  CHECK(fmap_i_.c == fmap_t_.c);
  // read views the input buffer as T, so its element width has to match.
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Threshold<T>::check_param() {
  CHECK(inputs_.size() == 2);
  CHECK(fmap_i_.c == fmap_t_.c);
}

template <typename T>
void Threshold<T>::read() {
  const CPUTensorBuffer* input = inputs_.at(arg_names_[0]).at(0);
  const std::uint64_t tb_input_num = input->data_num();
  CHECK((int)tb_input_num == fmap_i_.num());
  data_in_ = input->template data_as<const T>();
  const CPUTensorBuffer* table = inputs_.at(arg_names_[1]).at(0);
  const std::uint64_t tb_threshold_num = table->data_num();
  CHECK((int)tb_threshold_num == fmap_i_.c);
  data_threshold_ = table->template data_as<const std::uint32_t>();
  data_out_ = output_->data_as<T>();
}

template <typename T>
void Threshold<T>::calculate() {
  // Decoded again on each run, so the codes follow the words the table holds at that moment.
  params_.assign(static_cast<std::size_t>(fmap_i_.c), ThresholdParam{});
  for (std::size_t k = 0; k < params_.size(); ++k) params_[k] = decode_threshold(data_threshold_[k]);
  const std::int64_t n = fmap_o_.num();
  for (std::int64_t j = 0; j < n; ++j) {
    // Channels are innermost, so the index modulo the channel count picks the word: with 3
    // channels, element 7 uses word 1.
    int code = threshold_code(params_[static_cast<std::size_t>(j % fmap_o_.c)], static_cast<double>(data_in_[j]));
    // Moves 0..15 to -8..7.
    if (is_signed_) code -= 8;
    data_out_[j] = static_cast<T>(code);
  }
}

template class Threshold<int>;
template class Threshold<float>;
template class Threshold<double>;

}  // namespace wesk::cpu
