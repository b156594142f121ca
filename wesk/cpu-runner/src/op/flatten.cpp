/*
 * Checks that merging a range of axes leads from the input shape to the output shape. The
 * constructor resolves the axes and hands both element counts to the ElementCopy base, while
 * check_param() rebuilds the expected shape and compares it dim by dim.
 */
#include "op/flatten.h"

#include <glog/logging.h>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> Flatten<T>::arg_names = {"input"};

template <typename T>
Flatten<T>::Flatten(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : ElementCopy<T>(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, "input", 0, 4)),
      fmap_o_(output_shape_at_most(op, 4)) {
  const int rank = static_cast<int>(fmap_i_.size());
  start_dim_ = op->get_attr<int>("start_axis");
  // For rank 4, axis -1 becomes 3. An axis still out of range after this is caught in
  // check_param().
  if (start_dim_ < 0) start_dim_ += rank;
  end_dim_ = op->get_attr<int>("end_axis");
  if (end_dim_ < 0) end_dim_ += rank;
  this->set_count(get_vec_mul(fmap_i_), get_vec_mul(fmap_o_), "get_vec_mul(fmap_i_) == get_vec_mul(fmap_o_)");
}

template <typename T>
void Flatten<T>::check_param() {
  CHECK(inputs_.size() == 1);
  // Both range checks must precede the loop, which indexes fmap_i_ with these axes.
  CHECK(start_dim_ >= 0) << ", " << start_dim_ << " < 0";
  CHECK(end_dim_ < (int)fmap_i_.size()) << ", " << end_dim_ << " >= " << fmap_i_.size();
  std::vector<int> fmap_tmp;
  for (int i = 0; i < static_cast<int>(fmap_i_.size()); ++i) {
    // {2, 3, 4, 5} with axes 1 to 3 gives {2, 60}. Setting i to end_dim_ lets the loop's increment
    // resume just after the merged range; if start exceeds end, nothing is merged.
    if (i == start_dim_ && start_dim_ <= end_dim_) {
      std::int64_t merged = 1;
      for (int k = start_dim_; k <= end_dim_; ++k) merged *= fmap_i_[k];
      fmap_tmp.push_back(static_cast<int>(merged));
      i = end_dim_;
    } else {
      fmap_tmp.push_back(fmap_i_[i]);
    }
  }
  CHECK(fmap_tmp.size() == fmap_o_.size()) << ", " << fmap_tmp.size() << " != " << fmap_o_.size();
  for (size_t i = 0; i < fmap_tmp.size(); ++i)
    CHECK(fmap_tmp[i] == fmap_o_[i]) << ", " << fmap_tmp[i] << " != " << fmap_o_[i];
  CHECK(get_vec_mul(fmap_i_) == get_vec_mul(fmap_o_))
      << ", " << get_vec_mul(fmap_i_) << " != " << get_vec_mul(fmap_o_);
}

template class Flatten<int>;
template class Flatten<float>;
template class Flatten<double>;

}  // namespace wesk::cpu
