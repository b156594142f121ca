#include "op/range_work.h"

#include <algorithm>

namespace wesk::cpu {

namespace {

std::vector<int> without_leading_ones(const std::vector<int>& dims) {
  auto first = std::find_if(dims.begin(), dims.end(), [](int d) { return d != 1; });
  return std::vector<int>(first, dims.end());
}

}  // namespace

bool same_dims(const std::vector<int>& a, const std::vector<int>& b) {
  return without_leading_ones(a) == without_leading_ones(b);
}

void* RangeWorkSource::start(bool allowed, void* output) {
  const std::vector<RangeWork*>& work = chain_.work;
  for (RangeWork* w : work) w->clear_done();
  store_clamp_ = StoreClamp::none;
  first_work_ = 0;
  range_work_on_ = allowed && !work.empty();
  if (!range_work_on_) return output;
  // The chain's constants hold their values before the producer's first range.
  for (CPUOPBase* constant : chain_.constants) {
    constant->read();
    constant->calculate();
  }
  for (RangeWork* w : work) w->bind_range_work();
  // Value k is the producer's output (k = 0) or the output of work[k - 1]; work[k] reads it.
  // From the last value back: a value that work[k] alone reads and can rewrite in place is
  // held where work[k]'s output is held.
  const size_t n = work.size();
  own_.assign(n + 1, nullptr);
  place_.assign(n + 1, nullptr);
  own_[0] = output;
  for (size_t k = 0; k < n; ++k) own_[k + 1] = work[k]->range_output();
  place_[n] = own_[n];
  for (size_t k = n; k-- > 0;) {
    bool alone = work[k]->runs_in_place(own_[k]);
    for (size_t m = k + 1; m < n && alone; ++m) alone = !work[m]->reads(own_[k]);
    place_[k] = alone ? place_[k + 1] : own_[k];
  }
  places_.clear();
  for (size_t k = 0; k < n; ++k)
    if (place_[k] != own_[k]) places_.move(own_[k], place_[k]);
  if (!places_.empty())
    for (RangeWork* w : work) w->place_range_work(places_);
  // The first kernel's clamp, where it rewrites the producer's value in place.
  if (place_[0] == place_[1] && work[0]->store_clamp() != StoreClamp::none) {
    store_clamp_ = work[0]->store_clamp();
    first_work_ = 1;
  }
  return place_[0];
}

}  // namespace wesk::cpu
