/*
 * Shrinks a feature map by copying one input pixel per output pixel, chosen by truncating the
 * scaled coordinates; the fix-point class then rescales the copied values in place. The
 * constructor proves the sampled indices in range and read matches the input buffer to its shape,
 * so the copy loops carry no checks. Both the proof and the loops go through downsample_source,
 * which keeps the verified index and the sampled one identical.
 */
#include "op/downsample.h"

#include <glog/logging.h>

#include <string>

#include "cpu_helper.h"
#include "fix_rescale.h"
#include "tarq/util/tool_function.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// The last sampled row or column lies inside the input (the samples grow with the index).
void check_samples(std::int64_t out_extent, float step, std::int64_t in_extent, const std::string& condition) {
  // Testing the last index covers the others only for a non-negative step, which the constructor
  // checks first. Four output rows with step 2 sample row 6 last: an input of 8 rows passes, one
  // of 6 fails.
  const std::int64_t last = downsample_source(out_extent - 1, step);
  if (last >= in_extent) check_failed(condition, ", " + std::to_string(last) + " >= " + std::to_string(in_extent));
}

}  // namespace

std::int64_t downsample_source(std::int64_t index, float step) {
  // The float product decides the result near whole numbers: index 10 with step 0.7f rounds to 7.0
  // and samples 7, whereas a product in double would stay just below and give 6.
  return trunc_to_int64(static_cast<double>(static_cast<float>(index) * step));
}

template <typename T>
DownSample<T>::DownSample(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = FMap_t(feature_map_dims(find_input_tensor(op, kInput, 0), "tarq_tensor_i"));
  fmap_o_ = FMap_t(feature_map_dims(op->get_output_tensor(), "tarq_tensor_o"));
  if (!op->has_attr("scale")) attr_not_found("scale");
  scale_ = tarq::get_float_vec_from_any(op->get_attr("scale"));
  mode_ = 0;
  if (op->has_attr("mode")) {
    const std::string mode = op->get_attr<std::string>("mode");
    if (mode == "BILINEAR") mode_ = 1;
  }
  // What calculate's indices rely on.
  check_list_size(scale_, 2, "scale_");
  // Written as a negated comparison so that a NaN scale fails too. scale_[0] is the horizontal
  // step and scale_[1] the vertical one.
  if (!(scale_[0] >= 0.0f && scale_[1] >= 0.0f))
    check_failed("scale_[0] >= 0 && scale_[1] >= 0",
                 ", " + std::to_string(scale_[0]) + ", " + std::to_string(scale_[1]));
  check_samples(fmap_o_.h, scale_[1], fmap_i_.h, "(fmap_o_.h - 1) * scale_[1] < fmap_i_.h");
  check_samples(fmap_o_.w, scale_[0], fmap_i_.w, "(fmap_o_.w - 1) * scale_[0] < fmap_i_.w");
  if (fmap_o_.n != fmap_i_.n)
    check_failed("fmap_o_.n == fmap_i_.n", ", " + std::to_string(fmap_o_.n) + " != " + std::to_string(fmap_i_.n));
  if (fmap_i_.d != 1 || fmap_o_.d != 1)
    check_failed("fmap_i_.d == 1 && fmap_o_.d == 1",
                 ", " + std::to_string(fmap_i_.d) + ", " + std::to_string(fmap_o_.d));
  if (fmap_o_.c > fmap_i_.c)
    check_failed("fmap_o_.c <= fmap_i_.c", ", " + std::to_string(fmap_o_.c) + " > " + std::to_string(fmap_i_.c));
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void DownSample<T>::check_param() {
  CHECK(inputs_.size() == 1) << ", Err: inputs size is " << inputs_.size();
}

template <typename T>
void DownSample<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  const std::uint64_t img_data_num = input->data_num();
  // The count must match exactly; a larger buffer is refused as well.
  if (static_cast<std::int64_t>(img_data_num) != fmap_i_.num())
    check_failed("(int)img_data_num == fmap_i_.num()",
                 ", " + std::to_string(img_data_num) + " > " + std::to_string(fmap_i_.num()));
  data_in_ = input->template data_as<const T>();
  data_out_ = output_->data_as<T>();
}

template <typename T>
void DownSample<T>::calculate() {
  for (std::int64_t b = 0; b < fmap_o_.n; ++b)
    for (std::int64_t y = 0; y < fmap_o_.h; ++y) {
      const std::int64_t r = downsample_source(y, scale_[1]);
      for (std::int64_t x = 0; x < fmap_o_.w; ++x) {
        const std::int64_t s = downsample_source(x, scale_[0]);
        // The input is stepped by its own channel count even when fewer channels are copied. In
        // batch 0 with w = 8 and c = 3, row 2 and column 4 start at element (2 * 8 + 4) * 3 = 60.
        const T* src = data_in_ + ((b * fmap_i_.h + r) * fmap_i_.w + s) * fmap_i_.c;
        T* dst = data_out_ + ((b * fmap_o_.h + y) * fmap_o_.w + x) * fmap_o_.c;
        for (std::int64_t k = 0; k < fmap_o_.c; ++k) dst[k] = src[k];
      }
    }
}

template <typename T>
DownSampleFix<T>::DownSampleFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : DownSample<T>(subgraph, op, std::move(inputs), output) {
  fix_point_i_ = find_input_tensor(op, kInput, 0)->template get_attr<int>("fix_point");
  fix_point_o_ = op->get_output_tensor()->template get_attr<int>("fix_point");
  // Going from fix point 6 to 4 gives a shift of -2: raw 100, which is 1.5625, becomes 25.
  fix_shift_ = fix_point_o_ - fix_point_i_;
}

template <typename T>
void DownSampleFix<T>::calculate() {
  // The copy has to come first, because the rescale works on the output buffer in place; the input
  // stays unchanged.
  DownSample<T>::calculate();
  // The members need this-> because unqualified lookup does not search a base class that depends
  // on T.
  fix_rescale_all(this->data_out_, this->fmap_o_.num(), fix_shift_, this->round_mode_, this->data_min_,
                  this->data_max_);
}

template class DownSample<int>;
template class DownSample<float>;
template class DownSample<double>;
template class DownSampleFix<int>;
template class DownSampleFix<float>;
template class DownSampleFix<double>;

}  // namespace wesk::cpu
