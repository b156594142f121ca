#include "op/binary_add.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_split.h"
#include "op/elementwise_vector.h"
#include "op/row_loops.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Whether any of `count` values `step` apart is NaN: contiguous ones in blocks of 16, which
// g++ vectorizes.
template <typename T>
bool any_nan(const T* values, std::int64_t step, std::int64_t count) {
  if (count <= 0) return false;
  if (step == 0) return std::isunordered(values[0], values[0]);
  int nan = 0;
  std::int64_t i = 0;
  if (step == 1)
    for (; i + 16 <= count; i += 16)
      for (std::int64_t k = 0; k < 16; ++k) nan |= std::isunordered(values[i + k], values[i + k]);
  for (; i < count; ++i) nan |= std::isunordered(values[i * step], values[i * step]);
  return nan != 0;
}

const tarq::Op* first_consumer(const tarq::Op* op) {
  const std::vector<const tarq::Op*> fanout = op->get_fanout_ops();
  return fanout.empty() ? nullptr : fanout.front();
}

std::vector<int> output_dims(const tarq::Op* op) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  return tarq_tensor_o->get_shape();
}

}  // namespace

bool add_between_fix_ops(const tarq::Op* op) {
  const std::vector<const tarq::Op*> producers = op->get_input_ops(kInput);
  if (producers.empty()) return false;
  for (const tarq::Op* producer : producers)
    if (producer->get_type() != "fix") return false;
  const tarq::Op* consumer = first_consumer(op);
  if (consumer == nullptr) return false;
  if (consumer->get_type() == "fix") return true;
  if (consumer->get_type() != "relu") return false;
  const tarq::Op* after_relu = first_consumer(consumer);
  return after_relu != nullptr && after_relu->get_type() == "fix";
}

template <typename T>
Add<T>::Add(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(aligned_input_shapes(op, kInput, 1, SIZE_MAX, output_dims(op).size())),
      fmap_o_(output_dims(op)),
      rows_(fmap_o_, fmap_i_) {
  const std::string signature = class_signature("Add", {elem_of<T>()});
  const std::vector<const tarq::Tensor*> tensors = op->get_input_tensors(kInput);
  for (size_t i = 0; i < tensors.size(); ++i)
    check_broadcast_operand(signature, "input " + std::to_string(i), elem_of<T>(), tensors[i], fmap_o_.dims());
  is_fix_ = add_between_fix_ops(op);
  if (is_fix_) {
    for (const tarq::Op* producer : op->get_input_ops(kInput))
      fix_points_.push_back(get_op_attr<int>(producer, "fix_point"));
    const std::int32_t smallest = *std::min_element(fix_points_.begin(), fix_points_.end());
    shifts_.assign(fmap_i_.size(), smallest + 2);
  }
  const int threads = get_thread_num();
  thread_num_ = fmap_o_.count() > threads ? static_cast<std::uint32_t>(threads) : 1u;
  thread_chunk_ = static_cast<std::int32_t>(ceil_div(fmap_o_.count(), thread_num_));
}

template <typename T>
void Add<T>::read() {
  bind();
  if (done()) return;
  // Large outputs are cleared on the tasks of the run mode.
  const std::int64_t count = fmap_o_.count();
  auto clear = [this](std::int64_t begin, std::int64_t end) {
    std::memset(data_out_ + begin, 0, static_cast<size_t>(end - begin) * sizeof(T));
  };
  if (count >= (1 << 16) && run_mode_splits(CpuRunnerSettings::instance().get_run_mode()))
    run_tasks(count, static_cast<int>(thread_num_), clear);
  else if (count >= 1)
    clear(0, count);
}

template <typename T>
void Add<T>::bind() {
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, std::string(kInput));
  data_in_.resize(fmap_i_.size());
  for (size_t i = 0; i < fmap_i_.size(); ++i) {
    const CPUTensorBuffer* buffer = checked_at(buffers, i);
    check_buffer_elements(buffer, fmap_i_[i].count(), "input buffer " + std::to_string(i));
    data_in_[i] = buffer->template data_as<const T>();
  }
  check_buffer_elements(output_, fmap_o_.count(), "output buffer");
  data_out_ = output_->data_as<T>();
}

template <typename T>
void Add<T>::place_range_work(const RangePlaces& places) {
  for (const T*& in : data_in_) places.place(in);
  places.place(data_out_);
}

template <typename T>
bool Add<T>::reads(const void* data) const {
  return std::find(data_in_.begin(), data_in_.end(), data) != data_in_.end();
}

template <typename T>
bool Add<T>::runs_in_place(const void* data) const {
  if (is_fix_ || data_in_.empty() || data_in_[0] != data || !same_dims(fmap_i_[0].dims(), fmap_o_.dims())) return false;
  return std::find(data_in_.begin() + 1, data_in_.end(), data) == data_in_.end();
}

template <typename T>
void Add<T>::calculate() {
  if (take_done()) return;
  // read() without its clear: the sum starts every element from 0 itself.
  bind();
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode()))
    add_thread();
  else
    add_normal();
}

template <typename T>
void Add<T>::add_normal() {
  add_range(0, static_cast<std::uint32_t>(fmap_o_.count()));
}

template <typename T>
void Add<T>::add_thread() {
  // Every output element is computed apart: a small output takes fewer tasks.
  const int tasks = element_tasks(fmap_o_.count(), static_cast<int>(thread_num_));
  run_tasks(fmap_o_.count(), tasks, [this](std::int64_t begin, std::int64_t end) {
    add_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  });
}

template <typename T>
void Add<T>::add_range(std::uint32_t start, std::uint32_t end) {
  if (start >= end) return;
  // Every input broadcasts to the output (checked at construction), so the rows always
  // apply: row by row, the inputs' offsets once per row, then runs along it, input 0 first,
  // each element from 0.
  DCHECK(rows_.walkable());
  const std::vector<int>& steps = rows_.steps();
  if (!is_fix_ && fmap_i_.size() == 2) {
    // Two inputs: (0 + a) + b in one pass on the row loops, as the passes below sum them.
    const std::int64_t step_a = steps[0], step_b = steps[1];
    const row_loops::Path path = row_loops::path();
    auto sum = [](T a, T b) { return element_add(element_add(T(0), a), b); };
    rows_.for_row_runs(start, end,
                       [&](std::int64_t o, std::int64_t rows, std::int64_t n, const std::int64_t* at,
                           const std::int64_t* delta) {
                         T* out = data_out_ + o;
                         const T *a = data_in_[0] + at[0], *b = data_in_[1] + at[1];
                         if constexpr (std::is_floating_point_v<T>) {
                           // Where two NaNs meet x86 keeps the first source's. Where a is one
                           // value along the row the baseline path puts it second (it keeps a in
                           // its register and sums into b's), so a row whose a is NaN is stored
                           // as that NaN, the first operand's, as every other path keeps it.
                           if (step_a == 0 && any_nan(a, delta[0], rows)) {
                             for (std::int64_t r = 0; r < rows; ++r) {
                               const T s = element_add(T(0), a[r * delta[0]]);
                               if (s != s)
                                 std::fill_n(out + r * rows_.row(), n, s);
                               else
                                 row_loops::pair(path, step_a, step_b, out + r * rows_.row(), rows_.row(),
                                                 a + r * delta[0], delta[0], b + r * delta[1], delta[1], 1, n, sum);
                             }
                             return;
                           }
                         }
                         row_loops::pair(path, step_a, step_b, out, rows_.row(), a, delta[0], b, delta[1], rows, n,
                                         sum);
                       });
    return;
  }
  std::vector<double> scales;
  for (std::int32_t shift : shifts_) scales.push_back(std::pow(2.0, shift));
  const bool avx2 = elementwise_avx2();
  rows_.for_pieces(start, end, [&](std::int64_t o, std::int64_t n, const std::int64_t* at) {
    T* out = data_out_ + o;
    for (size_t j = 0; j < fmap_i_.size(); ++j) {
      const T* x = data_in_[j] + at[j];
      const std::int64_t step = steps[j];
      if (!is_fix_) {
        sum_into(out, x, step, n, j == 0, avx2);
        continue;
      }
      const double scale = scales[j];
      for (std::int64_t i = 0; i < n; ++i) {
        const double q = std::floor(static_cast<double>(x[i * step]) * scale) / scale;
        const double sum = q + static_cast<double>(j == 0 ? T(0) : out[i]);
        if constexpr (std::is_same_v<T, int>)
          out[i] = trunc_to_int32(sum);
        else
          out[i] = static_cast<T>(sum);
      }
    }
  });
}

template class Add<int>;
template class Add<float>;
template class Add<double>;

}  // namespace wesk::cpu
