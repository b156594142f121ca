#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transform/tensor_transform.h"

namespace nimort {

// How a permutation of a simplified shape is carried out.
enum class TransposeStrategy {
  kNothing,      // no bytes to move
  kCopy,         // the permutation leaves the bytes in place
  kTranspose2d,  // one rows x columns transpose
  kBatched2d,    // a transpose of the two innermost axes for each item of the leading ones
  kGather,       // strided gather of whole trailing blocks
};

// The simplified form of a transpose: unit axes dropped, input axes that stay adjacent and
// in order merged, and the strategy run chooses for it.
struct TransposePlan {
  std::vector<uint64_t> shape;  // simplified extents, input order
  std::vector<uint64_t> perm;   // output axis i takes simplified input axis perm[i]
  TransposeStrategy strategy = TransposeStrategy::kNothing;
  uint64_t block_bytes = 0;  // kGather: bytes of the trailing identity block
};

// Pure: the plan for data of `shape` permuted by `perm` (a valid permutation of the same
// rank) with elements of `width` bytes.
TransposePlan plan_transpose(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& perm, uint64_t width);

// Writes the permuted input into the output (which must hold the same bytes).
void permute_data(const void* input, void* output, const std::vector<uint64_t>& shape,
                  const std::vector<uint64_t>& perm, uint64_t width);

// Transposes a rows x columns matrix of `width`-byte elements into columns x rows. Only
// widths 1, 2, 4 and 8 are accepted; false (nothing written) for any other.
bool transpose_2d(const void* input, void* output, uint64_t rows, uint64_t columns, uint64_t width);

// "transpose" and "transpose_rt": permutes the axes of a tensor by the port's "transpose"
// attribute; output axis i takes input axis perm[i].
class TransposeTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;

  const std::vector<uint64_t>& perm() const { return perm_; }

 private:
  std::vector<uint64_t> perm_;
};

}  // namespace nimort
