/*
 * Supplies the shape checks, buffer binding and threaded split for kernels that combine two
 * feature maps into a volume. The constructor validates the maps and compares the output with
 * input 0, read binds the buffers and clears the output, and calculate hands ranges of flat output
 * positions to the derived class's range_kernel. read must run before calculate.
 */
#include "op/displacement_volume.h"

#include <algorithm>

#include "cpu_helper.h"
#include "cpu_split.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

}  // namespace

FMap_t volume_output_fmap(const tarq::Op* op) {
  const std::vector<int> dims = output_shape_at_most(op, 5);
  FMap_t fmap(dims);
  const Dimension positive(dims);
  // Five dims are passed one by one to fix their order: {1, 8, 8, 4, 16} is 4 displacement planes
  // of 16 channels at each of 8 x 8 pixels.
  if (dims.size() == 5) fmap = FMap_t(dims[0], dims[1], dims[2], dims[3], dims[4]);
  return fmap;
}

void check_equal_extent(std::int64_t a, std::int64_t b, const std::string& condition) {
  if (a != b) check_failed(condition, ", " + std::to_string(a) + " != " + std::to_string(b));
}

template <typename T>
DisplacementVolume<T>::DisplacementVolume(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                          CPUTensorBuffer* output, const std::string& count_condition,
                                          std::int64_t max_channel_factor)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const int count = op->get_input_num(kInput);
  if (count < 1) check_failed("input_num >= 1", ", " + std::to_string(count) + " < 1");
  for (int i = 0; i < count; ++i)
    fmap_i_.emplace_back(feature_map_dims(find_input_tensor(op, kInput, i), "tarq_tensor_i"));
  fmap_o_ = volume_output_fmap(op);
  if (count != 2) check_failed(count_condition, ", Err: inputs size is " + std::to_string(count));
  for (std::size_t i = 0; i < fmap_i_.size(); ++i)
    check_equal_extent(fmap_i_[i].d, 1, "fmap_i_[" + std::to_string(i) + "].d == 1");
  const FMap_t& in = fmap_i_[0];
  check_equal_extent(fmap_o_.n, in.n, "fmap_o_.n == fmap_i_[0].n");
  check_equal_extent(fmap_o_.h, in.h, "fmap_o_.h == fmap_i_[0].h");
  check_equal_extent(fmap_o_.w, in.w, "fmap_o_.w == fmap_i_[0].w");
  // For 32 input channels and a factor of 2, an output of 64 channels passes and one of 65 fails.
  if (fmap_o_.c > max_channel_factor * in.c) {
    const std::string bound =
        max_channel_factor == 1 ? "fmap_i_[0].c" : std::to_string(max_channel_factor) + " * fmap_i_[0].c";
    check_failed("fmap_o_.c <= " + bound,
                 ", " + std::to_string(fmap_o_.c) + " > " + std::to_string(max_channel_factor * in.c));
  }
  check_input_word_size(inputs_, kInput, sizeof(T));
  thread_num_ = get_thread_num();
  chunk_size_ = static_cast<std::int32_t>(thread_workload(fmap_o_.num()));
}

template <typename T>
void DisplacementVolume<T>::check_input_pair(const std::vector<FMap_t>& fmaps, const std::string& name) const {
  // The constructor does not make this comparison, so a derived kernel that indexes both inputs
  // alike has to call it. fmaps needs at least two entries.
  const std::string a = name + "[0].", b = " == " + name + "[1].";
  check_equal_extent(fmaps[0].n, fmaps[1].n, a + "n" + b + "n");
  check_equal_extent(fmaps[0].h, fmaps[1].h, a + "h" + b + "h");
  check_equal_extent(fmaps[0].w, fmaps[1].w, a + "w" + b + "w");
  check_equal_extent(fmaps[0].c, fmaps[1].c, a + "c" + b + "c");
}

template <typename T>
void DisplacementVolume<T>::read() {
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, kInput);
  data_in_.assign(fmap_i_.size(), nullptr);
  for (std::size_t i = 0; i < fmap_i_.size(); ++i) {
    const CPUTensorBuffer* buffer = checked_at(buffers, i);
    check_buffer_elements(buffer, fmap_i_[i].num(), "input buffer");
    data_in_[i] = buffer->template data_as<const T>();
  }
  check_buffer_elements(output_, fmap_o_.num(), "output buffer");
  data_out_ = output_->data_as<T>();
  // A range_kernel may skip positions or add into them, as untouched elements read as 0. The size
  // check above must come first, since the fill writes fmap_o_.num() elements.
  std::fill(data_out_, data_out_ + fmap_o_.num(), T(0));
}

template <typename T>
void DisplacementVolume<T>::calculate() {
  // Each range_kernel call should write only inside its own range. volume_position turns a flat
  // position into coordinates: with w = 8, D = 4 and c = 16, position 100 is channel 4 of plane 2
  // at x = 1, y = 0.
  run_split(
      fmap_o_.num(), [this](std::int64_t start, std::int64_t end) { range_kernel(start, end); }, thread_num_);
}

template class DisplacementVolume<int>;
template class DisplacementVolume<float>;
template class DisplacementVolume<double>;

}  // namespace wesk::cpu
