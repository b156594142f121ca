/*
 * Copies elements unchanged from input to output: set_count() checks both buffers and fixes the
 * count, read() then binds the typed pointers, and run_range() moves one part of the range,
 * calculate() being the whole range unless take_done() returns true.
 */
#include "op/element_copy.h"

#include <cstring>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
void ElementCopy<T>::set_count(std::int64_t input_count, std::int64_t output_count, const std::string& condition) {
  if (input_count != output_count)
    check_failed(condition, ", " + std::to_string(input_count) + " != " + std::to_string(output_count));
  check_input_word_size(inputs_, "input", sizeof(T));
  check_buffer_word_size(output_, sizeof(T), "output");
  // A missing or empty "input" entry only skips the size check here; read() looks the entry up
  // through checked_at().
  const auto found = inputs_.find("input");
  if (found != inputs_.end() && !found->second.empty())
    check_buffer_elements(found->second[0], input_count, "input buffer");
  check_buffer_elements(output_, output_count, "output");
  count_ = input_count;
}

template <typename T>
void ElementCopy<T>::read() {
  data_in_ptr_ = checked_at(checked_at(inputs_, std::string("input")), 0)->template data_as<T>();
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void ElementCopy<T>::calculate() {
  if (take_done()) return;
  run_range(0, count_);
}

template <typename T>
void ElementCopy<T>::run_range(std::int64_t begin, std::int64_t end) {
  // Equal pointers mean the output already is the input's buffer, an overlap memcpy does not
  // allow.
  if (begin < end && data_out_ptr_ != data_in_ptr_)
    std::memcpy(data_out_ptr_ + begin, data_in_ptr_ + begin, static_cast<std::size_t>(end - begin) * sizeof(T));
}

template class ElementCopy<int>;
template class ElementCopy<float>;
template class ElementCopy<double>;

}  // namespace wesk::cpu
