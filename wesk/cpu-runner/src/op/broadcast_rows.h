#pragma once

// BroadcastRows: the broadcast index arithmetic of the element-wise kernels, once per row
// instead of once per element. The output (row-major) is cut into rows of its last dims;
// every input (aligned to the output's rank) is read at the sum over the dims of
// (output coordinate mod input extent) * input stride, as the per-element loops read it.
// Trailing dims that every input takes alike (each either the output's extent or 1) merge
// into one row, so that a row is as long as the broadcast allows. Along a row an input then
// either follows the output (step 1) or repeats one value (step 0); when some input's
// extent in the row's dim is neither, the walker does not apply (walkable() is false) and
// the kernel keeps its per-element loop. Neighbouring dims that every input takes alike
// (each following the output in both, or 1 in both) count as one, and dims where the output
// and every input are 1 as none, so that consecutive rows run as far as the broadcast allows.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cpu_dimension.h"

namespace wesk::cpu {

class BroadcastRows {
 public:
  // `inputs`: the dims of each input, of the output's rank, every extent at least 1.
  BroadcastRows(const std::vector<int>& output, const std::vector<std::vector<int>>& inputs)
      : BroadcastRows(merged(output, inputs), inputs.size()) {}

  BroadcastRows(const Dimension& output, const std::vector<Dimension>& inputs)
      : BroadcastRows(output.dims(), dims_of(inputs)) {}

 private:
  // The output's dims and each input's, merged as the header says.
  struct Shapes {
    std::vector<int> output;
    std::vector<std::vector<int>> inputs;
  };
  static Shapes merged(const std::vector<int>& output, const std::vector<std::vector<int>>& inputs) {
    Shapes m{{}, std::vector<std::vector<int>>(inputs.size())};
    // Per input, for the last dim kept: 1 follows the output, 0 is 1, -1 neither (kept apart).
    std::vector<int> last;
    for (size_t k = 0; k < output.size(); ++k) {
      if (output[k] == 1 &&
          std::all_of(inputs.begin(), inputs.end(), [k](const std::vector<int>& in) { return in[k] == 1; }))
        continue;
      std::vector<int> kinds;
      for (const std::vector<int>& in : inputs)
        kinds.push_back(output[k] == 1 ? -1 : in[k] == output[k] ? 1 : in[k] == 1 ? 0 : -1);
      const bool joins = !m.output.empty() && kinds == last &&
                         std::none_of(kinds.begin(), kinds.end(), [](int kind) { return kind < 0; });
      if (joins) {
        m.output.back() *= output[k];
        for (size_t j = 0; j < inputs.size(); ++j) m.inputs[j].back() *= inputs[j][k];
      } else {
        m.output.push_back(output[k]);
        for (size_t j = 0; j < inputs.size(); ++j) m.inputs[j].push_back(inputs[j][k]);
      }
      last = kinds;
    }
    return m;
  }

  BroadcastRows(const Shapes& shapes, size_t count) {
    const std::vector<int>& output = shapes.output;
    const std::vector<std::vector<int>>& inputs = shapes.inputs;
    const size_t rank = output.size();
    constexpr int kUndecided = -2;
    steps_.assign(count, kUndecided);
    // The row: the trailing dims each input takes as it takes the others there.
    size_t first = rank;
    while (first > 0) {
      const size_t k = first - 1;
      std::vector<int> steps = steps_;
      bool joins = true;
      for (size_t j = 0; j < count && joins; ++j) {
        const int extent = inputs[j][k];
        if (output[k] == 1) {
          // Coordinate 0 in every input; an input extent above 1 stays with the outer dims.
          joins = extent == 1;
          continue;
        }
        const int step = extent == output[k] ? 1 : extent == 1 ? 0 : -1;
        joins = step >= 0 && (steps[j] == kUndecided || steps[j] == step);
        steps[j] = step;
      }
      if (!joins) break;
      steps_ = steps;
      first = k;
    }
    walkable_ = first < rank || rank == 0;
    for (int& step : steps_)
      if (step == kUndecided) step = 0;
    for (size_t k = first; k < rank; ++k) row_ *= output[k];
    outer_extents_.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(first));
    // Strides of the outer dims in rows, and each input's extents and strides there.
    outer_strides_.assign(first, 1);
    for (size_t k = first; k-- > 1;) outer_strides_[k - 1] = outer_strides_[k] * output[k];
    input_extents_.assign(count, {});
    input_strides_.assign(count, {});
    for (size_t j = 0; j < count; ++j) {
      std::vector<std::int64_t> strides(rank, 1);
      for (size_t k = rank; k-- > 1;) strides[k - 1] = strides[k] * inputs[j][k];
      for (size_t k = 0; k < first; ++k) {
        input_extents_[j].push_back(inputs[j][k]);
        input_strides_[j].push_back(strides[k]);
      }
    }
  }

 public:
  bool walkable() const { return walkable_; }
  // Output elements per row.
  std::int64_t row() const { return row_; }
  // Along a row input j moves by steps()[j] (1 or 0) per output element.
  const std::vector<int>& steps() const { return steps_; }

  // f(o, n, at) for consecutive pieces of [begin, end): n output elements from index o, all
  // within one row, at[j] the index of input j at o. Only when walkable().
  template <typename F>
  void for_pieces(std::int64_t begin, std::int64_t end, F&& f) const {
    if (begin >= end) return;
    const size_t count = steps_.size(), dims = outer_extents_.size();
    Scratch scratch(3 * count + dims + count * dims);
    std::int64_t* const at = scratch.take(count);
    std::int64_t* const base = scratch.take(count);
    std::int64_t* const coord = scratch.take(dims);
    std::int64_t* const residue = scratch.take(count * dims);
    // The row of `begin` by divisions; each later row by one step of the coordinates, and of
    // each input's coordinates modulo its extents.
    std::int64_t rest = begin / row_;
    for (size_t k = 0; k < dims; ++k) {
      coord[k] = rest / outer_strides_[k];
      rest %= outer_strides_[k];
      for (size_t j = 0; j < count; ++j) {
        residue[j * dims + k] = coord[k] % input_extents_[j][k];
        base[j] += residue[j * dims + k] * input_strides_[j][k];
      }
    }
    std::int64_t in_row = begin % row_;
    for (std::int64_t o = begin;;) {
      const std::int64_t n = std::min(end - o, row_ - in_row);
      for (size_t j = 0; j < count; ++j) at[j] = base[j] + in_row * steps_[j];
      f(o, n, static_cast<const std::int64_t*>(at));
      o += n;
      if (o >= end) return;
      in_row = 0;
      for (size_t k = dims; k-- > 0;) {
        const bool carry = ++coord[k] == outer_extents_[k];
        if (carry) coord[k] = 0;
        for (size_t j = 0; j < count; ++j) {
          std::int64_t& r = residue[j * dims + k];
          const std::int64_t next = carry || r + 1 == input_extents_[j][k] ? 0 : r + 1;
          base[j] += (next - r) * input_strides_[j][k];
          r = next;
        }
        if (!carry) break;
      }
    }
  }

  // f(o, rows, n, at, delta) for consecutive runs of [begin, end): `rows` pieces of n
  // output elements each, piece r from index o + r * row() within one row, input j at
  // at[j] + r * delta[j] there. Whole rows that follow one another along the innermost
  // outer dim form one run; other pieces come one per run. Only when walkable().
  template <typename F>
  void for_row_runs(std::int64_t begin, std::int64_t end, F&& f) const {
    if (begin >= end) return;
    const size_t count = steps_.size(), dims = outer_extents_.size();
    Scratch scratch(2 * count);
    std::int64_t* const delta = scratch.take(count);
    std::int64_t* const at = scratch.take(count);
    // Along the innermost outer dim an input follows the output (its stride per row) or
    // stays (extent 1); any other extent wraps, and its rows come one at a time.
    bool runs = dims > 0;
    for (size_t j = 0; j < count && runs; ++j) {
      const std::int64_t extent = input_extents_[j][dims - 1];
      runs = extent == 1 || extent == outer_extents_[dims - 1];
      delta[j] = extent == 1 ? 0 : input_strides_[j][dims - 1];
    }
    auto single = [&](std::int64_t from, std::int64_t to) {
      for_pieces(from, to, [&](std::int64_t o, std::int64_t n, const std::int64_t* offsets) {
        f(o, std::int64_t{1}, n, offsets, static_cast<const std::int64_t*>(delta));
      });
    };
    if (!runs) return single(begin, end);
    std::int64_t o = begin;
    if (o < end && o % row_ != 0) {
      const std::int64_t stop = std::min(end, (o / row_ + 1) * row_);
      single(o, stop);
      o = stop;
    }
    const std::int64_t extent = outer_extents_[dims - 1];
    while (end - o >= row_) {
      const std::int64_t row = o / row_;
      const std::int64_t rows = std::min((end - o) / row_, extent - row % extent);
      row_offsets(row, at);
      f(o, rows, row_, static_cast<const std::int64_t*>(at), static_cast<const std::int64_t*>(delta));
      o += rows * row_;
    }
    if (o < end) single(o, end);
  }

 private:
  // The walkers' working numbers, zeroed: inline for the usual few inputs and dims (a walk
  // runs per range of a kernel, often a small one), on the heap beyond.
  class Scratch {
   public:
    explicit Scratch(size_t count) {
      if (count > kInline) heap_.resize(count);
      next_ = count > kInline ? heap_.data() : inline_;
      std::fill(next_, next_ + count, 0);
    }
    std::int64_t* take(size_t count) {
      std::int64_t* p = next_;
      next_ += count;
      return p;
    }

   private:
    static constexpr size_t kInline = 48;
    std::int64_t inline_[kInline];
    std::vector<std::int64_t> heap_;
    std::int64_t* next_;
  };

  // The inputs' offsets at the start of output row `row`.
  void row_offsets(std::int64_t row, std::int64_t* at) const {
    for (size_t j = 0; j < steps_.size(); ++j) {
      std::int64_t index = 0, rest = row;
      for (size_t k = 0; k < outer_extents_.size(); ++k) {
        const std::int64_t c = rest / outer_strides_[k];
        rest %= outer_strides_[k];
        index += (c % input_extents_[j][k]) * input_strides_[j][k];
      }
      at[j] = index;
    }
  }

  static std::vector<std::vector<int>> dims_of(const std::vector<Dimension>& shapes) {
    std::vector<std::vector<int>> dims;
    for (const Dimension& d : shapes) dims.push_back(d.dims());
    return dims;
  }

  bool walkable_ = true;
  std::int64_t row_ = 1;
  std::vector<int> steps_;
  std::vector<std::int64_t> outer_extents_;
  std::vector<std::int64_t> outer_strides_;
  std::vector<std::vector<std::int64_t>> input_extents_;
  std::vector<std::vector<std::int64_t>> input_strides_;
};

}  // namespace wesk::cpu
